#include "ui/session/arc_spinner.hpp"

#include <QPainter>

namespace zelk::app {

ArcSpinner::ArcSpinner(QColor colour, int size, QWidget* parent) : QWidget(parent), colour_(colour) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  timer_.setInterval(16);
  connect(&timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 6) % 360;
    update();
  });
}

void ArcSpinner::showEvent(QShowEvent*) { timer_.start(); }

void ArcSpinner::hideEvent(QHideEvent*) { timer_.stop(); }

void ArcSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(colour_, 3.5);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const QRectF r = QRectF(rect()).adjusted(3, 3, -3, -3);
  p.drawArc(r, -angle_ * 16, 270 * 16);
}

}  // namespace zelk::app
