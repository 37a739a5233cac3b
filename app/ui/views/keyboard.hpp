#pragma once
// How the keyboard behaves across the app: each widget remembers how it last got the keyboard (so that a
// page built anew can hand it to the same control the same way), and Enter or Return presses a focused
// button as Space does.
#include <QList>
#include <QString>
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

// The controls under `root` that Tab stops at (shown, enabled, taking Tab), in the order of the layouts
// that place them: what the user sees from the top left on, whatever order they were made in.
QList<QWidget*> tabStopsInLayoutOrder(QWidget* root);
// Moves the keyboard to the stop after (or before) the focused one among `root`'s, round at the ends, and
// scrolls it into view. False when `root` has no stop.
bool moveFocusInLayoutOrder(QWidget* root, bool next);
// Gives `w` the keyboard for `reason` and scrolls every scrolling page that holds it until it shows.
void focusInView(QWidget* w, Qt::FocusReason reason);

// The control that had the keyboard under a view about to be built anew, so that its namesake in the new
// one gets it the same way, at the same place on the screen.
struct HeldFocus {
  QString name;
  Qt::FocusReason reason = Qt::NoFocusReason;
  int top = 0;  // its top edge in the view's coordinates
  bool held() const { return !name.isEmpty(); }
};
HeldFocus holdFocus(QWidget* view);
// Hands the keyboard to the namesake of `held` under `view` (the first shown and focusable), scrolling its
// page so that it stands where the old one stood. False when there is none.
bool restoreFocus(QWidget* view, const HeldFocus& held);

}  // namespace zelk::app
