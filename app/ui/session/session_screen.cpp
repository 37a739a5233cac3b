#include "ui/session/session_screen.hpp"

#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFile>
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
#include "ui/home/connect.hpp"
#include "ui/session/picture_image.hpp"
#include "ui/session/send_file_dialog.hpp"
#include "ui/session/session_geometry.hpp"
#include "ui/session/session_input.hpp"
#include "ui/session/session_keys.hpp"
#include "ui/session/session_keys_bar.hpp"
#include "ui/session/session_toolbar.hpp"
#include "ui/session/session_video_view.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/keyboard.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/theme.hpp"
#include "ui/views/toasts.hpp"
#include "zelk/protocol.hpp"

namespace zelk::app {

namespace {

constexpr qint64 kMaxFileBytes = 2147483648LL;  // 2 GiB

}  // namespace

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
  connect(session_, &RemoteSession::events, this, &SessionScreen::onEvent);
  session_->onCursor = [this](double x, double y) {
    if (pointer_) {
      pointer_->hostCursor(x, y);
      if (video_) video_->update();
    }
  };

  keys_ = std::make_unique<KeyboardInput>(KeySink{
      [this](int hid, bool down) { session_->key(hid, down); }, [this](int hid) { session_->tapKey(hid); },
      [this](const QList<int>& mods, int hid) { session_->combo(mods, hid); },
      [this](const QString& t) { session_->text(t); }, [this] { sendCtrlAltDel(); },
      [this] { updateKeysBar(); }, [this] { keyboardToToolbar(); }});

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
    QTimer::singleShot(0, this, [this] { placeKeyboard(); });
  }
  wasActive_ = active;
  if (homeButton_) {
    homeButton_->setBadge(int(ctx_.openSessions.sessions().size()));
  }
}

QWidget* SessionScreen::ownTab() const {
  // The tab's entry in the strip, once the strip shows it (it is made again on every change of the tabs).
  for (QWidget* w : window()->findChildren<QWidget*>(QStringLiteral("tab_%1").arg(tabId_)))
    if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus)) return w;
  return nullptr;
}

bool SessionScreen::holdsKeyboard() const {
  QWidget* f = QApplication::focusWidget();
  return !f || !f->isVisible() || isAncestorOf(f) || f == ownTab();
}

void SessionScreen::placeKeyboard() {
  if (!isActive() || !session_ || !video_ || !ModalOverlay::openIn(window()).isEmpty()) return;
  const bool connected = session_->state() == SessionState::connected;
  // Shown because the tab before it closed: its remote computer is no one's choice to type into. The
  // keyboard goes to its tab, else to the toolbar's way Home (or the button that shows the toolbar).
  if (connected && ctx_.openSessions.selectedByClose()) {
    QWidget* to = ownTab();
    for (QWidget* w : {static_cast<QWidget*>(homeButton_), static_cast<QWidget*>(showToolbarButton_)})
      if (!to && w->isVisible()) to = w;
    if (to && QApplication::focusWidget() != to) focusInView(to, Qt::OtherFocusReason);
    if (to) return;
  }
  if (connected) {
    video_->setFocus(Qt::OtherFocusReason);
    return;
  }
  QWidget* to = ownTab();
  if (!to)
    for (QPushButton* b : {closeButton_, retryButton_})
      if (b->isVisible()) {
        to = b;
        break;
      }
  if (to && QApplication::focusWidget() != to) to->setFocus(Qt::OtherFocusReason);
}

void SessionScreen::showWayOut() {
  if (wayOutShown_ || !session_ || session_->state() != SessionState::connected) return;
  wayOutShown_ = true;
  noteWayOutWhenClear();
}

void SessionScreen::noteWayOutWhenClear() {
  // Said once, in passing: a note that goes by itself, over the picture's foot, not a dialog to answer.
  // It waits for a message that is up (a password that could not be kept) rather than replacing it.
  if (Toast* up = Toast::shownIn(this)) {
    connect(up, &QObject::destroyed, this, [this] { noteWayOutWhenClear(); }, Qt::QueuedConnection);
    return;
  }
  if (session_ && session_->state() == SessionState::connected)
    snack(S::of().t(QStringLiteral("keyboard_way_out")), int(ToastKind::info), 6000);
}

void SessionScreen::keyboardToToolbar() {
  if (!showToolbar_) {
    showToolbar_ = true;
    rebuild();
  }
  for (SessionToolButton* b : toolItems_)
    if (b->isVisible() && b->isEnabled()) {
      // A key moved it: the window shows the ring from now on.
      window()->setAttribute(Qt::WA_KeyboardFocusChange);
      b->setFocus(Qt::ShortcutFocusReason);
      return;
    }
}

void SessionScreen::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier && video_ && video_->isVisible()) {
    video_->setFocus(Qt::ShortcutFocusReason);
    return;
  }
  QWidget::keyPressEvent(e);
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
        self->snack(S::of().t(r == SecretWrite::noStore ? QStringLiteral("password_not_saved_no_store")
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
  if (wasConnected_ != connected) {
    wasConnected_ = connected;
    // The keyboard follows the tab's state unless the user has put it elsewhere; it moves once the strip
    // and this screen show the new state (the picture about to hide would hand it on by itself).
    if (holdsKeyboard()) QTimer::singleShot(0, this, [this] { placeKeyboard(); });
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
      // The write may come an interval after the text: a host that has lost the session's trust
      // meanwhile (a failed proof, a new challenge) does not reach the user's clipboard.
      if (!session_ || !session_->takesFromHost()) return;
      QGuiApplication::clipboard()->setText(text);
      snack(S::of().t(QStringLiteral("clipboard_received")), int(ToastKind::success));
    });
  } else if (e.kind == QLatin1String("file_sent")) {
    std::vector<std::pair<QString, QString>> args;
    for (auto it = e.args.begin(); it != e.args.end(); ++it) args.emplace_back(it.key(), it.value());
    snack(S::of().t(QStringLiteral("file_sent"), args), int(ToastKind::success));
  } else if (e.kind == QLatin1String("file_failed")) {
    snack(S::of().t(QStringLiteral("file_failed")), int(ToastKind::error));
  } else if (e.kind == QLatin1String("sas_unavailable")) {
    // It names the remote computer's page and row by their own texts, so it always matches them.
    const S s = S::of();
    snack(s.t(QStringLiteral("sas_unavailable"), {{QStringLiteral("page"), s.t(QStringLiteral("nav_remote_access"))},
                                                  {QStringLiteral("row"), s.t(QStringLiteral("run_as_service"))}}),
          int(ToastKind::warning), 6000);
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
  // A bar about to hide with the keyboard on it hands the keyboard first to what takes its place (a
  // hidden control would send it on to whatever follows it in the window): the toolbar and the button
  // that shows it to each other, the keys bar to its toggle.
  QWidget* held = QApplication::focusWidget();
  const Qt::FocusReason handed = handedOnReason(focusReasonOf(held));
  auto handOver = [&](QWidget* from, QWidget* to) {
    if (!held || !to || !from->isAncestorOf(held) || !to->isVisible()) return;
    focusInView(to, handed);
    held = to;
  };
  const bool barShown = connected && showToolbar_;
  if (barShown) {
    toolbar_->setVisible(true);
    updateToolbar();
    layoutLayers();  // its items placed and shown
    handOver(showToolbarButton_, toolbar_->findChild<QWidget*>(QStringLiteral("hide_toolbar")));
  } else {
    showToolbarButton_->setVisible(connected);
    handOver(toolbar_, showToolbarButton_);
  }
  toolbar_->setVisible(barShown);
  showToolbarButton_->setVisible(connected && !showToolbar_);
  if (connected && !barShown) updateToolbar();
  if (showKeys_ && connected) keysBar_->setVisible(true);
  else handOver(keysBar_, keysToggle_);
  keysBar_->setVisible(connected && showKeys_);
  progressBar_->setVisible(progress_.has_value());
  if (progress_) progressBar_->setValue(int(std::lround(*progress_ * 1000)));
  video_->frameArrived();
  layoutLayers();
  video_->update();
}

void SessionScreen::resizeEvent(QResizeEvent*) {
  geometry_->setView(QSizeF(pictureArea().size()));
  // The window's width picks the toolbar's layout and whether it shows Home.
  if (session_ && session_->state() == SessionState::connected) updateToolbar();
  layoutLayers();
}

void SessionScreen::showEvent(QShowEvent*) { layoutLayers(); }

void SessionScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
}

QRect SessionScreen::pictureArea() const {
  // The special keys take the bottom of the screen rather than lying over the picture, so every remote
  // pixel stays in reach; the picture fits into what is left above them.
  const int keys = keysBar_ && !keysBar_->isHidden() ? keysBar_->height() : 0;
  return {0, 0, width(), std::max(0, height() - keys)};
}

void SessionScreen::layoutLayers() {
  const int w = width(), h = height();
  const QRect area = pictureArea();
  geometry_->setView(QSizeF(area.size()));
  video_->setGeometry(area);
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

// ---- special keys ----

void SessionScreen::buildKeysBar() {
  keysBar_ = new SpecialKeysBar([this](const SpecialKey& k) { keys_->pressSpecial(k); },
                                [this](int usage) { return keys_->isLatched(usage); }, this);
  // "Clipboard sent." must not hide the F-keys the user is about to press.
  keysBar_->setProperty(kKeepsToastsClear, true);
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
      {"hide_toolbar", "hide_toolbar"},     {"show_toolbar", "show_toolbar"},   {"ctrl_alt_del", "ctrl_alt_del"}};
  for (const auto& [name, key] : kTips) {
    if (auto* b = findChild<QAbstractButton*>(QLatin1String(name))) {
      b->setToolTip(S::of().t(QLatin1String(key)));
      b->setAccessibleName(b->toolTip());
    }
  }
  toolbar_->setToolTip(S::of().t(QStringLiteral("toolbar_keys_hint")));
  toolbar_->setAccessibleDescription(toolbar_->toolTip());
  for (QAction* a : qualityMenu_->actions())
    a->setText(S::of().t(QStringLiteral("q_") + a->objectName().mid(int(qstrlen("quality_")))));
  retryButton_->setText(S::of().t(QStringLiteral("retry")));
  closeButton_->setText(S::of().t(QStringLiteral("close")));
  video_->placeWaiting();
  keysBar_->retranslate();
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
  confirmDialog(this, S::of().t(QStringLiteral("disconnect_confirm")), name, S::of().t(QStringLiteral("disconnect")),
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
  snack(S::of().t(QStringLiteral("clipboard_sent")), int(ToastKind::success));
}

void SessionScreen::sendCtrlAltDel() {
  session_->ctrlAltDel();
  // The chord by the name the toolbar gives it in the user's language.
  const auto* button = findChild<QAbstractButton*>(QStringLiteral("ctrl_alt_del"));
  snack(S::of().t(QStringLiteral("keys_sent"), {{QStringLiteral("keys"), button ? button->toolTip() : QString()}}),
        int(ToastKind::success));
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
  openSendFileDialog(this, std::move(done));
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
    snack(S::of().t(QStringLiteral("file_too_big")), int(ToastKind::error));
    sendFiles(std::move(files));
    return;
  }
  snack(S::of().t(QStringLiteral("file_sending"), {{QStringLiteral("name"), info.fileName()}}));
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
        if (!ok) self->snack(S::of().t(QStringLiteral("file_failed")), int(ToastKind::error));
        self->sendFiles(std::move(files));
      });
}

}  // namespace zelk::app
