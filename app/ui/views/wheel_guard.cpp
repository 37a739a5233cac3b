#include "ui/views/wheel_guard.hpp"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QScrollBar>
#include <QWidget>

namespace zelk::app {

namespace {

// Controls whose value the wheel turns. A scroll bar is one too, but turning it is what the wheel is for.
bool turnsWithWheel(const QObject* o) {
  if (qobject_cast<const QScrollBar*>(o)) return false;
  return qobject_cast<const QComboBox*>(o) || qobject_cast<const QAbstractSpinBox*>(o) ||
         qobject_cast<const QAbstractSlider*>(o);
}

// Set on a control while the user has given it the keyboard.
constexpr const char* kUserFocus = "wheelTakenByFocus";

class WheelGuard : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* o, QEvent* e) override {
    switch (e->type()) {
      case QEvent::Polish:
        // With Qt's wheel focus the wheel itself would give such a control the keyboard, and then its value.
        if (auto* w = qobject_cast<QWidget*>(o); w && turnsWithWheel(w) && w->focusPolicy() == Qt::WheelFocus)
          w->setFocusPolicy(Qt::StrongFocus);
        break;
      case QEvent::FocusIn:
      case QEvent::FocusOut:
        if (turnsWithWheel(o)) follow(o, static_cast<QFocusEvent*>(e));
        break;
      case QEvent::Wheel:
        // Declined, the wheel goes on to the control's parents and so to the page that scrolls.
        if (auto* w = qobject_cast<QWidget*>(o); w && turnsWithWheel(w) && !(w->hasFocus() && w->property(kUserFocus).toBool())) {
          e->ignore();
          return true;
        }
        break;
      default:
        break;
    }
    return false;
  }

 private:
  // Only a click, Tab or a shortcut is the user's choice: the keyboard also lands on a control by itself
  // (the first one of a window that opens, the next one when the focused widget goes away). A control's
  // own list opening and closing, or another window for a while, changes nothing.
  static void follow(QObject* control, const QFocusEvent* e) {
    const Qt::FocusReason r = e->reason();
    if (r == Qt::PopupFocusReason || r == Qt::ActiveWindowFocusReason) return;
    const bool chosen = r == Qt::MouseFocusReason || r == Qt::TabFocusReason || r == Qt::BacktabFocusReason ||
                        r == Qt::ShortcutFocusReason;
    control->setProperty(kUserFocus, e->gotFocus() && chosen);
  }
};

}  // namespace

void keepWheelForFocusedControls(QApplication& app) {
  static QApplication* guarded = nullptr;
  if (guarded == &app) return;
  guarded = &app;
  app.installEventFilter(new WheelGuard(&app));
}

}  // namespace zelk::app
