#include "window_host.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSessionManager>
#include <QSystemTrayIcon>

#include "placement.hpp"

namespace zelk::runner {

namespace {

// The first place of a window without a usable stored one (the frame's top left), in logical pixels.
const QRect kDefaultRect(10, 10, 1280, 720);

bool onAnyScreen(const QPoint& p) { return QGuiApplication::screenAt(p) != nullptr; }

}  // namespace

WindowHost::WindowHost(bool startHidden, QObject* parent) : QObject(parent), startHidden_(startHidden) {
  saveTimer_.setSingleShot(true);
  saveTimer_.setInterval(kSaveDelayMs);
  connect(&saveTimer_, &QTimer::timeout, this, &WindowHost::save);
  // The session ends (logging off): keep the place while the window still exists.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { save(); });
  connect(qApp, &QCoreApplication::aboutToQuit, this, &WindowHost::save);
}

QWidget* WindowHost::findMainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String(kWindowName) && w->windowTitle() == QLatin1String(kWindowTitle)) return w;
  return nullptr;
}

void WindowHost::adopt(QWidget* window) {
  window_ = window;
  if (!window) return;
  // No smaller than a place that would be restored next time; the app's dialogs fit it (scrolling
  // where it is too short for one).
  window->setMinimumSize(SavedPlacement::kMinWidth, SavedPlacement::kMinHeight);
  const auto stored = loadPlacement(onAnyScreen);
  if (stored) {
    window->setGeometry(stored->rect());
  } else {
    // The default place is the whole window's, frame included, as a person sees it.
    window->resize(kDefaultRect.size());
    window->move(kDefaultRect.topLeft());
  }
  // A hidden window keeps the state for whoever shows it first: the runner now, or the app later
  // from the notification area.
  if (stored && stored->maximized) window->setWindowState(window->windowState() | Qt::WindowMaximized);
  // The window exists from here on, shown or not, so a second start always finds it.
  window->winId();
  window->installEventFilter(this);
  // Hidden, the window could only come back through the notification area. Without one it is shown
  // as at any start: minimised, it would be as lost on a desktop that has no task bar either.
  if (!startHidden_ || !QSystemTrayIcon::isSystemTrayAvailable()) window->show();
}

void WindowHost::bringForward() {
  QWidget* w = window_;
  if (!w) return;
  if (w->windowState() & Qt::WindowMinimized) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->show();
  w->raise();
  w->activateWindow();
}

void WindowHost::save() {
  saveTimer_.stop();
  QWidget* w = window_;
  if (!w) return;
  // normalGeometry: the restored rectangle, also while maximised.
  storePlacement(SavedPlacement::of(w->normalGeometry(), w->windowState() & Qt::WindowMaximized));
}

bool WindowHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::WindowStateChange:
        // Only a window that is shown has a place of its own to keep.
        if (window_->isVisible()) saveTimer_.start();
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace zelk::runner
