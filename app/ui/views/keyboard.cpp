#include "ui/views/keyboard.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>

namespace zelk::app {

namespace {

constexpr const char* kFocusReason = "zelkFocusReason";

// Enter and Return press the buttons that Space presses. A check box or radio button leaves them to its
// form; a push button of a dialog that answers them itself (its default or auto-default) keeps its own.
bool pressedByEnter(const QObject* o) {
  const auto* b = qobject_cast<const QAbstractButton*>(o);
  if (!b || !b->hasFocus() || qobject_cast<const QCheckBox*>(b) || qobject_cast<const QRadioButton*>(b)) return false;
  if (const auto* push = qobject_cast<const QPushButton*>(b); push && (push->autoDefault() || push->isDefault()))
    return false;
  return true;
}

class KeyboardManners : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* o, QEvent* e) override {
    switch (e->type()) {
      case QEvent::FocusIn: {
        const Qt::FocusReason r = static_cast<QFocusEvent*>(e)->reason();
        if (r != Qt::PopupFocusReason && r != Qt::ActiveWindowFocusReason && o->isWidgetType())
          o->setProperty(kFocusReason, int(r));
        break;
      }
      case QEvent::KeyPress:
      case QEvent::KeyRelease: {
        auto* k = static_cast<QKeyEvent*>(e);
        if ((k->key() != Qt::Key_Return && k->key() != Qt::Key_Enter) || !pressedByEnter(o)) break;
        if ((k->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) break;
        // As Space: down on the press, clicked on the release, so an Enter whose press went elsewhere (a
        // field that closed its dialog and gave the keyboard back to this button) does not press it.
        QKeyEvent space(e->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), k->isAutoRepeat());
        QCoreApplication::sendEvent(o, &space);
        return true;
      }
      default:
        break;
    }
    return false;
  }
};

}  // namespace

void installKeyboardManners(QApplication& app) {
  static QApplication* installed = nullptr;
  if (installed == &app) return;
  installed = &app;
  app.installEventFilter(new KeyboardManners(&app));
}

Qt::FocusReason focusReasonOf(const QWidget* w) {
  const QVariant v = w ? w->property(kFocusReason) : QVariant();
  return v.isValid() ? static_cast<Qt::FocusReason>(v.toInt()) : Qt::NoFocusReason;
}

bool chosenByUser(Qt::FocusReason r) {
  return r == Qt::MouseFocusReason || r == Qt::TabFocusReason || r == Qt::BacktabFocusReason ||
         r == Qt::ShortcutFocusReason;
}

}  // namespace zelk::app
