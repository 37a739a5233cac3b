#include "ui/session_screen.hpp"

#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTouchEvent>
#include <QVBoxLayout>

#include "core/address_book.hpp"
#include "core/open_sessions.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/strings.hpp"
#include "core/video.hpp"
#include "ui/app_context.hpp"
#include "ui/connect.hpp"
#include "ui/picture_image.hpp"
#include "ui/session_geometry.hpp"
#include "ui/session_input.hpp"
#include "ui/session_keys.hpp"
#include "ui/session_keys_bar.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"
#include "zelk/protocol.hpp"

namespace zelk::app {

namespace {

constexpr qint64 kMaxFileBytes = 2147483648LL;  // 2 GiB
constexpr int kToolButton = 40;
// One wheel notch (120 eighths of a degree) in logical pixels of scroll: 100, so a notch sends the
// 120 units the host's wheel message counts per notch.
constexpr double kNotchPixels = 100.0;
const QColor kToolIcon(0xE8, 0xEE, 0xF7);
const QColor kToolPanel(12, 20, 34, 220);

QString txt(const QString& key, const std::vector<std::pair<QString, QString>>& values = {}) {
  return S::of().t(key, values);
}

// A spinning arc, running only while shown.
class Spinner : public QWidget {
 public:
  explicit Spinner(QColor colour, int size, QWidget* parent = nullptr) : QWidget(parent), colour_(colour) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, [this] {
      angle_ = (angle_ + 6) % 360;
      update();
    });
  }

 protected:
  void showEvent(QShowEvent*) override { timer_.start(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour_, 3.5);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const QRectF r = QRectF(rect()).adjusted(3, 3, -3, -3);
    p.drawArc(r, -angle_ * 16, 270 * 16);
  }

 private:
  QColor colour_;
  QTimer timer_;
  int angle_ = 0;
};

}  // namespace

// A round icon button of the toolbar: light icon, dimmed when disabled, white on the accent blue when
// selected, a red disc for Disconnect, and an optional count badge.
class SessionToolButton : public QAbstractButton {
 public:
  SessionToolButton(const QString& name, const QString& icon, const QString& tip, QWidget* parent)
      : QAbstractButton(parent), icon_(icon) {
    setObjectName(name);
    setToolTip(tip);
    setAccessibleName(tip);
    setFixedSize(kToolButton, kToolButton);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
  }
  void setIconName(const QString& icon) {
    icon_ = icon;
    update();
  }
  QString iconName() const { return icon_; }
  void setDanger(bool d) { danger_ = d; }
  // Standing alone on the picture, the button brings the toolbar's dark panel along.
  void setBackdrop(bool b) { backdrop_ = b; }
  void setBadge(int n) {
    badge_ = n;
    update();
  }
  bool shownInBar = true;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    QColor icon = isEnabled() ? kToolIcon : QColor(kToolIcon.red(), kToolIcon.green(), kToolIcon.blue(), 90);
    if (backdrop_) {
      p.setPen(Qt::NoPen);
      p.setBrush(kToolPanel);
      p.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    if (danger_) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(Brand::red));
      p.drawEllipse(r);
      icon = Qt::white;
    } else if (isChecked()) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(Brand::blue));
      p.drawRoundedRect(r, 10, 10);
      icon = Qt::white;
    } else if (underMouse() && isEnabled()) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(255, 255, 255, 30));
      p.drawRoundedRect(r, 10, 10);
    }
    const int px = 22;
    p.drawPixmap(QPointF((width() - px) / 2.0, (height() - px) / 2.0), iconPixmap(icon_, px, icon, devicePixelRatioF()));
    if (badge_ > 1) {
      const QRectF b(width() - 17, 1, 16, 16);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(Brand::blue));
      p.drawEllipse(b);
      p.setPen(Qt::white);
      QFont f = font();
      f.setPixelSize(10);
      f.setBold(true);
      p.setFont(f);
      p.drawText(b, Qt::AlignCenter, QString::number(badge_));
    }
  }
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }

 private:
  QString icon_;
  bool danger_ = false;
  bool backdrop_ = false;
  int badge_ = 0;
};

// The picture with the input layer over the whole view. It holds the keyboard focus of the screen.
class SessionVideoView : public QWidget {
 public:
  explicit SessionVideoView(SessionScreen* screen) : QWidget(screen), screen_(screen) {
    setObjectName(QStringLiteral("session_view"));
    setMouseTracking(true);
    setAttribute(Qt::WA_AcceptTouchEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    waiting_ = new QWidget(this);
    waiting_->setObjectName(QStringLiteral("session_waiting_video"));
    waiting_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* col = new QVBoxLayout(waiting_);
    col->setSpacing(12);
    col->setAlignment(Qt::AlignCenter);
    col->addWidget(new Spinner(QColor(255, 255, 255, 200), 36, waiting_), 0, Qt::AlignHCenter);
    waitingText_ = new QLabel(waiting_);
    waitingText_->setStyleSheet(QStringLiteral("color: rgba(255,255,255,179); background: transparent;"));
    col->addWidget(waitingText_, 0, Qt::AlignHCenter);
  }

  void frameArrived() {
    update();
    const bool none = !renderer() || renderer()->videoWidth() == 0;
    if (none != waiting_->isVisible()) {
      waiting_->setVisible(none);
      placeWaiting();
    }
  }
  void placeWaiting() {
    waitingText_->setText(txt(QStringLiteral("waiting_video")));
    waiting_->adjustSize();
    waiting_->move((width() - waiting_->width()) / 2, (height() - waiting_->height()) / 2);
  }

 protected:
  VideoRenderer* renderer() const { return screen_->session_ ? screen_->session_->renderer() : nullptr; }
  bool connected() const { return screen_->session_ && screen_->session_->state() == SessionState::connected; }

  void resizeEvent(QResizeEvent*) override { placeWaiting(); }

  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    auto* r = renderer();
    std::shared_ptr<const rtc::Picture> pic = r ? r->picture() : nullptr;
    if (!pic || pic->width <= 0 || pic->height <= 0) {
      p.fillRect(rect(), Qt::black);
      return;
    }
    const QRectF d = screen_->geometry_->display();
    // Contain fit inside the display rectangle (it has the picture's aspect ratio once the size is known;
    // before, the picture is centred in it).
    const double s = std::min(d.width() / pic->width, d.height() / pic->height);
    const QRectF target(d.center().x() - pic->width * s / 2, d.center().y() - pic->height * s / 2, pic->width * s,
                        pic->height * s);
    // Scaled while converting, to the device pixels it covers, then drawn without further scaling.
    const qreal dpr = devicePixelRatioF();
    const QSize px(std::max(1, int(std::lround(target.width() * dpr))), std::max(1, int(std::lround(target.height() * dpr))));
    const bool fresh = pic != last_;
    if (fresh || px != converter_.image().size()) {
      converter_.convert(*pic, px, dpr);
      last_ = pic;
    }
    const QImage& img = converter_.image();
    const QPointF at(std::round(target.left() * dpr) / dpr, std::round(target.top() * dpr) / dpr);
    // Black only where the picture does not cover the view: filling all of it first would write every
    // pixel twice for each frame. A partly covered edge pixel is filled and then drawn over.
    const QRectF drawn(at, img.deviceIndependentSize());
    const int l = int(std::ceil(drawn.left())), t = int(std::ceil(drawn.top()));
    const QRect inside(l, t, std::max(0, int(std::floor(drawn.right())) - l), std::max(0, int(std::floor(drawn.bottom())) - t));
    for (const QRect& m : QRegion(rect()) - inside) p.fillRect(m, Qt::black);
    p.drawImage(at, img);
    if (fresh && screen_->onPictureDrawn) screen_->onPictureDrawn(pic.get());
  }

  bool event(QEvent* e) override {
    switch (e->type()) {
      case QEvent::ShortcutOverride:
      case QEvent::KeyPress:
      case QEvent::KeyRelease: {
        auto* k = static_cast<QKeyEvent*>(e);
        const quint32 usage = hidUsageForX11ScanCode(k->nativeScanCode());
        if (!screen_->keys_ || !connected() || (usage >> 16) != kHidKeyboardPage || (usage & 0xFFFF) == 0) break;
        if (e->type() == QEvent::ShortcutOverride) {
          e->accept();  // the key is the remote's, not an app shortcut
          return true;
        }
        // The platform reports auto-repeat as release + press pairs; the host gets repeated downs and
        // one up.
        if (e->type() == QEvent::KeyRelease && k->isAutoRepeat()) {
          e->accept();
          return true;
        }
        screen_->keys_->hardwareKey(true, usage, e->type() == QEvent::KeyPress);
        e->accept();
        return true;
      }
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::TouchCancel:
        touch(static_cast<QTouchEvent*>(e));
        return true;
      default:
        break;
    }
    return QWidget::event(e);
  }

  void mouse(QMouseEvent* e, PointerPhase phase) {
    // Touch has its own road; the toolkit's mouse events made from touches are not a mouse.
    if (e->source() != Qt::MouseEventNotSynthesized) return;
    if (!connected() || !screen_->pointer_) return;
    screen_->pointer_->pointer(PointerKind::mouse, phase, 0, e->position(), int(e->buttons()));
  }
  void mousePressEvent(QMouseEvent* e) override { mouse(e, PointerPhase::down); }
  void mouseMoveEvent(QMouseEvent* e) override {
    mouse(e, e->buttons() ? PointerPhase::move : PointerPhase::hover);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Another button may still be held: that is a move with fewer buttons, the last release an up.
    mouse(e, e->buttons() ? PointerPhase::move : PointerPhase::up);
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override { mouse(e, PointerPhase::down); }
  void wheelEvent(QWheelEvent* e) override {
    e->accept();
    if (!connected() || !screen_->pointer_) return;
    // Logical pixels, positive towards the end of the content (the toolkit's angle is positive away
    // from the user, that is upwards).
    QPointF px = -QPointF(e->pixelDelta());
    if (e->pixelDelta().isNull()) px = -QPointF(e->angleDelta()) / 120.0 * kNotchPixels;
    if (e->inverted()) px = -px;
    screen_->pointer_->scroll(px);
  }

  void touch(QTouchEvent* e) {
    e->accept();
    if (!connected() || !screen_->pointer_) return;
    // A touchpad's contacts arrive as mouse events as well; only screens and pens are touch input.
    const auto type = e->device() ? e->device()->type() : QInputDevice::DeviceType::TouchScreen;
    if (type == QInputDevice::DeviceType::TouchPad) return;
    const PointerKind kind = type == QInputDevice::DeviceType::Stylus ? PointerKind::pen : PointerKind::touch;
    if (e->type() == QEvent::TouchCancel) {
      for (const auto& pt : e->points()) screen_->pointer_->pointer(kind, PointerPhase::cancel, pt.id(), pt.position(), 0);
      if (e->points().isEmpty()) screen_->pointer_->pointer(kind, PointerPhase::cancel, 0, {}, 0);
      return;
    }
    for (const auto& pt : e->points()) {
      switch (pt.state()) {
        case QEventPoint::Pressed:
          screen_->pointer_->pointer(kind, PointerPhase::down, pt.id(), pt.position(), 1);
          break;
        case QEventPoint::Updated:
          screen_->pointer_->pointer(kind, PointerPhase::move, pt.id(), pt.position(), 1,
                                     pt.position() - pt.lastPosition());
          break;
        case QEventPoint::Released:
          screen_->pointer_->pointer(kind, PointerPhase::up, pt.id(), pt.position(), 0);
          break;
        default:
          break;
      }
    }
  }

 private:
  SessionScreen* screen_;
  QWidget* waiting_;
  QLabel* waitingText_;
  std::shared_ptr<const rtc::Picture> last_;
  PictureImage converter_;
};

// ---------------------------------------------------------------------------------------------------

SessionScreen::SessionScreen(AppContext& ctx, int tabId, QWidget* parent)
    : QWidget(parent), ctx_(ctx), tabId_(tabId), geometry_(std::make_unique<SessionGeometry>()),
      clock_(makeRealClock()) {
  setObjectName(QStringLiteral("session_%1").arg(tabId));
  setAttribute(Qt::WA_StyledBackground);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);

  std::optional<QString> password;
  for (const OpenSession& s : ctx_.openSessions.sessions()) {
    if (s.id != tabId) continue;
    target_ = s.target;
    password = s.password;
    remember_ = s.remember;
  }
  onClose = [this] { ctx_.openSessions.close(tabId_); };
  onHome = [this] { ctx_.openSessions.show(std::nullopt); };

  session_ = new RemoteSession(password.value_or(QString()), ctx_.settings.quality(), ctx_.settings.serverUrl(),
                               target_);
  session_->setAudioOn(ctx_.settings.audio());
  lastPassword_ = password.value_or(QString());
  connect(session_, &RemoteSession::changed, this, &SessionScreen::onSession);
  ctx_.openSessions.setWake(tabId_, [s = QPointer<RemoteSession>(session_)](const QString& mac,
                                                                           const std::optional<QString>& bcast,
                                                                           std::function<void(bool)> done) {
    if (!s) {
      if (done) done(false);
      return;
    }
    s->wake(mac, bcast, std::move(done));
  });
  // Stores the last thumbnail too, which arrives while the session closes after the screen is gone.
  session_->onThumb = [&thumbs = ctx_.thumbs, key = target_.target](const QByteArray& jpeg) { thumbs.save(key, jpeg); };
  connect(session_->renderer(), &VideoRenderer::frameReady, this, [this](int w, int h) {
    if (w != decodedW_ || h != decodedH_) {
      decodedW_ = w;
      decodedH_ = h;
      rebuild();
    }
    if (video_) video_->frameArrived();
  }, Qt::QueuedConnection);
  connect(session_, &RemoteSession::event, this, &SessionScreen::onEvent);
  session_->onCursor = [this](double x, double y) {
    if (pointer_) {
      pointer_->hostCursor(x, y);
      if (video_) video_->update();
    }
  };

  keys_ = std::make_unique<KeyboardInput>(KeySink{
      [this](int hid, bool down) { session_->key(hid, down); }, [this](int hid) { session_->tapKey(hid); },
      [this](const QList<int>& mods, int hid) { session_->combo(mods, hid); },
      [this](const QString& t) { session_->text(t); }, [this] { session_->ctrlAltDel(); },
      [this] { updateKeysBar(); }});

  video_ = new SessionVideoView(this);
  buildStatusCard();

  stats_ = new QLabel(this);
  stats_->setObjectName(QStringLiteral("session_stats"));
  stats_->setAttribute(Qt::WA_TransparentForMouseEvents);
  stats_->setWordWrap(true);
  stats_->setStyleSheet(QStringLiteral(
      "QLabel { background: rgba(0,0,0,150); color: white; border: 1px solid rgba(255,255,255,40); "
      "border-radius: 8px; padding: 8px 10px; }"));

  soft_ = new QPlainTextEdit(this);
  soft_->setObjectName(QStringLiteral("session_soft_keyboard"));
  soft_->setFixedSize(1, 1);
  soft_->setFrameShape(QFrame::NoFrame);
  soft_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  soft_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  soft_->setStyleSheet(QStringLiteral("background: transparent; color: transparent; border: none;"));
  soft_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhMultiLine);
  soft_->setFocusPolicy(Qt::NoFocus);  // the platform's text input gives it the focus, nothing here does
  soft_->setPlainText(QString::fromLatin1(KeyboardInput::kRestText));
  soft_->moveCursor(QTextCursor::End);
  connect(soft_, &QPlainTextEdit::textChanged, this, [this] {
    const auto reset = keys_->softChanged(soft_->toPlainText(), false);
    if (!reset) return;
    const QSignalBlocker block(soft_);
    soft_->setPlainText(*reset);
    soft_->moveCursor(QTextCursor::End);
  });

  buildToolbar();
  buildKeysBar();
  restyle();

  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName(QStringLiteral("file_progress"));
  progressBar_->setRange(0, 1000);
  progressBar_->setTextVisible(false);
  progressBar_->setFixedHeight(3);
  progressBar_->setStyleSheet(QStringLiteral(
      "QProgressBar { background: rgba(255,255,255,40); border: none; } "
      "QProgressBar::chunk { background: #2D6BF0; }"));
  progressBar_->hide();

  connect(&ctx_.openSessions, &OpenSessions::changed, this, &SessionScreen::takeFocusIfActive);
  wasActive_ = false;
  takeFocusIfActive();
  rebuild();
  session_->start();
}

SessionScreen::~SessionScreen() {
  // The views that call into the input objects go first: the members are gone by the time the base
  // class deletes the remaining children.
  delete soft_;
  soft_ = nullptr;
  delete video_;
  video_ = nullptr;
  ctx_.openSessions.setWake(tabId_, {});
  if (pointer_) pointer_->cancelTimers();
  disconnect(&ctx_.openSessions, nullptr, this, nullptr);
  RemoteSession* s = session_;
  session_ = nullptr;
  if (!s) return;
  s->disconnect(this);
  s->renderer()->disconnect(this);
  s->onCursor = nullptr;
  // The session says goodbye on its own and goes away when it is done; the screen does not wait.
  s->close([s] {
    s->dispose();
    s->deleteLater();
  });
}

bool SessionScreen::isActive() const { return ctx_.openSessions.selected() == tabId_; }

MouseMode SessionScreen::mouseMode() const { return mode_.value_or(ctx_.settings.mouseMode()); }

bool SessionScreen::narrow() const { return !isWide(window()->width()); }

void SessionScreen::takeFocusIfActive() {
  const bool active = isActive();
  if (active && !wasActive_) {
    QTimer::singleShot(0, this, [this] {
      if (isActive() && video_) video_->setFocus(Qt::OtherFocusReason);
    });
  }
  wasActive_ = active;
  if (homeButton_) {
    homeButton_->setBadge(int(ctx_.openSessions.sessions().size()));
  }
}

void SessionScreen::ensureInput() {
  if (pointer_) return;
  // The mode is read once, at the first drawing of the connected view: a changed setting applies to
  // later screens.
  mode_ = ctx_.settings.mouseMode();
  pointer_ = std::make_unique<PointerInput>(
      *geometry_, *mode_, *clock_,
      InputSink{[this](double x, double y) { session_->mouseMove(x, y); },
                [this](int b, bool down, double x, double y) { session_->mouseButton(b, down, x, y); },
                [this](int b, double x, double y) { session_->click(b, x, y); },
                [this](int dx, int dy) { session_->wheel(dx, dy); },
                [this] { video_->setFocus(Qt::MouseFocusReason); },
                [this] {
                  video_->update();
                  updateToolbar();
                  layoutLayers();
                }});
}

// ---- session changes ----

void SessionScreen::onSession() {
  RemoteSession& s = *session_;
  const bool connected = s.state() == SessionState::connected;
  ctx_.openSessions.update(tabId_, connected, s.hostName());
  if (connected && !recorded_) {
    recorded_ = true;
    std::vector<TextMap> adapters;
    for (const auto& a : s.hostAdapters()) {
      TextMap m;
      for (auto it = a.begin(); it != a.end(); ++it) m.entries.emplace_back(it.key(), it.value());
      adapters.push_back(std::move(m));
    }
    ctx_.addressBook.recordConnection(target_.target, s.hostName(), adapters);
    if (remember_ && !lastPassword_.isEmpty()) {
      // The dialog promised to remember it: a password that could not be kept is told at once, with why.
      ctx_.addressBook.savePassword(target_.target, lastPassword_, [self = QPointer<SessionScreen>(this)](SecretWrite r) {
        if (!self || r == SecretWrite::saved) return;
        self->snack(txt(r == SecretWrite::noStore ? QStringLiteral("password_not_saved_no_store")
                                                  : QStringLiteral("password_not_saved_refused")),
                    int(ToastKind::warning), 10000);
      });
    }
  }
  const bool wrong = s.error() == QStringLiteral("err_wrong_password");
  if (wrong) {
    const auto saved = ctx_.addressBook.find(target_.target);
    if (saved && saved->hasPassword) ctx_.addressBook.forgetPassword(target_.target);
  }
  if (wrong && !retryPending_) {
    retryPending_ = true;
    QTimer::singleShot(0, this, [this] {
      if (isActive() && isVisible()) {
        retryDialog();
      } else {
        // An inactive tab shows no prompt (its card offers Retry), and a later wrong password must be
        // able to prompt again.
        retryPending_ = false;
      }
    });
  }
  rebuild();
}

void SessionScreen::onEvent(const SessionEvent& e) {
  if (e.kind == QLatin1String("clipboard")) {
    QString text = e.args.value(QStringLiteral("text"));
    // The host sends at most this much (in UTF-8, so never fewer UTF-16 units); more is not a clipboard.
    if (static_cast<std::size_t>(text.size()) > protocol::kMaxClipboardBytes) return;
    clipboardGate_.offer([this, text = std::move(text)] {
      QGuiApplication::clipboard()->setText(text);
      snack(txt(QStringLiteral("clipboard_received")), int(ToastKind::success));
    });
  } else if (e.kind == QLatin1String("file_sent")) {
    std::vector<std::pair<QString, QString>> args;
    for (auto it = e.args.begin(); it != e.args.end(); ++it) args.emplace_back(it.key(), it.value());
    snack(txt(QStringLiteral("file_sent"), args), int(ToastKind::success));
  } else if (e.kind == QLatin1String("file_failed")) {
    snack(txt(QStringLiteral("file_failed")), int(ToastKind::error));
  } else if (e.kind == QLatin1String("sas_unavailable")) {
    snack(txt(QStringLiteral("sas_unavailable")), int(ToastKind::warning), 6000);
  }
}

void SessionScreen::snack(const QString& text, int kind, std::optional<int> ms) {
  showToast(this, text, ToastKind(kind), ms);
}

// ---- layers ----

void SessionScreen::rebuild() {
  if (!session_) return;
  const RemoteSession& s = *session_;
  const bool connected = s.state() == SessionState::connected;
  geometry_->setVideo(s.videoWidth(), s.videoHeight(), s.renderer()->videoWidth(), s.renderer()->videoHeight());
  geometry_->clampPan();
  if (connected) ensureInput();
  video_->setVisible(connected);
  statusCard_->setVisible(!connected);
  if (!connected) updateStatusCard();
  stats_->setVisible(connected && showStats_);
  if (connected && showStats_) updateStats();
  toolbar_->setVisible(connected && showToolbar_);
  showToolbarButton_->setVisible(connected && !showToolbar_);
  if (connected) updateToolbar();
  keysBar_->setVisible(connected && showKeys_);
  progressBar_->setVisible(progress_.has_value());
  if (progress_) progressBar_->setValue(int(std::lround(*progress_ * 1000)));
  video_->frameArrived();
  layoutLayers();
  video_->update();
}

void SessionScreen::resizeEvent(QResizeEvent*) {
  geometry_->setView(QSizeF(size()));
  // The window's width picks the toolbar's layout and whether it shows Home.
  if (session_ && session_->state() == SessionState::connected) updateToolbar();
  layoutLayers();
}

void SessionScreen::showEvent(QShowEvent*) { layoutLayers(); }

void SessionScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
}

void SessionScreen::layoutLayers() {
  const int w = width(), h = height();
  geometry_->setView(QSizeF(w, h));
  video_->setGeometry(0, 0, w, h);
  // Status card, centred.
  // No wider than the password prompt that opens over it after a wrong password, so it never shows on
  // both sides of that dialog.
  statusCard_->setFixedWidth(std::min(w - 32, dialogContentWidth(this, kPasswordContentWidth) + 48));
  statusCard_->adjustSize();
  statusCard_->move((w - statusCard_->width()) / 2, (h - statusCard_->height()) / 2);
  // Hidden field at the bottom-left corner, under the bars.
  soft_->move(0, h - 1);

  // Toolbar: one row when wide (4 px after Disconnect), centred wrapped lines 2 px apart when narrow.
  const bool isNarrow = narrow();
  QList<SessionToolButton*> items;
  for (auto* b : toolItems_)
    if (b->shownInBar) items << b;
  for (auto* b : toolItems_) b->setVisible(b->shownInBar);
  const int pad = 6;
  int barW = 0, barH = 0;
  if (!isNarrow) {
    int x = pad;
    for (int i = 0; i < items.size(); ++i) {
      items[i]->move(x, pad);
      x += kToolButton + (i == 0 ? 4 : 0);
    }
    barW = x + pad;
    barH = kToolButton + 2 * pad;
  } else {
    const int maxLine = std::max(kToolButton, w - 16 - 2 * pad);
    const int perLine = std::max(1, maxLine / kToolButton);
    const int lines = int((items.size() + perLine - 1) / perLine);
    const int widest = int(std::min<qsizetype>(items.size(), perLine)) * kToolButton;
    for (int i = 0; i < items.size(); ++i) {
      const int line = i / perLine;
      const int inLine = int(std::min<qsizetype>(perLine, items.size() - line * perLine));
      const int x0 = pad + (widest - inLine * kToolButton) / 2;
      items[i]->move(x0 + (i % perLine) * kToolButton, pad + line * (kToolButton + 2));
    }
    barW = widest + 2 * pad;
    barH = lines * kToolButton + (lines - 1) * 2 + 2 * pad;
  }
  toolbar_->setFixedSize(barW, barH);
  toolbar_->move((w - barW) / 2, 8);
  showToolbarButton_->move((w - showToolbarButton_->width()) / 2, 4);

  const int statsTop = (toolbar_->isVisible() ? toolbar_->geometry().bottom() : 8 + kToolButton) + 10;
  // As wide as its longest line, wrapping in a narrow view.
  int natural = 0;
  for (const QString& line : stats_->text().split(QLatin1Char('\n')))
    natural = std::max(natural, stats_->fontMetrics().horizontalAdvance(line));
  // Over the picture, not the letterbox beside it: the translucent black backdrop cannot be seen on the
  // black bars, so there the text would seem to stand outside its box. Where the picture is narrower than
  // the box, the box keeps to the view and its faint edge shows where it ends.
  const QRectF picture = geometry_->display().intersected(QRectF(0, 0, w, h));
  const int left = std::max(12, int(std::ceil(picture.left())) + 12);
  const int room = w - 12 - left;
  const int wanted = natural + 28;  // padding, edge and a little slack
  // One line per figure where they fit, so the box is as tall as its lines; wrapped only in a view too
  // narrow for them.
  stats_->setWordWrap(wanted > room);
  const int statsW = std::max(60, std::min(wanted, room));
  stats_->setFixedWidth(statsW);
  // Before the first figures the label has no text and no height for a width.
  stats_->setFixedHeight(std::max(0, stats_->wordWrap() ? stats_->heightForWidth(statsW) : stats_->sizeHint().height()));
  stats_->move(left, statsTop);

  keysBar_->setGeometry(0, h - keysBar_->height(), w, keysBar_->height());
  progressBar_->setGeometry(0, 0, w, 3);

  // Bottom to top.
  video_->lower();
  statusCard_->raise();
  stats_->raise();
  soft_->raise();
  toolbar_->raise();
  showToolbarButton_->raise();
  keysBar_->raise();
  progressBar_->raise();
}

void SessionScreen::buildStatusCard() {
  statusCard_ = new QFrame(this);
  statusCard_->setObjectName(QStringLiteral("session_status"));
  const Theme& t = Theme::current();
  auto* col = new QVBoxLayout(statusCard_);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(10);
  col->setAlignment(Qt::AlignHCenter);
  statusTarget_ = new QLabel(statusCard_);
  statusTarget_->setObjectName(QStringLiteral("session_status_target"));
  QFont big = font();
  big.setPixelSize(26);
  big.setBold(true);
  statusTarget_->setFont(big);
  statusTarget_->setAlignment(Qt::AlignCenter);
  col->addWidget(statusTarget_);
  statusHost_ = new QLabel(statusCard_);
  statusHost_->setAlignment(Qt::AlignCenter);
  col->addWidget(statusHost_);
  statusSpinner_ = new Spinner(QColor(Brand::blue), 32, statusCard_);
  col->addWidget(statusSpinner_, 0, Qt::AlignHCenter);
  statusIcon_ = new IconView(QStringLiteral("error_outline"), 36, t.colors.error, statusCard_);
  col->addWidget(statusIcon_, 0, Qt::AlignHCenter);
  statusText_ = new QLabel(statusCard_);
  statusText_->setObjectName(QStringLiteral("session_status_text"));
  statusText_->setWordWrap(true);
  statusText_->setAlignment(Qt::AlignCenter);
  statusText_->setMaximumWidth(kPasswordContentWidth);
  col->addWidget(statusText_);
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  row->setAlignment(Qt::AlignCenter);
  closeButton_ = makeButton(ButtonKind::outlined, txt(QStringLiteral("close")), {}, statusCard_);
  closeButton_->setObjectName(QStringLiteral("session_close"));
  connect(closeButton_, &QPushButton::clicked, this, [this] {
    if (onClose) onClose();
  });
  retryButton_ = makeButton(ButtonKind::filled, txt(QStringLiteral("retry")), {}, statusCard_);
  retryButton_->setObjectName(QStringLiteral("session_retry"));
  connect(retryButton_, &QPushButton::clicked, this, [this] { retryDialog(); });
  row->addWidget(closeButton_);
  row->addWidget(retryButton_);
  col->addSpacing(6);
  col->addLayout(row);
}

void SessionScreen::updateStatusCard() {
  const RemoteSession& s = *session_;
  statusTarget_->setText(target_.display());
  statusHost_->setText(s.hostName());
  statusHost_->setVisible(!s.hostName().isEmpty());
  const bool busy = s.state() == SessionState::connecting || s.state() == SessionState::authenticating;
  statusSpinner_->setVisible(busy);
  statusIcon_->setVisible(!busy);
  const Theme& t = Theme::current();
  if (busy) {
    statusText_->setText(s.waitingApproval() ? txt(QStringLiteral("waiting_approval"))
                         : s.state() == SessionState::authenticating ? txt(QStringLiteral("authenticating"))
                                                                     : txt(QStringLiteral("connecting")));
  } else {
    auto* icon = static_cast<IconView*>(statusIcon_);
    const bool failed = s.state() == SessionState::failed;
    icon->setIcon(failed ? QStringLiteral("error_outline") : QStringLiteral("link_off"));
    icon->setColour(failed ? t.colors.error : t.colors.muted);
    std::vector<std::pair<QString, QString>> args;
    for (auto it = s.errorArgs().begin(); it != s.errorArgs().end(); ++it) args.emplace_back(it.key(), it.value());
    statusText_->setText(s.error() ? txt(*s.error(), args) : txt(QStringLiteral("closed")));
  }
  closeButton_->setText(busy ? txt(QStringLiteral("cancel")) : txt(QStringLiteral("close")));
  const bool retry = s.error() == QStringLiteral("err_wrong_password") || s.error() == QStringLiteral("err_wait");
  retryButton_->setVisible(retry);
}

void SessionScreen::updateStats() {
  const RemoteSession& s = *session_;
  const SessionStats& st = s.stats();
  const QSizeF v = geometry_->videoSize();
  QStringList lines;
  lines << QStringLiteral("%1×%2 · %3 fps").arg(qRound(v.width())).arg(qRound(v.height())).arg(qRound(st.fps));
  lines << QStringLiteral("%1 kbps · RTT %2 ms").arg(st.kbps).arg(st.rttMs);
  lines << (st.relay ? txt(QStringLiteral("via_relay")) : txt(QStringLiteral("via_p2p")));
  if (!st.codec.isEmpty()) lines << st.diagnostics();
  stats_->setText(lines.join(QLatin1Char('\n')));
}

// ---- toolbar ----

void SessionScreen::buildToolbar() {
  toolbar_ = new QFrame(this);
  toolbar_->setObjectName(QStringLiteral("session_toolbar"));
  toolbar_->setStyleSheet(QStringLiteral("#session_toolbar { background: rgba(%1,%2,%3,%4); border-radius: 12px; }")
                              .arg(kToolPanel.red())
                              .arg(kToolPanel.green())
                              .arg(kToolPanel.blue())
                              .arg(kToolPanel.alpha()));
  auto add = [this](const QString& name, const QString& icon, const QString& tip, std::function<void()> action) {
    auto* b = new SessionToolButton(name, icon, tip, toolbar_);
    connect(b, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
    toolItems_ << b;
    return b;
  };
  auto* disconnectButton = add(QStringLiteral("session_disconnect"), QStringLiteral("call_end"),
                               txt(QStringLiteral("disconnect")), [this] { leave(); });
  disconnectButton->setDanger(true);
  homeButton_ = add(QStringLiteral("session_home"), QStringLiteral("home"), txt(QStringLiteral("home_keep_open")), [this] {
    if (onHome) onHome();
  });
  keysToggle_ = add(QStringLiteral("special_keys_toggle"), QStringLiteral("keyboard"), txt(QStringLiteral("special_keys")),
                    [this] {
                      showKeys_ = !showKeys_;
                      rebuild();
                    });
  keysToggle_->setCheckable(true);
  monitorButton_ = add(QStringLiteral("session_monitor"), QStringLiteral("monitor"), txt(QStringLiteral("monitor")), [this] {
    monitorMenu_->clear();
    for (const MonitorInfo& m : session_->monitors()) {
      QString text = QStringLiteral("%1: %2×%3").arg(m.index + 1).arg(m.width).arg(m.height);
      if (m.primary) text += QStringLiteral(" ★");
      QAction* a = monitorMenu_->addAction(text);
      a->setObjectName(QStringLiteral("monitor_%1").arg(m.index));
      a->setCheckable(true);
      a->setChecked(m.index == session_->monitor());
      const int index = m.index;
      connect(a, &QAction::triggered, this, [this, index] { session_->setMonitor(index); });
    }
    monitorMenu_->popup(monitorButton_->mapToGlobal(QPoint(0, monitorButton_->height())));
  });
  monitorMenu_ = new QMenu(this);
  monitorMenu_->setObjectName(QStringLiteral("monitor_menu"));
  auto* qualityButton = add(QStringLiteral("session_quality"), QStringLiteral("tune"), txt(QStringLiteral("quality")), [] {});
  qualityMenu_ = new QMenu(this);
  qualityMenu_->setObjectName(QStringLiteral("quality_menu"));
  for (Quality q : {Quality::low, Quality::balanced, Quality::high}) {
    QAction* a = qualityMenu_->addAction(txt(QStringLiteral("q_") + qualityName(q)));
    a->setObjectName(QStringLiteral("quality_") + qualityName(q));
    a->setCheckable(true);
    connect(a, &QAction::triggered, this, [this, q] {
      session_->setQuality(q);  // the app's default quality stays as it is
      rebuild();
    });
  }
  connect(qualityButton, &QAbstractButton::clicked, this, [this, qualityButton] {
    for (QAction* a : qualityMenu_->actions())
      a->setChecked(a->objectName() == QStringLiteral("quality_") + qualityName(session_->quality()));
    qualityMenu_->popup(qualityButton->mapToGlobal(QPoint(0, qualityButton->height())));
  });
  fileButton_ = add(QStringLiteral("send_file"), QStringLiteral("upload_file"), txt(QStringLiteral("send_file")),
                    [this] { pickAndSendFile(); });
  add(QStringLiteral("send_clipboard"), QStringLiteral("content_paste_go"), txt(QStringLiteral("send_clipboard")),
      [this] { sendClipboard(); });
  soundButton_ = add(QStringLiteral("audio_toggle"), QStringLiteral("volume_up"), txt(QStringLiteral("sound_off")), [this] {
    const bool on = !session_->audioOn();
    session_->setAudio(on);
    ctx_.settings.setAudio(on);  // the default for later sessions too
    snack(on ? txt(QStringLiteral("sound_is_on")) : txt(QStringLiteral("sound_is_off")));
    rebuild();
  });
  add(QStringLiteral("ctrl_alt_del"), QStringLiteral("security"), QStringLiteral("Ctrl+Alt+Del"),
      [this] { session_->ctrlAltDel(); });
  fitButton_ = add(QStringLiteral("fit_screen"), QStringLiteral("fit_screen"), txt(QStringLiteral("fit_screen")),
                   [this] { fitToScreen(); });
  statsToggle_ = add(QStringLiteral("stats_toggle"), QStringLiteral("info_outline"), txt(QStringLiteral("stats")), [this] {
    showStats_ = !showStats_;
    rebuild();
  });
  statsToggle_->setCheckable(true);
  add(QStringLiteral("hide_toolbar"), QStringLiteral("expand_less"), txt(QStringLiteral("hide_toolbar")), [this] {
    showToolbar_ = false;
    rebuild();
  });

  auto* show = new SessionToolButton(QStringLiteral("show_toolbar"), QStringLiteral("expand_more"),
                                     txt(QStringLiteral("show_toolbar")), this);
  show->setBackdrop(true);
  connect(show, &QAbstractButton::clicked, this, [this] {
    showToolbar_ = true;
    rebuild();
  });
  showToolbarButton_ = show;
  showToolbarButton_->hide();
}

void SessionScreen::updateToolbar() {
  const RemoteSession& s = *session_;
  homeButton_->shownInBar = narrow();
  homeButton_->setBadge(int(ctx_.openSessions.sessions().size()));
  keysToggle_->setChecked(showKeys_);
  monitorButton_->shownInBar = s.monitors().size() > 1;
  fileButton_->setEnabled(!progress_.has_value());
  soundButton_->setIconName(s.audioOn() ? QStringLiteral("volume_up") : QStringLiteral("volume_off"));
  soundButton_->setToolTip(s.audioOn() ? txt(QStringLiteral("sound_off")) : txt(QStringLiteral("sound_on")));
  fitButton_->shownInBar = geometry_->zoom() > 1;
  statsToggle_->setChecked(showStats_);
}

void SessionScreen::fitToScreen() {
  geometry_->fit();
  rebuild();
}

// ---- special keys ----

void SessionScreen::buildKeysBar() {
  keysBar_ = new SpecialKeysBar([this](const SpecialKey& k) { keys_->pressSpecial(k); },
                                [this](int usage) { return keys_->isLatched(usage); }, this);
  keysBar_->hide();
}

void SessionScreen::restyle() {
  const Theme& t = Theme::current();
  statusCard_->setStyleSheet(QStringLiteral("#session_status { background: %1; border-radius: 16px; }")
                                 .arg(t.colors.surface.name()));
  statusTarget_->setStyleSheet(QStringLiteral("color: %1;").arg(t.colors.onSurface.name()));
  statusHost_->setStyleSheet(QStringLiteral("color: %1;").arg(t.colors.muted.name()));
  statusText_->setStyleSheet(QStringLiteral("color: %1;").arg(t.colors.onSurface.name()));
  keysBar_->restyle();
  updateKeysBar();
  if (session_ && session_->state() != SessionState::connected) updateStatusCard();
}

void SessionScreen::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // The theme changes at run time through the application's palette; the shell also tells the screen of
  // a new language or theme with a LanguageChange, as the session (and so the screen) stays.
  if ((e->type() == QEvent::PaletteChange || e->type() == QEvent::LanguageChange) && !restyling_ && keysBar_) {
    restyling_ = true;
    if (e->type() == QEvent::LanguageChange) retranslate();
    restyle();
    restyling_ = false;
  }
}

void SessionScreen::retranslate() {
  // The toolbar's tooltips by control; the sound button's follows its state in updateToolbar.
  static const std::pair<const char*, const char*> kTips[] = {
      {"session_disconnect", "disconnect"}, {"session_home", "home_keep_open"}, {"special_keys_toggle", "special_keys"},
      {"session_monitor", "monitor"},       {"session_quality", "quality"},     {"send_file", "send_file"},
      {"send_clipboard", "send_clipboard"}, {"fit_screen", "fit_screen"},       {"stats_toggle", "stats"},
      {"hide_toolbar", "hide_toolbar"},     {"show_toolbar", "show_toolbar"}};
  for (const auto& [name, key] : kTips) {
    if (auto* b = findChild<QAbstractButton*>(QLatin1String(name))) {
      b->setToolTip(txt(QLatin1String(key)));
      b->setAccessibleName(b->toolTip());
    }
  }
  for (QAction* a : qualityMenu_->actions())
    a->setText(txt(QStringLiteral("q_") + a->objectName().mid(int(qstrlen("quality_")))));
  retryButton_->setText(txt(QStringLiteral("retry")));
  closeButton_->setText(txt(QStringLiteral("close")));
  video_->placeWaiting();
  rebuild();
}

void SessionScreen::updateKeysBar() {
  if (keysBar_) keysBar_->refresh();
}

// ---- actions ----

void SessionScreen::leave() {
  QPointer<SessionScreen> self(this);
  confirmDisconnect([self](bool yes) {
    if (yes && self && self->onClose) self->onClose();
  });
}

void SessionScreen::confirmDisconnect(std::function<void(bool)> done) {
  if (session_->state() != SessionState::connected) {
    done(true);
    return;
  }
  const QString name = session_->hostName().isEmpty() ? target_.display() : session_->hostName();
  confirmDialog(this, txt(QStringLiteral("disconnect_confirm")), name, txt(QStringLiteral("disconnect")),
                QStringLiteral("link_off"), std::move(done), true);
}

void SessionScreen::retryDialog() {
  QPointer<SessionScreen> self(this);
  retryPending_ = true;
  askPassword(
      ctx_, this, target_,
      [self](std::optional<PasswordResult> r) {
        if (!self) return;
        self->retryPending_ = false;
        if (!r) return;  // dismissed: nothing changes
        self->remember_ = r->remember;
        if (!r->remember) self->ctx_.addressBook.forgetPassword(self->target_.target);
        self->lastPassword_ = r->password;
        self->session_->retryAuth(r->password);
      },
      remember_, true);
}

void SessionScreen::sendClipboard() {
  const QString text = QGuiApplication::clipboard()->text();
  if (text.isEmpty()) return;
  session_->sendClipboard(text);
  snack(txt(QStringLiteral("clipboard_sent")), int(ToastKind::success));
}

void SessionScreen::pickAndSendFile() {
  QPointer<SessionScreen> self(this);
  auto done = [self](QStringList files) {
    if (self) self->sendFiles(std::move(files));
  };
  if (filePicker_) {
    filePicker_(this, std::move(done));
    return;
  }
  auto* dialog = new QFileDialog(this);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QFileDialog::filesSelected, this, [done](const QStringList& files) { done(files); });
  dialog->open();  // not a nested event loop: the answer comes through the signal
}

void SessionScreen::sendFiles(QStringList files) {
  if (files.isEmpty()) {
    progress_.reset();
    rebuild();
    return;
  }
  const QString path = files.takeFirst();
  const QFileInfo info(path);
  const qint64 size = info.exists() ? info.size() : 0;
  if (size > kMaxFileBytes) {
    snack(txt(QStringLiteral("file_too_big")), int(ToastKind::error));
    sendFiles(std::move(files));
    return;
  }
  snack(txt(QStringLiteral("file_sending"), {{QStringLiteral("name"), info.fileName()}}));
  progress_ = 0.0;
  rebuild();
  auto file = std::make_shared<QFile>(path);
  const bool opened = file->open(QIODevice::ReadOnly);
  auto source = [file, opened]() -> std::optional<QByteArray> {
    if (!opened) return std::nullopt;
    const QByteArray block = file->read(256 * 1024);
    if (block.isEmpty() && !file->atEnd()) return std::nullopt;  // a read error, not the end
    return block;
  };
  QPointer<SessionScreen> self(this);
  session_->sendFile(
      info.fileName(), size, source,
      [self, size](qint64 sent) {
        if (!self || size <= 0) return;
        self->progress_ = double(sent) / double(size);
        self->rebuild();
      },
      [self, files](bool ok) mutable {
        if (!self) return;
        if (!ok) self->snack(txt(QStringLiteral("file_failed")), int(ToastKind::error));
        self->sendFiles(std::move(files));
      });
}

}  // namespace zelk::app
