#include "ui/session/session_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace zelk::app {

namespace {

QRectF fromCentre(QPointF c, double w, double h) { return QRectF(c.x() - w / 2, c.y() - h / 2, w, h); }
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

void SessionGeometry::setVideo(int announcedW, int announcedH, int decodedW, int decodedH) {
  announcedW_ = announcedW;
  announcedH_ = announcedH;
  decodedW_ = decodedW;
  decodedH_ = decodedH;
}

bool SessionGeometry::setView(QSizeF view) {
  if (view == view_) return false;
  view_ = view;
  clampPan();
  return true;
}

void SessionGeometry::setCursor(QPointF f) { cursor_ = {clamp01(f.x()), clamp01(f.y())}; }

QSizeF SessionGeometry::videoSize() const {
  const double w = announcedW_ >= 1 ? announcedW_ : decodedW_;
  const double h = announcedH_ >= 1 ? announcedH_ : decodedH_;
  // Only an aspect ratio until a real size is known.
  if (w <= 0 || h <= 0) return {16, 9};
  return {w, h};
}

QRectF SessionGeometry::base() const {
  if (view_.width() <= 0 || view_.height() <= 0) return {};
  const QSizeF v = videoSize();
  const double s = std::min(view_.width() / v.width(), view_.height() / v.height());
  return fromCentre({view_.width() / 2, view_.height() / 2}, v.width() * s, v.height() * s);
}

QRectF SessionGeometry::display() const {
  const QRectF b = base();
  return fromCentre(b.center() + pan_, b.width() * zoom_, b.height() * zoom_);
}

QPointF SessionGeometry::toRemote(QPointF p) const {
  const QRectF d = display();
  if (d.width() <= 0 || d.height() <= 0) return {0.5, 0.5};
  return {clamp01((p.x() - d.left()) / d.width()), clamp01((p.y() - d.top()) / d.height())};
}

QPointF SessionGeometry::toScreen(QPointF f) const {
  const QRectF d = display();
  return {d.left() + f.x() * d.width(), d.top() + f.y() * d.height()};
}

void SessionGeometry::zoomAt(QPointF focal, double factor) {
  const QRectF d = display();
  if (d.width() <= 0 || d.height() <= 0) return;
  const double u = (focal.x() - d.left()) / d.width();
  const double v = (focal.y() - d.top()) / d.height();
  zoom_ = std::clamp(zoom_ * factor, kMinZoom, kMaxZoom);
  const QRectF b = base();
  const double w = b.width() * zoom_;
  const double h = b.height() * zoom_;
  const QPointF centre(focal.x() - u * w + w / 2, focal.y() - v * h + h / 2);
  pan_ = centre - b.center();
  clampPan();
}

void SessionGeometry::panBy(QPointF delta) {
  pan_ += delta;
  clampPan();
}

void SessionGeometry::clampPan() {
  const QRectF b = base();
  auto axis = [&](double baseCentre, double baseExtent, double pan, double viewExtent) {
    const double e = baseExtent * zoom_;
    double c = viewExtent / 2;
    // A picture larger than the view always covers it; a smaller one stays centred.
    if (e > viewExtent) c = std::clamp(baseCentre + pan, viewExtent - e / 2, e / 2);
    return c - baseCentre;
  };
  pan_ = {axis(b.center().x(), b.width(), pan_.x(), view_.width()),
          axis(b.center().y(), b.height(), pan_.y(), view_.height())};
}

void SessionGeometry::followCursor() {
  if (zoom_ <= 1) return;
  const QPointF p = toScreen(cursor_);
  auto shift = [](double pos, double extent) {
    double d = pos < kCursorMargin ? kCursorMargin - pos : 0;
    if (pos > extent - kCursorMargin) d = (extent - kCursorMargin) - pos;
    return d;
  };
  const double dx = shift(p.x(), view_.width());
  const double dy = shift(p.y(), view_.height());
  if (dx == 0 && dy == 0) return;
  panBy({dx, dy});
}

bool SessionGeometry::moveBy(MouseMode mode, QPointF delta, QPointF position) {
  if (mode == MouseMode::direct) {
    cursor_ = toRemote(position);
    return true;
  }
  const QRectF d = display();
  if (d.width() <= 0 || d.height() <= 0) return false;
  // Faster finger, further cursor: 1.1 at rest up to 3.5.
  const double k = std::min(std::hypot(delta.x(), delta.y()) / 12, 2.4) + 1.1;
  setCursor({cursor_.x() + delta.x() / d.width() * k, cursor_.y() + delta.y() / d.height() * k});
  followCursor();
  return true;
}

}  // namespace zelk::app
