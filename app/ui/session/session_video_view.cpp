#include "ui/session/session_video_view.hpp"

#include <cmath>

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QTouchEvent>
#include <QVBoxLayout>

#include "core/session.hpp"
#include "core/strings.hpp"
#include "core/video.hpp"
#include "ui/session/arc_spinner.hpp"
#include "ui/session/session_geometry.hpp"
#include "ui/session/session_keys.hpp"
#include "ui/session/session_screen.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/spoken_names.hpp"

namespace zelk::app {

namespace {

// One wheel notch (120 eighths of a degree) in logical pixels of scroll: 100, so a notch sends the
// 120 units the host's wheel message counts per notch.
constexpr double kNotchPixels = 100.0;

}  // namespace

SessionVideoView::SessionVideoView(SessionScreen* screen) : QWidget(screen), screen_(screen) {
  speakAs(this, SpokenAs::picture);
  setObjectName(QStringLiteral("session_view"));
  setMouseTracking(true);
  setAttribute(Qt::WA_AcceptTouchEvents);
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Not a Tab stop: Tab is the remote computer's key here, and the keyboard comes back to the picture by
  // a click on it or by Escape from the toolbar.
  setFocusPolicy(Qt::ClickFocus);
  waiting_ = new QWidget(this);
  waiting_->setObjectName(QStringLiteral("session_waiting_video"));
  waiting_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* col = new QVBoxLayout(waiting_);
  col->setSpacing(12);
  col->setAlignment(Qt::AlignCenter);
  col->addWidget(new ArcSpinner(QColor(255, 255, 255, 200), 36, waiting_), 0, Qt::AlignHCenter);
  waitingText_ = new QLabel(waiting_);
  waitingText_->setStyleSheet(QStringLiteral("color: rgba(255,255,255,179); background: transparent;"));
  col->addWidget(waitingText_, 0, Qt::AlignHCenter);
}

void SessionVideoView::frameArrived() {
  update();
  const bool none = !renderer() || renderer()->videoWidth() == 0;
  if (none != waiting_->isVisible()) {
    waiting_->setVisible(none);
    placeWaiting();
  }
}

void SessionVideoView::placeWaiting() {
  waitingText_->setText(S::of().t(QStringLiteral("waiting_video")));
  setAccessibleName(S::of().t(QStringLiteral("remote_picture")));
  setAccessibleDescription(S::of().t(QStringLiteral("toolbar_keys_hint")));
  waiting_->adjustSize();
  waiting_->move((width() - waiting_->width()) / 2, (height() - waiting_->height()) / 2);
}

VideoRenderer* SessionVideoView::renderer() const {
  return screen_->session_ ? screen_->session_->renderer() : nullptr;
}

bool SessionVideoView::connected() const {
  return screen_->session_ && screen_->session_->state() == SessionState::connected;
}

void SessionVideoView::resizeEvent(QResizeEvent*) { placeWaiting(); }

void SessionVideoView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  auto* r = renderer();
  std::shared_ptr<const rtc::Picture> pic = r ? r->picture() : nullptr;
  if (!pic || pic->width <= 0 || pic->height <= 0) {
    p.fillRect(rect(), Qt::black);
    return;
  }
  const QRectF d = screen_->geometry_->display();
  // Contain fit inside the display rectangle (it has the picture's aspect ratio once the size is known;
  // before, the picture is centred in it).
  const double s = std::min(d.width() / pic->width, d.height() / pic->height);
  const QRectF target(d.center().x() - pic->width * s / 2, d.center().y() - pic->height * s / 2, pic->width * s,
                      pic->height * s);
  // Scaled while converting, to the device pixels it covers, then drawn without further scaling.
  const qreal dpr = devicePixelRatioF();
  const QSize px(std::max(1, int(std::lround(target.width() * dpr))), std::max(1, int(std::lround(target.height() * dpr))));
  const bool fresh = pic != last_.lock();
  if (fresh || px != converter_.requested()) {
    converter_.convert(*pic, px, dpr);
    last_ = pic;
  }
  const QImage& img = converter_.image();
  const QPointF at(std::round(target.left() * dpr) / dpr, std::round(target.top() * dpr) / dpr);
  // Black only where the picture does not cover the view: filling all of it first would write every
  // pixel twice for each frame. A partly covered edge pixel is filled and then drawn over. An image
  // converted smaller than asked (past the pixels the converter makes) is drawn scaled up.
  const QRectF drawn(at, QSizeF(px) / dpr);
  const int l = int(std::ceil(drawn.left())), t = int(std::ceil(drawn.top()));
  const QRect inside(l, t, std::max(0, int(std::floor(drawn.right())) - l), std::max(0, int(std::floor(drawn.bottom())) - t));
  for (const QRect& m : QRegion(rect()) - inside) p.fillRect(m, Qt::black);
  if (img.size() == px) p.drawImage(at, img);
  else p.drawImage(drawn, img);
  if (fresh && screen_->onPictureDrawn) screen_->onPictureDrawn(pic.get());
}

bool SessionVideoView::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* k = static_cast<QKeyEvent*>(e);
      const quint32 usage = hidUsageForX11ScanCode(k->nativeScanCode());
      if (!screen_->keys_ || !connected() || (usage >> 16) != kHidKeyboardPage || (usage & 0xFFFF) == 0) break;
      if (e->type() == QEvent::ShortcutOverride) {
        e->accept();  // the key is the remote's, not an app shortcut
        return true;
      }
      // The platform reports auto-repeat as release + press pairs; the host gets repeated downs and
      // one up.
      if (e->type() == QEvent::KeyRelease && k->isAutoRepeat()) {
        e->accept();
        return true;
      }
      screen_->keys_->hardwareKey(true, usage, e->type() == QEvent::KeyPress);
      e->accept();
      return true;
    }
    case QEvent::FocusIn:
      screen_->showWayOut();
      break;
    case QEvent::FocusOut:
      // A key held as the keyboard goes (a local Alt+Tab, a dialog over the session) would stay down on
      // the remote computer: its release comes to whatever has the keyboard now.
      if (screen_->keys_) screen_->keys_->releaseHeld();
      break;
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
      touch(static_cast<QTouchEvent*>(e));
      return true;
    default:
      break;
  }
  return QWidget::event(e);
}

void SessionVideoView::mouse(QMouseEvent* e, PointerPhase phase) {
  // Touch has its own road; the toolkit's mouse events made from touches are not a mouse.
  if (e->source() != Qt::MouseEventNotSynthesized) return;
  if (!connected() || !screen_->pointer_) return;
  screen_->pointer_->pointer(PointerKind::mouse, phase, 0, e->position(), int(e->buttons()));
}

void SessionVideoView::mousePressEvent(QMouseEvent* e) { mouse(e, PointerPhase::down); }

void SessionVideoView::mouseMoveEvent(QMouseEvent* e) {
  mouse(e, e->buttons() ? PointerPhase::move : PointerPhase::hover);
}

void SessionVideoView::mouseReleaseEvent(QMouseEvent* e) {
  // Another button may still be held: that is a move with fewer buttons, the last release an up.
  mouse(e, e->buttons() ? PointerPhase::move : PointerPhase::up);
}

void SessionVideoView::mouseDoubleClickEvent(QMouseEvent* e) { mouse(e, PointerPhase::down); }

void SessionVideoView::wheelEvent(QWheelEvent* e) {
  e->accept();
  if (!connected() || !screen_->pointer_) return;
  // Logical pixels, positive towards the end of the content (the toolkit's angle is positive away
  // from the user, that is upwards).
  QPointF px = -QPointF(e->pixelDelta());
  if (e->pixelDelta().isNull()) px = -QPointF(e->angleDelta()) / 120.0 * kNotchPixels;
  if (e->inverted()) px = -px;
  screen_->pointer_->scroll(px);
}

void SessionVideoView::touch(QTouchEvent* e) {
  e->accept();
  if (!connected() || !screen_->pointer_) return;
  // A touchpad's contacts arrive as mouse events as well; only screens and pens are touch input.
  const auto type = e->device() ? e->device()->type() : QInputDevice::DeviceType::TouchScreen;
  if (type == QInputDevice::DeviceType::TouchPad) return;
  const PointerKind kind = type == QInputDevice::DeviceType::Stylus ? PointerKind::pen : PointerKind::touch;
  if (e->type() == QEvent::TouchCancel) {
    for (const auto& pt : e->points()) screen_->pointer_->pointer(kind, PointerPhase::cancel, pt.id(), pt.position(), 0);
    if (e->points().isEmpty()) screen_->pointer_->pointer(kind, PointerPhase::cancel, 0, {}, 0);
    return;
  }
  for (const auto& pt : e->points()) {
    switch (pt.state()) {
      case QEventPoint::Pressed:
        screen_->pointer_->pointer(kind, PointerPhase::down, pt.id(), pt.position(), 1);
        break;
      case QEventPoint::Updated:
        screen_->pointer_->pointer(kind, PointerPhase::move, pt.id(), pt.position(), 1,
                                   pt.position() - pt.lastPosition());
        break;
      case QEventPoint::Released:
        screen_->pointer_->pointer(kind, PointerPhase::up, pt.id(), pt.position(), 0);
        break;
      default:
        break;
    }
  }
}

}  // namespace zelk::app
