#pragma once
// Messages in the window: the floating toast at its bottom and the tinted banner in a page.
#include <optional>

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace zelk::app {

enum class ToastKind { info, success, error, warning };
QColor toastColor(ToastKind k);
QColor bannerColor(ToastKind k);
// Icon names (see `iconPixmap`).
QString toastIcon(ToastKind k);
QString bannerIcon(ToastKind k);
// 4.5 s for errors, 2.6 s otherwise.
int defaultToastMs(ToastKind k);

// A message box tinted with the kind's banner colour.
class MessageBanner : public QFrame {
 public:
  MessageBanner(const QString& message, ToastKind kind, QWidget* parent = nullptr);
  QLabel* label() const { return label_; }

 private:
  QLabel* label_;
};

// A widget with this property set (a bar along the bottom of a screen) is kept clear by toasts: while
// it is shown, a toast stands above it.
inline constexpr const char* kKeepsToastsClear = "keepsToastsClear";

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
  bool keepsClearOf(const QObject* o) const;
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
