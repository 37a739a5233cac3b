#include "ui/shell/title_bar.hpp"

#include <QDateTime>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>
#include <cmath>

#include "core/strings.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/page_views.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

bool DoublePress::press(qint64 timeUs, QPointF pos) {
  if (last_) {
    const qint64 gap = timeUs - last_->first;
    const QPointF d = pos - last_->second;
    if (gap < kMaxGapUs && std::hypot(d.x(), d.y()) < kMaxDistance) {
      last_.reset();
      return true;
    }
  }
  last_ = std::make_pair(timeUs, pos);
  return false;
}

CaptionButton::CaptionButton(const QString& icon, int iconPx, bool danger, QWidget* parent)
    : Hoverable(parent), icon_(icon), px_(iconPx), danger_(danger) {
  setFixedSize(46, TitleBar::kHeight);
  setFocusPolicy(Qt::NoFocus);
  setProperty("captionButton", true);
}

void CaptionButton::setIcon(const QString& icon, int iconPx) {
  icon_ = icon;
  px_ = iconPx;
  update();
}

void CaptionButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (hovered()) p.fillRect(rect(), danger_ ? QColor(0xE8, 0x11, 0x23) : QColor(255, 255, 255, 28));
  p.setRenderHint(QPainter::Antialiasing);
  p.setFont(iconFont(px_));
  p.setPen(QColor(255, 255, 255, hovered() ? 255 : 215));
  p.drawText(rect(), Qt::AlignCenter, icon_);
}

TitleBar::TitleBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("title_bar"));
  setFixedHeight(kHeight);
  const S s = S::of();
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(0);

  brand_ = new QWidget;
  brand_->setObjectName(QStringLiteral("title_brand"));
  auto* bh = new QHBoxLayout(brand_);
  bh->setContentsMargins(14, 0, 14, 0);
  bh->setSpacing(8);
  bh->addWidget(new ZelkMark(18, QColor(Qt::white)));
  title_ = new QLabel(s.t(QStringLiteral("app_title")));
  title_->setStyleSheet(QStringLiteral("color: white; font-size: 13px; font-weight: 600;"));
  bh->addWidget(title_);
  row_->addWidget(brand_);

  free_ = new QWidget;
  free_->setObjectName(QStringLiteral("title_drag"));
  row_->addWidget(free_, 1);

  min_ = new CaptionButton(QStringLiteral("remove"), 17, false);
  min_->setObjectName(QStringLiteral("win_min"));
  min_->setToolTip(s.t(QStringLiteral("win_minimize")));
  max_ = new CaptionButton(QStringLiteral("crop_square"), 16, false);
  max_->setObjectName(QStringLiteral("win_max"));
  max_->setToolTip(s.t(QStringLiteral("win_maximize")));
  close_ = new CaptionButton(QStringLiteral("close"), 17, true);
  close_->setObjectName(QStringLiteral("win_close"));
  close_->setToolTip(s.t(QStringLiteral("win_close")));
  for (CaptionButton* b : {min_, max_, close_}) row_->addWidget(b);

  connect(min_, &QAbstractButton::clicked, this, [this] { window()->showMinimized(); });
  connect(max_, &QAbstractButton::clicked, this, [this] { toggleMax(); });
  // The window's close request: the desktop shell keeps the window and hides it to the tray.
  connect(close_, &QAbstractButton::clicked, this, [this] { window()->close(); });

  brand_->installEventFilter(this);
  free_->installEventFilter(this);
}

void TitleBar::setTabStrip(QWidget* strip) {
  if (strip == strip_) return;
  if (strip_) {
    row_->removeWidget(strip_);
    strip_->hide();
  }
  strip_ = strip;
  if (strip_) {
    row_->insertWidget(1, strip_, 0, Qt::AlignBottom);
    strip_->show();
  }
}

void TitleBar::showEvent(QShowEvent*) { watchWindow(); }

void TitleBar::retranslate() {
  const S s = S::of();
  title_->setText(s.t(QStringLiteral("app_title")));
  min_->setToolTip(s.t(QStringLiteral("win_minimize")));
  close_->setToolTip(s.t(QStringLiteral("win_close")));
  setMaximized(maximized_);
}

void TitleBar::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::LanguageChange) retranslate();
}

void TitleBar::watchWindow() {
  QWidget* w = window();
  if (w == watched_) return;
  if (watched_) watched_->removeEventFilter(this);
  watched_ = w;
  w->installEventFilter(this);
  setMaximized(w->isMaximized());
}

void TitleBar::setMaximized(bool on) {
  maximized_ = on;
  const S s = S::of();
  max_->setIcon(on ? QStringLiteral("filter_none") : QStringLiteral("crop_square"), on ? 14 : 16);
  max_->setToolTip(s.t(on ? QStringLiteral("win_restore") : QStringLiteral("win_maximize")));
}

void TitleBar::toggleMax() {
  QWidget* w = window();
  if (w->isMaximized())
    w->showNormal();
  else
    w->showMaximized();
}

void TitleBar::dragPress(QWidget* area, QMouseEvent* e) {
  const QPointF windowPos = area->mapTo(window(), e->position());
  if (double_.press(QDateTime::currentMSecsSinceEpoch() * 1000, windowPos)) {
    pressed_ = false;
    toggleMax();
    return;
  }
  pressed_ = true;
  moving_ = false;
}

bool TitleBar::eventFilter(QObject* o, QEvent* e) {
  if (o == watched_) {
    if (e->type() == QEvent::WindowStateChange) setMaximized(watched_->isMaximized());
    return false;
  }
  if (o != brand_ && o != free_) return false;
  auto* area = static_cast<QWidget*>(o);
  switch (e->type()) {
    // The toolkit reports a quick second press as a double click; the press test decides on its own.
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* me = static_cast<QMouseEvent*>(e);
      if (me->button() == Qt::LeftButton) dragPress(area, me);
      return true;
    }
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(e);
      if (pressed_ && !moving_ && (me->buttons() & Qt::LeftButton)) {
        // The window manager moves the window from here on, following the pointer.
        moving_ = true;
        if (QWindow* h = window()->windowHandle()) h->startSystemMove();
      }
      return true;
    }
    case QEvent::MouseButtonRelease:
      pressed_ = false;
      moving_ = false;
      return true;
    default:
      return false;
  }
}

void TitleBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(Brand::band));
}

}  // namespace zelk::app
