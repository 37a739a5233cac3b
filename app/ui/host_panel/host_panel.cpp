#include "ui/host_panel/host_panel.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkInterface>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "core/host_controller.hpp"
#include "core/settings.hpp"
#include "core/strings.hpp"
#include "ui/host_panel/host_panel_logic.hpp"
#include "ui/shell/background.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/page_views.hpp"
#include "ui/views/theme.hpp"
#include "ui/views/toasts.hpp"

namespace zelk::app {

namespace {

QWidget* hbox(const QList<QWidget*>& items, int spacing = 8) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  for (QWidget* i : items) l->addWidget(i);
  return w;
}

bool shown(const QPointer<QWidget>& w) { return !w.isNull(); }

// This computer's IPv4 addresses that another computer of its network could reach, in the system's order
// of its interfaces (the wired or wireless card before bridges added later).
QStringList localAddresses() {
  QStringList out;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    const auto flags = i.flags();
    if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning) ||
        flags.testFlag(QNetworkInterface::IsLoopBack))
      continue;
    for (const QNetworkAddressEntry& e : i.addressEntries()) {
      const QHostAddress a = e.ip();
      if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLinkLocal()) out << a.toString();
    }
  }
  return out;
}

// Sends one request to the agent: `send(api, finish)` passes the answer to `finish` (with no API the
// answer is `none` at once). The status is refreshed after every answer, so that the page shows what the
// request changed, and then, while `view` is still there, `then` gets the answer.
template <typename Reply, typename Send, typename Then>
void askAgent(HostController& ctl, QWidget* view, Reply none, Send send, Then then) {
  auto finish = [view = QPointer<QWidget>(view), ctl = QPointer<HostController>(&ctl), then](Reply reply) {
    if (!ctl) return;
    ctl->refresh([view, then, reply] {
      if (shown(view)) then(reply);
    });
  };
  if (!ctl.api) return finish(none);
  send(*ctl.api, finish);
}

// The success text when `ok`, the generic error otherwise.
void toastOutcome(QWidget* view, bool ok, const QString& successKey) {
  if (ok)
    showToast(view, S::of().t(successKey), ToastKind::success);
  else
    showToast(view, S::of().t(QStringLiteral("err_generic")), ToastKind::error);
}

}  // namespace

// ---- Spinner ----

Spinner::Spinner(int px, QWidget* parent) : QWidget(parent), px_(px) {
  setFixedSize(px, px);
  startTimer(16);
}

void Spinner::timerEvent(QTimerEvent*) {
  angle_ = (angle_ + 8) % 360;
  update();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(QColor::fromRgba(Brand::blue), qMax(2, px_ / 8));
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const qreal m = pen.widthF();
  p.drawArc(QRectF(m, m, px_ - 2 * m, px_ - 2 * m), -angle_ * 16, 270 * 16);
}

// ---- HostStopped ----

HostStopped::HostStopped(HostController& ctl, bool compact, QWidget* owner, QWidget* parent)
    : QWidget(parent), ctl_(ctl), owner_(owner) {
  setObjectName(compact ? QStringLiteral("host_stopped_compact") : QStringLiteral("host_stopped"));
  const S s = S::of();
  const StoppedView v = stoppedView(s, ctl.phase, HostController::logPath(), ctl.startFailure);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(12);
  const Qt::Alignment align = compact ? Qt::AlignLeft : Qt::AlignHCenter;
  if (compact) {
    auto* dot = new StatusDot(QColor::fromRgba(Brand::red), 9, false);
    // The row spans the card: aligned left, it would be as narrow as the label's hint, which wraps the
    // heading and leaves it too little height.
    auto* head = hbox({dot, makeLabel(s.t(QStringLiteral("status_stopped")), TextStyle::titleSmall, false,
                                      "host_stopped_heading")});
    static_cast<QHBoxLayout*>(head->layout())->setStretch(1, 1);
    box->addWidget(head);
  } else {
    auto* badge = new QLabel;
    badge->setFixedSize(64, 64);
    badge->setAlignment(Qt::AlignCenter);
    QColor tint = QColor::fromRgba(Brand::red);
    tint.setAlphaF(0.12);
    badge->setStyleSheet(QStringLiteral("background: %1; border-radius: 32px;").arg(tint.name(QColor::HexArgb)));
    badge->setPixmap(iconPixmap(QStringLiteral("power_settings_new"), 32, QColor::fromRgba(Brand::red),
                                devicePixelRatioF()));
    box->addWidget(badge, 0, Qt::AlignHCenter);
    QLabel* heading = makeLabel(s.t(QStringLiteral("host_not_running")), TextStyle::titleMedium);
    heading->setAlignment(Qt::AlignCenter);
    box->addWidget(heading);
  }
  QLabel* message = makeLabel(v.message, TextStyle::bodyMedium, !v.danger, "host_stopped_message");
  if (v.danger) message->setProperty("errorText", true);
  message->setMaximumWidth(460);
  message->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  message->setAlignment(compact ? Qt::AlignLeft : Qt::AlignCenter);
  // A wrapped label aligned inside a layout would shrink to its narrowest; a row of stretches keeps
  // it as wide as it may be.
  auto* holder = new QWidget;
  auto* hl = new QHBoxLayout(holder);
  hl->setContentsMargins(0, 0, 0, 0);
  if (!compact) hl->addStretch();
  hl->addWidget(message, 100);
  hl->addStretch();
  box->addWidget(holder);

  QPushButton* button;
  if (ctl.busy) {
    button = makeButton(ButtonKind::filled, s.t(QStringLiteral("status_starting")));
    button->setEnabled(false);
    auto* spin = new Spinner(16, button);
    auto* l = new QHBoxLayout(button);
    l->setContentsMargins(12, 0, 0, 0);
    l->addWidget(spin, 0, Qt::AlignLeft | Qt::AlignVCenter);
    l->addStretch();
    button->setStyleSheet(QStringLiteral("QPushButton { padding-left: 36px; }"));
  } else {
    button = makeButton(ButtonKind::filled, s.t(v.buttonKey),
                        v.buttonKey == QLatin1String("restart_host") ? QStringLiteral("replay") : QStringLiteral("play_arrow"));
    connect(button, &QPushButton::clicked, this, [this] { run(); });
  }
  button->setObjectName(QStringLiteral("host_start"));
  box->addWidget(button, 0, align);
}

void HostStopped::run() {
  QPointer<QWidget> owner = owner_;
  HostController& ctl = ctl_;
  auto done = [owner, ctlAlive = QPointer<HostController>(&ctl)](bool ok) {
    if (!shown(owner) || !ctlAlive) return;
    const S s = S::of();
    if (ok)
      showToast(owner, s.t(QStringLiteral("host_started")), ToastKind::success);
    else
      showToast(owner, startFailedMessage(s, HostController::logPath(), ctlAlive->startFailure), ToastKind::error);
  };
  // The start changes the controller's phase at once, which replaces this view: nothing here is touched
  // after the call.
  if (ctl.phase == HostPhase::foreign)
    ctl.restart(done);
  else
    ctl.start(done);
}

// ---- AccessCard ----

AccessCard::AccessCard(HostController& ctl, bool onAccessPage, QWidget* parent)
    : QFrame(parent), ctl_(ctl), onAccessPage_(onAccessPage) {
  setObjectName(QStringLiteral("access_card"));
  setProperty("card", true);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(20, 20, 20, 20);
  box->setSpacing(16);
  box->addWidget(makeCardHead(QStringLiteral("screen_share"), QString(), QString(), "access_title", "access_hint"));
  bodyBox_ = new QVBoxLayout;
  bodyBox_->setContentsMargins(0, 0, 0, 0);
  box->addLayout(bodyBox_);
  connect(&ctl_, &HostController::changed, this, [this] { refresh(); });
  refresh();
}

void AccessCard::refresh() {
  const S s = S::of();
  findChild<QLabel*>(QStringLiteral("access_title"))->setText(s.t(QStringLiteral("allow_remote")));
  findChild<QLabel*>(QStringLiteral("access_hint"))->setText(s.t(QStringLiteral("allow_remote_hint")));
  Body want = Body::stopped;
  switch (accessBody(ctl_.phase)) {
    case AccessBody::credentials: want = Body::credentials; break;
    case AccessBody::starting: want = Body::starting; break;
    case AccessBody::stopped: want = Body::stopped; break;
  }
  // The stopped body shows the phase's message and the busy state, so it is made again when they change.
  if (want != kind_ || s.language() != language_ || busy_ != ctl_.busy || phase_ != static_cast<int>(ctl_.phase)) {
    language_ = s.language();
    busy_ = ctl_.busy;
    phase_ = static_cast<int>(ctl_.phase);
    buildBody(want);
  }
  if (kind_ != Body::credentials) return;
  const std::optional<QString> id = ctl_.id();
  id_->setText(formatId(id));
  copyId_->setEnabled(id.has_value());
  const QString pw = ctl_.tempPassword();
  if (password_->text() != pw) {
    password_->setText(pw);
    // The new password fades in through its text colour: an opacity effect on the label stops it from
    // drawing at all once the dashboard page around it has faded in with an effect of its own.
    auto* fade = new QVariantAnimation(password_);
    fade->setDuration(150);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    QLabel* label = password_;
    connect(fade, &QVariantAnimation::valueChanged, label, [label](const QVariant& v) {
      QColor c = Theme::current().colors.onSurface;
      c.setAlphaF(v.toReal());
      label->setStyleSheet(QStringLiteral("color: %1;").arg(c.name(QColor::HexArgb)));
    });
    connect(fade, &QVariantAnimation::finished, label, [label] { label->setStyleSheet(QString()); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
  }
  copyPassword_->setEnabled(!pw.isEmpty());
  const bool online = ctl_.online();
  dot_->setColour(QColor::fromRgba(online ? Brand::green : Brand::amber));
  dot_->setPulse(!online);
  statusText_->setText(s.t(connectionLineKey(online, ctl_.serverSet())));
  const QString hint = online ? QString() : serverHint(s, ctl_.status, localAddresses(), onAccessPage_ ? HintPlace::accessPage : HintPlace::elsewhere);
  statusHint_->setText(hint);
  statusHint_->setVisible(!hint.isEmpty());
}

void AccessCard::buildBody(Body b) {
  const int before = body_ ? body_->height() : 0;
  if (body_) {
    bodyBox_->removeWidget(body_);
    body_->hide();
    body_->deleteLater();
  }
  kind_ = b;
  id_ = password_ = statusText_ = statusHint_ = nullptr;
  copyId_ = copyPassword_ = nullptr;
  dot_ = nullptr;
  const S s = S::of();
  body_ = new QWidget;
  auto* box = new QVBoxLayout(body_);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(14);
  if (b == Body::credentials) {
    QFont figures(QStringLiteral("DejaVu Sans Mono"));
    figures.setPixelSize(30);
    figures.setBold(true);
    box->addWidget(makeLabel(s.t(QStringLiteral("your_id")), TextStyle::bodySmall, true));
    id_ = new QLabel;
    id_->setObjectName(QStringLiteral("host_id"));
    id_->setFont(figures);
    id_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* copyId = new IconButton(QStringLiteral("content_copy"), s.t(QStringLiteral("copy")));
    copyId->setObjectName(QStringLiteral("copy_id"));
    copyId->setAccessibleName(s.t(QStringLiteral("copy_id")));
    connect(copyId, &QAbstractButton::clicked, this, [this] {
      if (auto id = ctl_.id()) copyWithToast(this, *id);
    });
    copyId_ = copyId;
    auto* idRow = hbox({id_, copyId});
    static_cast<QHBoxLayout*>(idRow->layout())->addStretch();
    box->addWidget(idRow);

    box->addWidget(makeLabel(s.t(QStringLiteral("temp_password")), TextStyle::bodySmall, true));
    password_ = new QLabel;
    password_->setObjectName(QStringLiteral("host_temp_pw"));
    QFont spaced(QStringLiteral("DejaVu Sans Mono"));
    spaced.setPixelSize(24);
    spaced.setBold(true);
    spaced.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    password_->setFont(spaced);
    password_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* copyPw = new IconButton(QStringLiteral("content_copy"), s.t(QStringLiteral("copy")));
    copyPw->setObjectName(QStringLiteral("copy_temp_pw"));
    copyPw->setAccessibleName(s.t(QStringLiteral("copy_temp_password")));
    connect(copyPw, &QAbstractButton::clicked, this, [this] {
      const QString pw = ctl_.tempPassword();
      if (!pw.isEmpty()) copyWithToast(this, pw);
    });
    copyPassword_ = copyPw;
    auto* renew = new IconButton(QStringLiteral("refresh"), s.t(QStringLiteral("new_password")));
    renew->setObjectName(QStringLiteral("new_temp_pw"));
    connect(renew, &QAbstractButton::clicked, this, [this] { newPassword(); });
    auto* pwRow = hbox({password_, copyPw, renew});
    static_cast<QHBoxLayout*>(pwRow->layout())->addStretch();
    box->addWidget(pwRow);

    dot_ = new StatusDot(QColor::fromRgba(Brand::amber), 8, false);
    statusText_ = makeLabel(QString(), TextStyle::bodySmall, true, "host_status_text");
    // Under the state, in line with its text: what to do while there is no server.
    statusHint_ = makeLabel(QString(), TextStyle::bodySmall, true, "host_status_hint");
    statusHint_->hide();
    auto* status = new QWidget;
    auto* grid = new QGridLayout(status);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    grid->addWidget(dot_, 0, 0, Qt::AlignVCenter);
    grid->addWidget(statusText_, 0, 1);
    grid->addWidget(statusHint_, 1, 1);
    grid->setColumnStretch(1, 1);
    box->addWidget(status);
  } else if (b == Body::starting) {
    auto* line = hbox({new Spinner(16), makeLabel(s.t(QStringLiteral("status_starting")), TextStyle::bodyMedium, true,
                                              "host_starting_text")},
                      10);
    static_cast<QHBoxLayout*>(line->layout())->addStretch();
    box->addWidget(line);
  } else {
    box->addWidget(new HostStopped(ctl_, true, this));
  }
  bodyBox_->addWidget(body_);
  body_->show();
  // The card grows or shrinks to its new body smoothly.
  if (before > 0 && isVisible()) {
    const int after = body_->sizeHint().height();
    auto* grow = new QPropertyAnimation(body_, "maximumHeight", body_);
    grow->setDuration(240);
    grow->setEasingCurve(QEasingCurve::OutCubic);
    grow->setStartValue(before);
    grow->setEndValue(after);
    QPointer<QWidget> b2 = body_;
    connect(grow, &QPropertyAnimation::finished, body_, [b2] {
      if (b2) b2->setMaximumHeight(QWIDGETSIZE_MAX);
    });
    grow->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

void AccessCard::newPassword() {
  askAgent(
      ctl_, this, false,
      [](HostApi& api, auto finish) {
        // Only a new password the agent handed back counts as done.
        api.regenerateTempPassword([finish](std::optional<QString> pw) { finish(pw.has_value()); });
      },
      [this](bool ok) { toastOutcome(this, ok, QStringLiteral("temp_password_new")); });
}

// ---- HostPanel ----

HostPanel::HostPanel(AppContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx), ctl_(ctx.hostCtl) {
  setObjectName(QStringLiteral("host_panel"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  page_ = new PageFrame(820);
  outer->addWidget(page_);
  title_ = makeLabel(QString(), TextStyle::titleLarge, false, "host_panel_title");
  page_->addSection(title_);
  access_ = new AccessCard(ctl_, true);
  page_->addSection(access_);
  connect(&ctl_, &HostController::changed, this, [this] { rebuild(); });
  connect(&ctx_.settings, &AppSettings::changed, this, [this] { rebuild(true); });
  rebuild(true);
}

QString HostPanel::signature() const {
  const QByteArray status = ctl_.status ? QJsonDocument(*ctl_.status).toJson(QJsonDocument::Compact) : QByteArray();
  return phaseName(ctl_.phase) + u'|' + (ctl_.busy ? u'1' : u'0') + (installing_ ? u'1' : u'0') + u'|' +
         S::of().language() + u'|' + QString::fromUtf8(status);
}

void HostPanel::rebuild(bool force) {
  // The poll notifies every 2 s; the page is made again only when what it shows has changed.
  const QString sig = signature();
  if (!force && sig == shown_) return;
  shown_ = sig;
  const S s = S::of();
  title_->setText(s.t(QStringLiteral("nav_remote_access")));
  if (force) access_->refresh();
  QVBoxLayout* box = page_->renewSection(rest_);
  const PanelLayout layout = panelLayout(ctl_.phase, ctl_.status.has_value());
  access_->setVisible(layout != PanelLayout::stopped);
  if (layout == PanelLayout::stopped) {
    auto* card = new QFrame;
    card->setProperty("card", true);
    card->setObjectName(QStringLiteral("host_stopped_card"));
    auto* cl = new QVBoxLayout(card);
    cl->setContentsMargins(24, 32, 24, 32);
    cl->addWidget(new HostStopped(ctl_, false, this));
    box->addWidget(card);
  } else if (layout == PanelLayout::full) {
    auto* banner = new MessageBanner(s.t(QStringLiteral("scam_warning")), ToastKind::warning);
    banner->setObjectName(QStringLiteral("scam_warning"));
    box->addWidget(banner);
    box->addWidget(buildSettings());
  }
  page_->addSection(rest_);
  rest_->show();
}

QWidget* HostPanel::buildSettings() {
  const S s = S::of();
  const HostView v = HostView::read(*ctl_.status);
  auto* w = new QWidget;
  auto* box = new QVBoxLayout(w);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(20);

  // Active session
  SettingRow* sessionRow;
  if (v.session) {
    QPushButton* end = makeTonalButton(s.t(QStringLiteral("disconnect")), QStringLiteral("link_off"));
    end->setObjectName(QStringLiteral("host_disconnect"));
    connect(end, &QPushButton::clicked, this, [this] { disconnectSession(); });
    sessionRow = new SettingRow(QStringLiteral("person"),
                                s.t(QStringLiteral("remote_user_connected"), {{QStringLiteral("who"), v.session->remote}}),
                                v.session->via, end);
  } else {
    sessionRow = new SettingRow(QStringLiteral("person_outline"), s.t(QStringLiteral("no_session")));
  }
  sessionRow->setObjectName(QStringLiteral("row_session"));
  box->addWidget(new SettingsGroup(s.t(QStringLiteral("active_session")), {sessionRow}));

  // Security
  QPushButton* setPw = makeButton(ButtonKind::outlined,
                                  s.t(v.hasPermanentPassword ? QStringLiteral("change") : QStringLiteral("set_password")));
  setPw->setObjectName(QStringLiteral("set_perm"));
  connect(setPw, &QPushButton::clicked, this, [this] { setPermanentPassword(); });
  QList<QWidget*> pwButtons{setPw};
  if (v.hasPermanentPassword) {
    QPushButton* remove = makeButton(ButtonKind::text, s.t(QStringLiteral("remove_password")));
    remove->setObjectName(QStringLiteral("remove_perm"));
    remove->setProperty("danger", true);
    connect(remove, &QPushButton::clicked, this, [this] { removePermanentPassword(); });
    pwButtons.append(remove);
  }
  auto* pwRow = new SettingRow(
      QStringLiteral("vpn_key"), s.t(QStringLiteral("permanent_password")),
      v.hasPermanentPassword ? s.t(QStringLiteral("is_set")) + QStringLiteral(" · ••••••••") : s.t(QStringLiteral("unattended_hint")),
      hbox(pwButtons));
  pwRow->setObjectName(QStringLiteral("row_permanent_password"));

  // A switch that sends its one configuration field to the agent when turned.
  auto fieldSwitch = [this](const QString& name, const QString& field, bool on) {
    auto* sw = new Switch;
    sw->setObjectName(name);
    sw->setChecked(on);
    connect(sw, &QAbstractButton::toggled, this, [this, field](bool now) { set(QJsonObject{{field, now}}); });
    return sw;
  };
  Switch* confirm = fieldSwitch(QStringLiteral("require_confirmation"), QStringLiteral("require_confirmation"),
                                v.requireConfirmation);
  auto* confirmRow = new SettingRow(QStringLiteral("how_to_reg"), s.t(QStringLiteral("require_confirmation")),
                                    s.t(QStringLiteral("require_confirmation_hint")), confirm);

  Switch* direct = fieldSwitch(QStringLiteral("direct_access"), QStringLiteral("direct_enabled"), v.directEnabled);
  const QString ports = s.t(QStringLiteral("direct_ports"), {{QStringLiteral("port"), v.directPort}});
  auto* directRow =
      new SettingRow(QStringLiteral("settings_ethernet"), s.t(QStringLiteral("direct_access")), ports, direct);
  directRow->setObjectName(QStringLiteral("row_direct_access"));
  box->addWidget(new SettingsGroup(s.t(QStringLiteral("security")), {pwRow, confirmRow, directRow}));

  // Host settings
  const QString url = v.serverUrl;
  auto* edit = new IconButton(QStringLiteral("edit"), s.t(QStringLiteral("server_address")));
  edit->setObjectName(QStringLiteral("host_server_edit"));
  // The row opens the same dialog and is the keyboard's one stop for it; the pencil is for the pointer.
  edit->setFocusPolicy(Qt::NoFocus);
  connect(edit, &QAbstractButton::clicked, this, [this, url] { editServer(url); });
  auto* serverRow = new SettingRow(QStringLiteral("dns"), s.t(QStringLiteral("server_address")), url, edit,
                                   [this, url] { editServer(url); });
  serverRow->setObjectName(QStringLiteral("host_server"));

  const QString choice = hostQualityChoice(v.maxWidth, v.fps, v.bitrate);
  auto* quality = new SelectBox(choice, SelectBox::items(hostQualityChoices(choice, s)), [this](const QVariant& c) {
    if (auto fields = hostQualityFields(c.toString())) set(*fields);
  });
  quality->setObjectName(QStringLiteral("host_quality"));
  auto* qualityRow = new SettingRow(QStringLiteral("high_quality"), s.t(QStringLiteral("default_quality")),
                                    hostQualitySubtitle(s, v.maxWidth, v.fps, v.bitrate), quality);
  qualityRow->setObjectName(QStringLiteral("row_host_quality"));

  auto* codec = new SelectBox(v.codec,
                              {{QStringLiteral("auto"), s.t(QStringLiteral("codec_auto"))},
                               {QStringLiteral("h264"), QStringLiteral("H.264")}},
                              [this](const QVariant& c) { set(QJsonObject{{QStringLiteral("codec"), c.toString()}}); });
  codec->setObjectName(QStringLiteral("host_codec"));
  auto* codecRow = new SettingRow(QStringLiteral("videocam"), s.t(QStringLiteral("video_codec")),
                                  s.t(QStringLiteral("video_codec_hint")), codec);

  const ServiceRowView sv = serviceRow(s, v.serviceMode, v.version, installing_);
  QWidget* serviceTrailing;
  if (sv.done) {
    serviceTrailing = new IconView(QStringLiteral("check_circle"), 22, QColor::fromRgba(Brand::green));
    serviceTrailing->setObjectName(QStringLiteral("service_ok"));
  } else {
    QPushButton* install = makeButton(ButtonKind::outlined, sv.buttonLabel, QStringLiteral("admin_panel_settings"));
    install->setObjectName(sv.buttonId);
    install->setEnabled(sv.buttonEnabled);
    connect(install, &QPushButton::clicked, this, [this] { installService(); });
    serviceTrailing = install;
  }
  auto* service = new SettingRow(sv.done ? QStringLiteral("check") : QStringLiteral("miscellaneous_services"),
                                 s.t(QStringLiteral("run_as_service")), sv.subtitle, serviceTrailing);
  service->setObjectName(QStringLiteral("row_service"));
  box->addWidget(new SettingsGroup(s.t(QStringLiteral("host_settings")), {serverRow, qualityRow, codecRow, service}));

  QLabel* version = makeLabel(s.t(QStringLiteral("version")) + u' ' + v.version + QStringLiteral(" · ") + v.host,
                          TextStyle::bodySmall, true, "host_version_line");
  box->addWidget(version);
  return w;
}

void HostPanel::set(const QJsonObject& fields, std::function<void(bool)> done) {
  askAgent(
      ctl_, this, false,
      [fields](HostApi& api, auto finish) { api.setConfig(fields, [finish](HostApi::Json r) { finish(replyOk(r)); }); },
      [done](bool ok) {
        if (done) done(ok);
      });
}

void HostPanel::editServer(const QString& current) {
  const S s = S::of();
  auto* panel = new DialogPanel(QStringLiteral("dns"), QColor::fromRgba(Brand::blue), s.t(QStringLiteral("server_address")));
  panel->setContentWidth(420);
  auto* field = new QLineEdit(current);
  field->setObjectName(QStringLiteral("server_field"));
  field->setAccessibleName(s.t(QStringLiteral("server_address")));
  field->setPlaceholderText(QStringLiteral("wss://signal.example.com/ws"));
  field->addAction(makeIcon(QStringLiteral("dns"), 18, Theme::current().colors.onSurfaceVariant), QLineEdit::LeadingPosition);
  auto* error = makeLabel(QString(), TextStyle::bodySmall, false, "server_error");
  error->setProperty("errorText", true);
  error->hide();
  panel->content()->addWidget(field);
  panel->content()->addWidget(error);
  const DialogButtons buttons = panel->addCancelAndConfirm(
      s.t(QStringLiteral("save")), QStringLiteral("server_cancel"), QStringLiteral("server_dialog_save"));
  QPointer<HostPanel> self(this);
  openFormDialog(this, panel, buttons, field, [self, field, error](ModalOverlay* o) {
    const std::optional<QString> url = checkServerAddress(field->text());
    if (!url) {
      // The error stays until a valid submit.
      error->setText(S::of().t(QStringLiteral("server_address_invalid")));
      error->show();
      setStyleProp(field, "error", true);
      return;
    }
    o->close();
    if (!self || url->isEmpty()) return;
    self->set(QJsonObject{{QStringLiteral("server_url"), *url}}, [self](bool ok) {
      if (self) toastOutcome(self, ok, QStringLiteral("saved"));
    });
  });
}

void HostPanel::setPermanentPassword() {
  const S s = S::of();
  auto* panel = new DialogPanel(QStringLiteral("vpn_key"), QColor::fromRgba(Brand::blue), s.t(QStringLiteral("permanent_password")));
  panel->setContentWidth(332);
  QLabel* hint = makeLabel(s.t(QStringLiteral("unattended_hint")), TextStyle::bodySmall, true);
  panel->content()->addWidget(hint);
  panel->content()->addWidget(makeLabel(s.t(QStringLiteral("password")), TextStyle::labelLarge));
  auto* field = new PasswordField(QStringLiteral("lock"), QStringLiteral("perm_pw_eye"));
  field->setObjectName(QStringLiteral("perm_pw"));
  field->setAccessibleName(s.t(QStringLiteral("password")));
  QLabel* help = makeLabel(s.t(QStringLiteral("password_too_short")), TextStyle::bodySmall, true, "perm_pw_help");
  // The hint under the field is what a screen reader says after the field's name.
  field->setAccessibleDescription(help->text());
  panel->content()->addWidget(field);
  panel->content()->addWidget(help);
  auto showError = [help](bool on) {
    setStyleProp(help, "muted", !on);
    setStyleProp(help, "errorText", on);
  };
  connect(field, &QLineEdit::textEdited, help, [field, showError] {
    showError(false);
    setStyleProp(field, "error", false);
  });
  const DialogButtons buttons = panel->addCancelAndConfirm(
      s.t(QStringLiteral("save")), QStringLiteral("perm_pw_cancel"), QStringLiteral("perm_pw_save"));
  QPointer<HostPanel> self(this);
  openFormDialog(this, panel, buttons, field, [self, field, showError](ModalOverlay* o) {
    const QString pw = field->text();
    if (!longEnoughPassword(pw)) {
      showError(true);
      setStyleProp(field, "error", true);
      return;
    }
    o->close();
    if (!self) return;
    askAgent(
        self->ctl_, self, HostApi::Json(), [pw](HostApi& api, auto finish) { api.setPassword(pw, finish); },
        [view = self.data()](const HostApi::Json& reply) {
          const QString key = passwordReplyKey(reply);
          showToast(view, S::of().t(key), key == QLatin1String("password_set") ? ToastKind::success : ToastKind::error);
        });
  });
}

void HostPanel::removePermanentPassword() {
  const S s = S::of();
  QPointer<HostPanel> self(this);
  confirmDialog(this, s.t(QStringLiteral("remove_password")), s.t(QStringLiteral("unattended_hint")),
                s.t(QStringLiteral("remove_password")), QStringLiteral("vpn_key_off"), [self](bool yes) {
                  if (!yes || !self) return;
                  askAgent(
                      self->ctl_, self, false,
                      [](HostApi& api, auto finish) {
                        api.setPassword(std::nullopt, [finish](HostApi::Json r) { finish(replyOk(r)); });
                      },
                      [view = self.data()](bool ok) { toastOutcome(view, ok, QStringLiteral("password_removed")); });
                }, true);
}

void HostPanel::disconnectSession() {
  askAgent(
      ctl_, this, false,
      [](HostApi& api, auto finish) { api.disconnect([finish](HostApi::Json r) { finish(replyOk(r)); }); },
      [this](bool ok) { toastOutcome(this, ok, QStringLiteral("disconnected_user")); });
}

void HostPanel::installService() {
  installing_ = true;
  rebuild(true);
  QPointer<HostPanel> self(this);
  auto finish = [self](bool installed, bool reported) {
    if (!self) return;
    self->installing_ = false;
    self->rebuild(true);
    const ToastText t = installOutcome(installed, reported);
    showToast(self, S::of().t(t.key), t.error ? ToastKind::error : ToastKind::success);
  };
  // The administrator prompt keeps the elevated run waiting on the user, so it runs off the UI thread.
  runInBackground([] { return HostApi::installService(); }, [self, finish](bool installed) {
    if (!self) return;
    if (!installed) return finish(false, false);
    self->ctl_.waitForService([finish](bool ok) { finish(true, ok); });
  });
}

}  // namespace zelk::app
