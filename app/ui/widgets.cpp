#include "ui/widgets.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QEnterEvent>
#include <QFile>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionMenuItem>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "core/strings.hpp"
#include "ui/theme.hpp"

namespace zelk::app {

namespace {

const char* const kOverlayName = "modal_overlay";
const char* const kToastName = "toast";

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

QColor toastColor(ToastKind k) {
  switch (k) {
    case ToastKind::info: return QColor::fromRgba(0xFF9DBBFF);
    case ToastKind::success: return QColor::fromRgba(0xFF4CD49A);
    case ToastKind::error: return QColor::fromRgba(0xFFFF8A93);
    case ToastKind::warning: return QColor::fromRgba(0xFFFFC857);
  }
  return Qt::white;
}

QColor bannerColor(ToastKind k) {
  switch (k) {
    case ToastKind::info: return QColor::fromRgba(Brand::blue);
    case ToastKind::success: return QColor::fromRgba(Brand::green);
    case ToastKind::error: return QColor::fromRgba(Brand::red);
    case ToastKind::warning: return QColor::fromRgba(Brand::amber);
  }
  return QColor::fromRgba(Brand::blue);
}

QString toastIcon(ToastKind k) {
  switch (k) {
    case ToastKind::info: return QStringLiteral("info");
    case ToastKind::success: return QStringLiteral("check_circle");
    case ToastKind::error: return QStringLiteral("error");
    case ToastKind::warning: return QStringLiteral("warning");
  }
  return QStringLiteral("info");
}

QString bannerIcon(ToastKind k) {
  switch (k) {
    case ToastKind::info: return QStringLiteral("info_outline");
    case ToastKind::success: return QStringLiteral("check_circle_outline");
    case ToastKind::error: return QStringLiteral("error_outline");
    case ToastKind::warning: return QStringLiteral("shield");
  }
  return QStringLiteral("info_outline");
}

int defaultToastMs(ToastKind k) { return k == ToastKind::error ? 4500 : 2600; }

void setStyleProp(QWidget* w, const char* name, const QVariant& value) {
  if (w->property(name) == value) return;
  w->setProperty(name, value);
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

// ---- icons ----

QFont iconFont(int px) {
  static const QString family = [] {
    const QString name = QStringLiteral("Material Icons");
    if (!QFontDatabase::families().contains(name)) {
      const QString file =
          QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");
      if (QFile::exists(file)) QFontDatabase::addApplicationFont(file);
    }
    return name;
  }();
  QFont f(family);
  f.setPixelSize(px);
  f.setStyleStrategy(QFont::NoFontMerging);
  return f;
}

static void drawIcon(QPainter& p, const QString& name, const QRectF& r, const QColor& colour, int px) {
  p.save();
  p.setFont(iconFont(px));
  p.setPen(colour);
  p.drawText(r, Qt::AlignCenter, name);
  p.restore();
}

QPixmap iconPixmap(const QString& name, int px, const QColor& colour, qreal dpr) {
  QPixmap pm(QSize(px, px) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::TextAntialiasing);
  drawIcon(p, name, QRectF(0, 0, px, px), colour, px);
  return pm;
}

QIcon makeIcon(const QString& name, int px, const QColor& colour) {
  QIcon icon;
  icon.addPixmap(iconPixmap(name, px, colour, 1.0));
  icon.addPixmap(iconPixmap(name, px, colour, 2.0));
  return icon;
}

IconView::IconView(const QString& name, int px, const QColor& colour, QWidget* parent)
    : QWidget(parent), name_(name), px_(px), colour_(colour) {
  setFixedSize(px, px);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(const QString& name) {
  name_ = name;
  update();
}

void IconView::setColour(const QColor& colour) {
  colour_ = colour;
  update();
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  drawIcon(p, name_, rect(), colour_, px_);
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
  const ColorScheme& c = Theme::current().colors;
  // A widget's own sheet outranks the theme's, so the disabled look is repeated here.
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; }"
                                  " QPushButton:disabled { background: %3; color: %4; }")
                       .arg(c.primaryContainer.name(), c.onPrimaryContainer.name(), cssColour(c.disabledFill),
                            cssColour(c.disabledText)));
  if (!icon.isEmpty()) b->setIcon(buttonIcon(icon, c.onPrimaryContainer));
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
  if (!isEnabled()) p.setOpacity(kDisabledOpacity);
  const QRectF track = QRectF(rect()).adjusted(1, 2, -1, -2);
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

QWidget* makeCardHead(const QString& icon, const QString& title, const QString& hint, const char* titleName,
                      const char* hintName) {
  auto* head = new QWidget;
  auto* v = new QVBoxLayout(head);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  row->addWidget(new PanelIcon(icon), 0, Qt::AlignVCenter);
  row->addWidget(makeLabel(title, TextStyle::titleMedium, false, titleName), 1, Qt::AlignVCenter);
  v->addLayout(row);
  v->addWidget(makeLabel(hint, TextStyle::bodyMedium, true, hintName));
  return head;
}

// ---- PageFrame ----

PageFrame::PageFrame(int maxContentWidth, QWidget* parent) : QScrollArea(parent), maxWidth_(maxContentWidth) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("page_content"));
  sections_ = new QVBoxLayout(content_);
  sections_->setSpacing(20);
  // The sections keep their own heights; what is left stays below them.
  sections_->addStretch(1);
  setWidget(content_);
  relayout();
}

void PageFrame::addSection(QWidget* section) { sections_->insertWidget(sections_->count() - 1, section); }

QVBoxLayout* PageFrame::renewSection(QWidget*& section) {
  if (section) {
    sections_->removeWidget(section);
    section->hide();
    section->deleteLater();
  }
  section = new QWidget;
  auto* box = new QVBoxLayout(section);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(20);
  return box;
}

int PageFrame::insetFor(int viewportWidth, int windowWidth, int maxContentWidth) {
  const int margin = marginFor(windowWidth);
  return std::max(margin, (viewportWidth - maxContentWidth) / 2);
}

void PageFrame::relayout() {
  const int ww = window() ? window()->width() : width();
  const int margin = marginFor(ww);
  const int inset = insetFor(viewport()->width(), ww, maxWidth_);
  sections_->setContentsMargins(inset, margin, inset, margin + 8);
}

void PageFrame::resizeEvent(QResizeEvent* e) {
  QScrollArea::resizeEvent(e);
  relayout();
}

void PageFrame::showEvent(QShowEvent* e) {
  QScrollArea::showEvent(e);
  if (window() && window() != this) window()->installEventFilter(this);
  relayout();
}

bool PageFrame::eventFilter(QObject* o, QEvent* e) {
  if (o == window() && e->type() == QEvent::Resize) relayout();
  return QScrollArea::eventFilter(o, e);
}

// ---- SettingsGroup ----

SettingsGroup::SettingsGroup(const QString& title, const QList<QWidget*>& rows, QWidget* parent) : QWidget(parent) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  auto* t = new QLabel(title);
  t->setFont(Theme::current().font(TextStyle::titleSmall, font()));
  t->setProperty("muted", true);
  t->setContentsMargins(4, 0, 0, 0);
  v->addWidget(t);
  card_ = new QFrame;
  card_->setProperty("card", true);
  rows_ = new QVBoxLayout(card_);
  rows_->setContentsMargins(1, 1, 1, 1);
  rows_->setSpacing(0);
  v->addWidget(card_);
  for (QWidget* r : rows) addRow(r);
}

void SettingsGroup::addRow(QWidget* row) {
  if (count_++ > 0) {
    auto* wrap = new QWidget;
    auto* h = new QHBoxLayout(wrap);
    h->setContentsMargins(56, 0, 0, 0);  // inset under the texts, clear of the icon
    h->addWidget(makeDivider());
    rows_->addWidget(wrap);
  }
  rows_->addWidget(row);
}

// ---- SettingRow ----

SettingRow::SettingRow(const QString& icon, const QString& title, const QString& subtitle, QWidget* trailing,
                       std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), trailing_(trailing), onTap_(std::move(onTap)) {
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(16, 12, 16, 12);
  grid_->setHorizontalSpacing(16);
  grid_->setVerticalSpacing(10);
  auto* iv = new IconView(icon, 22, Theme::current().colors.onSurfaceVariant);
  // The icon and the texts stand in the middle of the row, however tall the trailing control is.
  grid_->addWidget(iv, 0, 0, Qt::AlignVCenter | Qt::AlignLeft);
  texts_ = new QWidget;
  auto* tv = new QVBoxLayout(texts_);
  tv->setContentsMargins(0, 0, 0, 0);
  tv->setSpacing(2);
  // Title and subtitle keep together (the row's spare height goes above and below them).
  tv->addStretch(1);
  auto* t = new QLabel(title);
  t->setWordWrap(true);
  t->setFont(Theme::current().font(TextStyle::bodyMedium, font()));
  tv->addWidget(t);
  if (!subtitle.isEmpty()) {
    auto* st = new QLabel(subtitle);
    st->setWordWrap(true);
    st->setProperty("muted", true);
    st->setFont(Theme::current().font(TextStyle::bodySmall, font()));
    tv->addWidget(st);
  }
  tv->addStretch(1);
  grid_->addWidget(texts_, 0, 1);
  grid_->setColumnStretch(1, 1);
  if (trailing_) grid_->addWidget(trailing_, 0, 2, Qt::AlignVCenter | Qt::AlignRight);
  if (onTap_) setCursor(Qt::PointingHandCursor);
}

bool SettingRow::keepsRight(const QWidget* trailing) {
  if (!trailing) return true;
  return trailing->property("switch").toBool() || dynamic_cast<const IconButton*>(trailing) != nullptr ||
         dynamic_cast<const IconView*>(trailing) != nullptr;
}

void SettingRow::applyWidth(int windowWidth) {
  const bool below = trailing_ && windowWidth < kNarrowWidth && !keepsRight(trailing_);
  if (below == below_) return;
  below_ = below;
  grid_->removeWidget(trailing_);
  if (below_)
    grid_->addWidget(trailing_, 1, 1, 1, 2, Qt::AlignLeft);
  else
    grid_->addWidget(trailing_, 0, 2, Qt::AlignVCenter | Qt::AlignRight);
}

bool SettingRow::event(QEvent* e) {
  if (e->type() == QEvent::Show || e->type() == QEvent::Resize) applyWidth(window()->width());
  return QWidget::event(e);
}

void SettingRow::mouseReleaseEvent(QMouseEvent* e) {
  if (onTap_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) onTap_();
  QWidget::mouseReleaseEvent(e);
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
  p.setPen(c);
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

bool StatusDot::pulsing() const { return anim_ && anim_->state() == QAbstractAnimation::Running; }

void StatusDot::setPulse(bool pulse) {
  if (pulse == pulsing()) return;
  if (!pulse) {
    anim_->stop();
    opacity_ = 1.0;
    update();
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

// ---- EmptyState ----

namespace {

class TintedCircleIcon : public QWidget {
 public:
  TintedCircleIcon(const QString& icon, int size, QWidget* parent = nullptr) : QWidget(parent), icon_(icon) {
    setFixedSize(size, size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::current().colors.primaryContainer);
    p.drawEllipse(QRectF(rect()));
    drawIcon(p, icon_, rect(), QColor::fromRgba(Brand::blue), width() / 2);
  }

 private:
  QString icon_;
};

}  // namespace

EmptyState::EmptyState(const QString& icon, const QString& title, const QString& message, QPushButton* action,
                       QWidget* parent)
    : QFrame(parent) {
  setObjectName(QStringLiteral("empty_state"));
  setProperty("card", true);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(24, 36, 24, 36);
  v->setSpacing(10);
  v->addWidget(new TintedCircleIcon(icon, 64), 0, Qt::AlignHCenter);
  v->addSpacing(4);
  auto* t = new QLabel(title);
  t->setFont(Theme::current().font(TextStyle::titleMedium, font()));
  t->setAlignment(Qt::AlignCenter);
  t->setWordWrap(true);
  v->addWidget(t);
  if (!message.isEmpty()) {
    auto* m = new QLabel(message);
    m->setWordWrap(true);
    m->setAlignment(Qt::AlignCenter);
    m->setProperty("muted", true);
    m->setFont(Theme::current().font(TextStyle::bodyMedium, font()));
    m->setMaximumWidth(440);
    // Centred between stretches, so the label takes its full width and wraps to its real height.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(m, 100);
    row->addStretch(1);
    v->addLayout(row);
  }
  if (action) {
    v->addSpacing(8);
    v->addWidget(action, 0, Qt::AlignHCenter);
  }
}

// ---- SectionTitle ----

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

SectionTitle::SectionTitle(const QString& title, std::optional<int> count, QWidget* action, QWidget* parent)
    : QWidget(parent) {
  setFixedHeight(40);
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  auto* t = new ElidedLabel(title);
  t->setFont(Theme::current().font(TextStyle::titleMedium, font()));
  t->setObjectName(QStringLiteral("section_title"));
  h->addWidget(t, 0);
  if (count) {
    auto* badge = new QLabel(QString::number(*count));
    badge->setObjectName(QStringLiteral("section_count"));
    badge->setAlignment(Qt::AlignCenter);
    const ColorScheme& c = Theme::current().colors;
    badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 9px; padding: 1px 8px;"
                                        " font-size: 12px; font-weight: 600; }")
                             .arg(c.surfaceContainerHighest.name(), c.muted.name()));
    h->addWidget(badge, 0, Qt::AlignVCenter);
  }
  h->addStretch(1);
  if (action) h->addWidget(action, 0, Qt::AlignVCenter);
}

// ---- Banner2 ----

Banner2::Banner2(const QString& message, ToastKind kind, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("banner"));
  // Marked by a property rather than its name: screens rename their banners for the tests.
  setProperty("banner", true);
  const QColor c = bannerColor(kind);
  auto rgba = [](const QColor& col, qreal a) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(col.red()).arg(col.green()).arg(col.blue()).arg(int(a * 255));
  };
  setStyleSheet(QStringLiteral("QFrame[banner=\"true\"] { background: %1; border: 1px solid %2; border-radius: 8px; }")
                    .arg(rgba(c, 0.09), rgba(c, 0.28)));
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(14, 12, 14, 12);
  h->setSpacing(12);
  h->addWidget(new IconView(bannerIcon(kind), 20, c), 0, Qt::AlignTop);
  label_ = new QLabel(message);
  label_->setWordWrap(true);
  label_->setFont(Theme::current().font(TextStyle::bodyMedium, font()));
  h->addWidget(label_, 1);
}

// ---- PanelIcon ----

PanelIcon::PanelIcon(const QString& icon, QWidget* parent) : QWidget(parent), icon_(icon) { setFixedSize(36, 36); }

void PanelIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Theme::current().colors.primaryContainer);
  p.drawRoundedRect(QRectF(rect()), 8, 8);
  drawIcon(p, icon_, rect(), QColor::fromRgba(Brand::blue), 20);
}

// ---- ZelkMark ----

ZelkMark::ZelkMark(int size, std::optional<QColor> colour, QWidget* parent)
    : QWidget(parent), size_(size), colour_(colour) {
  setFixedSize(size, size);
}

void ZelkMark::setColour(std::optional<QColor> colour) {
  if (colour == colour_) return;
  colour_ = colour;
  update();
}

void ZelkMark::paintMark(QPainter& p, const QRectF& sq, const QColor& colour) {
  // Two outlines in a unit square: the bar, and the chevron pointing right. The round-joined pen of
  // the same colour rounds their corners.
  static const QPointF bar[] = {{0.14, 0.16}, {0.32, 0.16}, {0.32, 0.84}, {0.14, 0.84}};
  static const QPointF chevron[] = {{0.44, 0.16}, {0.62, 0.16}, {0.88, 0.5}, {0.62, 0.84}, {0.44, 0.84}, {0.70, 0.5}};
  const qreal w = sq.width();
  auto scaled = [&](const QPointF* pts, int n) {
    QPolygonF poly;
    for (int i = 0; i < n; ++i) poly << sq.topLeft() + pts[i] * w;
    return poly;
  };
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour, w * 0.07, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(colour);
  p.drawPolygon(scaled(bar, 4));
  p.drawPolygon(scaled(chevron, 6));
  p.restore();
}

void ZelkMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintMark(p, QRectF(rect()), colour_.value_or(QColor::fromRgba(Brand::blue)));
}

// ---- overlays ----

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

// ---- toasts ----

Toast::Toast(QWidget* host, const QString& message, ToastKind kind, int durationMs)
    : QFrame(host), durationMs_(durationMs), kind_(kind), message_(message) {
  setObjectName(QString::fromLatin1(kToastName));
  const QColor bg = Theme::current().colors.toastBackground;
  setStyleSheet(QStringLiteral("QFrame#toast { background: %1; border-radius: 8px; }"
                               " QFrame#toast QLabel { color: white; font-size: 14px; }")
                    .arg(bg.name()));
  setDropShadow(this, 18, 4, 80);
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(16, 14, 16, 14);
  h->setSpacing(12);
  h->addWidget(new IconView(toastIcon(kind), 20, toastColor(kind)), 0, Qt::AlignVCenter);
  auto* l = new QLabel(message);
  l->setObjectName(QStringLiteral("toast_text"));
  l->setWordWrap(true);
  h->addWidget(l, 1);
  host->installEventFilter(this);
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, this, [this] {
    hide();
    deleteLater();
  });
  timer->start(durationMs);
  place();
}

Toast* Toast::shownIn(const QWidget* context) {
  if (!context) return nullptr;
  for (QObject* c : context->window()->children())
    if (auto* t = dynamic_cast<Toast*>(c); t && t->isVisibleTo(context->window())) return t;
  return nullptr;
}

void Toast::place() {
  QWidget* host = parentWidget();
  if (!host) return;
  const int w = isWide(host->width()) ? 440 : std::max(0, host->width() - 32);
  const int h = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(w) : sizeHint().height();
  setGeometry((host->width() - w) / 2, host->height() - 16 - h, w, h);
  raise();
}

bool Toast::eventFilter(QObject* o, QEvent* e) {
  if (o == parentWidget() && e->type() == QEvent::Resize) place();
  return QFrame::eventFilter(o, e);
}

void showToast(QWidget* context, const QString& message, ToastKind kind, std::optional<int> durationMs) {
  if (!context) return;
  QWidget* host = context->window();
  for (QObject* c : host->children())
    if (auto* old = dynamic_cast<Toast*>(c)) {
      old->hide();
      old->deleteLater();
      old->setObjectName(QString());
    }
  auto* t = new Toast(host, message, kind, durationMs.value_or(defaultToastMs(kind)));
  t->show();
  t->raise();
}

void copyWithToast(QWidget* context, const QString& text) {
  QGuiApplication::clipboard()->setText(text);
  showToast(context, S::of().t(QStringLiteral("copied")), ToastKind::success);
}

}  // namespace zelk::app
