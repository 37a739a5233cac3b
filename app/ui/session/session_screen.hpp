#pragma once
// The content of one session tab: owns the tab's RemoteSession, shows the remote picture with the
// input layer once connected, a status card before and after, the toolbar, the statistics box, the
// special-keys bar and the file progress. Automation finds its controls by objectName under the
// screen's own name "session_<tab id>".
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include "core/rate_gate.hpp"
#include "core/settings.hpp"
#include "core/target.hpp"

class QFrame;
class QKeyEvent;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QAbstractButton;

namespace zelk::app {

struct AppContext;
class RemoteSession;
struct SessionEvent;
class SessionGeometry;
class PointerInput;
class KeyboardInput;
class InputClock;
class SessionVideoView;
class SessionToolButton;
class SpecialKeysBar;

class SessionScreen : public QWidget {
  Q_OBJECT
 public:
  // Reads tab `tabId` from ctx.openSessions, constructs the session and starts it.
  SessionScreen(AppContext& ctx, int tabId, QWidget* parent = nullptr);
  // Ends the session without waiting: it closes (last thumbnail, keys released, goodbye) and disposes of
  // itself afterwards, outliving the screen for that short while.
  ~SessionScreen() override;

  int tabId() const { return tabId_; }
  RemoteSession* session() const { return session_; }
  // True while this tab is the selected one in ctx.openSessions.
  bool isActive() const;

  // The shell's actions; by default the tab closes through ctx.openSessions.close and Home selects
  // no tab.
  std::function<void()> onClose;
  std::function<void()> onHome;

  // The file chooser for Send file; by default a non-blocking QFileDialog.
  using FilePicker = std::function<void(QWidget* view, std::function<void(QStringList)> done)>;
  void setFilePicker(FilePicker picker) { filePicker_ = std::move(picker); }

  // Runs after each paint that drew a picture not drawn before (benchmarks).
  std::function<void(const void* picture)> onPictureDrawn;

  const SessionGeometry& geometry() const { return *geometry_; }
  MouseMode mouseMode() const;
  void fitToScreen();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;
  // Escape on the toolbar gives the keyboard back to the remote computer.
  void keyPressEvent(QKeyEvent* e) override;

 private:
  friend class SessionVideoView;
  void onSession();
  void onEvent(const SessionEvent& event);
  void rebuild();
  void layoutLayers();
  // The view's part that the picture and its input layer take.
  QRect pictureArea() const;
  void buildStatusCard();
  void updateStatusCard();
  void buildToolbar();
  void updateToolbar();
  void buildKeysBar();
  void updateKeysBar();
  void restyle();
  void retranslate();
  void updateStats();
  void leave();
  void confirmDisconnect(std::function<void(bool)> done);
  void retryDialog();
  void sendClipboard();
  void sendCtrlAltDel();
  void pickAndSendFile();
  void sendFiles(QStringList files);
  void snack(const QString& text, int kind = 0, std::optional<int> ms = std::nullopt);
  void takeFocusIfActive();
  // Gives the keyboard to this tab's place for it: the picture while connected, else the tab itself in
  // the strip (or the status card's first button where the strip is not shown).
  void placeKeyboard();
  // Whether the keyboard is on this screen, on its tab, on nothing shown, or nowhere.
  bool holdsKeyboard() const;
  QWidget* ownTab() const;
  // The first time in this session that the picture takes the keyboard, a note says how to get it back.
  void showWayOut();
  void noteWayOutWhenClear();
  // Ctrl+Alt+Home: from the remote computer to the toolbar's first control.
  void keyboardToToolbar();
  bool narrow() const;
  void ensureInput();

  AppContext& ctx_;
  int tabId_;
  Target target_;
  RemoteSession* session_ = nullptr;  // not a QObject child: it outlives the screen while closing
  std::unique_ptr<SessionGeometry> geometry_;
  std::unique_ptr<InputClock> clock_;
  std::unique_ptr<PointerInput> pointer_;
  std::unique_ptr<KeyboardInput> keys_;
  std::optional<MouseMode> mode_;
  bool remember_ = false;
  QString lastPassword_;  // the password of the current attempt: saved when it succeeds
  int decodedW_ = 0, decodedH_ = 0;
  bool recorded_ = false;
  // Clipboard texts from the host reach the system clipboard at most four times a second.
  LatestEvery clipboardGate_{250};
  bool retryPending_ = false;
  bool wayOutShown_ = false;
  bool showToolbar_ = true;
  bool showStats_ = false;
  bool showKeys_ = false;
  bool wasActive_ = false;
  std::optional<bool> wasConnected_;
  bool restyling_ = false;
  std::optional<double> progress_;
  FilePicker filePicker_;

  SessionVideoView* video_ = nullptr;
  QFrame* statusCard_ = nullptr;
  QLabel* statusTarget_ = nullptr;
  QLabel* statusHost_ = nullptr;
  QWidget* statusSpinner_ = nullptr;
  QWidget* statusIcon_ = nullptr;
  QLabel* statusText_ = nullptr;
  QPushButton* closeButton_ = nullptr;
  QPushButton* retryButton_ = nullptr;
  QLabel* stats_ = nullptr;
  QPlainTextEdit* soft_ = nullptr;
  QFrame* toolbar_ = nullptr;
  QAbstractButton* showToolbarButton_ = nullptr;
  SessionToolButton* homeButton_ = nullptr;
  SessionToolButton* keysToggle_ = nullptr;
  SessionToolButton* monitorButton_ = nullptr;
  SessionToolButton* fileButton_ = nullptr;
  SessionToolButton* soundButton_ = nullptr;
  SessionToolButton* fitButton_ = nullptr;
  SessionToolButton* statsToggle_ = nullptr;
  QList<SessionToolButton*> toolItems_;
  QMenu* monitorMenu_ = nullptr;
  QMenu* qualityMenu_ = nullptr;
  SpecialKeysBar* keysBar_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
};

}  // namespace zelk::app
