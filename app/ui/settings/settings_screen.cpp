#include "ui/settings/settings_screen.hpp"

#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "core/app_update.hpp"
#include "core/desktop_shell.hpp"
#include "core/host_api.hpp"
#include "core/host_controller.hpp"
#include "core/settings.hpp"
#include "core/strings.hpp"
#include "core/test_mode.hpp"
#include "ui/host_panel/host_panel.hpp"
#include "ui/host_panel/host_panel_logic.hpp"
#include "ui/settings/licences_page.hpp"
#include "ui/settings/settings_logic.hpp"
#include "ui/shell/background.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/page_views.hpp"
#include "ui/views/spoken_names.hpp"
#include "ui/views/theme.hpp"
#include "ui/views/toasts.hpp"

namespace zelk::app {

// ---- UpdateRow ----

UpdateRow::UpdateRow(AppUpdater& updater, std::function<void()> restart, QWidget* parent)
    : QWidget(parent), updater_(updater), restart_(std::move(restart)) {
  setObjectName(QStringLiteral("update_row"));
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  connect(&updater_, &AppUpdater::changed, this, [this] { rebuild(); });
  rebuild();
}

void UpdateRow::rebuild() {
  const S s = S::of();
  const UpdateRowView v = updateRowView(s, updater_.state(), updater_.version(), updater_.progress());
  using C = UpdateRowView::Control;
  QWidget* trailing = nullptr;
  AppUpdater& u = updater_;
  switch (v.control) {
    case C::refresh:
    case C::refreshDisabled: {
      QPushButton* b = makeButton(ButtonKind::text, s.t(QStringLiteral("refresh")));
      b->setObjectName(QStringLiteral("update_check"));
      b->setEnabled(v.control == C::refresh);
      connect(b, &QPushButton::clicked, this, [&u] { u.check(); });
      trailing = b;
      break;
    }
    case C::spinner: trailing = new Spinner(18); break;
    case C::download: {
      QPushButton* b = makeTonalButton(s.t(QStringLiteral("update_download")));
      b->setObjectName(QStringLiteral("update_download"));
      connect(b, &QPushButton::clicked, this, [&u] { u.download(); });
      trailing = b;
      break;
    }
    case C::restart: {
      QPushButton* b = makeButton(ButtonKind::filled, s.t(QStringLiteral("update_restart")));
      b->setObjectName(QStringLiteral("update_restart"));
      // The update step replaces the installation after the app has gone; restartForUpdate ends the app
      // without applying the update a second time.
      connect(b, &QPushButton::clicked, this, [this] {
        if (restart_) restart_();
      });
      trailing = b;
      break;
    }
  }
  if (row_) {
    layout()->removeWidget(row_);
    row_->hide();
    row_->deleteLater();
  }
  auto* row = new SettingRow(QStringLiteral("system_update"), s.t(QStringLiteral("update_check")), v.subtitle, trailing);
  row->setObjectName(QStringLiteral("update_row_inner"));
  row_ = row;
  layout()->addWidget(row_);
  row_->show();
  if (auto* w = window()) row->applyWidth(w->width());
}

// ---- SettingsScreen ----

SettingsScreen::SettingsScreen(AppContext& ctx, QWidget* parent, AppUpdater* updater,
                               std::function<void()> restartForUpdate)
    : QWidget(parent),
      ctx_(ctx),
      updater_(updater ? *updater : AppUpdater::instance()),
      restartForUpdate_(std::move(restartForUpdate)),
      testMode_(isTestMode()) {
  setObjectName(QStringLiteral("settings_screen"));
  const std::optional<QString> stored = ctx_.settings.store().contains(QStringLiteral("server_url"))
                                            ? std::optional<QString>(ctx_.settings.serverUrl())
                                            : std::nullopt;
  serverText_ = stored.value_or(AppSettings::defaultServerUrl());
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  page_ = new PageFrame(820);
  outer->addWidget(page_);
  connect(&ctx_.settings, &AppSettings::changed, this, [this] { rebuild(); });
  if (!testMode_) {
    connect(&ctx_.hostCtl, &HostController::changed, this, [this] {
      // The adapters' addresses come with every poll; the page changes only when they do.
      const QString macs = wakeMacs(ctx_.hostCtl.status).join(u',');
      if (macs != wakeShown_) rebuild();
    });
    QPointer<SettingsScreen> self(this);
    QTimer::singleShot(0, this, [self] {
      if (!self) return;
      self->autostart_ = Autostart::enabled();
      self->rebuild();
    });
    checkWol();
  }
  rebuild();
}

void SettingsScreen::rebuild() {
  const S s = S::of();
  QVBoxLayout* box = page_->renewSection(body_);
  box->addWidget(makeLabel(s.t(QStringLiteral("tab_settings")), TextStyle::titleLarge, false, "settings_title"));
  box->addWidget(general());
  box->addWidget(remoteDesk());
  if (QWidget* w = wake()) box->addWidget(w);
  box->addWidget(connection());
  box->addWidget(about());
  page_->addSection(body_);
  body_->show();
}

QWidget* SettingsScreen::general() {
  const S s = S::of();
  AppSettings& st = ctx_.settings;
  auto* language = new SelectBox(shownLanguage(st), SelectBox::items(languageChoices()), [&st](const QVariant& v) {
    // The whole app follows the stored choice; the translator switches first so every rebuild reads it.
    S::setLanguage(v.toString());
    st.setLanguage(v.toString());
  });
  language->setObjectName(QStringLiteral("language"));
  QList<QWidget*> rows{new SettingRow(QStringLiteral("language"), s.t(QStringLiteral("language")), {}, language)};

  auto* theme = new QWidget;
  // Three exclusive choices in a group that a screen reader names as the row does.
  speakAs(theme, SpokenAs::group);
  theme->setObjectName(QStringLiteral("theme"));
  theme->setAccessibleName(s.t(QStringLiteral("appearance")));
  auto* tl = new QHBoxLayout(theme);
  tl->setContentsMargins(0, 0, 0, 0);
  tl->setSpacing(4);
  const QString current = st.theme();
  for (const char* value : {"system", "light", "dark"}) {
    // Read as what it is before its text makes a screen reader's interface for it.
    auto* b = new QPushButton;
    speakAs(b, SpokenAs::choice);
    b->setText(s.t(QStringLiteral("theme_") + QLatin1String(value)));
    b->setObjectName(QStringLiteral("theme_") + QLatin1String(value));
    b->setCheckable(true);
    b->setChecked(current == QLatin1String(value));
    b->setCursor(Qt::PointingHandCursor);
    b->setProperty("segment", true);
    const QString v = QLatin1String(value);
    connect(b, &QPushButton::clicked, this, [&st, v] { st.setTheme(v); });
    tl->addWidget(b);
  }
  rows.append(new SettingRow(QStringLiteral("palette"), s.t(QStringLiteral("appearance")), {}, theme));

  if (!testMode_) {
    auto* sw = new Switch;
    sw->setObjectName(QStringLiteral("autostart"));
    sw->setChecked(autostart_.value_or(false));
    sw->setEnabled(autostart_.has_value());
    connect(sw, &QAbstractButton::clicked, this, [this](bool on) { setAutostart(on); });
    // Without a notification area the autostarted app opens as a window, and the hint says so.
    const bool area = QSystemTrayIcon::isSystemTrayAvailable();
    rows.append(new SettingRow(QStringLiteral("power_settings_new"), s.t(QStringLiteral("autostart")),
                               s.t(Autostart::hintKey(area)), sw));
  }
  return new SettingsGroup(s.t(QStringLiteral("general")), rows);
}

QWidget* SettingsScreen::remoteDesk() {
  const S s = S::of();
  AppSettings& st = ctx_.settings;
  QList<std::pair<QVariant, QString>> qualities;
  for (Quality q : {Quality::low, Quality::balanced, Quality::high})
    qualities.append({qualityName(q), s.t(QStringLiteral("q_") + qualityName(q))});
  auto* quality = new SelectBox(qualityName(st.quality()), qualities, [&st](const QVariant& v) {
    if (auto q = qualityFromName(v.toString())) st.setQuality(*q);
  });
  quality->setObjectName(QStringLiteral("quality"));

  auto* mode = new SelectBox(mouseModeName(st.mouseMode()),
                             {{mouseModeName(MouseMode::touchpad), s.t(QStringLiteral("mode_touchpad"))},
                              {mouseModeName(MouseMode::direct), s.t(QStringLiteral("mode_direct"))}},
                             [&st](const QVariant& v) {
                               if (auto m = mouseModeFromName(v.toString())) st.setMouseMode(*m);
                             });
  mode->setObjectName(QStringLiteral("mouse_mode"));

  auto* sound = new Switch;
  sound->setObjectName(QStringLiteral("remote_sound"));
  sound->setChecked(st.audio());
  connect(sound, &QAbstractButton::clicked, this, [&st](bool on) { st.setAudio(on); });

  return new SettingsGroup(
      s.t(QStringLiteral("remote_desk")),
      {new SettingRow(QStringLiteral("high_quality"), s.t(QStringLiteral("default_quality")), {}, quality),
       new SettingRow(QStringLiteral("mouse"), s.t(QStringLiteral("default_mouse_mode")), {}, mode),
       new SettingRow(QStringLiteral("volume_up"), s.t(QStringLiteral("remote_sound")),
                      s.t(QStringLiteral("remote_sound_hint")), sound)});
}

QWidget* SettingsScreen::wake() {
  const S s = S::of();
  QList<QWidget*> rows;
  if (!testMode_) {
    const QStringList macs = wakeMacs(ctx_.hostCtl.status);
    wakeShown_ = macs.join(u',');
    const bool ready = wolReady_.value_or(false);
    QWidget* trailing;
    if (ready) {
      auto* pill = new Pill(s.t(QStringLiteral("wake_active")), QStringLiteral("check"), QColor::fromRgba(Brand::green));
      pill->setObjectName(QStringLiteral("wol_active"));
      auto* again = new IconButton(QStringLiteral("refresh"), s.t(QStringLiteral("wake_reapply")));
      again->setObjectName(QStringLiteral("wol_reapply"));
      again->setEnabled(!wolBusy_);
      connect(again, &QAbstractButton::clicked, this, [this] { enableWol(); });
      trailing = new QWidget;
      auto* l = new QHBoxLayout(trailing);
      l->setContentsMargins(0, 0, 0, 0);
      l->addWidget(pill);
      l->addWidget(again);
    } else {
      QPushButton* b = makeTonalButton(s.t(wolBusy_ ? QStringLiteral("installing") : QStringLiteral("wake_enable")));
      b->setObjectName(QStringLiteral("wol_enable"));
      b->setEnabled(!wolBusy_);
      connect(b, &QPushButton::clicked, this, [this] { enableWol(); });
      trailing = b;
    }
    auto* row = new SettingRow(QStringLiteral("power"), s.t(QStringLiteral("wake_this")), wakeSubtitle(s, ready, macs),
                               trailing);
    row->setObjectName(QStringLiteral("wol_row"));
    rows.append(row);
  }
  rows.append(new SettingRow(QStringLiteral("info_outline"), s.t(QStringLiteral("wake")), s.t(QStringLiteral("wake_how"))));
  return new SettingsGroup(s.t(QStringLiteral("wake_section")), rows);
}

QWidget* SettingsScreen::connection() {
  const S s = S::of();
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("server_row"));
  auto* grid = new QVBoxLayout(row);
  grid->setContentsMargins(16, 12, 16, 12);
  grid->setSpacing(6);
  grid->addWidget(makeLabel(s.t(QStringLiteral("server_address")), TextStyle::bodySmall, true));
  auto* field = new QLineEdit(serverText_);
  field->setObjectName(QStringLiteral("server"));
  field->setAccessibleName(s.t(QStringLiteral("server_address")));
  field->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhUrlCharactersOnly);
  field->addAction(makeIcon(QStringLiteral("dns"), 18, Theme::current().colors.onSurfaceVariant),
                   QLineEdit::LeadingPosition);
  if (!serverError_.isEmpty()) field->setProperty("error", true);
  QPushButton* save = makeTonalButton(s.t(QStringLiteral("save")));
  save->setObjectName(QStringLiteral("server_save"));
  auto* line = new QHBoxLayout;
  line->setSpacing(10);
  line->addWidget(field, 1);
  line->addWidget(save);
  grid->addLayout(line);
  QLabel* error = makeLabel(serverError_, TextStyle::bodySmall, false, "server_error");
  error->setProperty("errorText", true);
  error->setVisible(!serverError_.isEmpty());
  grid->addWidget(error);
  connect(field, &QLineEdit::textEdited, this, [this, field, error](const QString& t) {
    serverText_ = t;
    if (serverError_.isEmpty()) return;
    serverError_.clear();
    error->hide();
    setStyleProp(field, "error", false);
  });
  connect(field, &QLineEdit::returnPressed, this, [this] { saveServer(); });
  connect(save, &QPushButton::clicked, this, [this] { saveServer(); });
  return new SettingsGroup(s.t(QStringLiteral("connection")), {row});
}

QWidget* SettingsScreen::about() {
  const S s = S::of();
  QList<QWidget*> rows{new SettingRow(QStringLiteral("info_outline"), s.t(QStringLiteral("app_title")),
                                      s.t(QStringLiteral("version")) + u' ' + appVersion())};
  if (!testMode_) rows.append(new UpdateRow(updater_, restartForUpdate_));
  auto* chevron = new IconView(QStringLiteral("chevron_right"), 22, Theme::current().colors.onSurfaceVariant);
  auto* licences = new SettingRow(QStringLiteral("gavel"), s.t(QStringLiteral("open_source_licenses")), {}, chevron,
                                  [this] { openLicenses(); });
  licences->setObjectName(QStringLiteral("licenses"));
  rows.append(licences);
  return new SettingsGroup(s.t(QStringLiteral("about")), rows);
}

void SettingsScreen::setAutostart(bool on) {
  autostart_ = on;
  QPointer<SettingsScreen> self(this);
  // After this click has been handled: the switch shows the request meanwhile.
  QTimer::singleShot(0, this, [self, on] {
    const bool ok = Autostart::set(on);
    const bool now = Autostart::enabled();
    if (!self) return;
    self->autostart_ = now;
    self->rebuild();
    if (!ok) showToast(self, S::of().t(QStringLiteral("err_generic")), ToastKind::error);
  });
}

void SettingsScreen::checkWol() {
  if (testMode_) return;
  QPointer<SettingsScreen> self(this);
  HostApi::wolReady([self](std::optional<bool> ready) {
    if (!self) return;
    self->wolReady_ = ready;
    self->rebuild();
  });
}

void SettingsScreen::enableWol() {
  const S s = S::of();
  QPointer<SettingsScreen> self(this);
  confirmDialog(this, s.t(QStringLiteral("wake_this")), s.t(QStringLiteral("wake_confirm")), s.t(QStringLiteral("wake_enable")),
                QStringLiteral("power_settings_new"), [self](bool yes) {
                  if (!yes || !self) return;
                  self->wolBusy_ = true;
                  self->rebuild();
                  runInBackground([] { return HostApi::enableWol(); }, [self](bool ok) {
                    if (!self) return;
                    HostApi::wolReady([self, ok](std::optional<bool> ready) {
                      if (!self) return;
                      self->wolReady_ = ready;
                      self->wolBusy_ = false;
                      self->rebuild();
                      // The toast tells how the set-up went, whatever the check found after it.
                      const S t = S::of();
                      if (ok)
                        showToast(self, t.t(QStringLiteral("wake_enabled")), ToastKind::success);
                      else
                        showToast(self, t.t(QStringLiteral("wake_enable_failed")), ToastKind::error);
                    });
                  });
                });
}

void SettingsScreen::saveServer() {
  const std::optional<QString> url = checkServerAddress(serverText_);
  if (!url) {
    serverError_ = S::of().t(QStringLiteral("server_address_invalid"));
    rebuild();
    return;
  }
  serverError_.clear();
  // The field keeps the text as typed; the store gets it trimmed.
  ctx_.settings.setServerUrl(*url);
  rebuild();
  showToast(this, S::of().t(QStringLiteral("saved")), ToastKind::success);
}

void SettingsScreen::openLicenses() { openLicencesPage(this); }

}  // namespace zelk::app
