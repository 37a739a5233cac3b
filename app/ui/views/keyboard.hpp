#pragma once
// How the keyboard behaves across the app: each widget remembers how it last got the keyboard (so that a
// page built anew can hand it to the same control the same way), Enter or Return presses a focused
// button as Space does, and a control that gets the keyboard other than by a click (Tab, a shortcut, a
// dialog that closed, a page built anew) scrolls wholly into view (ring and all, clear of the bars beside
// its page), and again when its window is resized.
#include <functional>

#include <QList>
#include <QPointer>
#include <QString>
#include <Qt>

class QApplication;
class QWidget;

namespace zelk::app {

// Installs these for every widget of `app`, now and later; once per application.
void installKeyboardManners(QApplication& app);

// How `w` last got the keyboard, Qt::NoFocusReason when never. A control's own list or menu opening and
// closing, or another window for a while, hands the keyboard back and does not count.
Qt::FocusReason focusReasonOf(const QWidget* w);

// Notes that `w`, which has the keyboard, got it again for `reason`: the toolkit sends no focus event to
// the control that has it already (a click on it, a view handing it on to it).
void noteFocusReason(QWidget* w, Qt::FocusReason reason);

// A click, Tab, Shift+Tab or a shortcut: the user put the keyboard there (not the window by itself, nor
// a view that lost its focused control).
bool chosenByUser(Qt::FocusReason reason);

// The reason to give a control that the keyboard is handed on to from one that had it for `held`: the
// keyboard's own (Tab, Shift+Tab, a shortcut), else "other", since a click on one control is none on the next.
Qt::FocusReason handedOnReason(Qt::FocusReason held);

// The controls under `root` that Tab stops at (shown, enabled, taking Tab), in the order of the layouts
// that place them: what the user sees from the top left on, whatever order they were made in.
QList<QWidget*> tabStopsInLayoutOrder(QWidget* root);
// Moves the keyboard to the stop after (or before) the focused one among `root`'s, round at the ends, and
// scrolls it into view. False when `root` has no stop.
bool moveFocusInLayoutOrder(QWidget* root, bool next);
// Gives `w` the keyboard for `reason` and scrolls every scrolling page that holds it until all of it shows.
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
// Hands the keyboard to the namesake of `held` under `within` (default: `view`; the first shown and
// focusable), scrolling its page so that it stands where the old one stood in `view`. False when there
// is none.
bool restoreFocus(QWidget* view, const HeldFocus& held, QWidget* within = nullptr);

// While a view is made again under `scope`, the keyboard waits on `scope` instead of going to the
// window's first control as its hidden control would send it. At the end of the scope it goes back to
// the same control if that is shown again, else to its namesake, else to what `fallback` names (none: to
// the first control of `scope`), the way the user gave it.
class FocusParking {
 public:
  explicit FocusParking(QWidget* scope);
  ~FocusParking();
  FocusParking(const FocusParking&) = delete;
  FocusParking& operator=(const FocusParking&) = delete;
  // The control that had the keyboard, while it lives.
  QWidget* held() const { return widget_; }
  std::function<QWidget*()> fallback;

 private:
  QPointer<QWidget> scope_, widget_;
  QString name_;
  Qt::FocusReason reason_ = Qt::NoFocusReason;
};

}  // namespace zelk::app
