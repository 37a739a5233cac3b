#include "ui/views/overlays.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/strings.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

namespace {

const char* const kOverlayName = "modal_overlay";

}  // namespace

ModalOverlay::ModalOverlay(QWidget* host, QWidget* panel, std::function<void()> onDismiss, bool dismissible)
    : QWidget(host), panel_(panel), onDismiss_(std::move(onDismiss)), dismissible_(dismissible) {
  setObjectName(QString::fromLatin1(kOverlayName));
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::StrongFocus);
  panel_->setParent(this);
  host->installEventFilter(this);
  // The panel is not in a layout of the overlay, so nothing else resizes it when its content grows
  // (an error line appears, a text is longer in another language).
  panel_->installEventFilter(this);
  place();
}

ModalOverlay* ModalOverlay::open(QWidget* context, QWidget* panel, std::function<void()> onDismiss,
                                 bool dismissible) {
  if (!context) {
    delete panel;
    return nullptr;
  }
  QWidget* host = context->window();
  auto* o = new ModalOverlay(host, panel, std::move(onDismiss), dismissible);
  o->show();
  o->raise();
  panel->show();
  // The first field (or else the panel) takes the keyboard, so keys never reach the screen beneath.
  QWidget* first = nullptr;
  for (QWidget* w : panel->findChildren<QWidget*>())
    if (w->focusPolicy() & Qt::TabFocus && w->isEnabled() && !first) first = w;
  (first ? first : static_cast<QWidget*>(o))->setFocus(Qt::PopupFocusReason);
  return o;
}

QList<ModalOverlay*> ModalOverlay::openIn(const QWidget* context) {
  QList<ModalOverlay*> out;
  if (!context) return out;
  for (QObject* c : context->window()->children())
    if (auto* o = dynamic_cast<ModalOverlay*>(c); o && !o->done_) out << o;
  return out;
}

void ModalOverlay::place() {
  if (!parentWidget()) return;
  setGeometry(parentWidget()->rect());
  const QSize avail = size() - QSize(32, 32);
  // A panel of fixed width gets its height for that width, not for the width of its hint (which
  // would leave the extra height as gaps between its lines).
  QSize s = panel_->sizeHint().expandedTo(panel_->minimumSize()).boundedTo(panel_->maximumSize()).boundedTo(avail);
  if (panel_->hasHeightForWidth()) s.setHeight(std::min(panel_->heightForWidth(s.width()), avail.height()));
  panel_->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
}

void ModalOverlay::close() {
  if (done_) return;
  done_ = true;
  hide();
  if (parentWidget()) parentWidget()->removeEventFilter(this);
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
  if (!panel_->geometry().contains(e->position().toPoint()) && dismissible_) dismiss();
}

void ModalOverlay::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape && dismissible_) {
    dismiss();
    return;
  }
  e->accept();
}

bool ModalOverlay::eventFilter(QObject* o, QEvent* e) {
  if (o == parentWidget() && (e->type() == QEvent::Resize || e->type() == QEvent::LayoutRequest)) place();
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
  actions_ = new QHBoxLayout;
  actions_->setSpacing(8);
  actions_->addStretch(1);
  v->addLayout(actions_);
}

void DialogPanel::addAction(QPushButton* b) { actions_->addWidget(b); }

DialogButtons DialogPanel::addCancelAndConfirm(const QString& confirmLabel, const QString& cancelName,
                                               const QString& confirmName) {
  QPushButton* cancel = makeButton(ButtonKind::outlined, S::of().t(QStringLiteral("cancel")));
  cancel->setObjectName(cancelName);
  QPushButton* confirm = makeButton(ButtonKind::filled, confirmLabel);
  confirm->setObjectName(confirmName);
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
  auto run = [o, submit = std::move(submit)] { submit(o); };
  QObject::connect(buttons.confirm, &QPushButton::clicked, o, run);
  QObject::connect(field, &QLineEdit::returnPressed, o, run);
  field->setFocus();
  return o;
}

void confirmDialog(QWidget* context, const QString& title, const QString& message, const QString& confirmLabel,
                   const QString& icon, std::function<void(bool)> done, bool danger) {
  if (!context) {
    if (done) done(false);
    return;
  }
  auto* panel = new DialogPanel(icon, QColor::fromRgba(danger ? Brand::red : Brand::blue), title);
  auto* msg = new QLabel(message);
  msg->setObjectName(QStringLiteral("confirm_message"));
  msg->setWordWrap(true);
  msg->setAlignment(Qt::AlignCenter);
  msg->setProperty("muted", true);
  msg->setFont(Theme::current().font(TextStyle::bodyMedium, msg->font()));
  msg->setFixedWidth(dialogContentWidth(context, 380));
  panel->content()->addWidget(msg, 0, Qt::AlignHCenter);
  auto [cancel, ok] =
      panel->addCancelAndConfirm(confirmLabel, QStringLiteral("confirm_cancel"), QStringLiteral("confirm_ok"));
  if (danger) ok->setProperty("danger", true);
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
  ok->setFocus();
}

}  // namespace zelk::app
