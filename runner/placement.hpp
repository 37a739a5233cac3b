#pragma once
// Where the window was: the 20-byte record kept between runs (little-endian: left, top, right, bottom
// as signed 32-bit, then maximised as unsigned 32-bit), the window's normal rectangle in logical
// pixels.
#include <QByteArray>
#include <QPoint>
#include <QRect>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace zelk::runner {

struct SavedPlacement {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  uint32_t maximized = 0;
  bool operator==(const SavedPlacement&) const = default;

  static constexpr int kSize = 20;
  static constexpr int kMinWidth = 320;
  static constexpr int kMinHeight = 240;
  // How far below the top edge the point lies that must be on a screen.
  static constexpr int kProbeDepth = 20;

  static SavedPlacement of(const QRect& normal, bool maximized);
  QRect rect() const;
  QByteArray encode() const;
  // Nothing unless exactly 20 bytes.
  static std::optional<SavedPlacement> decode(const QByteArray& bytes);
  // The centre of the top edge, 20 below it.
  QPoint probePoint() const;
  // Large enough, and its probe point on one of the screens (no nearest-screen fallback).
  bool usable(const std::function<bool(const QPoint&)>& onScreen) const;
};

// $XDG_CONFIG_HOME/ZelkRemote/PencereYeri, else ~/.config/ZelkRemote/PencereYeri.
QString placementPath();
// The stored record when there is a usable one.
std::optional<SavedPlacement> loadPlacement(const std::function<bool(const QPoint&)>& onScreen);
// Replaces the file whole; a failure is ignored by the caller.
bool storePlacement(const SavedPlacement& p);

}  // namespace zelk::runner
