#pragma once
// The runner's hold on the app's main window: it finds the window the app made, puts it where it was
// last time, shows it at first unless the app starts hidden, keeps its place on disk and brings it
// forward for a second start.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace zelk::runner {

// The main window is the top-level widget with this name and the title "zelk Remote".
inline constexpr const char* kWindowName = "zelk_main_window";
inline constexpr const char* kWindowTitle = "zelk Remote";
// A move or resize is kept this long after the last change, so a drag writes once.
inline constexpr int kSaveDelayMs = 300;

class WindowHost : public QObject {
  Q_OBJECT
 public:
  explicit WindowHost(bool startHidden, QObject* parent = nullptr);

  static QWidget* findMainWindow();
  // Takes the window over: the stored or default placement, then the first show (none when hidden).
  void adopt(QWidget* window);
  // A second start: restore a minimised window, show a hidden one, raise and activate it.
  void bringForward();
  void save();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
  QTimer saveTimer_;
  bool startHidden_;
};

}  // namespace zelk::runner
