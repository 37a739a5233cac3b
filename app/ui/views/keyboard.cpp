#include "ui/views/keyboard.hpp"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTimer>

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

// Moves `bar` by the least that brings `from`..`to` (viewport coordinates) within `0..size`; the start
// wins where the span is longer than the view.
void scrollSpanIn(QScrollBar* bar, int from, int to, int size) {
  int shift = to > size ? to - size : 0;
  if (from - shift < 0) shift = from;
  if (shift != 0) bar->setValue(bar->value() + shift);
}

// Every scrolling page that holds `w` scrolls until the whole of it shows, with room for its ring. (The
// toolkit's own would bring only a field's text cursor into view, leaving the field half under a bar.)
void bringIntoView(QWidget* w) {
  constexpr int kRoom = 16;
  for (QWidget* a = w->parentWidget(); a; a = a->parentWidget()) {
    auto* area = qobject_cast<QScrollArea*>(a);
    if (!area || !area->widget() || !area->widget()->isAncestorOf(w)) continue;
    const QRect r = QRect(w->mapTo(area->viewport(), QPoint(0, 0)), w->size()).adjusted(-kRoom, -kRoom, kRoom, kRoom);
    const QSize view = area->viewport()->size();
    scrollSpanIn(area->verticalScrollBar(), r.top(), r.bottom() + 1, view.height());
    scrollSpanIn(area->horizontalScrollBar(), r.left(), r.right() + 1, view.width());
  }
}

// Gives `w` the keyboard for `reason`. A control that has it already (a stacked view that turned to a new
// page handed it to that page's control by itself, "other") would otherwise keep that stale reason and,
// say, decline the wheel.
void giveFocus(QWidget* w, Qt::FocusReason reason) {
  w->setFocus(reason);
  noteFocusReason(w, reason);
}

// Brings `w` into view now and again once idle, unless the keyboard has left it meanwhile.
void showWhole(QWidget* w) {
  bringIntoView(w);
  QTimer::singleShot(0, w, [w = QPointer<QWidget>(w)] {
    if (w && w->hasFocus()) bringIntoView(w);
  });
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
        // A control the keyboard reaches shows whole, however it got there: Tab (a page's own order, a
        // dialog's, a scroll area's), a shortcut, a dialog that closed, a page built anew. Once more when
        // idle, as a page built anew has its sizes only then. Not after a click: what was clicked is in
        // sight, and the page would jump under the pointer.
        if (r != Qt::MouseFocusReason && r != Qt::PopupFocusReason && r != Qt::ActiveWindowFocusReason &&
            o->isWidgetType()) {
          showWhole(static_cast<QWidget*>(o));
          settling_ = static_cast<QWidget*>(o);
        } else if (r == Qt::MouseFocusReason) {
          settling_ = nullptr;
        }
        break;
      }
      case QEvent::MouseButtonPress:
      case QEvent::Wheel:
        // The user acts: from now on the page stands where they put it.
        settling_ = nullptr;
        break;
      case QEvent::Resize: {
        if (!o->isWidgetType()) break;
        auto* w = static_cast<QWidget*>(o);
        // A window made smaller (or larger, where rows wrap anew) keeps the control with the keyboard in
        // sight, once its pages have their new sizes.
        if (w->isWindow()) {
          QWidget* f = QApplication::focusWidget();
          if (f && f->window() == o && focusReasonOf(f) != Qt::MouseFocusReason) showWhole(f);
          break;
        }
        // A page that grows or shrinks while it settles (a card that opens smoothly above the control)
        // keeps the control that the app just gave the keyboard in sight, until the user acts.
        if (settling_ && settling_->hasFocus() && w->isAncestorOf(settling_) && w->parentWidget() &&
            qobject_cast<QScrollArea*>(w->parentWidget()->parentWidget()))
          showWhole(settling_);
        break;
      }
      case QEvent::KeyPress:
      case QEvent::KeyRelease: {
        auto* k = static_cast<QKeyEvent*>(e);
        if (e->type() == QEvent::KeyPress) settling_ = nullptr;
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

 private:
  QPointer<QWidget> settling_;  // given the keyboard by the app, not by a click, since the user last acted
};

}  // namespace

void installKeyboardManners(QApplication& app) {
  static QApplication* installed = nullptr;
  if (installed == &app) return;
  installed = &app;
  app.installEventFilter(new KeyboardManners(&app));
}

void noteFocusReason(QWidget* w, Qt::FocusReason reason) {
  if (!w->hasFocus() || w->property(kFocusReason) == QVariant(int(reason))) return;
  w->setProperty(kFocusReason, int(reason));
  w->update();
}

Qt::FocusReason focusReasonOf(const QWidget* w) {
  const QVariant v = w ? w->property(kFocusReason) : QVariant();
  return v.isValid() ? static_cast<Qt::FocusReason>(v.toInt()) : Qt::NoFocusReason;
}

bool chosenByUser(Qt::FocusReason r) {
  return r == Qt::MouseFocusReason || r == Qt::TabFocusReason || r == Qt::BacktabFocusReason ||
         r == Qt::ShortcutFocusReason;
}

Qt::FocusReason handedOnReason(Qt::FocusReason held) {
  return held == Qt::TabFocusReason || held == Qt::BacktabFocusReason || held == Qt::ShortcutFocusReason
             ? held
             : Qt::OtherFocusReason;
}

namespace {

bool isTabStop(const QWidget* w) {
  return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isEnabled() && !w->focusProxy();
}

// The stops in layout order, and where a widget that is no stop (`marked`) stands among them: the index
// of the first stop after it, -1 when it was not met.
struct StopWalk {
  QList<QWidget*> out;
  QSet<QWidget*> seen;
  const QWidget* marked = nullptr;
  qsizetype markAt = -1;
};

void collectStops(QWidget* w, StopWalk& walk);

void collectLayout(QLayout* layout, StopWalk& walk) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QWidget* w = item->widget()) collectStops(w, walk);
    else if (QLayout* inner = item->layout()) collectLayout(inner, walk);
  }
}

// The widget's own stop, then those its layout places, in the layout's order, then those of children no
// layout holds (a scroll area's page, cards placed by hand), by where they stand.
void collectStops(QWidget* w, StopWalk& walk) {
  if (walk.seen.contains(w) || !w->isVisible()) return;
  walk.seen.insert(w);
  if (w == walk.marked) walk.markAt = walk.out.size();
  if (isTabStop(w)) walk.out << w;
  if (QLayout* l = w->layout()) collectLayout(l, walk);
  QList<QWidget*> placed;
  for (QObject* o : w->children()) {
    auto* child = qobject_cast<QWidget*>(o);
    if (child && !child->isWindow() && !walk.seen.contains(child)) placed << child;
  }
  std::stable_sort(placed.begin(), placed.end(), [](const QWidget* a, const QWidget* b) {
    return std::pair(a->y(), a->x()) < std::pair(b->y(), b->x());
  });
  for (QWidget* child : placed) collectStops(child, walk);
}

}  // namespace

QList<QWidget*> tabStopsInLayoutOrder(QWidget* root) {
  StopWalk walk;
  if (root) collectStops(root, walk);
  return walk.out;
}

void focusInView(QWidget* w, Qt::FocusReason reason) {
  giveFocus(w, reason);
  bringIntoView(w);
}

bool moveFocusInLayoutOrder(QWidget* root, bool next) {
  QWidget* now = QApplication::focusWidget();
  StopWalk walk;
  walk.marked = now;
  if (root) collectStops(root, walk);
  const QList<QWidget*>& stops = walk.out;
  if (stops.isEmpty()) return false;
  qsizetype at = -1;
  for (qsizetype i = 0; i < stops.size() && now; ++i)
    if (stops[i] == now || stops[i]->isAncestorOf(now)) at = i;
  const qsizetype n = stops.size();
  qsizetype to;
  if (at >= 0)
    to = (at + (next ? 1 : n - 1)) % n;
  else if (walk.markAt >= 0)  // the keyboard waits on a page, between two stops: it goes on from there
    to = (walk.markAt + (next ? 0 : n - 1)) % n;
  else
    to = next ? 0 : n - 1;
  focusInView(stops[to], next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

HeldFocus holdFocus(QWidget* view) {
  QWidget* f = QApplication::focusWidget();
  if (!view || !f || !view->isAncestorOf(f) || f->objectName().isEmpty()) return {};
  return {f->objectName(), focusReasonOf(f), f->mapTo(view, QPoint(0, 0)).y()};
}

bool restoreFocus(QWidget* view, const HeldFocus& held, QWidget* within) {
  if (!view || !held.held()) return false;
  QWidget* found = nullptr;
  for (QWidget* w : (within ? within : view)->findChildren<QWidget*>(held.name))
    if (w->isVisible() && w->isEnabled() && w->focusPolicy() != Qt::NoFocus) {
      found = w;
      break;
    }
  if (!found) return false;
  // The new view's sizes first, so that its page can be scrolled to put the control where it was.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  auto place = [view = QPointer<QWidget>(view), found = QPointer<QWidget>(found), top = held.top] {
    if (!view || !found) return;
    for (QWidget* a = found->parentWidget(); a; a = a->parentWidget()) {
      auto* area = qobject_cast<QScrollArea*>(a);
      if (!area || !area->widget() || !area->widget()->isAncestorOf(found)) continue;
      QScrollBar* bar = area->verticalScrollBar();
      bar->setValue(bar->value() + found->mapTo(view, QPoint(0, 0)).y() - top);
      break;
    }
  };
  place();
  giveFocus(found, held.reason == Qt::NoFocusReason ? Qt::OtherFocusReason : held.reason);
  // Rows that wrap for the window's width settle once the new view has had its first resize: once
  // more then, unless the user has moved on.
  QTimer::singleShot(0, found, [place, found = QPointer<QWidget>(found)] {
    if (found && found->hasFocus()) place();
  });
  return true;
}

FocusParking::FocusParking(QWidget* scope) : scope_(scope) {
  QWidget* f = QApplication::focusWidget();
  if (!scope || !f || !scope->isAncestorOf(f)) return;
  widget_ = f;
  name_ = f->objectName();
  reason_ = focusReasonOf(f);
  scope->setFocus(Qt::OtherFocusReason);
}

FocusParking::~FocusParking() {
  if (!scope_ || name_.isNull() || !scope_->hasFocus()) return;  // nothing held, or taken elsewhere meanwhile
  QWidget* to = widget_ && widget_->isVisible() && scope_->isAncestorOf(widget_) ? widget_.data() : nullptr;
  if (!to && !name_.isEmpty())
    for (QWidget* w : scope_->findChildren<QWidget*>(name_))
      if (w->isVisible() && isTabStop(w)) {
        to = w;
        break;
      }
  if (!to && fallback) to = fallback();
  if (!to) {
    const QList<QWidget*> stops = tabStopsInLayoutOrder(scope_);
    if (!stops.isEmpty()) to = stops.first();
  }
  if (to) focusInView(to, reason_ == Qt::NoFocusReason ? Qt::OtherFocusReason : reason_);
}

}  // namespace zelk::app
