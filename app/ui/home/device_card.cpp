#include "ui/home/device_card.hpp"

#include <QEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/open_sessions.hpp"
#include "core/strings.hpp"
#include "core/target.hpp"
#include "ui/home/connect.hpp"
#include "ui/home/home_logic.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/theme.hpp"
#include "ui/views/toasts.hpp"

namespace zelk::app {

namespace {
constexpr int kTextArea = 64;
constexpr qreal kRadius = 12;
}  // namespace

DeviceCard::DeviceCard(AppContext& ctx, const SavedComputer& computer, std::function<WakeDeps()> wakeDeps,
                       QWidget* parent)
    : QWidget(parent), ctx_(ctx), wakeDeps_(std::move(wakeDeps)) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  const S s = S::of();
  menuButton_ = new IconButton(QStringLiteral("more_horiz"), s.t(QStringLiteral("more")), 20, this);
  menuButton_->setColour(QColor(Qt::white));
  connect(menuButton_, &QAbstractButton::clicked, this, [this] {
    // The button keeps the keyboard while its menu is open, so the keyboard comes back to it once the
    // menu, and any question an entry asks, is done.
    menuButton_->setFocus(Qt::PopupFocusReason);
    QMenu* m = buildMenu();
    m->setAttribute(Qt::WA_DeleteOnClose);
    m->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height())));
  });
  favButton_ = new IconButton(QStringLiteral("star_border"), QString(), 20, this);
  connect(favButton_, &QAbstractButton::clicked, this, [this] { ctx_.addressBook.toggleFavorite(c_.target); });
  titleLabel_ = new QLabel(this);
  titleLabel_->setObjectName(QStringLiteral("card_title"));
  titleLabel_->setFont(Theme::current().font(TextStyle::titleSmall, font()));
  displayLabel_ = new QLabel(this);
  displayLabel_->setObjectName(QStringLiteral("card_display"));
  displayLabel_->setProperty("muted", true);
  displayLabel_->setFont(Theme::current().font(TextStyle::bodySmall, font()));
  for (QLabel* l : {titleLabel_, displayLabel_}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
  setComputer(computer);
}

QString DeviceCard::title() const { return cardTitle(c_); }

void DeviceCard::setComputer(const SavedComputer& computer) {
  c_ = computer;
  setObjectName(QStringLiteral("board_") + c_.target);
  menuButton_->setObjectName(QStringLiteral("menu_") + c_.target);
  favButton_->setObjectName(QStringLiteral("fav_") + c_.target);
  const S s = S::of();
  favButton_->setIcon(c_.favorite ? QStringLiteral("star") : QStringLiteral("star_border"));
  favButton_->setColour(c_.favorite ? std::optional<QColor>(QColor::fromRgba(Brand::amber)) : std::nullopt);
  favButton_->setToolTip(s.t(c_.favorite ? QStringLiteral("unfavorite") : QStringLiteral("favorite")));
  // Every card has the same buttons: a screen reader hears which device each one acts on.
  const std::vector<std::pair<QString, QString>> device{{QStringLiteral("name"), title()}};
  favButton_->setAccessibleName(s.t(c_.favorite ? QStringLiteral("unfavorite_for") : QStringLiteral("favorite_for"), device));
  menuButton_->setAccessibleName(s.t(QStringLiteral("more_for"), device));
  // The store decodes the pictures (off this thread); a picture that did not decode keeps the old one.
  const std::optional<QDateTime> t = ctx_.thumbs.timeOf(c_.target);
  if (!ctx_.thumbs.of(c_.target)) {
    thumb_ = QImage();
    thumbTime_.reset();
  } else if (t != thumbTime_ || thumb_.isNull()) {
    if (std::optional<QImage> decoded = ctx_.thumbs.image(c_.target)) {
      thumb_ = *decoded;
      thumbTime_ = t;
    }
  }
  refreshBadges();
  placeChildren();
  update();
}

void DeviceCard::refreshBadges() {
  const S s = S::of();
  qDeleteAll(topBadges_);
  topBadges_.clear();
  if (const OpenSession* tab = openTabOf(c_, ctx_.openSessions)) {
    topBadges_ << new Pill(s.t(tab->connected ? QStringLiteral("session_live") : QStringLiteral("session_open")),
                           QStringLiteral("circle"), std::nullopt, true, this);
    topBadges_.back()->setObjectName(QStringLiteral("badge_session"));
  }
  if (c_.hasPassword) {
    topBadges_ << new Pill(s.t(QStringLiteral("password_saved")), QStringLiteral("vpn_key"), std::nullopt, true, this);
    topBadges_.back()->setObjectName(QStringLiteral("badge_password"));
  }
  delete timeBadge_;
  const bool hasThumb = !thumb_.isNull() && thumbTime_;
  const QDateTime when = hasThumb ? *thumbTime_ : c_.lastUsed;
  timeBadge_ = new Pill(agoText(s, when), hasThumb ? QStringLiteral("photo_camera") : QStringLiteral("schedule"),
                        std::nullopt, true, this);
  timeBadge_->setObjectName(QStringLiteral("badge_time"));
  for (Pill* p : topBadges_) p->show();
  timeBadge_->show();
  menuButton_->raise();
  titleLabel_->setText(titleLabel_->fontMetrics().elidedText(title(), Qt::ElideRight, std::max(10, titleLabel_->width())));
  displayLabel_->setText(
      displayLabel_->fontMetrics().elidedText(cardDisplay(c_), Qt::ElideRight, std::max(10, displayLabel_->width())));
}

QRectF DeviceCard::pictureRect() const {
  const qreal w = width();
  return {0, 0, w, std::max<qreal>(0, std::min<qreal>(w * 10 / 16, height() - kTextArea))};
}

void DeviceCard::placeChildren() {
  const QRectF pic = pictureRect();
  menuButton_->move(int(pic.right()) - menuButton_->width() - 6, 6);
  // Badges wrap from the top left, clear of the menu button.
  const int right = menuButton_->x() - 6;
  int x = 10, y = 10, rowH = 0;
  for (Pill* p : topBadges_) {
    const QSize sz = p->sizeHint();
    if (x > 10 && x + sz.width() > right) {
      x = 10;
      y += rowH + 6;
      rowH = 0;
    }
    p->setGeometry(x, y, std::min(sz.width(), right - x), sz.height());
    x += sz.width() + 6;
    rowH = std::max(rowH, sz.height());
  }
  if (timeBadge_) {
    const QSize sz = timeBadge_->sizeHint();
    timeBadge_->setGeometry(10, int(pic.bottom()) - sz.height() - 10, std::min(sz.width(), width() - 20), sz.height());
  }
  const int textTop = int(pic.bottom());
  favButton_->move(width() - favButton_->width() - 8, textTop + (kTextArea - favButton_->height()) / 2);
  const int textW = std::max(10, favButton_->x() - 14 - 4);
  titleLabel_->setGeometry(14, textTop + 12, textW, 20);
  displayLabel_->setGeometry(14, textTop + 34, textW, 18);
  titleLabel_->setText(titleLabel_->fontMetrics().elidedText(title(), Qt::ElideRight, textW));
  displayLabel_->setText(displayLabel_->fontMetrics().elidedText(cardDisplay(c_), Qt::ElideRight, textW));
}

void DeviceCard::resizeEvent(QResizeEvent*) { placeChildren(); }

void DeviceCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath clip;
  clip.addRoundedRect(frame, kRadius, kRadius);
  p.fillPath(clip, Theme::current().colors.surface);
  p.save();
  p.setClipPath(clip);
  const QRectF pic = pictureRect();
  if (!thumb_.isNull()) {
    // Fills the 16:10 area, cut evenly at the sides that stand over.
    const QSizeF scaled = QSizeF(thumb_.size()).scaled(pic.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF target(pic.center().x() - scaled.width() / 2, pic.center().y() - scaled.height() / 2,
                        scaled.width(), scaled.height());
    p.setClipRect(pic, Qt::IntersectClip);
    p.drawImage(target, thumb_);
  } else {
    const QColor accent = placeholderAccent(c_.target);
    QLinearGradient g(pic.topLeft(), pic.bottomRight());
    g.setColorAt(0, QColor::fromRgba(Brand::band));
    g.setColorAt(1, accent);
    p.fillRect(pic, g);
    // A stylised screen with the initials.
    const qreal sw = std::min(pic.width() * 0.34, 120.0), sh = sw * 0.64;
    const QRectF screen(pic.center().x() - sw / 2, pic.center().y() - sh / 2 - 4, sw, sh);
    p.setPen(QPen(QColor(255, 255, 255, 150), 2));
    p.setBrush(QColor(255, 255, 255, 20));
    p.drawRoundedRect(screen, 6, 6);
    p.drawLine(QPointF(screen.center().x() - sw * 0.15, screen.bottom() + 7),
               QPointF(screen.center().x() + sw * 0.15, screen.bottom() + 7));
    QFont f = font();
    f.setPixelSize(int(sh * 0.4));
    f.setWeight(QFont::Bold);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(screen, Qt::AlignCenter, initialsOf(title()));
  }
  p.setClipPath(clip);
  // Shades at the top and bottom keep the badges readable on any picture.
  QLinearGradient top(pic.topLeft(), QPointF(pic.left(), pic.top() + 48));
  top.setColorAt(0, QColor(0, 0, 0, 90));
  top.setColorAt(1, QColor(0, 0, 0, 0));
  p.fillRect(QRectF(pic.left(), pic.top(), pic.width(), 48), top);
  QLinearGradient bottom(QPointF(pic.left(), pic.bottom() - 48), pic.bottomLeft());
  bottom.setColorAt(0, QColor(0, 0, 0, 0));
  bottom.setColorAt(1, QColor(0, 0, 0, 100));
  p.fillRect(QRectF(pic.left(), pic.bottom() - 48, pic.width(), 48), bottom);
  p.restore();
  p.setPen(QPen(hover_ ? QColor::fromRgba(Brand::blue) : Brand::lineOf(this), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(frame, kRadius, kRadius);
}

void DeviceCard::enterEvent(QEnterEvent*) {
  hover_ = true;
  setDropShadow(this, 18, 4, 45);
  update();
}

void DeviceCard::leaveEvent(QEvent*) {
  hover_ = false;
  setGraphicsEffect(nullptr);
  update();
}

void DeviceCard::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  // A target that no longer parses leaves the card inert.
  if (const std::optional<Target> t = Target::parse(c_.target)) connectTo(ctx_, this, *t);
}

QMenu* DeviceCard::buildMenu() {
  const S s = S::of();
  auto* m = new AppMenu(this);
  m->setObjectName(QStringLiteral("card_menu"));
  const QColor iconColour = Theme::current().colors.onSurfaceVariant;
  auto item = [&](const QString& id, const QString& icon, const QString& textKey, bool danger = false) {
    const QColor c = danger ? QColor::fromRgba(Brand::red) : iconColour;
    QAction* a = m->addAction(makeIcon(icon, 18, c), s.t(textKey));
    a->setObjectName(id);
    a->setProperty("danger", danger);
    QObject::connect(a, &QAction::triggered, this, [this, id] { runMenu(id); });
    return a;
  };
  item(QStringLiteral("connect"), QStringLiteral("login"), QStringLiteral("connect"));
  item(QStringLiteral("rename"), QStringLiteral("edit"), QStringLiteral("rename"));
  item(QStringLiteral("fav"), c_.favorite ? QStringLiteral("star") : QStringLiteral("star_border"),
       c_.favorite ? QStringLiteral("unfavorite") : QStringLiteral("favorite"));
  if (!c_.wol.empty() && !openTabOf(c_, ctx_.openSessions))
    item(QStringLiteral("wake"), QStringLiteral("power_settings_new"), QStringLiteral("wake"));
  if (c_.hasPassword) item(QStringLiteral("forget"), QStringLiteral("key_off"), QStringLiteral("forget_password"));
  m->addSeparator();
  item(QStringLiteral("remove"), QStringLiteral("delete_outline"), QStringLiteral("remove_from_board"), true);
  return m;
}

void DeviceCard::runMenu(const QString& id) {
  if (id == QLatin1String("connect")) {
    if (const std::optional<Target> t = Target::parse(c_.target)) connectTo(ctx_, this, *t);
  } else if (id == QLatin1String("rename")) {
    rename();
  } else if (id == QLatin1String("fav")) {
    ctx_.addressBook.toggleFavorite(c_.target);
  } else if (id == QLatin1String("wake")) {
    wake();
  } else if (id == QLatin1String("forget")) {
    QPointer<QWidget> win(window());
    ctx_.addressBook.forgetPassword(c_.target, [win] {
      if (win) showToast(win, S::of().t(QStringLiteral("password_forgotten")), ToastKind::success);
    });
  } else if (id == QLatin1String("remove")) {
    remove();
  }
}

void DeviceCard::rename() {
  const S s = S::of();
  auto* panel = new DialogPanel(QString(), QColor(), s.t(QStringLiteral("rename")));
  panel->setContentWidth(360);
  auto* field = new QLineEdit(c_.name.isEmpty() ? c_.hostName : c_.name);
  field->setObjectName(QStringLiteral("rename_field"));
  field->setAccessibleName(s.t(QStringLiteral("rename")));
  field->setMaxLength(40);
  field->setPlaceholderText(c_.hostName.isEmpty() ? cardDisplay(c_) : c_.hostName);
  panel->content()->addWidget(field);
  const DialogButtons buttons =
      panel->addCancelAndConfirm(s.t(QStringLiteral("save")), QStringLiteral("rename_cancel"), QStringLiteral("rename_save"));
  QPointer<DeviceCard> self(this);
  const QString target = c_.target;
  AppContext* ctx = &ctx_;
  openFormDialog(this, panel, buttons, field, [field, self, target, ctx](ModalOverlay* o) {
    const QString text = field->text();
    o->close();
    if (!self) return;
    // Blank names are stored empty, so the card falls back to the host name.
    ctx->addressBook.rename(target, text.trimmed());
    if (self) showToast(self, S::of().t(QStringLiteral("renamed")), ToastKind::success);
  });
  field->selectAll();
}

void DeviceCard::wake() {
  QPointer<DeviceCard> self(this);
  wakeComputer(
      c_, ctx_.openSessions,
      [self](WakeResult r) {
        if (!self) return;
        const S s = S::of();
        if (r.relayCount >= 1)
          showToast(self, s.t(QStringLiteral("wake_sent_relay"), {{QStringLiteral("n"), QString::number(r.relayCount)}}),
                    ToastKind::success);
        else if (!r.sentLocal)
          showToast(self, s.t(QStringLiteral("wake_failed")), ToastKind::error, 8000);
        else if (r.sameNetwork)
          showToast(self, s.t(QStringLiteral("wake_sent_local")), ToastKind::info, 8000);
        else
          showToast(self, s.t(QStringLiteral("wake_other_network"), {{QStringLiteral("net"), r.label}}),
                    ToastKind::error, 10000);
      },
      wakeDeps_ ? wakeDeps_() : WakeDeps::system());
}

void DeviceCard::remove() {
  const S s = S::of();
  const QString name = title();
  const QString target = c_.target;
  AppContext* ctx = &ctx_;
  // The card leaves the grid as soon as the entry goes; the window it stood in reports the removal.
  QPointer<QWidget> win(window());
  confirmDialog(this, s.t(QStringLiteral("remove_from_board")),
                name + QStringLiteral("\n\n") + s.t(QStringLiteral("remove_board_confirm")), s.t(QStringLiteral("remove")),
                QStringLiteral("delete_outline"),
                [ctx, target, name, win](bool yes) {
                  if (!yes) return;
                  ctx->addressBook.remove(target, [ctx, target, name, win] {
                    ctx->thumbs.remove(target);
                    if (win)
                      showToast(win, S::of().t(QStringLiteral("removed_from_board"), {{QStringLiteral("name"), name}}),
                                ToastKind::success);
                  });
                },
                true);
}

}  // namespace zelk::app
