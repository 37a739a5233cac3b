#pragma once
// In-window overlays: the modal layer with its scrim, dialog cards and the app's confirmation and
// one-field form dialogs.
#include <functional>

#include <QColor>
#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace zelk::app {

class FocusRing;

// The property that makes a panel's button its default one (Qt's own default button would also change
// the button's look).
inline constexpr const char* kDialogDefault = "dialogDefault";
// The object name of every modal layer.
inline constexpr const char* kModalOverlayName = "modal_overlay";

// A modal layer over the whole window of `context`: a scrim that takes every click and key, and a
// panel centred on it, as wide as it would like up to the window's width less 16 pixels each side and
// as tall as its content needs for that width; a panel taller (or wider) than the window scrolls, and
// opens at its top with its scroll bar showing. A click on the scrim or Escape dismisses it (when
// `dismissible`), which runs `onDismiss`. `close` removes it without calling `onDismiss`. The overlay
// deletes itself.
//
// While it is the topmost one it keeps the keyboard: Tab and Shift+Tab go round the panel's controls
// (scrolling the one reached into view), Enter presses the focused button or else the panel's default
// button (the one with `kDialogDefault`), and no widget behind it can take the focus, so no key reaches
// the screen beneath. Closing it gives the focus back to the control that had it when it opened.
class ModalOverlay : public QWidget {
 public:
  static ModalOverlay* open(QWidget* context, QWidget* panel, std::function<void()> onDismiss,
                            bool dismissible = true);
  void close();
  void dismiss();
  QWidget* panel() const { return panel_; }
  // Gives one of the panel's controls the keyboard (the one Enter or typing should reach first).
  void focusOn(QWidget* control);
  // The overlays open in `context`'s window, topmost last.
  static QList<ModalOverlay*> openIn(const QWidget* context);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  bool focusNextPrevChild(bool next) override;
  bool eventFilter(QObject* o, QEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  ModalOverlay(QWidget* host, QWidget* panel, std::function<void()> onDismiss, bool dismissible);
  // Sizes and centres the panel; `keepFocusInView` scrolls to the focused control (the window shrank).
  void place(bool keepFocusInView = false);
  // The panel's controls that Tab reaches, in the window's focus order.
  QList<QWidget*> tabStops() const;
  void focusChanged(QWidget* now);
  QWidget* panel_;
  std::function<void()> onDismiss_;
  bool dismissible_;
  bool done_ = false;
  QPointer<QWidget> before_;  // the focus when it opened
  QScrollArea* scroll_ = nullptr;
  QWidget* stage_ = nullptr;  // holds the panel
  FocusRing* ring_ = nullptr;  // around the focused button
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
  // The content's width where the window has room; in a narrower window the dialog takes what it is
  // given and its texts wrap to the height they need.
  void setContentWidth(int width);
  QSize sizeHint() const override;
  // The usual button row: an outlined "Cancel", then the filled `confirmLabel`; each with its object name.
  DialogButtons addCancelAndConfirm(const QString& confirmLabel, const QString& cancelName, const QString& confirmName);

 private:
  QVBoxLayout* content_;
  QLayout* actions_;
  int contentWidth_ = 0;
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
// outside and Escape give false. A `danger` question (the confirm button in danger red) starts on Cancel,
// which is also its default: Enter answers false too, unless the user has moved to the confirm button.
void confirmDialog(QWidget* context, const QString& title, const QString& message, const QString& confirmLabel,
                   const QString& icon, std::function<void(bool)> done, bool danger = false);


}  // namespace zelk::app
