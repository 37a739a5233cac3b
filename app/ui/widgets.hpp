#pragma once
// The building blocks the screens share: page frame, settings groups and rows, drop-down box, small
// labels and dots, empty and banner boxes, the app's mark, icons, and the in-window overlays behind
// confirmation dialogs and toasts. Colours come from the theme; texts from S::t.
#include <functional>
#include <optional>
#include <utility>

#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QList>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QVariant>
#include <QWidget>

class QLineEdit;
class QVBoxLayout;
class QHBoxLayout;
class QGridLayout;
class QVariantAnimation;
class QTimer;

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

enum class ToastKind { info, success, error, warning };
QColor toastColor(ToastKind k);
QColor bannerColor(ToastKind k);
// Icon names (see `iconPixmap`).
QString toastIcon(ToastKind k);
QString bannerIcon(ToastKind k);
// 4.5 s for errors, 2.6 s otherwise.
int defaultToastMs(ToastKind k);

// Sets a dynamic property that the style sheet reads and restyles the widget.
void setStyleProp(QWidget* w, const char* name, const QVariant& value);

// ---- icons ----
// Icons are glyphs of the Material Icons font, named by their ligature ("home", "star_border", ...).
QFont iconFont(int px);
QPixmap iconPixmap(const QString& name, int px, const QColor& colour, qreal dpr = 1.0);
QIcon makeIcon(const QString& name, int px, const QColor& colour);

class IconView : public QWidget {
 public:
  IconView(const QString& name, int px, const QColor& colour, QWidget* parent = nullptr);
  void setIcon(const QString& name);
  void setColour(const QColor& colour);
  QString iconName() const { return name_; }
  QSize sizeHint() const override { return {px_, px_}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString name_;
  int px_;
  QColor colour_;
};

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

// An on/off switch: white thumb on a brand blue track when on, outlined when off.
class Switch : public QAbstractButton {
 public:
  explicit Switch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {46, 28}; }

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

// The head of a card: the PanelIcon of `icon` with `title` beside it, centred on the icon, and `hint`
// below both from the card's left edge. The cards that stand side by side share it, so their titles
// and descriptions line up.
QWidget* makeCardHead(const QString& icon, const QString& title, const QString& hint, const char* titleName = nullptr,
                      const char* hintName = nullptr);

// ---- views ----

// A vertically scrolling page whose sections stand one below the other, centred and at most
// `maxContentWidth` wide, with a side margin of 28 (window at least 720 wide) or 16.
class PageFrame : public QScrollArea {
 public:
  explicit PageFrame(int maxContentWidth, QWidget* parent = nullptr);
  void addSection(QWidget* section);
  // Takes `section` off the page when there is one (it goes with the event loop) and makes it a new,
  // empty column with 20 between its parts, for the caller to fill and add.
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
  void applyWidth(int windowWidth);

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool event(QEvent* e) override;

 private:
  QWidget* trailing_;
  QWidget* texts_;
  QGridLayout* grid_;
  std::function<void()> onTap_;
  bool below_ = false;
};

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
  bool pulsing() const;
  QColor colour() const { return colour_; }
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor colour_;
  int size_;
  qreal opacity_ = 1.0;
  QVariantAnimation* anim_ = nullptr;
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

// A message box tinted with the kind's banner colour.
class Banner2 : public QFrame {
 public:
  Banner2(const QString& message, ToastKind kind, QWidget* parent = nullptr);
  QLabel* label() const { return label_; }

 private:
  QLabel* label_;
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

// ---- overlays ----

// A modal layer over the whole window of `context`: a scrim that takes every click and key, and a
// panel centred on it. A click on the scrim or Escape dismisses it (when `dismissible`), which runs
// `onDismiss`. `close` removes it without calling `onDismiss`. The overlay deletes itself.
class ModalOverlay : public QWidget {
 public:
  static ModalOverlay* open(QWidget* context, QWidget* panel, std::function<void()> onDismiss,
                            bool dismissible = true);
  void close();
  void dismiss();
  QWidget* panel() const { return panel_; }
  // The overlays open in `context`'s window, topmost last.
  static QList<ModalOverlay*> openIn(const QWidget* context);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  ModalOverlay(QWidget* host, QWidget* panel, std::function<void()> onDismiss, bool dismissible);
  void place();
  QWidget* panel_;
  std::function<void()> onDismiss_;
  bool dismissible_;
  bool done_ = false;
};

struct DialogButtons {
  QPushButton* cancel;
  QPushButton* confirm;
};

// A dialog card (rounded 16, surface colour) for an overlay: optional icon, title, content, and a
// button row. Helpers for the app's dialogs.
class DialogPanel : public QFrame {
 public:
  DialogPanel(const QString& icon, const QColor& iconColour, const QString& title, QWidget* parent = nullptr);
  QVBoxLayout* content() const { return content_; }
  void addAction(QPushButton* b);
  // The usual button row: an outlined "Cancel", then the filled `confirmLabel`; each with its object name.
  DialogButtons addCancelAndConfirm(const QString& confirmLabel, const QString& cancelName, const QString& confirmName);

 private:
  QVBoxLayout* content_;
  QHBoxLayout* actions_;
};

// The width of a dialog's content: `preferred`, less what a narrow window lacks (the dialog keeps
// 16 pixels to the window's sides and has 24 inside).
int dialogContentWidth(const QWidget* context, int preferred);

// Opens `panel` with its Cancel and confirm `buttons` over `context`'s window as a one-field form:
// Cancel, a click outside and Escape close it; the confirm button and Return in `field` run `submit`
// with the overlay, which closes it once the input is good. The field gets the focus.
ModalOverlay* openFormDialog(QWidget* context, DialogPanel* panel, const DialogButtons& buttons, QLineEdit* field,
                             std::function<void(ModalOverlay*)> submit);

// Answers through `done` once: true only for the confirm button ("confirm_ok"); Cancel, a click
// outside and Escape give false.
void confirmDialog(QWidget* context, const QString& title, const QString& message, const QString& confirmLabel,
                   const QString& icon, std::function<void(bool)> done, bool danger = false);

// The floating message at the bottom of the window; one at a time per window.
class Toast : public QFrame {
 public:
  Toast(QWidget* host, const QString& message, ToastKind kind, int durationMs);
  int durationMs() const { return durationMs_; }
  ToastKind kind() const { return kind_; }
  QString message() const { return message_; }
  // The toast shown in `context`'s window, if any.
  static Toast* shownIn(const QWidget* context);

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void place();
  int durationMs_;
  ToastKind kind_;
  QString message_;
};

// Hides the shown toast and shows this one for `durationMs` (or the kind's default). Nothing happens
// without a context.
void showToast(QWidget* context, const QString& message, ToastKind kind = ToastKind::info,
               std::optional<int> durationMs = std::nullopt);
// Puts `text` on the clipboard and shows "Copied".
void copyWithToast(QWidget* context, const QString& text);

}  // namespace zelk::app
