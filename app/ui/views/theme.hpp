#pragma once
// The app's look in a light and a dark variant: the colours by role, the text styles and the component
// styles (a palette plus one style sheet for the whole application), and the desktop's colour-scheme
// preference read over the XDG desktop portal.
#include <functional>
#include <optional>

#include <QColor>
#include <QDBusConnection>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;
class QPainter;
class QRectF;
class QWidget;

namespace zelk::app {

enum class Brightness { light, dark };

// The fixed palette colours, the same in both variants.
namespace Brand {
inline constexpr QRgb blue = 0xFF2D6BF0;
inline constexpr QRgb green = 0xFF17A36B;
inline constexpr QRgb amber = 0xFFE59A0B;
inline constexpr QRgb red = 0xFFD9434F;
inline constexpr QRgb lineLight = 0xFFE1E6EF;
inline constexpr QRgb lineDark = 0xFF243150;
inline constexpr QRgb mutedLight = 0xFF5B6B82;
inline constexpr QRgb mutedDark = 0xFF93A1B8;
// The title bar's and the sidebar's dark band, in both variants.
inline constexpr QRgb band = 0xFF0C1A30;

// `context` is any widget (or none): the nearest widget with the property "brightness" ("light" or
// "dark") decides, else the application's theme.
bool isDark(const QWidget* context = nullptr);
QColor lineOf(const QWidget* context = nullptr);
QColor mutedOf(const QWidget* context = nullptr);
}  // namespace Brand

struct ColorScheme {
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer, error;
  QColor surface, onSurface, onSurfaceVariant;
  QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
      surfaceContainerHighest;
  QColor outline, outlineVariant;
  QColor pageBackground;
  QColor line, muted;
  QColor fieldFill, outlinedButtonBorder, toastBackground, tooltipBackground;
  // Text and icons of disabled controls, and the fill of disabled filled buttons (on-surface at 38 % and 12 %).
  QColor disabledText, disabledFill;
  // The brand red and blue as text, toned until they read at 4.5:1 on every surface of the variant (the
  // plain brand colours stay for icons, dots and borders), and the red behind white text.
  QColor errorText, primaryText, dangerFill;
  // The pointer over a control: a translucent on-surface tint for the flat ones, and the opaque hover
  // fills of the filled (primary), danger and tonal (primary container) buttons. Each differs from its
  // control's rest colour and keeps the control's text at 4.5:1.
  QColor hover, primaryHover, dangerHover, tonalHover;
  // The keyboard's ring: the primary blue, lightened in the dark variant until it stands at 3:1 on the
  // surfaces and on the chosen controls' container fill it is drawn over.
  QColor focusRing;
};

// The least contrast of any text with its background.
inline constexpr qreal kTextContrast = 4.5;
// WCAG's contrast ratio of two opaque colours (1 to 21).
qreal contrastRatio(const QColor& a, const QColor& b);
// `colour` made darker (on a light background) or lighter (on a dark one), keeping its hue, until it has
// `ratio` on `background`; unchanged when it has already.
QColor readableOn(const QColor& colour, const QColor& background, qreal ratio = kTextContrast);

// The opaque colour of `top` laid over the opaque `below`.
QColor blendOnto(const QColor& top, const QColor& below);

// The keyboard's focus ring around `r`: a 2-pixel line in `ring` and inside it a thin gap in `gap`, so that
// it shows on a filled control too. The theme's primary on its surface, white on the dark band.
void paintFocusRing(QPainter& p, const QRectF& r, qreal radius, const QColor& ring, const QColor& gap);
// Whether `w` shows the keyboard's focus now: it has it, the window has seen the keyboard move it, and the
// last to give it to `w` was not a click.
bool showsKeyboardFocus(const QWidget* w);

// The opacity of a disabled control's text, icon or drawing.
inline constexpr qreal kDisabledOpacity = 0.38;
// A colour as style sheets write it, with its alpha when not opaque.
QString cssColour(const QColor& c);

enum class TextStyle { headlineSmall, titleLarge, titleMedium, titleSmall, bodyMedium, bodySmall, labelLarge, button };

struct Theme {
  Brightness brightness = Brightness::light;
  ColorScheme colors;
  QPalette palette;
  QString styleSheet;

  // The font of a text style on top of `base` (the toolkit's default family).
  QFont font(TextStyle style, const QFont& base) const;
  // The application's current theme (light until `applyTheme` runs).
  static const Theme& current();
};

Theme buildTheme(Brightness b);
// Sets palette, style sheet and the Fusion style on the application and makes `t` current; the first
// call also gives the application its controls' manners (tooltips, the wheel over a page, Enter on a
// focused button).
void applyTheme(QApplication& app, const Theme& t);

// The theme choice "system", "light" or "dark"; "system" follows `systemDark` (light when unknown).
Brightness resolveBrightness(const QString& choice, std::optional<bool> systemDark);

// Asks the desktop portal for org.freedesktop.appearance color-scheme on `bus`: `done` gets true for
// "prefer dark", false for "prefer light" or "no preference", nothing when no portal answers within
// `timeoutMs`. Never blocks; `done` runs on the event loop.
void readSystemDark(const QDBusConnection& bus, std::function<void(std::optional<bool>)> done, int timeoutMs = 1000);

}  // namespace zelk::app
