#pragma once
// The frames the pages are built of: the scrolling page, settings groups and rows, card heads, empty
// states, section titles, the panel icon, the app's mark and a new page's entrance.
#include <functional>
#include <optional>

#include <QColor>
#include <QFrame>
#include <QGraphicsEffect>
#include <QList>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include "ui/views/controls.hpp"

class QPainter;
class QPushButton;
class QVBoxLayout;
class QGridLayout;
class QLabel;
class QLayout;

namespace zelk::app {

enum class TextStyle;

// A one-line label in the theme's `style` on the base font `base` (the page's own); `muted` gives it
// the secondary text colour.
QLabel* fontLabel(const QString& text, TextStyle style, const QFont& base, bool muted = false);
// Empties `layout` for the next build. Widgets in `keep` only leave it (hidden, for the caller to put
// back); the others leave the widget tree at once and are deleted once idle.
void clearLayout(QLayout* layout, const QList<QWidget*>& keep);

// The head of a card: the PanelIcon of `icon` with `title` beside it, centred on the icon, and `hint`
// below both from the card's left edge. The cards that stand side by side share it, so their titles
// and descriptions line up.
QWidget* makeCardHead(const QString& icon, const QString& title, const QString& hint, const char* titleName = nullptr,
                      const char* hintName = nullptr);

// A vertically scrolling page whose sections stand one below the other, centred and at most
// `maxContentWidth` wide, with a side margin of 28 (window at least 720 wide) or 16.
class PageFrame : public QScrollArea {
 public:
  explicit PageFrame(int maxContentWidth, QWidget* parent = nullptr);
  // Adds `section` below the others, or, after renewSection, in the place of the section it renews.
  void addSection(QWidget* section);
  // Makes `section` a new, empty column with 20 between its parts, for the caller to fill and add; the old
  // one stays until then and goes with the event loop. The control that had the keyboard in the old one
  // hands it to its namesake in the new one, the same way the user gave it, so a setting changed with a
  // key or the wheel keeps the keyboard, its ring and the wheel, and Tab goes on from there. Where it has
  // no namesake, the page's first control takes it.
  QVBoxLayout* renewSection(QWidget*& section);
  QVBoxLayout* sections() const { return sections_; }
  static int marginFor(int windowWidth) { return isWide(windowWidth) ? 28 : 16; }
  // The content's left and right inset for a viewport `viewportWidth` wide.
  static int insetFor(int viewportWidth, int windowWidth, int maxContentWidth);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void relayout();
  int maxWidth_;
  QWidget* renewed_ = nullptr;  // the section the next addSection replaces
  QWidget* content_;
  QVBoxLayout* sections_;
};

// A titled card of rows separated by inset dividers.
class SettingsGroup : public QWidget {
 public:
  SettingsGroup(const QString& title, const QList<QWidget*>& rows, QWidget* parent = nullptr);
  void addRow(QWidget* row);

 private:
  QFrame* card_;
  QVBoxLayout* rows_;
  int count_ = 0;
};

// Icon, title, optional subtitle and a trailing control; below 520 logical pixels of window width a
// trailing control that is neither a switch nor an icon (button or plain) goes under the texts.
class SettingRow : public QWidget {
 public:
  SettingRow(const QString& icon, const QString& title, const QString& subtitle = {}, QWidget* trailing = nullptr,
             std::function<void()> onTap = {}, QWidget* parent = nullptr);
  static constexpr int kNarrowWidth = 520;
  // True when `trailing` stays at the right whatever the width.
  static bool keepsRight(const QWidget* trailing);
  bool trailingBelow() const { return below_; }
  // Whether a click, Space or Enter on the row opens something.
  bool opens() const { return bool(onTap_); }
  // Opens what the row opens, as a click does (a screen reader's press).
  void open() {
    if (onTap_) onTap_();
  }
  void applyWidth(int windowWidth);

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
  // A row that opens something takes the keyboard too: Space, Return and Enter open it, and a ring shows
  // while the keyboard is on it.
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  bool event(QEvent* e) override;

 private:
  QWidget* trailing_;
  QWidget* texts_;
  QGridLayout* grid_;
  std::function<void()> onTap_;
  bool below_ = false;
  bool keyboardFocus_ = false;
};

class EmptyState : public QFrame {
 public:
  EmptyState(const QString& icon, const QString& title, const QString& message, QPushButton* action = nullptr,
             QWidget* parent = nullptr);
};

// A 40-pixel row: title, optional muted count badge, optional action at the right end.
class SectionTitle : public QWidget {
 public:
  SectionTitle(const QString& title, std::optional<int> count = std::nullopt, QWidget* action = nullptr,
               QWidget* parent = nullptr);
};

// The icon in brand blue on a 36-pixel rounded square in the primary container colour.
class PanelIcon : public QWidget {
 public:
  explicit PanelIcon(const QString& icon, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {36, 36}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString icon_;
};

// The app's mark: a rounded bar and a rounded chevron in one colour.
class ZelkMark : public QWidget {
 public:
  explicit ZelkMark(int size, std::optional<QColor> colour = std::nullopt, QWidget* parent = nullptr);
  void setColour(std::optional<QColor> colour);
  QSize sizeHint() const override { return {size_, size_}; }
  static void paintMark(QPainter& p, const QRectF& square, const QColor& colour);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int size_;
  std::optional<QColor> colour_;
};

// How a new page comes in: it fades in while it rises the last few pixels into its place. The effect
// removes itself from the page once it is done.
class PageEntrance : public QGraphicsEffect {
 public:
  static constexpr int kDurationMs = 180;
  static constexpr int kRise = 16;  // logical pixels below its place where it starts
  static PageEntrance* start(QWidget* page);
  qreal progress() const { return progress_; }

 protected:
  QRectF boundingRectFor(const QRectF& rect) const override { return rect.adjusted(0, 0, 0, kRise); }
  void draw(QPainter* painter) override;

 private:
  using QGraphicsEffect::QGraphicsEffect;
  qreal progress_ = 0;
};

}  // namespace zelk::app
