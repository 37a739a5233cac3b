#include "ui/views/overlays.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/strings.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

// The ring around the dialog's focused button, so that the control Space and Enter act on can be seen
// (the app's buttons draw no focus of their own; fields show theirs with their border).
class FocusRing : public QWidget {
 public:
  explicit FocusRing(QWidget* overlay) : QWidget(overlay) {
    setObjectName(QStringLiteral("dialog_focus_ring"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
  }
  void follow(QWidget* focus) {
    auto* button = qobject_cast<QAbstractButton*>(focus);
    if (!button || !button->isVisible()) {
      hide();
      return;
    }
    constexpr int kGap = 3;
    setGeometry(QRect(button->mapTo(parentWidget(), QPoint(0, 0)), button->size()).adjusted(-kGap - 2, -kGap - 2, kGap + 2, kGap + 2));
    show();
    raise();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Theme::current().colors.primary, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 11, 11);
  }
};

namespace {

// A dialog's buttons: side by side at the right where they fit, else one above the other across the
// whole width with the last (the dialog's answer) on top, so a narrow window or a long German label never
// pushes a button out of the dialog.
class ActionRow : public QLayout {
 public:
  explicit ActionRow(int spacing) : gap_(spacing) { setContentsMargins(0, 0, 0, 0); }
  ~ActionRow() override {
    while (QLayoutItem* i = takeAt(0)) delete i;
  }
  void addItem(QLayoutItem* item) override { items_ << item; }
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int i) const override { return items_.value(i); }
  QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return run(QRect(0, 0, w, 0), false); }
  QSize sizeHint() const override {
    const QList<QLayoutItem*> shown = visible();
    QSize s(0, 0);
    for (QLayoutItem* i : shown) {
      s.rwidth() += i->sizeHint().width();
      s.setHeight(std::max(s.height(), i->sizeHint().height()));
    }
    if (!shown.isEmpty()) s.rwidth() += gap_ * int(shown.size() - 1);
    return s;
  }
  QSize minimumSize() const override {
    QSize s(0, 0);
    for (QLayoutItem* i : visible()) s = s.expandedTo(i->minimumSize());
    return s;
  }
  void setGeometry(const QRect& r) override {
    QLayout::setGeometry(r);
    run(r, true);
  }

 private:
  QList<QLayoutItem*> visible() const {
    QList<QLayoutItem*> out;
    for (QLayoutItem* i : items_)
      if (!i->isEmpty()) out << i;
    return out;
  }
  int run(const QRect& r, bool apply) const {
    const QList<QLayoutItem*> shown = visible();
    if (sizeHint().width() <= r.width()) {
      int x = r.right() + 1, h = 0;
      for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        const QSize s = (*it)->sizeHint();
        x -= s.width();
        if (apply) (*it)->setGeometry(QRect(QPoint(x, r.y()), s));
        x -= gap_;
        h = std::max(h, s.height());
      }
      return h;
    }
    int y = r.y();
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
      const int h = (*it)->heightForWidth(r.width()) > 0 ? (*it)->heightForWidth(r.width()) : (*it)->sizeHint().height();
      if (apply) (*it)->setGeometry(QRect(r.x(), y, r.width(), h));
      y += h + gap_;
    }
    return shown.isEmpty() ? 0 : y - gap_ - r.y();
  }
  QList<QLayoutItem*> items_;
  int gap_;
};

}  // namespace

ModalOverlay::ModalOverlay(QWidget* host, QWidget* panel, std::function<void()> onDismiss, bool dismissible)
    : QWidget(host), panel_(panel), onDismiss_(std::move(onDismiss)), dismissible_(dismissible) {
  setObjectName(QString::fromLatin1(kModalOverlayName));
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::StrongFocus);
  // The panel stands on a stage as large as the window, in a scroll area that scrolls only when the
  // window is too small for the whole panel; the stage leaves room for the panel's shadow.
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("modal_scroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setWidgetResizable(false);
  scroll_->viewport()->setAutoFillBackground(false);
  // The page's faint scroll bar would not show on the scrim that the dialog may scroll.
  scroll_->setStyleSheet(QStringLiteral(
      "QScrollBar:vertical { background: rgba(255,255,255,60); width: 12px; margin: 4px 2px; border-radius: 4px; }"
      "QScrollBar::handle:vertical { background: rgba(255,255,255,230); border-radius: 4px; min-height: 30px; }"
      "QScrollBar:horizontal { background: rgba(255,255,255,60); height: 12px; margin: 2px 4px; border-radius: 4px; }"
      "QScrollBar::handle:horizontal { background: rgba(255,255,255,230); border-radius: 4px; min-width: 30px; }"));
  stage_ = new QWidget;
  stage_->setObjectName(QStringLiteral("modal_stage"));
  scroll_->setWidget(stage_);
  panel_->setParent(stage_);
  host->installEventFilter(this);
  // The panel is not in a layout of the overlay, so nothing else resizes it when its content grows
  // (an error line appears, a text is longer in another language).
  panel_->installEventFilter(this);
  ring_ = new FocusRing(this);
  auto follow = [this] {
    QWidget* focus = window()->focusWidget();
    ring_->follow(isAncestorOf(focus) ? focus : nullptr);
  };
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, follow);
  connect(scroll_->horizontalScrollBar(), &QScrollBar::valueChanged, this, follow);
  place();
}

ModalOverlay* ModalOverlay::open(QWidget* context, QWidget* panel, std::function<void()> onDismiss,
                                 bool dismissible) {
  if (!context) {
    delete panel;
    return nullptr;
  }
  QWidget* host = context->window();
  QWidget* before = host->focusWidget();
  auto* o = new ModalOverlay(host, panel, std::move(onDismiss), dismissible);
  o->before_ = before;
  // A screen reader names the layer, which holds the keyboard while no control does, by its dialog's
  // title, or else by the name the panel was given.
  if (auto* title = panel->findChild<QLabel*>(QStringLiteral("dialog_title")))
    o->setAccessibleName(title->text());
  else
    o->setAccessibleName(panel->accessibleName());
  o->show();
  o->raise();
  panel->show();
  // The first field (or else the overlay) takes the keyboard, so keys never reach the screen beneath.
  const QList<QWidget*> stops = o->tabStops();
  QWidget* first = stops.isEmpty() ? static_cast<QWidget*>(o) : stops.first();
  first->setFocus(Qt::PopupFocusReason);
  o->ring_->follow(first);
  connect(qApp, &QApplication::focusChanged, o, [o](QWidget*, QWidget* now) { o->focusChanged(now); });
  return o;
}

void ModalOverlay::focusOn(QWidget* control) {
  if (!control || !isAncestorOf(control)) return;
  control->setFocus(Qt::PopupFocusReason);
  ring_->follow(control);
}

QList<QWidget*> ModalOverlay::tabStops() const {
  QList<QWidget*> out;
  for (QWidget* w = panel_->nextInFocusChain(); w && w != panel_; w = w->nextInFocusChain()) {
    if (!panel_->isAncestorOf(w) || w->focusProxy()) continue;
    if ((w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isEnabled() && w->isVisibleTo(panel_)) out << w;
  }
  return out;
}

bool ModalOverlay::focusNextPrevChild(bool next) {
  // Closing (the focused control is being hidden): `close` hands the focus back itself.
  if (done_) return QWidget::focusNextPrevChild(next);
  // Every Tab inside the panel ends here (a child passes it to its parent): it goes round the panel.
  const QList<QWidget*> stops = tabStops();
  if (stops.isEmpty()) {
    setFocus(Qt::TabFocusReason);
    return true;
  }
  const int at = stops.indexOf(window()->focusWidget());
  const int n = int(stops.size());
  const int to = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : n - 1)) % n;
  stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  // A control reached with Tab in a panel taller than the window scrolls into view.
  scroll_->ensureWidgetVisible(stops[to], 8, 8);
  ring_->follow(stops[to]);
  return true;
}

void ModalOverlay::focusChanged(QWidget* now) {
  if (done_) return;
  // The panel opens at its top even where its first control stands lower: only Tab scrolls to a control.
  if (now && isAncestorOf(now)) ring_->follow(now);
  // Only the topmost overlay guards the window, and only against widgets of its own window (pop-up
  // lists of its controls are windows of their own).
  if (!now || now == this || isAncestorOf(now) || now->window() != window()) return;
  const QList<ModalOverlay*> open = openIn(this);
  if (open.isEmpty() || open.last() != this) return;
  // Something behind took the focus (a screen that focuses itself when shown, a click that got
  // through): it comes back, before any key can reach that widget.
  const QList<QWidget*> stops = tabStops();
  (stops.isEmpty() ? static_cast<QWidget*>(this) : stops.first())->setFocus(Qt::OtherFocusReason);
}

QList<ModalOverlay*> ModalOverlay::openIn(const QWidget* context) {
  QList<ModalOverlay*> out;
  if (!context) return out;
  for (QObject* c : context->window()->children())
    if (auto* o = dynamic_cast<ModalOverlay*>(c); o && !o->done_) out << o;
  return out;
}

void ModalOverlay::place(bool keepFocusInView) {
  if (!parentWidget()) return;
  setGeometry(parentWidget()->rect());
  scroll_->setGeometry(rect());
  constexpr int kMargin = 16;
  const QSize avail = size() - QSize(2 * kMargin, 2 * kMargin);
  // As wide as the panel would like, no wider than the window allows; then as tall as its content is
  // for that width, so wrapped texts get every line they need. A panel without a height for a width
  // keeps its hint, shrunk to the window but not below its minimum.
  const QSize hint = panel_->sizeHint().expandedTo(panel_->minimumSize()).boundedTo(panel_->maximumSize());
  const int w = std::max(std::min(hint.width(), avail.width()),
                         panel_->minimumSizeHint().expandedTo(panel_->minimumSize()).width());
  int h;
  if (panel_->hasHeightForWidth()) {
    h = panel_->heightForWidth(w);
  } else {
    const int least = panel_->minimumSizeHint().expandedTo(panel_->minimumSize()).height();
    h = std::max(std::min(hint.height(), avail.height()), least);
  }
  h = std::min(h, panel_->maximumHeight());
  // Beyond the window the stage grows and scrolls; it never leaves the panel closer than the margin to
  // its edges.
  const bool tall = h > avail.height();
  const bool wide = w > avail.width();
  scroll_->setVerticalScrollBarPolicy(tall ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  scroll_->setHorizontalScrollBarPolicy(wide ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  const QSize view = scroll_->maximumViewportSize() -
                     QSize(tall ? scroll_->verticalScrollBar()->sizeHint().width() : 0,
                           wide ? scroll_->horizontalScrollBar()->sizeHint().height() : 0);
  const QSize stage(std::max(view.width(), w + 2 * kMargin), std::max(view.height(), h + 2 * kMargin));
  stage_->resize(stage);
  panel_->setGeometry(QRect(QPoint((stage.width() - w) / 2, (stage.height() - h) / 2), QSize(w, h)));
  QWidget* focus = window()->focusWidget();
  // A window made smaller keeps the control with the keyboard in view.
  if (keepFocusInView && tall && panel_->isAncestorOf(focus)) scroll_->ensureWidgetVisible(focus, 8, 8);
  if (ring_) ring_->follow(isAncestorOf(focus) ? focus : nullptr);
}

void ModalOverlay::close() {
  if (done_) return;
  done_ = true;
  QWidget* focus = window()->focusWidget();
  const bool hadFocus = focus == this || isAncestorOf(focus);
  hide();
  if (parentWidget()) parentWidget()->removeEventFilter(this);
  // The keyboard goes back where it was (the session's picture, the field that opened the dialog),
  // unless another overlay below takes it.
  if (hadFocus) {
    const QList<ModalOverlay*> below = openIn(this);
    if (!below.isEmpty()) {
      const QList<QWidget*> stops = below.last()->tabStops();
      (stops.isEmpty() ? static_cast<QWidget*>(below.last()) : stops.first())->setFocus(Qt::OtherFocusReason);
    } else if (before_ && before_->isVisible() && before_->isEnabled()) {
      before_->setFocus(Qt::OtherFocusReason);
    }
  }
  // Out of the window at once, deleted once idle (the click that closes it may still be running).
  setParent(nullptr);
  deleteLater();
}

void ModalOverlay::dismiss() {
  if (done_) return;
  auto cb = std::move(onDismiss_);
  close();
  if (cb) cb();
}

void ModalOverlay::mousePressEvent(QMouseEvent* e) {
  e->accept();
  // Clicks beside the panel reach here through the stage and the scroll area.
  if (!panel_->rect().contains(panel_->mapFrom(this, e->position().toPoint())) && dismissible_) dismiss();
}

void ModalOverlay::keyPressEvent(QKeyEvent* e) {
  // Every key that the panel's controls leave ends here and goes no further.
  e->accept();
  if (done_) return;
  if (e->key() == Qt::Key_Escape && dismissible_) {
    dismiss();
    return;
  }
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !e->isAutoRepeat()) {
    // A focused button answers Enter itself; from anywhere else Enter is the default button's.
    QWidget* focus = window()->focusWidget();
    auto* focused = qobject_cast<QPushButton*>(focus);
    if (focused && isAncestorOf(focused)) {
      focused->click();
      return;
    }
    for (QPushButton* b : panel_->findChildren<QPushButton*>())
      if (b->property(kDialogDefault).toBool() && b->isEnabled() && b->isVisibleTo(panel_)) {
        b->click();
        return;
      }
  }
}

void ModalOverlay::keyReleaseEvent(QKeyEvent* e) { e->accept(); }

bool ModalOverlay::eventFilter(QObject* o, QEvent* e) {
  if (o == parentWidget() && e->type() == QEvent::Resize) place(true);
  if (o == parentWidget() && e->type() == QEvent::LayoutRequest) place();
  // The panel's own layout has been activated before its filters see the request, so its hints are fresh.
  if (o == panel_ && e->type() == QEvent::LayoutRequest && !done_) place();
  return QWidget::eventFilter(o, e);
}

void ModalOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 110));
}

DialogPanel::DialogPanel(const QString& icon, const QColor& iconColour, const QString& title, QWidget* parent)
    : QFrame(parent) {
  setObjectName(QStringLiteral("dialog"));
  const ColorScheme& c = Theme::current().colors;
  setStyleSheet(QStringLiteral("QFrame#dialog { background: %1; border-radius: 16px; border: 1px solid %2; }")
                    .arg(c.surface.name(), c.line.name()));
  setDropShadow(this, 24, 6, 70);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(24, 24, 24, 20);
  v->setSpacing(14);
  if (!icon.isEmpty()) v->addWidget(new IconView(icon, 28, iconColour), 0, Qt::AlignHCenter);
  auto* t = new QLabel(title);
  t->setObjectName(QStringLiteral("dialog_title"));
  t->setFont(Theme::current().font(TextStyle::titleLarge, font()));
  t->setAlignment(Qt::AlignCenter);
  t->setWordWrap(true);
  v->addWidget(t);
  content_ = new QVBoxLayout;
  content_->setSpacing(10);
  v->addLayout(content_);
  v->addSpacing(6);
  actions_ = new ActionRow(8);
  v->addLayout(actions_);
}

void DialogPanel::addAction(QPushButton* b) { actions_->addWidget(b); }

void DialogPanel::setContentWidth(int width) {
  contentWidth_ = width;
  updateGeometry();
}

QSize DialogPanel::sizeHint() const {
  QSize s = QFrame::sizeHint();
  if (contentWidth_ > 0) {
    const QMargins m = layout()->contentsMargins();
    s.setWidth(contentWidth_ + m.left() + m.right());
  }
  return s;
}

DialogButtons DialogPanel::addCancelAndConfirm(const QString& confirmLabel, const QString& cancelName,
                                               const QString& confirmName) {
  QPushButton* cancel = makeButton(ButtonKind::outlined, S::of().t(QStringLiteral("cancel")));
  cancel->setObjectName(cancelName);
  QPushButton* confirm = makeButton(ButtonKind::filled, confirmLabel);
  confirm->setObjectName(confirmName);
  confirm->setProperty(kDialogDefault, true);  // Enter
  addAction(cancel);
  addAction(confirm);
  return {cancel, confirm};
}

int dialogContentWidth(const QWidget* context, int preferred) {
  if (!context) return preferred;
  return std::max(160, std::min(preferred, context->window()->width() - 2 * 16 - 2 * 24));
}

ModalOverlay* openFormDialog(QWidget* context, DialogPanel* panel, const DialogButtons& buttons, QLineEdit* field,
                             std::function<void(ModalOverlay*)> submit) {
  ModalOverlay* o = ModalOverlay::open(context, panel, {});
  QObject::connect(buttons.cancel, &QPushButton::clicked, o, [o] { o->close(); });
  // Return in the field reaches the overlay, which presses the confirm button (the default).
  QObject::connect(buttons.confirm, &QPushButton::clicked, o, [o, submit = std::move(submit)] { submit(o); });
  o->focusOn(field);
  return o;
}

void confirmDialog(QWidget* context, const QString& title, const QString& message, const QString& confirmLabel,
                   const QString& icon, std::function<void(bool)> done, bool danger) {
  if (!context) {
    if (done) done(false);
    return;
  }
  auto* panel = new DialogPanel(icon, QColor::fromRgba(danger ? Brand::red : Brand::blue), title);
  panel->setContentWidth(380);
  auto* msg = new QLabel(message);
  msg->setObjectName(QStringLiteral("confirm_message"));
  msg->setWordWrap(true);
  msg->setAlignment(Qt::AlignCenter);
  msg->setProperty("muted", true);
  msg->setFont(Theme::current().font(TextStyle::bodyMedium, msg->font()));
  panel->content()->addWidget(msg);
  auto [cancel, ok] =
      panel->addCancelAndConfirm(confirmLabel, QStringLiteral("confirm_cancel"), QStringLiteral("confirm_ok"));
  // A question that destroys something answers Cancel to Enter as to Escape: its own button takes a
  // click, or Tab and then Enter or Space.
  if (danger) {
    ok->setProperty("danger", true);
    ok->setProperty(kDialogDefault, false);
    cancel->setProperty(kDialogDefault, true);
  }
  auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
  auto finish = [answer](bool v) {
    if (auto cb = std::exchange(*answer, nullptr)) cb(v);
  };
  ModalOverlay* o = ModalOverlay::open(context, panel, [finish] { finish(false); });
  QObject::connect(cancel, &QPushButton::clicked, o, [o, finish] {
    o->close();
    finish(false);
  });
  QObject::connect(ok, &QPushButton::clicked, o, [o, finish] {
    o->close();
    finish(true);
  });
  o->focusOn(danger ? cancel : ok);
}

}  // namespace zelk::app
