#pragma once
// How the keyboard behaves across the app: each widget remembers how it last got the keyboard (so that a
// page built anew can hand it to the same control the same way), and Enter or Return presses a focused
// button as Space does.
#include <Qt>

class QApplication;
class QWidget;

namespace zelk::app {

// Installs both for every widget of `app`, now and later; once per application.
void installKeyboardManners(QApplication& app);

// How `w` last got the keyboard, Qt::NoFocusReason when never. A control's own list or menu opening and
// closing, or another window for a while, hands the keyboard back and does not count.
Qt::FocusReason focusReasonOf(const QWidget* w);

// A click, Tab, Shift+Tab or a shortcut: the user put the keyboard there (not the window by itself, nor
// a view that lost its focused control).
bool chosenByUser(Qt::FocusReason reason);

}  // namespace zelk::app
