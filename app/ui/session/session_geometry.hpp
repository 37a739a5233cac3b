#pragma once
// Where the remote picture sits in the session view: the fit at zoom 1, zoom around a focal point, the
// pan clamp, view point <-> picture fraction, and the local cursor that touch input moves. Plain values,
// UI thread, no widget; all positions are in the view's logical pixels with the origin at its top left.
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include "core/settings.hpp"

namespace zelk::app {

class SessionGeometry {
 public:
  static constexpr double kMinZoom = 1.0;
  static constexpr double kMaxZoom = 6.0;
  // How far inside every view edge a zoomed view keeps the local cursor.
  static constexpr double kCursorMargin = 40.0;

  // The announced picture size (0 until known) and the last decoded frame size; either may be 0.
  void setVideo(int announcedW, int announcedH, int decodedW, int decodedH);
  // The layout's size; re-clamps the pan when it changed. Returns whether it changed.
  bool setView(QSizeF view);

  QSizeF view() const { return view_; }
  double zoom() const { return zoom_; }
  QPointF pan() const { return pan_; }
  QPointF cursor() const { return cursor_; }
  void setCursor(QPointF fraction);

  QSizeF videoSize() const;
  QRectF base() const;
  QRectF display() const;

  QPointF toRemote(QPointF viewPoint) const;
  QPointF toScreen(QPointF fraction) const;
  void zoomAt(QPointF focal, double factor);
  void panBy(QPointF delta);  // then clamps
  void clampPan();
  void followCursor();
  // Moves the local cursor for a finger movement; false when nothing may be sent (no picture area yet).
  bool moveBy(MouseMode mode, QPointF delta, QPointF position);
  void fit() {
    zoom_ = 1;
    pan_ = {};
  }

 private:
  QSizeF view_{0, 0};
  double zoom_ = 1;
  QPointF pan_{0, 0};
  QPointF cursor_{0.5, 0.5};
  int announcedW_ = 0, announcedH_ = 0, decodedW_ = 0, decodedH_ = 0;
};

}  // namespace zelk::app
