#include "ui/session/session_input.hpp"

#include <cmath>
#include <unordered_map>

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace zelk::app {

namespace {

double length(QPointF p) { return std::hypot(p.x(), p.y()); }

class RealClock final : public InputClock {
 public:
  RealClock() { since_.start(); }
  qint64 nowMs() const override { return since_.elapsed(); }
  int start(int ms, std::function<void()> fire) override {
    const int id = ++next_;
    auto* t = new QTimer(&owner_);
    t->setSingleShot(true);
    QObject::connect(t, &QTimer::timeout, &owner_, [this, id, t, fire = std::move(fire)] {
      timers_.erase(id);
      t->deleteLater();
      fire();
    });
    timers_[id] = t;
    t->start(ms);
    return id;
  }
  void cancel(int id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
  }

 private:
  QElapsedTimer since_;
  QObject owner_;
  std::unordered_map<int, QTimer*> timers_;
  int next_ = 0;
};

}  // namespace

std::unique_ptr<InputClock> makeRealClock() { return std::make_unique<RealClock>(); }

int wheelUnits(double pixels) { return int(std::round(pixels * 1.2)); }  // std::round: halves away from 0

// ---------------------------------------------------------------------------------------------------
// TouchRecognizer

TouchRecognizer::~TouchRecognizer() { stopTimer(); }

void TouchRecognizer::stopTimer() {
  if (timer_) clock_.cancel(timer_);
  timer_ = 0;
}

QPointF TouchRecognizer::focal() const {
  QPointF sum;
  for (const auto& [id, p] : points_) sum += p;
  return points_.empty() ? sum : sum / double(points_.size());
}

double TouchRecognizer::spread() const {
  if (points_.size() < 2) return 0;
  const QPointF f = focal();
  double sum = 0;
  for (const auto& [id, p] : points_) sum += length(p - f);
  return sum / double(points_.size());
}

void TouchRecognizer::rebase() {
  lastFocal_ = focal();
  startSpread_ = spread();
}

void TouchRecognizer::startScale() {
  stopTimer();
  phase_ = Phase::scale;
  rebase();
  if (h_.scaleStart) h_.scaleStart(fingers(), lastFocal_);
}

void TouchRecognizer::down(int id, QPointF pos) {
  points_[id] = pos;
  switch (phase_) {
    case Phase::idle:
      phase_ = Phase::possible;
      startPos_ = pos;
      timer_ = clock_.start(kLongPressMs, [this] {
        timer_ = 0;
        if (phase_ != Phase::possible) return;
        phase_ = Phase::longPress;
        if (h_.longPress) h_.longPress(points_.empty() ? startPos_ : points_.begin()->second);
      });
      break;
    case Phase::possible:  // a second finger: neither a tap nor a long press any more
      startScale();
      break;
    case Phase::scale: {
      const int n = fingers();
      rebase();
      if (h_.scaleUpdate) h_.scaleUpdate(n, lastFocal_, {}, 1);
      break;
    }
    case Phase::longPress:
    case Phase::done:
      break;  // extra fingers during a long press (or after the winner ended) play no part
  }
}

void TouchRecognizer::move(int id, QPointF pos) {
  auto it = points_.find(id);
  if (it == points_.end()) return;
  it->second = pos;
  switch (phase_) {
    case Phase::possible:
      if (length(pos - startPos_) > kPanSlop) startScale();
      break;
    case Phase::longPress:
      if (h_.longPressMove) h_.longPressMove(pos);
      break;
    case Phase::scale: {
      const QPointF f = focal();
      const QPointF d = f - lastFocal_;
      lastFocal_ = f;
      const double scale = startSpread_ > 0 ? spread() / startSpread_ : 1;
      if (h_.scaleUpdate) h_.scaleUpdate(fingers(), f, d, scale);
      break;
    }
    default:
      break;
  }
}

void TouchRecognizer::up(int id, QPointF pos) {
  if (!points_.erase(id)) return;
  const bool last = points_.empty();
  switch (phase_) {
    case Phase::possible:
      stopTimer();
      phase_ = last ? Phase::idle : Phase::done;
      if (h_.tapUp) h_.tapUp(pos);
      break;
    case Phase::longPress:
      if (last) {
        phase_ = Phase::idle;
        if (h_.longPressEnd) h_.longPressEnd();
      }
      break;
    case Phase::scale:
      if (last) {
        phase_ = Phase::idle;
        if (h_.scaleEnd) h_.scaleEnd();
      } else {
        rebase();
        if (h_.scaleUpdate) h_.scaleUpdate(fingers(), lastFocal_, {}, 1);
      }
      break;
    default:
      break;
  }
  // The finger list goes with the sequence: a leftover entry would make the next single touch a
  // second finger.
  if (last) {
    points_.clear();
    phase_ = Phase::idle;
  }
}

void TouchRecognizer::cancel() {
  stopTimer();
  const Phase was = phase_;
  points_.clear();
  phase_ = Phase::idle;
  if (was == Phase::longPress && h_.longPressEnd) h_.longPressEnd();
  if (was == Phase::scale && h_.scaleEnd) h_.scaleEnd();
}

// ---------------------------------------------------------------------------------------------------
// PointerInput

PointerInput::PointerInput(SessionGeometry& geometry, MouseMode mode, InputClock& clock, InputSink sink)
    : g_(geometry),
      mode_(mode),
      clock_(clock),
      sink_(std::move(sink)),
      recognizer_(clock, {[this](QPointF p) { onTapUp(p); }, [this](QPointF p) { onLongPress(p); },
                          [this](QPointF p) { onLongPressMove(p); }, [this] { onLongPressEnd(); },
                          [this](int n, QPointF f) { onScaleStart(n, f); },
                          [this](int n, QPointF f, QPointF d, double s) { onScaleUpdate(n, f, d, s); },
                          [this] { onScaleEnd(); }}) {
  touchStart_ = clock_.nowMs();
}

PointerInput::~PointerInput() { cancelTimers(); }

void PointerInput::cancelTimers() {
  if (tapTimer_) clock_.cancel(tapTimer_);
  tapTimer_ = 0;
}

void PointerInput::pointer(PointerKind kind, PointerPhase phase, int id, QPointF pos, int buttons,
                           QPointF delta) {
  if (kind == PointerKind::mouse) {
    mouse(phase, pos, buttons);
    return;
  }
  if (phase == PointerPhase::hover) return;  // a hovering pen is no contact
  // The sequence bookkeeping sees every event before the recogniser does, as an outer listener would.
  touch(phase, delta);
  switch (phase) {
    case PointerPhase::down: recognizer_.down(id, pos); break;
    case PointerPhase::move: recognizer_.move(id, pos); break;
    case PointerPhase::up: recognizer_.up(id, pos); break;
    case PointerPhase::cancel: recognizer_.cancel(); break;
    default: break;
  }
}

void PointerInput::mouse(PointerPhase phase, QPointF pos, int buttons) {
  const QPointF c = g_.toRemote(pos);
  g_.setCursor(c);
  if (phase == PointerPhase::hover || phase == PointerPhase::move) send([&] {
      if (sink_.mouseMove) sink_.mouseMove(c.x(), c.y());
    });
  if (phase == PointerPhase::hover) return;
  const int b = (phase == PointerPhase::up || phase == PointerPhase::cancel) ? 0 : buttons;
  static constexpr int kBits[] = {1, 2, 4, 8, 16};
  for (int n = 0; n < 5; ++n) {
    const int bit = kBits[n];
    if ((b & bit) != (buttons_ & bit) && sink_.mouseButton) sink_.mouseButton(n, (b & bit) != 0, c.x(), c.y());
  }
  buttons_ = b;
  if (phase == PointerPhase::down && sink_.focus) sink_.focus();
}

void PointerInput::scroll(QPointF delta) {
  if (sink_.wheel) sink_.wheel(wheelUnits(delta.x()), wheelUnits(delta.y()));
}

void PointerInput::touch(PointerPhase phase, QPointF delta) {
  const QPointF c = g_.cursor();
  if (phase == PointerPhase::down) {
    if (touches_ == 0) {
      maxTouches_ = 0;
      travel_ = 0;
      touchStart_ = clock_.nowMs();
      if (mode_ == MouseMode::touchpad && tapTimer_) {
        cancelTimers();
        armed_ = true;
      }
    }
    ++touches_;
    maxTouches_ = std::max(maxTouches_, touches_);
    if (touches_ == 2 && armed_ && !pressed_) {
      armed_ = false;  // the withheld click of the earlier tap goes after all
      if (sink_.click) sink_.click(0, c.x(), c.y());
    }
  } else if (phase == PointerPhase::move) {
    travel_ += length(delta);
  } else {
    touches_ = std::max(touches_ - 1, 0);
    if (touches_ != 0) return;
    if (maxTouches_ == 2 && clock_.nowMs() - touchStart_ < 400 && travel_ < 30 && phase == PointerPhase::up) {
      if (sink_.click) sink_.click(1, c.x(), c.y());
    }
    if (pressed_) press(false);
    armed_ = false;
  }
}

void PointerInput::press(bool down) {
  if (down == pressed_) return;
  pressed_ = down;
  const QPointF c = g_.cursor();
  if (sink_.mouseButton) sink_.mouseButton(0, down, c.x(), c.y());
}

void PointerInput::moveBy(QPointF delta, QPointF pos) {
  if (!g_.moveBy(mode_, delta, pos)) return;
  const QPointF c = g_.cursor();
  if (sink_.mouseMove) sink_.mouseMove(c.x(), c.y());
  if (sink_.redraw) sink_.redraw();
}

void PointerInput::onTapUp(QPointF pos) {
  if (maxTouches_ >= 2) return;
  if (mode_ == MouseMode::direct) {
    g_.setCursor(g_.toRemote(pos));
    const QPointF c = g_.cursor();
    if (sink_.click) sink_.click(0, c.x(), c.y());
  } else {
    cancelTimers();
    tapTimer_ = clock_.start(kTapClickDelayMs, [this] {
      tapTimer_ = 0;
      const QPointF c = g_.cursor();
      if (sink_.click) sink_.click(0, c.x(), c.y());
    });
  }
  if (sink_.redraw) sink_.redraw();
}

void PointerInput::onLongPress(QPointF pos) {
  lpLast_ = pos;
  if (armed_) {
    press(true);
  } else {
    if (mode_ == MouseMode::direct) g_.setCursor(g_.toRemote(pos));
    const QPointF c = g_.cursor();
    if (sink_.click) sink_.click(1, c.x(), c.y());
  }
  if (sink_.redraw) sink_.redraw();
}

void PointerInput::onLongPressMove(QPointF pos) {
  if (!pressed_) return;
  const QPointF previous = lpLast_.value_or(pos);
  lpLast_ = pos;
  moveBy(pos - previous, pos);
}

void PointerInput::onLongPressEnd() {
  lpLast_.reset();
  if (pressed_) press(false);
  armed_ = false;
}

void PointerInput::onScaleStart(int pointers, QPointF focal) {
  pointers_ = pointers;
  lastScale_ = 1;
  startFocal_ = focal;
  moveSum_ = {};
  scaleSum_ = 1;
  gesture_ = pointers == 1 ? Gesture::none : Gesture::twoFingerPending;
  if (pointers == 1 && armed_) {
    press(true);
    gesture_ = Gesture::drag;
  }
}

void PointerInput::onScaleUpdate(int pointers, QPointF focal, QPointF focalDelta, double scale) {
  if (pointers != pointers_) {
    if (pressed_) press(false);
    pointers_ = pointers;
    lastScale_ = scale;
    moveSum_ = {};
    scaleSum_ = 1;
    gesture_ = pointers == 1 ? Gesture::none : Gesture::twoFingerPending;
    return;
  }
  const double r = lastScale_ == 0 ? 1 : scale / lastScale_;
  lastScale_ = scale;
  if (pointers == 1) {
    if (mode_ == MouseMode::direct && !pressed_) {
      if (length(focal - startFocal_) < 6) return;
      g_.setCursor(g_.toRemote(startFocal_));
      press(true);
      gesture_ = Gesture::drag;
    }
    if (gesture_ != Gesture::drag) gesture_ = Gesture::move;
    moveBy(focalDelta, focal);
    return;
  }
  moveSum_ += focalDelta;
  scaleSum_ *= r;
  if (gesture_ == Gesture::twoFingerPending) {
    if (std::abs(scaleSum_ - 1) > 0.06) gesture_ = Gesture::zoom;
    else if (length(moveSum_) > 10) gesture_ = Gesture::scroll;
    else return;
  }
  if (gesture_ == Gesture::zoom) {
    g_.zoomAt(focal, r);
    g_.panBy(focalDelta);
    if (sink_.redraw) sink_.redraw();
  } else if (gesture_ == Gesture::scroll) {
    scrollRest_ += -focalDelta.y() * 4;
    const int n = int(std::trunc(scrollRest_));
    if (n != 0) {
      if (sink_.wheel) sink_.wheel(0, n);
      scrollRest_ -= n;
    }
  }
}

void PointerInput::onScaleEnd() {
  if (pressed_) press(false);
  armed_ = false;
  gesture_ = Gesture::none;
  scrollRest_ = 0;
  // No fingers are in a gesture any more: the host's cursor reports may move the cursor again.
  pointers_ = 0;
}

void PointerInput::hostCursor(double x, double y) {
  if (gesture_ != Gesture::none || pointers_ != 0) return;
  g_.setCursor({x, y});
  if (sink_.redraw) sink_.redraw();
}

}  // namespace zelk::app
