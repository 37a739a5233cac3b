#include "ui/views/theme.hpp"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleOption>
#include <QStyleFactory>
#include <QWidget>

#include "ui/views/keyboard.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/spoken_names.hpp"
#include "ui/views/wheel_guard.hpp"

namespace zelk::app {

namespace {

constexpr QRgb kTooltipBackground = 0xFF0C1A30;

Theme& currentTheme() {
  static Theme t = buildTheme(Brightness::light);
  return t;
}

QString css(const QColor& c) {
  if (c.alpha() == 255) return c.name(QColor::HexRgb);
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

ColorScheme schemeOf(Brightness b) {
  const bool dark = b == Brightness::dark;
  auto pick = [dark](QRgb light, QRgb darkValue) { return QColor::fromRgba(dark ? darkValue : light); };
  ColorScheme s;
  s.primary = QColor::fromRgba(Brand::blue);
  s.onPrimary = QColor::fromRgba(0xFFFFFFFF);
  s.primaryContainer = pick(0xFFE6EEFF, 0xFF1B2F5C);
  s.onPrimaryContainer = pick(0xFF0B2A6B, 0xFFD6E2FF);
  s.error = QColor::fromRgba(Brand::red);
  s.surface = pick(0xFFFFFFFF, 0xFF121B2D);
  s.onSurface = pick(0xFF142033, 0xFFE7ECF5);
  s.onSurfaceVariant = pick(0xFF5B6B82, 0xFF93A1B8);
  s.surfaceContainerLowest = pick(0xFFFFFFFF, 0xFF0A1120);
  s.surfaceContainerLow = pick(0xFFF7F9FC, 0xFF0F1828);
  s.surfaceContainer = pick(0xFFFFFFFF, 0xFF121B2D);
  s.surfaceContainerHigh = pick(0xFFF0F3F8, 0xFF18233A);
  s.surfaceContainerHighest = pick(0xFFE8EDF5, 0xFF1E2A44);
  s.outline = pick(0xFF8A97AB, 0xFF6C7A93);
  s.outlineVariant = pick(0xFFE1E6EF, 0xFF243150);
  s.pageBackground = pick(0xFFF3F5F9, 0xFF0A1120);
  s.line = pick(Brand::lineLight, Brand::lineDark);
  s.muted = pick(Brand::mutedLight, Brand::mutedDark);
  s.fieldFill = pick(0xFFF7F9FC, 0xFF0E1627);
  s.outlinedButtonBorder = pick(0xFFCDD5E2, 0xFF34436A);
  s.toastBackground = pick(0xFF0C1A30, 0xFF243150);
  s.tooltipBackground = QColor::fromRgba(kTooltipBackground);
  s.disabledText = s.onSurface;
  s.disabledText.setAlphaF(kDisabledOpacity);
  s.disabledFill = s.onSurface;
  s.disabledFill.setAlphaF(0.12);
  s.hover = s.onSurface;
  s.hover.setAlpha(18);
  // Red and blue words stand on every surface, and on the hover tint over the page and the raised rows
  // (a text button under the pointer): they are toned for the one they read worst on.
  const QList<QColor> textBackgrounds = {s.surface, s.pageBackground, s.surfaceContainerHighest,
                                         blendOnto(s.hover, s.pageBackground), blendOnto(s.hover, s.surfaceContainerHigh)};
  auto readableEverywhere = [&textBackgrounds](const QColor& colour) {
    const QColor* hardest = &textBackgrounds.first();
    for (const QColor& b : textBackgrounds)
      if (contrastRatio(colour, b) < contrastRatio(colour, *hardest)) hardest = &b;
    return readableOn(colour, *hardest);
  };
  s.errorText = readableEverywhere(s.error);
  s.primaryText = readableEverywhere(s.primary);
  s.dangerFill = readableOn(s.error, s.onPrimary);
  // Darker, not lighter: white on a lighter blue or red would fall below the text contrast.
  s.primaryHover = s.primary.darker(110);
  s.dangerHover = s.dangerFill.darker(112);
  // The tonal button's words tint its fill, darker in the light variant and lighter in the dark one.
  QColor tint = s.onPrimaryContainer;
  tint.setAlphaF(0.1);
  s.tonalHover = blendOnto(tint, s.primaryContainer);
  const QColor* hardest = &s.surface;
  for (const QColor* b : {&s.pageBackground, &s.primaryContainer, &s.fieldFill})
    if (contrastRatio(s.primary, *b) < contrastRatio(s.primary, *hardest)) hardest = b;
  s.focusRing = readableOn(s.primary, *hardest, 3.0);
  return s;
}

QPalette paletteOf(const ColorScheme& s) {
  QPalette p;
  p.setColor(QPalette::Window, s.pageBackground);
  p.setColor(QPalette::WindowText, s.onSurface);
  p.setColor(QPalette::Base, s.fieldFill);
  p.setColor(QPalette::AlternateBase, s.surfaceContainerLow);
  p.setColor(QPalette::Text, s.onSurface);
  p.setColor(QPalette::Button, s.surface);
  p.setColor(QPalette::ButtonText, s.onSurface);
  p.setColor(QPalette::BrightText, s.onPrimary);
  p.setColor(QPalette::Highlight, s.primary);
  p.setColor(QPalette::HighlightedText, s.onPrimary);
  p.setColor(QPalette::Link, s.primaryText);
  p.setColor(QPalette::PlaceholderText, s.muted);
  p.setColor(QPalette::ToolTipBase, s.tooltipBackground);
  p.setColor(QPalette::ToolTipText, Qt::white);
  p.setColor(QPalette::Light, s.surface);
  p.setColor(QPalette::Midlight, s.line);
  p.setColor(QPalette::Mid, s.line);
  p.setColor(QPalette::Dark, s.outline);
  p.setColor(QPalette::Shadow, QColor(0, 0, 0, 60));
  p.setColor(QPalette::Disabled, QPalette::Text, s.outline);
  p.setColor(QPalette::Disabled, QPalette::WindowText, s.outline);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, s.outline);
  return p;
}

// White on the tooltip navy in both variants, with a faint edge that sets it off a dark surface.
QString tooltipSheet() {
  return QStringLiteral("QToolTip { background: %1; color: white; border: 1px solid rgba(255,255,255,48); "
                        "padding: 4px 7px; font-size: 12px; }")
      .arg(css(QColor::fromRgba(kTooltipBackground)));
}

// A tooltip is a label that takes its style from the widget it explains: a sheet of that widget or of
// one of its ancestors that sets a colour for every child (a muted tab label) outranks the application's
// sheet and would reach the tooltip. Qt gives the label a sheet of its own whenever it shows a tip
// (each time it moves to another widget, too), so the label's sheet is set back to the tooltip look,
// which outranks them all, and the label takes that look's size.
class TooltipLook : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* o, QEvent* e) override {
    if ((e->type() == QEvent::Polish || e->type() == QEvent::StyleChange) && o->inherits("QTipLabel")) {
      auto* tip = static_cast<QWidget*>(o);
      const QString look = tooltipSheet();
      if (tip->styleSheet() != look) {
        tip->setStyleSheet(look);
        tip->adjustSize();
      }
    }
    return false;
  }
};

// Component styles. Widgets mark what they are with dynamic properties: card, kind (filled, outlined,
// text), danger, chip, error, muted. A field's text colour is the palette's: a sheet's `color` would also
// make its placeholder that colour at half strength, too faint to read.
QString styleSheetOf(const ColorScheme& s) {
  QString q = QStringLiteral(R"(
QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }
QFrame[card="true"] { background: @surface; border: 1px solid @line; border-radius: 12px; }
QFrame[divider="true"] { background: @line; border: none; max-height: 1px; min-height: 1px; }
QLabel { color: @onSurface; background: transparent; }
QLabel[muted="true"] { color: @muted; }
QLabel[errorText="true"] { color: @errorText; font-weight: 500; }
QPushButton { font-size: 14px; font-weight: 600; border-radius: 8px; padding: 0 16px; min-height: 44px;
  color: @onSurface; background: @surface; border: 1px solid @outlinedBorder; }
QPushButton[kind="filled"] { background: @primary; color: @onPrimary; border: none; }
QPushButton[kind="filled"]:hover { background: @primaryHover; }
QPushButton[kind="filled"][danger="true"] { background: @dangerFill; }
QPushButton[kind="filled"][danger="true"]:hover { background: @dangerHover; }
QPushButton[kind="tonal"] { background: @primaryContainer; color: @onPrimaryContainer; border: none; }
QPushButton[kind="tonal"]:hover { background: @tonalHover; }
QPushButton[kind="outlined"] { background: transparent; color: @onSurface; border: 1px solid @outlinedBorder; }
QPushButton[kind="outlined"]:hover { background: @hover; }
QPushButton[kind="text"] { background: transparent; color: @primaryText; border: none; min-height: 36px; padding: 0 10px; }
QPushButton[kind="text"]:hover { background: @hover; }
QPushButton[kind="text"][danger="true"] { color: @errorText; }
QPushButton:disabled, QPushButton[kind="outlined"]:disabled { color: @disabledText; border-color: @disabledFill; }
QPushButton[kind="filled"]:disabled, QPushButton[kind="tonal"]:disabled { background: @disabledFill; color: @disabledText; }
QPushButton[kind="text"]:disabled { background: transparent; color: @disabledText; }
QLineEdit:disabled, QComboBox:disabled { color: @disabledText; }
QPushButton[chip="true"] { background: @surface; color: @onSurface; border: 1px solid @line; min-height: 32px;
  padding: 0 12px; font-size: 13px; font-weight: 500; }
QPushButton[chip="true"]:hover { background: @hoverOnSurface; border-color: @onSurfaceVariant; }
QPushButton[chip="true"]:checked { background: @primaryContainer; color: @onPrimaryContainer; border-color: @primaryContainer; }
QPushButton[chip="true"]:checked:hover { background: @tonalHover; border-color: @tonalHover; }
QPushButton[segment="true"] { min-height: 36px; padding: 0 14px; border-radius: 8px; border: 1px solid @line;
  background: transparent; color: @onSurface; font-weight: 500; }
QPushButton[segment="true"]:hover { background: @hover; border-color: @onSurfaceVariant; }
QPushButton[segment="true"]:checked { background: @primaryContainer; color: @onPrimaryContainer; border-color: @primaryContainer; }
QPushButton[segment="true"]:checked:hover { background: @tonalHover; border-color: @tonalHover; }
QToolButton { background: transparent; border: none; border-radius: 8px; color: @onSurfaceVariant; }
QToolButton:hover { background: @hover; }
QLineEdit { background: @field; border: 1px solid @line; border-radius: 8px;
  padding: 0 10px; min-height: 42px; font-size: 14px; selection-background-color: @primary; }
QLineEdit:focus { border: 2px solid @primary; padding: 0 9px; }
QLineEdit[error="true"] { border: 1px solid @error; }
QLineEdit[error="true"]:focus { border: 2px solid @error; }
QComboBox { background: @field; color: @onSurface; border: 1px solid @line; border-radius: 8px;
  padding: 0 10px; min-height: 38px; max-height: 40px; font-size: 14px; }
QComboBox:focus { border: 2px solid @primary; padding: 0 9px; }
QComboBox { padding-right: 34px; }
QComboBox::drop-down { border: none; width: 30px; subcontrol-origin: padding; subcontrol-position: center right; }
QComboBox::down-arrow { image: none; width: 0; height: 0; }
QComboBox QAbstractItemView { background: @surface; color: @onSurface; border: 1px solid @line; border-radius: 12px;
  padding: 6px 0; outline: none; }
QComboBox QAbstractItemView::item { min-height: 34px; padding: 0 12px; margin: 0 6px; border-radius: 8px;
  color: @onSurface; }
QComboBox QAbstractItemView::item:hover, QComboBox QAbstractItemView::item:selected { background: @hover;
  color: @onSurface; }
QMenu { background: @surface; color: @onSurface; border: 1px solid @line; border-radius: 12px; padding: 6px 0; }
QMenu::item { padding: 8px 20px 8px 12px; border-radius: 8px; margin: 0 6px; }
QMenu::item:selected { background: @hover; }
QMenu::item:default { color: @errorText; }
QMenu::separator { height: 1px; background: @line; margin: 6px 0; }
QMenu::icon { padding-left: 8px; }
QCheckBox { color: @onSurface; spacing: 10px; }
QCheckBox:disabled { color: @disabledText; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: @scroll; border-radius: 3px; min-height: 30px; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:horizontal { background: @scroll; border-radius: 3px; min-width: 30px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
)");
  q += tooltipSheet();
  QColor scroll = s.outline;
  scroll.setAlpha(110);
  const std::vector<std::pair<QString, QColor>> vars = {
      {QStringLiteral("@surface"), s.surface},
      {QStringLiteral("@line"), s.line},
      {QStringLiteral("@onSurfaceVariant"), s.onSurfaceVariant},
      {QStringLiteral("@onSurface"), s.onSurface},
      {QStringLiteral("@muted"), s.muted},
      {QStringLiteral("@errorText"), s.errorText},
      {QStringLiteral("@error"), s.error},
      {QStringLiteral("@outlinedBorder"), s.outlinedButtonBorder},
      {QStringLiteral("@primaryHover"), s.primaryHover},
      {QStringLiteral("@dangerHover"), s.dangerHover},
      {QStringLiteral("@tonalHover"), s.tonalHover},
      {QStringLiteral("@hoverOnSurface"), blendOnto(s.hover, s.surface)},
      {QStringLiteral("@primaryContainer"), s.primaryContainer},
      {QStringLiteral("@onPrimaryContainer"), s.onPrimaryContainer},
      {QStringLiteral("@primaryText"), s.primaryText},
      {QStringLiteral("@primary"), s.primary},
      {QStringLiteral("@dangerFill"), s.dangerFill},
      {QStringLiteral("@onPrimary"), s.onPrimary},
      {QStringLiteral("@hover"), s.hover},
      {QStringLiteral("@field"), s.fieldFill},
      {QStringLiteral("@scroll"), scroll},
      {QStringLiteral("@disabledText"), s.disabledText},
      {QStringLiteral("@disabledFill"), s.disabledFill},
  };
  // Longer names first where one is the start of another (@onSurfaceVariant before @onSurface).
  for (const auto& [name, colour] : vars) q.replace(name, css(colour));
  return q;
}

// Tooltips come up after the pointer rests 400 ms; the caption buttons wait 600 ms.
class ZelkStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_ToolTip_WakeUpDelay) return widget && widget->property("captionButton").toBool() ? 600 : 400;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }

  // Check boxes and radio buttons in brand blue when set, faded when disabled; the keyboard's focus on a
  // button as one ring.
  void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p, const QWidget* w) const override {
    if (pe == PE_FrameFocusRect) return drawFocusRing(opt, p, w);
    if (pe != PE_IndicatorCheckBox && pe != PE_IndicatorRadioButton) return QProxyStyle::drawPrimitive(pe, opt, p, w);
    const ColorScheme& c = Theme::current().colors;
    const bool on = opt->state & (State_On | State_NoChange);
    const QRectF r = QRectF(opt->rect).adjusted(1.5, 1.5, -1.5, -1.5);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (!(opt->state & State_Enabled)) p->setOpacity(kDisabledOpacity);
    p->setPen(QPen(on ? c.primary : c.outline, 1.6));
    if (pe == PE_IndicatorRadioButton) {
      p->setBrush(Qt::NoBrush);
      p->drawEllipse(r);
      if (on) {
        p->setPen(Qt::NoPen);
        p->setBrush(c.primary);
        p->drawEllipse(r.center(), r.width() / 4, r.height() / 4);
      }
    } else {
      p->setBrush(on ? QBrush(c.primary) : QBrush(Qt::NoBrush));
      p->drawRoundedRect(r, 3, 3);
      if (opt->state & State_On) {
        QPainterPath tick;
        tick.moveTo(r.left() + r.width() * 0.22, r.top() + r.height() * 0.52);
        tick.lineTo(r.left() + r.width() * 0.42, r.top() + r.height() * 0.72);
        tick.lineTo(r.left() + r.width() * 0.78, r.top() + r.height() * 0.30);
        p->setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p->setBrush(Qt::NoBrush);
        p->drawPath(tick);
      }
    }
    p->restore();
  }

 private:
  // Fusion marks the focus with a tinted square inside the control, which on the app's rounded buttons
  // looks like a stray box. A dialog draws its own ring around the focused control; elsewhere a button
  // reached with the keyboard gets a ring along its edge, with a gap in the surface colour so that it
  // shows on a filled button too. Other controls keep Fusion's mark.
  void drawFocusRing(const QStyleOption* opt, QPainter* p, const QWidget* w) const {
    for (const QWidget* a = w; a; a = a->parentWidget())
      if (a->objectName() == QLatin1String(kModalOverlayName)) return;
    const auto* button = qobject_cast<const QAbstractButton*>(w);
    if (!button) return QProxyStyle::drawPrimitive(PE_FrameFocusRect, opt, p, w);
    if (!(opt->state & State_KeyboardFocusChange)) return;
    const ColorScheme& c = Theme::current().colors;
    paintFocusRing(*p, QRectF(button->rect()).adjusted(1, 1, -1, -1), 8, c.focusRing, c.surface);
  }
};

}  // namespace

QString cssColour(const QColor& c) { return css(c); }

void paintFocusRing(QPainter& p, const QRectF& r, qreal radius, const QColor& ring, const QColor& gap) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(1);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(ring, 2));
  p.drawRoundedRect(r, radius, radius);
  p.setPen(QPen(gap, 1.5));
  const qreal inner = std::max<qreal>(0, radius - 2);
  p.drawRoundedRect(r.adjusted(1.75, 1.75, -1.75, -1.75), inner, inner);
  p.restore();
}

bool showsKeyboardFocus(const QWidget* w) {
  // Not on a control the pointer just clicked, though the keyboard was used before: the user sees where
  // they clicked.
  return w->hasFocus() && w->window()->testAttribute(Qt::WA_KeyboardFocusChange) &&
         focusReasonOf(w) != Qt::MouseFocusReason;
}

QColor blendOnto(const QColor& top, const QColor& below) {
  const qreal a = top.alphaF();
  return QColor::fromRgbF(top.redF() * a + below.redF() * (1 - a), top.greenF() * a + below.greenF() * (1 - a),
                          top.blueF() * a + below.blueF() * (1 - a));
}

qreal contrastRatio(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](qreal v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const qreal x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

QColor readableOn(const QColor& colour, const QColor& background, qreal ratio) {
  QColor c = colour.toHsl();
  const bool darken = background.lightnessF() >= 0.5;
  // A little beyond the ratio: drawn with 8 bits a channel, over a tint blended at 8 bits, the colours
  // come out a shade off.
  const qreal aim = ratio + 0.1;
  if (contrastRatio(c, background) >= ratio) return colour;
  for (int step = 0; step < 200 && contrastRatio(c, background) < aim; ++step) {
    const qreal l = std::clamp(c.lightnessF() + (darken ? -0.005 : 0.005), 0.0, 1.0);
    c.setHslF(c.hslHueF(), c.hslSaturationF(), l, c.alphaF());
  }
  return c.toRgb();
}

namespace Brand {
bool isDark(const QWidget* context) {
  // A widget marked with a variant of its own (a preview of the other one) decides for its children;
  // otherwise the application's theme does.
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    const QVariant v = w->property("brightness");
    if (v.isValid()) return v.toString() == QLatin1String("dark");
  }
  return Theme::current().brightness == Brightness::dark;
}
QColor lineOf(const QWidget* context) { return QColor::fromRgba(isDark(context) ? lineDark : lineLight); }
QColor mutedOf(const QWidget* context) { return QColor::fromRgba(isDark(context) ? mutedDark : mutedLight); }
}  // namespace Brand

QFont Theme::font(TextStyle style, const QFont& base) const {
  QFont f = base;
  switch (style) {
    case TextStyle::headlineSmall:
      f.setPixelSize(24);
      f.setWeight(QFont::Bold);
      f.setLetterSpacing(QFont::AbsoluteSpacing, -0.2);
      break;
    case TextStyle::titleLarge:
      f.setPixelSize(20);
      f.setWeight(QFont::Bold);
      f.setLetterSpacing(QFont::AbsoluteSpacing, -0.1);
      break;
    case TextStyle::titleMedium:
      f.setPixelSize(16);
      f.setWeight(QFont::DemiBold);
      break;
    case TextStyle::titleSmall:
      f.setPixelSize(14);
      f.setWeight(QFont::DemiBold);
      break;
    case TextStyle::bodyMedium:
      f.setPixelSize(14);
      break;
    case TextStyle::bodySmall:
      // 12.5 px does not exist as a pixel size; the point size at 96 dpi is the same height.
      f.setPointSizeF(12.5 * 72.0 / 96.0);
      break;
    case TextStyle::labelLarge:
      f.setPixelSize(14);
      f.setWeight(QFont::DemiBold);
      break;
    case TextStyle::button:
      f.setPixelSize(14);
      f.setWeight(QFont::DemiBold);
      f.setLetterSpacing(QFont::AbsoluteSpacing, 0.1);
      break;
  }
  return f;
}

const Theme& Theme::current() { return currentTheme(); }

Theme buildTheme(Brightness b) {
  Theme t;
  t.brightness = b;
  t.colors = schemeOf(b);
  t.palette = paletteOf(t.colors);
  t.styleSheet = styleSheetOf(t.colors);
  return t;
}

void applyTheme(QApplication& app, const Theme& t) {
  currentTheme() = t;
  static TooltipLook* tooltips = [&app] {
    auto* f = new TooltipLook(&app);
    app.installEventFilter(f);
    return f;
  }();
  (void)tooltips;
  keepWheelForFocusedControls(app);
  installKeyboardManners(app);
  nameControlsForScreenReaders(app);
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(new ZelkStyle(fusion));
  app.setPalette(t.palette);
  app.setStyleSheet(t.styleSheet);
}

Brightness resolveBrightness(const QString& choice, std::optional<bool> systemDark) {
  if (choice == QLatin1String("dark")) return Brightness::dark;
  if (choice == QLatin1String("light")) return Brightness::light;
  return systemDark.value_or(false) ? Brightness::dark : Brightness::light;
}

void readSystemDark(const QDBusConnection& bus, std::function<void(std::optional<bool>)> done, int timeoutMs) {
  if (!bus.isConnected()) {
    done(std::nullopt);
    return;
  }
  QDBusMessage msg = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
  msg << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg, timeoutMs));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, done] {
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      done(std::nullopt);
      return;
    }
    // Read answers a variant that holds the value's variant (older portals wrap it once more).
    QVariant v = reply.arguments().first();
    for (int i = 0; i < 3 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++i)
      v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint value = v.toUInt(&ok);
    if (!ok) {
      done(std::nullopt);
      return;
    }
    // 1: prefer dark; 0 (no preference) and 2 (prefer light) give light.
    done(value == 1);
  });
}

}  // namespace zelk::app
