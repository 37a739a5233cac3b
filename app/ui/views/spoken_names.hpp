#pragma once
// What a screen reader says for the app's own controls. A button that shows only an icon is named by its
// tooltip unless it has a name of its own (a card's buttons name their device), and follows the tooltip
// when it changes; a drop-down is named by its label, with the entry it shows as its value (its text)
// and as its list's selected item; a settings row that opens something is read as a button named by its
// title; a modal layer is read as a dialog named by its title.
class QApplication;
class QWidget;

namespace zelk::app {

// Installs both for every widget of `app`, now and later; once per application.
void nameControlsForScreenReaders(QApplication& app);

// What a control is to a screen reader where the toolkit would read it as something else, set once as
// the property `kSpokenAs`. Its state (the tab selected, the choice made, the key latched) is read from
// the property `kSpokenOn`, or else from the button's checked state.
inline constexpr const char* kSpokenAs = "spokenAs";
inline constexpr const char* kSpokenOn = "spokenOn";
enum class SpokenAs {
  tab,     // one tab of a strip: selectable, selected while shown
  tabs,    // the strip holding the tabs
  choice,  // one of a few exclusive choices: a radio button, checked while chosen
  group,   // the named group holding the choices
  latch,   // a key that stays down for the next key: a button, pressed and checked while latched
  picture,  // a picture that takes the keyboard and the pointer (a remote screen)
};
void speakAs(QWidget* w, SpokenAs as);
// Sets the state `kSpokenOn` and tells a listening screen reader that it changed.
void setSpokenOn(QWidget* w, bool on);

}  // namespace zelk::app
