#include "ui/session/session_keys_bar.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include "core/strings.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/keyboard.hpp"
#include "ui/views/spoken_names.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

namespace {

// A key of the bar: outlined, or filled while its modifier is latched; at least 44 by 40 with 10 pixels
// inside at the sides.
class SessionKeyButton : public QPushButton {
 public:
  // A modifier stays down for the next key: a screen reader hears it as latched. That is settled before
  // the label makes its interface.
  SessionKeyButton(const QString& label, bool modifier, QWidget* parent) : QPushButton(parent) {
    if (modifier) speakAs(this, SpokenAs::latch);
    setText(label);
    // One key of the row is a stop at a time (the bar says which); the arrows go from key to key.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  void setLatched(bool on) {
    setProperty("latched", on);
    setSpokenOn(this, on);
    update();
  }
  QSize sizeHint() const override {
    return {std::max(44, QFontMetrics(labelFont()).horizontalAdvance(text()) + 20), 40};
  }
  QFont labelFont() const {
    QFont f = font();
    f.setWeight(QFont::DemiBold);
    return f;
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    const bool latched = property("latched").toBool();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = latched ? t.colors.primary : QColor(Qt::transparent);
    if (isDown()) fill = latched ? t.colors.primary.darker(115) : t.colors.surfaceContainerHighest;
    else if (underMouse() && !latched) fill = t.colors.surfaceContainer;
    p.setPen(QPen(latched ? t.colors.primary : t.colors.outline, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, 8, 8);
    p.setFont(labelFont());
    p.setPen(latched ? t.colors.onPrimary : t.colors.onSurface);
    p.drawText(rect(), Qt::AlignCenter, text());
    if (showsKeyboardFocus(this)) {
      QColor strip = t.colors.surfaceContainerHigh.isValid() ? t.colors.surfaceContainerHigh : t.colors.surface;
      paintFocusRing(p, QRectF(rect()).adjusted(1, 1, -1, -1), 8, t.colors.focusRing, latched ? t.colors.primary : strip);
    }
  }
};

}  // namespace

SpecialKeysBar::SpecialKeysBar(std::function<void(const SpecialKey&)> press, std::function<bool(int usage)> latched,
                               QWidget* parent)
    : QWidget(parent), latched_(std::move(latched)) {
  setObjectName(QStringLiteral("special_keys_bar"));
  setAttribute(Qt::WA_StyledBackground);
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  // Mouse only (the keyboard reaches every key of the row itself), but named for a screen reader.
  auto arrow = [this](const char* name, const char* icon, const char* tip, int direction) {
    auto* b = new IconButton(QString::fromLatin1(icon), S::of().t(QLatin1String(tip)), 24, this);
    b->setObjectName(QLatin1String(name));
    b->setFocusPolicy(Qt::NoFocus);
    connect(b, &QAbstractButton::clicked, this, [this, direction] { scrollBy(direction); });
    return b;
  };
  left_ = arrow("special_keys_left", "chevron_left", "keys_scroll_left", -1);
  right_ = arrow("special_keys_right", "chevron_right", "keys_scroll_right", 1);

  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  // The arrows are the sign that the row goes on; a scroll bar under it would only take height.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setFrameShape(QFrame::NoFrame);
  // Not a stop of its own: the keyboard goes from key to key, and the one it reaches is scrolled into view.
  scroll_->setFocusPolicy(Qt::NoFocus);
  row_ = new QWidget();
  row_->setObjectName(QStringLiteral("special_keys_row"));
  auto* r = new QHBoxLayout(row_);
  r->setContentsMargins(7, 9, 7, 9);
  r->setSpacing(6);
  for (const SpecialKey& k : specialKeys()) {
    auto* b = new SessionKeyButton(k.label, k.kind == SpecialKey::modifier, row_);
    b->setObjectName(QStringLiteral("key_") + k.label);
    connect(b, &QPushButton::clicked, this, [press, k] { press(k); });
    b->installEventFilter(this);
    r->addWidget(b);
    keys_ << b;
  }
  keys_.first()->setFocusPolicy(Qt::TabFocus);
  r->addStretch(1);
  scroll_->setWidget(row_);
  scroll_->viewport()->installEventFilter(this);
  connect(scroll_->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { updateArrows(); });
  connect(scroll_->horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this] { updateArrows(); });
  h->addWidget(left_, 0, Qt::AlignVCenter);
  h->addWidget(scroll_, 1);
  h->addWidget(right_, 0, Qt::AlignVCenter);
  setFixedHeight(row_->sizeHint().height());
  retranslate();
  restyle();
  refresh();
  updateArrows();
}

void SpecialKeysBar::refresh() {
  const auto& keys = specialKeys();
  for (int i = 0; i < keys_.size(); ++i) {
    const SpecialKey& k = keys[size_t(i)];
    static_cast<SessionKeyButton*>(keys_[i])->setLatched(k.kind == SpecialKey::modifier && latched_(k.usage));
  }
}

void SpecialKeysBar::retranslate() {
  const S s = S::of();
  left_->setToolTip(s.t(QStringLiteral("keys_scroll_left")));
  right_->setToolTip(s.t(QStringLiteral("keys_scroll_right")));
  const auto& keys = specialKeys();
  for (int i = 0; i < keys_.size(); ++i) keys_[i]->setAccessibleName(spokenKeyName(keys[size_t(i)], s.language()));
}

void SpecialKeysBar::restyle() {
  const Theme& t = Theme::current();
  QColor strip = t.colors.surfaceContainerHigh.isValid() ? t.colors.surfaceContainerHigh : t.colors.surface;
  strip.setAlphaF(0.95);
  setStyleSheet(QStringLiteral("#special_keys_bar, #special_keys_row { background: rgba(%1,%2,%3,%4); }")
                    .arg(strip.red())
                    .arg(strip.green())
                    .arg(strip.blue())
                    .arg(strip.alpha()));
  for (auto* k : keys_) k->update();
}

QRect SpecialKeysBar::shownPart() const {
  return {QPoint(scroll_->horizontalScrollBar()->value(), 0), scroll_->viewport()->size()};
}

void SpecialKeysBar::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  updateArrows();
}

void SpecialKeysBar::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  updateArrows();
}

void SpecialKeysBar::focusKeys(Qt::FocusReason reason) {
  window()->setAttribute(Qt::WA_KeyboardFocusChange);
  focusInView(keys_[current_], reason);
}

void SpecialKeysBar::makeCurrent(int index) {
  if (index == current_) return;
  keys_[current_]->setFocusPolicy(Qt::NoFocus);
  current_ = index;
  keys_[current_]->setFocusPolicy(Qt::TabFocus);
}

bool SpecialKeysBar::eventFilter(QObject* o, QEvent* e) {
  if (const int at = int(keys_.indexOf(static_cast<QPushButton*>(o))); at >= 0) {
    // The key the keyboard is on is the row's stop: Tab leaves the row from it and comes back to it.
    if (e->type() == QEvent::FocusIn) makeCurrent(at);
    if (e->type() != QEvent::KeyPress) return false;
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->modifiers() != Qt::NoModifier && k->modifiers() != Qt::KeypadModifier) return false;
    const int last = int(keys_.size()) - 1;
    int to = -1;
    switch (k->key()) {
      case Qt::Key_Left: to = std::max(0, at - 1); break;
      case Qt::Key_Right: to = std::min(last, at + 1); break;
      case Qt::Key_Home: to = 0; break;
      case Qt::Key_End: to = last; break;
      default: return false;
    }
    if (to != at) focusInView(keys_[to], to < at ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    return true;
  }
  // A mouse wheel turns the row sideways: it has no other way to go.
  if (o == scroll_->viewport() && e->type() == QEvent::Wheel) {
    auto* w = static_cast<QWheelEvent*>(e);
    const QPoint d = w->angleDelta();
    QScrollBar* bar = scroll_->horizontalScrollBar();
    bar->setValue(bar->value() - (d.x() != 0 ? d.x() : d.y()));
    return true;
  }
  return QWidget::eventFilter(o, e);
}

void SpecialKeysBar::scrollBy(int direction) {
  // Most of a view at a time, so the key cut at the edge comes whole into view.
  QScrollBar* bar = scroll_->horizontalScrollBar();
  bar->setValue(bar->value() + direction * std::max(44, scroll_->viewport()->width() * 3 / 4));
}

void SpecialKeysBar::updateArrows() {
  // The row's full width against what the bar can show without arrows.
  const bool overflow = row_->sizeHint().width() > width();
  left_->setVisible(overflow);
  right_->setVisible(overflow);
  const QScrollBar* bar = scroll_->horizontalScrollBar();
  left_->setEnabled(bar->value() > bar->minimum());
  right_->setEnabled(bar->value() < bar->maximum());
}

}  // namespace zelk::app
