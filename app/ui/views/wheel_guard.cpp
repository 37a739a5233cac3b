#include "ui/views/wheel_guard.hpp"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>
#include <QWidget>

#include "ui/views/keyboard.hpp"

namespace zelk::app {

namespace {

// Controls whose value the wheel turns. A scroll bar is one too, but turning it is what the wheel is for.
bool turnsWithWheel(const QObject* o) {
  if (qobject_cast<const QScrollBar*>(o)) return false;
  return qobject_cast<const QComboBox*>(o) || qobject_cast<const QAbstractSpinBox*>(o) ||
         qobject_cast<const QAbstractSlider*>(o);
}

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
      case QEvent::MouseButtonPress:
        // A click on such a control that already had the keyboard (handed on to it by a view, not by the
        // user) chooses it all the same, though the toolkit tells it nothing new.
        if (auto* w = qobject_cast<QWidget*>(o); w && turnsWithWheel(w) && (w->focusPolicy() & Qt::ClickFocus))
          noteFocusReason(w, Qt::MouseFocusReason);
        break;
      case QEvent::Wheel:
        // Declined, the wheel goes on to the control's parents and so to the page that scrolls. Only the
        // keyboard the user gave counts: it also lands on a control by itself (the first one of a window
        // that opens, the next one when the focused widget goes away).
        if (auto* w = qobject_cast<QWidget*>(o); w && turnsWithWheel(w) && !(w->hasFocus() && chosenByUser(focusReasonOf(w)))) {
          e->ignore();
          return true;
        }
        break;
      default:
        break;
    }
    return false;
  }
};

}  // namespace

void keepWheelForFocusedControls(QApplication& app) {
  static QApplication* guarded = nullptr;
  if (guarded == &app) return;
  guarded = &app;
  installKeyboardManners(app);
  app.installEventFilter(new WheelGuard(&app));
}

}  // namespace zelk::app
