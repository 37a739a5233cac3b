#pragma once
// The small controls the screens share: buttons, labels, switches, drop-down boxes, pills and dots,
// with the plain helpers they need. Colours come from the theme; texts from S::t.
#include <functional>
#include <optional>
#include <utility>

#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMenu>
#include <QPushButton>
#include <QString>
#include <QVariant>
#include <QWidget>

class QVariantAnimation;

namespace zelk::app {

class S;
enum class TextStyle;

// ---- plain helpers ----

// Windows at least this wide (logical pixels) get the wide layouts.
inline constexpr int kWideWidth = 720;
inline bool isWide(int windowWidth) { return windowWidth >= kWideWidth; }
// The corner radius of the pop-up menus and lists (the style sheet's QMenu border-radius).
inline constexpr int kMenuRadius = 12;

// "—" for none or empty; nine digits as "123 456 789"; anything else unchanged.
QString formatId(const std::optional<QString>& id);
// "just now", "{n} min ago", "{n} h ago", "{n} days ago" for the time from `time` until `now`.
QString agoText(const S& s, const QDateTime& time, const QDateTime& now = QDateTime::currentDateTime());

// Sets a dynamic property that the style sheet reads and restyles the widget.
void setStyleProp(QWidget* w, const char* name, const QVariant& value);

// A widget of class `Base` that knows whether the pointer is over it, and repaints as it comes and goes.
template <typename Base>
class Hoverable : public Base {
 public:
  using Base::Base;
  bool hovered() const { return hover_; }

 protected:
  void enterEvent(QEnterEvent* e) override {
    hover_ = true;
    this->update();
    Base::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    hover_ = false;
    this->update();
    Base::leaveEvent(e);
  }

 private:
  bool hover_ = false;
};

// Buttons in the theme's three kinds; `icon` may be empty.
enum class ButtonKind { filled, outlined, text };
QPushButton* makeButton(ButtonKind kind, const QString& text, const QString& icon = {}, QWidget* parent = nullptr);
// A filled button in the primary container colours, for actions that matter but are not the page's main one.
QPushButton* makeTonalButton(const QString& text, const QString& icon = {});
// A word-wrapped label in the theme's `style`; `muted` gives it the secondary text colour.
QLabel* makeLabel(const QString& text, TextStyle style, bool muted = false, const char* objectName = nullptr);
// A flat icon button in the on-surface-variant colour with a tooltip.
class IconButton : public Hoverable<QAbstractButton> {
 public:
  IconButton(const QString& icon, const QString& toolTip, int px = 20, QWidget* parent = nullptr);
  void setIcon(const QString& icon);
  void setColour(std::optional<QColor> colour);
  QString iconName() const { return icon_; }
  QSize sizeHint() const override { return {px_ + 16, px_ + 16}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString icon_;
  int px_;
  std::optional<QColor> colour_;
};

// A password field: `icon` before the text, the characters shown as "•" until the eye at its end shows
// them. The eye is a control of its own, reached with Tab after the field, and Space, Enter or a click
// turns it; its name and tooltip say what it does next ("Show password", "Hide password").
class PasswordField : public QLineEdit {
 public:
  PasswordField(const QString& icon, const QString& eyeName, QWidget* parent = nullptr);
  IconButton* eye() const { return eye_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void showText(bool shown);
  IconButton* eye_;
};

// An on/off switch: white thumb on a brand blue track when on, outlined when off; the keyboard's ring
// stands around the track, in the margin left for it.
class Switch : public QAbstractButton {
 public:
  explicit Switch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {52, 34}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A one-line label that cuts its text with an ellipsis where it lacks room; text() stays whole.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A pop-up menu whose actions with the property "danger" set show their text in danger red (the style
// sheet cannot name one action; it sees them as the menu's default items).
class AppMenu : public QMenu {
 public:
  using QMenu::QMenu;

 protected:
  void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override;
};

// A soft black shadow below `w`.
void setDropShadow(QWidget* w, qreal blurRadius, qreal offsetY, int alpha);

// A 1-pixel line in the line colour.
QFrame* makeDivider(QWidget* parent = nullptr);

// A compact drop-down box; `onChange` only ever gets one of the listed values.
class SelectBox : public QComboBox {
 public:
  // The entries of a box from (value, text) pairs.
  template <typename T>
  static QList<std::pair<QVariant, QString>> items(const QList<QPair<T, QString>>& list) {
    QList<std::pair<QVariant, QString>> out;
    for (const auto& [v, t] : list) out.append({QVariant(v), t});
    return out;
  }

  SelectBox(const QVariant& current, const QList<std::pair<QVariant, QString>>& items,
            std::function<void(const QVariant&)> onChange, QWidget* parent = nullptr);

  // Opens the list as the app's menus look: rounded, with padded rows.
  void showPopup() override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  QWidget* arrow_;
};

// A small rounded label with icon and text; `overlay` for use on pictures.
class Pill : public QWidget {
 public:
  Pill(const QString& label, const QString& icon, std::optional<QColor> colour = std::nullopt, bool overlay = false,
       QWidget* parent = nullptr);
  QString text() const { return label_; }
  QString iconName() const { return icon_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString label_, icon_;
  std::optional<QColor> colour_;
  bool overlay_;
};

// A filled circle; while pulsing its opacity swings between 35 % and 100 %, 1100 ms each way.
class StatusDot : public QWidget {
 public:
  StatusDot(const QColor& colour, int size = 10, bool pulse = false, QWidget* parent = nullptr);
  ~StatusDot() override;
  void setColour(const QColor& colour);
  void setPulse(bool pulse);
  // The pulse flag; the animation runs only while the dot is shown (a screen hidden behind a session
  // tab pauses it).
  bool pulsing() const { return pulse_; }
  bool animating() const;
  QColor colour() const { return colour_; }
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void follow();
  QColor colour_;
  int size_;
  bool pulse_ = false;
  qreal opacity_ = 1.0;
  QVariantAnimation* anim_ = nullptr;
};

}  // namespace zelk::app
