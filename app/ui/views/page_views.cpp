#include "ui/views/page_views.hpp"

#include <utility>

#include <QAbstractButton>
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLayout>
#include <QLabel>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVariantAnimation>
#include <QScrollBar>
#include <QVBoxLayout>

#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/keyboard.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

QLabel* fontLabel(const QString& text, TextStyle style, const QFont& base, bool muted) {
  auto* l = new QLabel(text);
  l->setFont(Theme::current().font(style, base));
  if (muted) l->setProperty("muted", true);
  return l;
}

void clearLayout(QLayout* layout, const QList<QWidget*>& keep) {
  for (int i = layout->count() - 1; i >= 0; --i) {
    QLayoutItem* item = layout->itemAt(i);
    QWidget* w = item->widget();
    if (w && keep.contains(w)) {
      layout->takeAt(i);
      delete item;
      w->hide();
      continue;
    }
    layout->takeAt(i);
    if (w) {
      // Out of the tree at once (so lookups by name see only the new build), deleted once idle.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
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
  // The page shows no focus of its own, so it takes none: Tab goes from control to control, and the page
  // follows the focused one.
  setFocusPolicy(Qt::NoFocus);
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("page_content"));
  sections_ = new QVBoxLayout(content_);
  sections_->setSpacing(20);
  // The sections keep their own heights; what is left stays below them.
  sections_->addStretch(1);
  setWidget(content_);
  relayout();
}

void PageFrame::addSection(QWidget* section) {
  QWidget* old = std::exchange(renewed_, nullptr);
  // Where the focused control stands before the new section pushes the old one down.
  const bool hadFocus = old && old->isAncestorOf(QApplication::focusWidget());
  const HeldFocus held = hadFocus ? holdFocus(this) : HeldFocus{};
  const int at = old ? sections_->indexOf(old) : -1;
  sections_->insertWidget(at >= 0 ? at : sections_->count() - 1, section);
  if (!old) return;
  // The new control takes the keyboard before the old one is hidden: hiding a focused control would
  // send the keyboard on to whatever follows it in the window. The page scrolls so that it stands where
  // the old one stood.
  if (hadFocus) {
    section->show();
    if (!restoreFocus(this, held, section)) {
      // No namesake takes it (the button that started something is now disabled, or gone): the keyboard
      // stays on the page, on its first control (a started service shows its credentials above its
      // settings: none is skipped), else on the page itself, and Tab goes on from there instead of from
      // the window's first control.
      QWidget* to = nullptr;
      for (QWidget* w : tabStopsInLayoutOrder(this))
        if (!old->isAncestorOf(w)) {
          to = w;
          break;
        }
      if (to)
        focusInView(to, handedOnReason(held.reason));
      else
        section->setFocus(Qt::OtherFocusReason);
    }
  }
  sections_->removeWidget(old);
  old->hide();
  old->deleteLater();
}

QVBoxLayout* PageFrame::renewSection(QWidget*& section) {
  if (renewed_ && renewed_ != section) {
    // Renewed twice without an add: the earlier one goes as it is.
    sections_->removeWidget(renewed_);
    renewed_->hide();
    renewed_->deleteLater();
  }
  renewed_ = section;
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
  if (onTap_) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
  }
  // A control without words of its own (a switch, a drop-down) is read by the row's title, and a button
  // with its own words ("Change") by its row's title as its description.
  if (trailing_) {
    const auto* button = qobject_cast<const QAbstractButton*>(trailing_);
    const bool worded = button && !button->text().isEmpty();
    if (!worded && trailing_->accessibleName().isEmpty()) trailing_->setAccessibleName(title);
    if (trailing_->accessibleDescription().isEmpty()) trailing_->setAccessibleDescription(worded ? title : subtitle);
  }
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

void SettingRow::keyPressEvent(QKeyEvent* e) {
  const bool opens = e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
  if (onTap_ && opens && e->modifiers() == Qt::NoModifier) {
    onTap_();
    return;
  }
  QWidget::keyPressEvent(e);
}

void SettingRow::focusInEvent(QFocusEvent* e) {
  // As on the buttons: a click shows no ring, the keyboard does.
  keyboardFocus_ = e->reason() != Qt::MouseFocusReason;
  update();
  QWidget::focusInEvent(e);
}

void SettingRow::focusOutEvent(QFocusEvent* e) {
  keyboardFocus_ = false;
  update();
  QWidget::focusOutEvent(e);
}

void SettingRow::paintEvent(QPaintEvent* e) {
  QWidget::paintEvent(e);
  if (!keyboardFocus_ || !hasFocus()) return;
  QPainter p(this);
  const ColorScheme& c = Theme::current().colors;
  paintFocusRing(p, QRectF(rect()).adjusted(2, 2, -2, -2), 8, c.focusRing, c.surface);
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

PageEntrance* PageEntrance::start(QWidget* page) {
  auto* e = new PageEntrance(page);
  page->setGraphicsEffect(e);
  auto* anim = new QVariantAnimation(e);
  anim->setDuration(kDurationMs);
  anim->setStartValue(0.0);
  anim->setEndValue(1.0);
  anim->setEasingCurve(QEasingCurve::OutCubic);
  QObject::connect(anim, &QVariantAnimation::valueChanged, e, [e](const QVariant& v) {
    e->progress_ = v.toReal();
    e->update();
  });
  QPointer<QWidget> guard(page);
  QObject::connect(anim, &QVariantAnimation::finished, page, [guard] {
    if (guard) guard->setGraphicsEffect(nullptr);
  });
  anim->start(QAbstractAnimation::DeleteWhenStopped);
  return e;
}

void PageEntrance::draw(QPainter* painter) {
  // Through a picture of the page: a widget source drawn straight would ignore the painter's opacity
  // and offset.
  QPoint at;
  const Qt::CoordinateSystem system = sourceIsPixmap() ? Qt::LogicalCoordinates : Qt::DeviceCoordinates;
  const QPixmap picture = sourcePixmap(system, &at, QGraphicsEffect::NoPad);
  if (picture.isNull()) return;
  painter->save();
  qreal rise = (1.0 - progress_) * kRise;
  if (system == Qt::DeviceCoordinates) {
    painter->setWorldTransform(QTransform());
    rise *= picture.devicePixelRatio();
  }
  painter->setOpacity(painter->opacity() * progress_);
  painter->drawPixmap(QPointF(at) + QPointF(0, rise), picture);
  painter->restore();
}

}  // namespace zelk::app
