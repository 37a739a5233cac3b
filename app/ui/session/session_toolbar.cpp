#include "ui/session/session_toolbar.hpp"

// The session screen's toolbar: its buttons, the monitor and quality menus, and what they do.

#include <functional>

#include <QAction>
#include <QFrame>
#include <QMenu>
#include <QPainter>

#include "core/open_sessions.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/strings.hpp"
#include "ui/session/session_geometry.hpp"
#include "ui/session/session_keys_bar.hpp"
#include "ui/session/session_screen.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/keyboard.hpp"
#include "ui/views/theme.hpp"
#include "ui/views/toasts.hpp"

namespace zelk::app {

namespace {

const QColor kToolIcon(0xE8, 0xEE, 0xF7);
const QColor kToolPanel(12, 20, 34, 220);

}  // namespace

SessionToolButton::SessionToolButton(const QString& name, const QString& icon, const QString& tip, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
  setObjectName(name);
  setToolTip(tip);
  setAccessibleName(tip);
  setFixedSize(kToolButton, kToolButton);
  setCursor(Qt::PointingHandCursor);
  // Tab reaches it once Ctrl+Alt+Home has taken the keyboard from the remote computer; a click leaves
  // the keyboard with the picture.
  setFocusPolicy(Qt::TabFocus);
}

void SessionToolButton::paintEvent(QPaintEvent*) {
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
  // White on the dark panel, where the theme's blue would not stand out.
  if (showsKeyboardFocus(this)) paintFocusRing(p, QRectF(rect()).adjusted(1, 1, -1, -1), 12, Qt::white, kToolPanel);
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

void SessionScreen::buildToolbar() {
  toolbar_ = new QFrame(this);
  toolbar_->setObjectName(QStringLiteral("session_toolbar"));
  toolbar_->setStyleSheet(QStringLiteral("#session_toolbar { background: rgba(%1,%2,%3,%4); border-radius: 12px; }")
                              .arg(kToolPanel.red())
                              .arg(kToolPanel.green())
                              .arg(kToolPanel.blue())
                              .arg(kToolPanel.alpha()));
  toolbar_->setToolTip(S::of().t(QStringLiteral("toolbar_keys_hint")));
  toolbar_->setAccessibleDescription(toolbar_->toolTip());
  auto add = [this](const QString& name, const QString& icon, const QString& tip, std::function<void()> action) {
    auto* b = new SessionToolButton(name, icon, tip, toolbar_);
    connect(b, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
    toolItems_ << b;
    return b;
  };
  auto* disconnectButton = add(QStringLiteral("session_disconnect"), QStringLiteral("call_end"),
                               S::of().t(QStringLiteral("disconnect")), [this] { leave(); });
  disconnectButton->setDanger(true);
  homeButton_ = add(QStringLiteral("session_home"), QStringLiteral("home"), S::of().t(QStringLiteral("home_keep_open")), [this] {
    if (onHome) onHome();
  });
  keysToggle_ = add(QStringLiteral("special_keys_toggle"), QStringLiteral("keyboard"), S::of().t(QStringLiteral("special_keys")),
                    [this] {
                      showKeys_ = !showKeys_;
                      // Pressed by a key (a click leaves the keyboard where it was): on into the keys.
                      const bool byKeyboard = keysToggle_->hasFocus();
                      const Qt::FocusReason reason = handedOnReason(focusReasonOf(keysToggle_));
                      rebuild();
                      if (showKeys_ && byKeyboard) keysBar_->focusKeys(reason);
                    });
  keysToggle_->setCheckable(true);
  monitorButton_ = add(QStringLiteral("session_monitor"), QStringLiteral("monitor"), S::of().t(QStringLiteral("monitor")), [this] {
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
  auto* qualityButton = add(QStringLiteral("session_quality"), QStringLiteral("tune"), S::of().t(QStringLiteral("quality")), [] {});
  qualityMenu_ = new QMenu(this);
  qualityMenu_->setObjectName(QStringLiteral("quality_menu"));
  for (Quality q : {Quality::low, Quality::balanced, Quality::high}) {
    QAction* a = qualityMenu_->addAction(S::of().t(QStringLiteral("q_") + qualityName(q)));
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
  fileButton_ = add(QStringLiteral("send_file"), QStringLiteral("upload_file"), S::of().t(QStringLiteral("send_file")),
                    [this] { pickAndSendFile(); });
  add(QStringLiteral("send_clipboard"), QStringLiteral("content_paste_go"), S::of().t(QStringLiteral("send_clipboard")),
      [this] { sendClipboard(); });
  soundButton_ = add(QStringLiteral("audio_toggle"), QStringLiteral("volume_up"), S::of().t(QStringLiteral("sound_off")), [this] {
    const bool on = !session_->audioOn();
    session_->setAudio(on);
    ctx_.settings.setAudio(on);  // the default for later sessions too
    snack(on ? S::of().t(QStringLiteral("sound_is_on")) : S::of().t(QStringLiteral("sound_is_off")));
    rebuild();
  });
  add(QStringLiteral("ctrl_alt_del"), QStringLiteral("security"), S::of().t(QStringLiteral("ctrl_alt_del")),
      [this] { sendCtrlAltDel(); });
  fitButton_ = add(QStringLiteral("fit_screen"), QStringLiteral("fit_screen"), S::of().t(QStringLiteral("fit_screen")),
                   [this] { fitToScreen(); });
  statsToggle_ = add(QStringLiteral("stats_toggle"), QStringLiteral("info_outline"), S::of().t(QStringLiteral("stats")), [this] {
    showStats_ = !showStats_;
    rebuild();
  });
  statsToggle_->setCheckable(true);
  add(QStringLiteral("hide_toolbar"), QStringLiteral("expand_less"), S::of().t(QStringLiteral("hide_toolbar")), [this] {
    showToolbar_ = false;
    rebuild();
  });

  auto* show = new SessionToolButton(QStringLiteral("show_toolbar"), QStringLiteral("expand_more"),
                                     S::of().t(QStringLiteral("show_toolbar")), this);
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
  soundButton_->setToolTip(s.audioOn() ? S::of().t(QStringLiteral("sound_off")) : S::of().t(QStringLiteral("sound_on")));
  fitButton_->shownInBar = geometry_->zoom() > 1;
  statsToggle_->setChecked(showStats_);
}

void SessionScreen::fitToScreen() {
  geometry_->fit();
  rebuild();
}

}  // namespace zelk::app
