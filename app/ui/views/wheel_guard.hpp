#pragma once
// The mouse wheel over a page scrolls the page: a drop-down, spin box or slider that the pointer merely
// passes changes nothing. Such a control takes the wheel only while it has the keyboard that a click, Tab
// or a shortcut gave it (not the keyboard a window hands its first control by itself).
class QApplication;

namespace zelk::app {

// Installs the rule for every widget of `app`, now and later; once per application.
void keepWheelForFocusedControls(QApplication& app);

}  // namespace zelk::app
