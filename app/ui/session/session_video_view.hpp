#pragma once
// The session screen's picture with the input layer over it.
#include <memory>

#include <QWidget>

#include "ui/session/picture_image.hpp"
#include "ui/session/session_input.hpp"

class QEvent;
class QLabel;
class QMouseEvent;
class QTouchEvent;
class QWheelEvent;

namespace zelk::app {

class SessionScreen;
class VideoRenderer;

// The picture with the input layer over the whole view. It holds the keyboard focus of the screen.
class SessionVideoView : public QWidget {
 public:
  explicit SessionVideoView(SessionScreen* screen);

  void frameArrived();
  void placeWaiting();

 protected:
  VideoRenderer* renderer() const;
  bool connected() const;

  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;
  bool event(QEvent* e) override;
  void mouse(QMouseEvent* e, PointerPhase phase);
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void touch(QTouchEvent* e);

 private:
  SessionScreen* screen_;
  QWidget* waiting_;
  QLabel* waitingText_;
  // The picture last converted, known only by its identity: holding it would keep a decoded picture
  // alive beyond those the decoder's memory bound counts.
  std::weak_ptr<const rtc::Picture> last_;
  PictureImage converter_;
};

}  // namespace zelk::app
