#pragma once
// The session view's pointer and touch input, without a widget: mouse and wheel pass through; touch and
// pen are recognised as taps, long presses and one- or multi-finger scale gestures and turned into the
// remote's mouse messages in either mouse mode. Time comes from an injected clock so the tables of
// timings are tested without waiting. UI thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QPointF>

#include "core/settings.hpp"
#include "ui/session/session_geometry.hpp"

namespace zelk::app {

// Time and one-shot timers. The real one runs on QTimer; tests advance a fake one by hand.
class InputClock {
 public:
  virtual ~InputClock() = default;
  virtual qint64 nowMs() const = 0;
  // Starts a timer and returns its id; cancel() with an unknown or fired id does nothing.
  virtual int start(int ms, std::function<void()> fire) = 0;
  virtual void cancel(int id) = 0;
};

// QElapsedTimer + single-shot QTimers owned by the clock (destroying the clock cancels them).
std::unique_ptr<InputClock> makeRealClock();

// What the input produces. The screen forwards these to its RemoteSession.
struct InputSink {
  std::function<void(double x, double y)> mouseMove;
  std::function<void(int button, bool down, double x, double y)> mouseButton;
  std::function<void(int button, double x, double y)> click;
  std::function<void(int dx, int dy)> wheel;
  std::function<void()> focus;   // a mouse press takes the keyboard focus
  std::function<void()> redraw;  // geometry or cursor changed
};

// Tap, long press and scale (pan with one finger) from raw touch points. A finger that lifts before it
// moved past the pan threshold and before the long-press time is a tap; one that stays is a long press;
// one that moves, or a second finger, starts a scale gesture. Only one of the three wins per sequence.
class TouchRecognizer {
 public:
  static constexpr double kPanSlop = 18;       // logical pixels
  static constexpr int kLongPressMs = 500;

  struct Handlers {
    std::function<void(QPointF)> tapUp;
    std::function<void(QPointF)> longPress;
    std::function<void(QPointF)> longPressMove;
    std::function<void()> longPressEnd;
    std::function<void(int pointers, QPointF focal)> scaleStart;
    // focalDelta: movement since the previous update; scale: spread now / spread at the start.
    std::function<void(int pointers, QPointF focal, QPointF focalDelta, double scale)> scaleUpdate;
    std::function<void()> scaleEnd;
  };

  TouchRecognizer(InputClock& clock, Handlers handlers) : clock_(clock), h_(std::move(handlers)) {}
  ~TouchRecognizer();

  void down(int id, QPointF pos);
  void move(int id, QPointF pos);
  void up(int id, QPointF pos);
  void cancel();
  int fingers() const { return int(points_.size()); }

 private:
  enum class Phase { idle, possible, longPress, scale, done };
  QPointF focal() const;
  double spread() const;
  void startScale();
  void rebase();
  void stopTimer();

  InputClock& clock_;
  Handlers h_;
  std::map<int, QPointF> points_;
  Phase phase_ = Phase::idle;
  QPointF startPos_;
  QPointF lastFocal_;
  double startSpread_ = 0;
  int timer_ = 0;
};

enum class PointerKind { mouse, touch, pen };
enum class PointerPhase { hover, down, move, up, cancel };

class PointerInput {
 public:
  // twoFingerPending: two contacts down, not yet told apart as a zoom or a scroll.
  enum class Gesture { none, twoFingerPending, move, drag, zoom, scroll };
  static constexpr int kTapClickDelayMs = 260;

  PointerInput(SessionGeometry& geometry, MouseMode mode, InputClock& clock, InputSink sink);
  ~PointerInput();

  // Every pointer event of the view (all devices): mouse/trackpad pass through, touch/pen are counted
  // and fed to the recogniser. `buttons` are the platform button bits (1 left, 2 right, 4 middle,
  // 8 back, 16 forward); `delta` the movement since the last event of that pointer.
  void pointer(PointerKind kind, PointerPhase phase, int id, QPointF pos, int buttons, QPointF delta = {});
  // A scroll signal in logical pixels, positive y towards the end of the content.
  void scroll(QPointF delta);
  // The host's cursor report, as fractions.
  void hostCursor(double x, double y);
  // Teardown: the pending tap click is dropped.
  void cancelTimers();

  // Recogniser callbacks (public so that tests can drive the rules directly).
  void onTapUp(QPointF pos);
  void onLongPress(QPointF pos);
  void onLongPressMove(QPointF pos);
  void onLongPressEnd();
  void onScaleStart(int pointers, QPointF focal);
  void onScaleUpdate(int pointers, QPointF focal, QPointF focalDelta, double scale);
  void onScaleEnd();

  Gesture gesture() const { return gesture_; }
  int pointers() const { return pointers_; }
  bool pressed() const { return pressed_; }
  bool armed() const { return armed_; }
  MouseMode mode() const { return mode_; }

 private:
  void mouse(PointerPhase phase, QPointF pos, int buttons);
  void touch(PointerPhase phase, QPointF delta);
  void press(bool down);
  void moveBy(QPointF delta, QPointF pos);
  void send(const std::function<void()>& f) {
    if (f) f();
  }

  SessionGeometry& g_;
  MouseMode mode_;
  InputClock& clock_;
  InputSink sink_;
  TouchRecognizer recognizer_;

  int buttons_ = 0;
  Gesture gesture_ = Gesture::none;
  int pointers_ = 0;
  double lastScale_ = 1;
  QPointF startFocal_;
  QPointF moveSum_;
  double scaleSum_ = 1;
  double scrollRest_ = 0;
  int tapTimer_ = 0;
  bool armed_ = false;
  bool pressed_ = false;
  int touches_ = 0;
  int maxTouches_ = 0;
  double travel_ = 0;
  qint64 touchStart_ = 0;
  std::optional<QPointF> lpLast_;
};

// Wheel units for a scroll signal: ×1.2, rounded half away from zero.
int wheelUnits(double pixels);

}  // namespace zelk::app
