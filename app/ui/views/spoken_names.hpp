#pragma once
// What a screen reader says for the app's own controls. A button that shows only an icon is named by its
// tooltip unless it has a name of its own (a card's buttons name their device), and follows the tooltip
// when it changes; a drop-down is named by its label with its entry as the value; a settings row that
// opens something is read as a button named by its title.
class QApplication;

namespace zelk::app {

// Installs both for every widget of `app`, now and later; once per application.
void nameControlsForScreenReaders(QApplication& app);

}  // namespace zelk::app
