#include "ui/session/session_screen.hpp"

// The session screen's status card (connecting, waiting for approval, closed or failed, with Close and
// Retry) and the statistics box.
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/session.hpp"
#include "core/strings.hpp"
#include "ui/home/connect.hpp"
#include "ui/session/arc_spinner.hpp"
#include "ui/session/session_geometry.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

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
  // A long computer name is cut with an ellipsis (the whole name in its tooltip), never clipped.
  statusHost_ = new ElidedLabel(QString(), statusCard_);
  statusHost_->setObjectName(QStringLiteral("session_status_host"));
  statusHost_->setAlignment(Qt::AlignCenter);
  col->addWidget(statusHost_);
  statusSpinner_ = new ArcSpinner(QColor(Brand::blue), 32, statusCard_);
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
  closeButton_ = makeButton(ButtonKind::outlined, S::of().t(QStringLiteral("close")), {}, statusCard_);
  closeButton_->setObjectName(QStringLiteral("session_close"));
  connect(closeButton_, &QPushButton::clicked, this, [this] {
    if (onClose) onClose();
  });
  retryButton_ = makeButton(ButtonKind::filled, S::of().t(QStringLiteral("retry")), {}, statusCard_);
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
  statusHost_->setToolTip(s.hostName());
  statusHost_->setVisible(!s.hostName().isEmpty());
  const bool busy = s.state() == SessionState::connecting || s.state() == SessionState::authenticating;
  statusSpinner_->setVisible(busy);
  statusIcon_->setVisible(!busy);
  const Theme& t = Theme::current();
  if (busy) {
    statusText_->setText(s.waitingApproval() ? S::of().t(QStringLiteral("waiting_approval"))
                         : s.state() == SessionState::authenticating ? S::of().t(QStringLiteral("authenticating"))
                                                                     : S::of().t(QStringLiteral("connecting")));
  } else {
    auto* icon = static_cast<IconView*>(statusIcon_);
    const bool failed = s.state() == SessionState::failed;
    icon->setIcon(failed ? QStringLiteral("error_outline") : QStringLiteral("link_off"));
    icon->setColour(failed ? t.colors.error : t.colors.muted);
    std::vector<std::pair<QString, QString>> args;
    for (auto it = s.errorArgs().begin(); it != s.errorArgs().end(); ++it) args.emplace_back(it.key(), it.value());
    statusText_->setText(s.error() ? S::of().t(*s.error(), args) : S::of().t(QStringLiteral("closed")));
  }
  closeButton_->setText(busy ? S::of().t(QStringLiteral("cancel")) : S::of().t(QStringLiteral("close")));
  const bool retry = s.error() == QStringLiteral("err_wrong_password") || s.error() == QStringLiteral("err_wait");
  retryButton_->setVisible(retry);
}

void SessionScreen::updateStats() {
  const SessionStats& st = session_->stats();
  const QSizeF v = geometry_->videoSize();
  const S s = S::of();
  QStringList lines;
  lines << s.t(QStringLiteral("stats_picture"), {{QStringLiteral("w"), QString::number(qRound(v.width()))},
                                                 {QStringLiteral("h"), QString::number(qRound(v.height()))},
                                                 {QStringLiteral("fps"), QString::number(qRound(st.fps))}});
  lines << s.t(QStringLiteral("stats_link"),
               {{QStringLiteral("kbps"), QString::number(st.kbps)}, {QStringLiteral("rtt"), QString::number(st.rttMs)}});
  lines << (st.relay ? s.t(QStringLiteral("via_relay")) : s.t(QStringLiteral("via_p2p")));
  if (!st.codec.isEmpty() || st.unnamedStreamPackets > 0) lines << st.diagnostics(s);
  stats_->setText(lines.join(QLatin1Char('\n')));
}

}  // namespace zelk::app
