#include "ui/views/controls.hpp"

#include <QAbstractItemView>
#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOption>
#include <QStyleOptionMenuItem>
#include <QStyledItemDelegate>
#include <QVariantAnimation>

#include "core/strings.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

namespace {

QColor withAlpha(QColor c, qreal a) {
  c.setAlphaF(a);
  return c;
}

}  // namespace

// ---- plain helpers ----

QString formatId(const std::optional<QString>& id) {
  if (!id || id->isEmpty()) return QStringLiteral("\u2014");
  const QString& t = *id;
  if (t.size() != 9) return t;
  for (QChar c : t)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return t;
  return t.left(3) + QLatin1Char(' ') + t.mid(3, 3) + QLatin1Char(' ') + t.mid(6, 3);
}

QString agoText(const S& s, const QDateTime& time, const QDateTime& now) {
  const qint64 secs = time.secsTo(now);  // negative for a time in the future
  if (secs < 60) return s.t(QStringLiteral("ago_now"));
  const qint64 minutes = secs / 60;
  if (minutes < 60) return s.t(QStringLiteral("ago_min"), {{QStringLiteral("n"), QString::number(minutes)}});
  const qint64 hours = minutes / 60;
  if (hours >= 24)
    return s.t(QStringLiteral("ago_day"), {{QStringLiteral("n"), QString::number(hours / 24)}});
  return s.t(QStringLiteral("ago_hour"), {{QStringLiteral("n"), QString::number(hours)}});
}

void setStyleProp(QWidget* w, const char* name, const QVariant& value) {
  if (w->property(name) == value) return;
  w->setProperty(name, value);
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

namespace {

// A button's icon with room after it: the style puts the label 4 pixels after the icon's box, too close
// to a glyph that fills its box ("link_off" before "Disconnect").
constexpr int kButtonIcon = 18;
constexpr int kButtonIconGap = 4;

QIcon buttonIcon(const QString& name, const QColor& colour) {
  QIcon out;
  for (qreal dpr : {1.0, 2.0}) {
    QPixmap pm(QSize(kButtonIcon + kButtonIconGap, kButtonIcon) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::TextAntialiasing);
    drawIcon(p, name, QRectF(0, 0, kButtonIcon, kButtonIcon), colour, kButtonIcon);
    p.end();
    out.addPixmap(pm);
  }
  return out;
}

}  // namespace

QPushButton* makeButton(ButtonKind kind, const QString& text, const QString& icon, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  const char* kinds[] = {"filled", "outlined", "text"};
  b->setProperty("kind", QString::fromLatin1(kinds[static_cast<int>(kind)]));
  b->setCursor(Qt::PointingHandCursor);
  if (!icon.isEmpty()) {
    const QColor c = kind == ButtonKind::filled   ? QColor(Qt::white)
                     : kind == ButtonKind::text   ? QColor::fromRgba(Brand::blue)
                                                  : Theme::current().colors.onSurface;
    b->setIcon(buttonIcon(icon, c));
    b->setIconSize(QSize(kButtonIcon + kButtonIconGap, kButtonIcon));
  }
  return b;
}

QPushButton* makeTonalButton(const QString& text, const QString& icon) {
  QPushButton* b = makeButton(ButtonKind::filled, text, icon);
  b->setProperty("kind", QStringLiteral("tonal"));
  if (!icon.isEmpty()) b->setIcon(buttonIcon(icon, Theme::current().colors.onPrimaryContainer));
  return b;
}

QLabel* makeLabel(const QString& text, TextStyle style, bool muted, const char* objectName) {
  auto* l = new QLabel(text);
  l->setFont(Theme::current().font(style, l->font()));
  l->setWordWrap(true);
  if (muted) l->setProperty("muted", true);
  if (objectName) l->setObjectName(QLatin1String(objectName));
  return l;
}

IconButton::IconButton(const QString& icon, const QString& toolTip, int px, QWidget* parent)
    : Hoverable(parent), icon_(icon), px_(px) {
  setToolTip(toolTip);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(sizeHint());
}

void IconButton::setIcon(const QString& icon) {
  icon_ = icon;
  update();
}

void IconButton::setColour(std::optional<QColor> colour) {
  colour_ = colour;
  update();
}

void IconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (isEnabled() && (hovered() || isDown())) {
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(Theme::current().colors.onSurface, isDown() ? 0.12 : 0.07));
    p.drawRoundedRect(rect(), 8, 8);
  }
  QColor c = colour_.value_or(Theme::current().colors.onSurfaceVariant);
  if (!isEnabled()) c = withAlpha(c, kDisabledOpacity);
  drawIcon(p, icon_, rect(), c, px_);
  // The keyboard's focus as the app's other buttons show it (the style draws it only after a key moved it).
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
  }
}

// Far enough inside the field's edge that a dialog's ring around the eye stays within the field's sides.
constexpr int kEyeInset = 6;

PasswordField::PasswordField(const QString& icon, const QString& eyeName, QWidget* parent) : QLineEdit(parent) {
  setEchoMode(QLineEdit::Password);
  setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
  addAction(makeIcon(icon, 18, Theme::current().colors.onSurfaceVariant), QLineEdit::LeadingPosition);
  eye_ = new IconButton(QStringLiteral("visibility"), QString(), 18, this);
  eye_->setObjectName(eyeName);
  eye_->setCursor(Qt::ArrowCursor);
  connect(eye_, &QAbstractButton::clicked, this, [this] { showText(echoMode() == QLineEdit::Password); });
  setTextMargins(0, 0, eye_->width() + kEyeInset, 0);
  showText(false);
}

void PasswordField::showText(bool shown) {
  setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
  // Obscured: the open eye offers to show; shown: the crossed-out eye offers to hide.
  eye_->setIcon(shown ? QStringLiteral("visibility_off") : QStringLiteral("visibility"));
  eye_->setToolTip(S::of().t(shown ? QStringLiteral("hide_password") : QStringLiteral("show_password")));
}

void PasswordField::resizeEvent(QResizeEvent* e) {
  QLineEdit::resizeEvent(e);
  eye_->move(width() - eye_->width() - kEyeInset, (height() - eye_->height()) / 2);
}

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
  setProperty("switch", true);
}

void Switch::paintEvent(QPaintEvent*) {
  const ColorScheme& c = Theme::current().colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (showsKeyboardFocus(this)) paintFocusRing(p, QRectF(rect()).adjusted(1, 1, -1, -1), height() / 2.0 - 1, c.focusRing, c.surface);
  if (!isEnabled()) p.setOpacity(kDisabledOpacity);
  const QRectF track = QRectF(rect()).adjusted(4, 5, -4, -5);
  const qreal r = track.height() / 2;
  if (isChecked()) {
    p.setPen(QPen(c.primary, 1.5));
    p.setBrush(c.primary);
  } else {
    p.setPen(QPen(c.outline, 1.5));
    p.setBrush(c.surfaceContainerHighest);
  }
  p.drawRoundedRect(track, r, r);
  const qreal d = isChecked() ? track.height() - 6 : track.height() - 12;
  const qreal cx = isChecked() ? track.right() - r : track.left() + r;
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? QColor(Qt::white) : c.outline);
  p.drawEllipse(QPointF(cx, track.center().y()), d / 2, d / 2);
}

void AppMenu::initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const {
  QMenu::initStyleOption(option, action);
  if (action && action->property("danger").toBool()) option->menuItemType = QStyleOptionMenuItem::DefaultItem;
}

void setDropShadow(QWidget* w, qreal blurRadius, qreal offsetY, int alpha) {
  auto* shadow = new QGraphicsDropShadowEffect(w);
  shadow->setBlurRadius(blurRadius);
  shadow->setOffset(0, offsetY);
  shadow->setColor(QColor(0, 0, 0, alpha));
  w->setGraphicsEffect(shadow);
}

QFrame* makeDivider(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setProperty("divider", true);
  f->setFixedHeight(1);
  return f;
}

// ---- SelectBox ----

SelectBox::SelectBox(const QVariant& current, const QList<std::pair<QVariant, QString>>& items,
                     std::function<void(const QVariant&)> onChange, QWidget* parent)
    : QComboBox(parent) {
  setFixedHeight(40);
  setCursor(Qt::PointingHandCursor);
  // The arrow is the app's own icon; the style sheet leaves the platform's out.
  auto* arrow = new IconView(QStringLiteral("expand_more"), 20, Theme::current().colors.onSurfaceVariant, this);
  arrow->setObjectName(QStringLiteral("select_arrow"));
  arrow_ = arrow;
  // The plain item delegate, so the style sheet's rows apply (the default one draws the rows as the
  // platform's menu items, square and unpadded).
  setItemDelegate(new QStyledItemDelegate(this));
  for (const auto& [value, label] : items) addItem(label, value);
  setCurrentIndex(findData(current));
  connect(this, &QComboBox::activated, this, [this, onChange](int i) {
    if (i < 0 || !onChange) return;
    const QVariant v = itemData(i);
    if (v.isValid()) onChange(v);
  });
}

void SelectBox::showPopup() {
  QComboBox::showPopup();
  // The list's window is square; a rounded mask gives it the corners of the app's menus (the style sheet
  // rounds only what is drawn inside it).
  QWidget* popup = view()->window();
  if (auto* frame = qobject_cast<QFrame*>(view()->parentWidget())) frame->setFrameShape(QFrame::NoFrame);
  if (popup->layout()) popup->layout()->setContentsMargins(0, 0, 0, 0);
  QPainterPath outline;
  outline.addRoundedRect(QRectF(popup->rect()), kMenuRadius, kMenuRadius);
  popup->setMask(QRegion(outline.toFillPolygon().toPolygon()));
}

void SelectBox::resizeEvent(QResizeEvent* e) {
  QComboBox::resizeEvent(e);
  arrow_->move(width() - arrow_->width() - 10, (height() - arrow_->height()) / 2);
}

// ---- Pill ----

Pill::Pill(const QString& label, const QString& icon, std::optional<QColor> colour, bool overlay, QWidget* parent)
    : QWidget(parent), label_(label), icon_(icon), colour_(colour), overlay_(overlay) {
  QFont f = font();
  f.setPixelSize(12);
  f.setWeight(QFont::DemiBold);
  setFont(f);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Pill::sizeHint() const {
  const int text = fontMetrics().horizontalAdvance(label_);
  return {8 + (icon_.isEmpty() ? 0 : 14 + 5) + text + 10, 24};
}

void Pill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor c = overlay_ ? QColor(Qt::white) : colour_.value_or(Brand::mutedOf(this));
  const QColor bg = overlay_ ? QColor(0, 0, 0, 140) : withAlpha(c, 0.12);
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  const QRectF r = rect();
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  qreal x = 8;
  if (!icon_.isEmpty()) {
    drawIcon(p, icon_, QRectF(x, (r.height() - 14) / 2, 14, 14), c, 14);
    x += 19;
  }
  // The icon keeps the pill's colour; its words are toned until they read on the tint.
  p.setPen(overlay_ ? c : readableOn(c, blendOnto(bg, Theme::current().colors.surface)));
  p.setFont(font());
  p.drawText(QRectF(x, 0, r.width() - x - 6, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
             fontMetrics().elidedText(label_, Qt::ElideRight, int(r.width() - x - 6)));
}

// ---- StatusDot ----

StatusDot::StatusDot(const QColor& colour, int size, bool pulse, QWidget* parent)
    : QWidget(parent), colour_(colour), size_(size) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setPulse(pulse);
}

StatusDot::~StatusDot() {
  if (anim_) anim_->stop();
}

void StatusDot::setColour(const QColor& colour) {
  colour_ = colour;
  update();
}

bool StatusDot::animating() const { return anim_ && anim_->state() == QAbstractAnimation::Running; }

void StatusDot::setPulse(bool pulse) {
  if (pulse == pulse_) return;
  pulse_ = pulse;
  follow();
}

void StatusDot::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  follow();
}

void StatusDot::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  follow();
}

void StatusDot::follow() {
  const bool run = pulse_ && isVisible();
  if (run == animating()) return;
  if (!run) {
    if (!anim_) return;
    if (pulse_) {
      anim_->pause();  // hidden: it goes on from here when shown again
      return;
    }
    anim_->stop();
    opacity_ = 1.0;
    update();
    return;
  }
  if (anim_ && anim_->state() == QAbstractAnimation::Paused) {
    anim_->resume();
    return;
  }
  if (!anim_) {
    anim_ = new QVariantAnimation(this);
    // 1100 ms down to 35 % and 1100 ms back up.
    anim_->setDuration(2200);
    anim_->setStartValue(1.0);
    anim_->setKeyValueAt(0.5, 0.35);
    anim_->setEndValue(1.0);
    anim_->setLoopCount(-1);
    connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      opacity_ = v.toReal();
      update();
    });
  }
  anim_->start();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity_);
  p.setPen(Qt::NoPen);
  p.setBrush(colour_);
  p.drawEllipse(QRectF(rect()));
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize ElidedLabel::minimumSizeHint() const { return {20, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(foregroundRole()));
  p.setFont(font());
  const Qt::Alignment a = alignment() & Qt::AlignHorizontal_Mask ? alignment() : (Qt::AlignVCenter | Qt::AlignLeft);
  p.drawText(contentsRect(), int(a | Qt::AlignVCenter), fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()));
}

}  // namespace zelk::app
