#include <gtest/gtest.h>

#include <QLocale>
#include <QRegularExpression>
#include <QSet>

#include "core/strings.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

// The keys the screens and the app's core look up.
const char* const kKeys[] = {
    "app_title", "tab_settings", "remote_address", "remote_address_hint", "password", "connect", "connecting",
    "authenticating", "remove", "err_wrong_password", "err_wait", "err_offline", "err_blocked",
    "err_rate_limited", "err_busy", "err_failed", "err_server", "err_video_too_large", "err_video_unreadable",
    "closed", "closed_by_host", "disconnect", "mode_touchpad", "mode_direct", "quality", "q_low", "q_balanced",
    "q_high", "special_keys", "send_clipboard", "clipboard_sent", "keys_sent", "clipboard_received", "send_file",
    "file_sent", "stats", "stats_picture", "stats_link", "stats_video", "stats_unnamed_stream", "via_p2p",
    "via_relay", "your_id", "temp_password", "new_password", "permanent_password", "set_password",
    "remove_password", "password_set", "password_too_short", "host_not_running", "start_host",
    "server_offline", "server_not_set", "server_needed", "server_needed_page", "direct_without_server",
    "direct_without_server_port",
    "direct_without_server_off", "direct_access", "direct_ports", "active_session", "no_session", "scam_warning",
    "copied", "language", "language_tr", "language_en", "language_de",
    "server_address", "default_quality", "default_mouse_mode", "refresh", "about", "open_source_licenses",
    "oss_component", "oss_license", "oss_used_by", "oss_used_app", "oss_used_host", "oss_used_both", "oss_fetched",
    "oss_texts", "oss_full_text", "oss_powered_by",
    "save", "cancel", "version", "welcome_title", "welcome_language", "welcome_continue", "service_update",
    "service_outdated", "update_check", "update_checking", "update_uptodate", "update_available",
    "update_download", "update_downloading", "update_ready", "update_restart", "update_error",
    "update_unsupported", "update_banner", "update_later", "retry", "monitor", "fit_screen",
    "disconnect_confirm", "quit_confirm", "waiting_video", "file_sending", "sas_unavailable", "file_failed", "notif_title",
    "notif_text", "file_too_big", "remote_desk", "invalid_address", "open_sessions", "board_empty", "search",
    "rename", "favorite", "unfavorite", "forget_password", "remove_from_board", "password_saved", "more",
    "remember_password", "remember_password_hint", "remember_password_no_store", "remember_password_unavailable", "password_not_saved_no_store", "password_not_saved_refused",
    "ago_now", "ago_min", "ago_hour", "ago_day",
    "home_keep_open", "close", "waiting_approval", "err_rejected", "host_settings", "require_confirmation",
    "require_confirmation_hint", "server_address_invalid", "native_res", "custom", "video_codec",
    "video_codec_hint", "codec_auto", "run_as_service", "run_as_service_hint", "service_running", "install",
    "service_install_started", "service_not_active", "installing", "service_install_failed", "show_toolbar",
    "hide_toolbar", "sound_on", "sound_off", "sound_is_on", "sound_is_off", "remote_sound",
    "remote_sound_hint", "tray_open", "tray_quit", "tray_still_running", "autostart", "autostart_hint",
    "autostart_hint_window", "autostart_ask_title", "autostart_ask", "autostart_ask_window", "autostart_yes",
    "err_generic", "wake", "wake_section",
    "wake_this", "wake_this_hint", "wake_enable", "wake_active", "wake_reapply", "wake_ready_hint",
    "wake_enabled", "wake_enable_failed", "wake_mac", "wake_how", "wake_confirm", "wake_sent_relay",
    "wake_sent_local", "wake_other_network", "wake_failed", "nav_home", "win_minimize", "win_maximize",
    "win_restore", "win_close", "nav_devices", "nav_remote_access", "allow_remote", "allow_remote_hint",
    "control_remote", "control_remote_hint", "recent_devices", "see_all", "filter_all", "filter_fav",
    "filter_saved", "filter_open", "no_match", "status_ready", "status_offline", "status_starting",
    "status_stopped", "host_not_running_hint", "host_foreign", "restart_host", "host_started",
    "host_start_failed", "session_open", "session_live", "appearance", "theme_system", "theme_light",
    "theme_dark", "general", "connection", "security", "saved", "password_removed", "temp_password_new",
    "removed_from_board", "password_forgotten", "renamed", "devices_empty_title", "remove_board_confirm",
    "disconnected_user", "remote_user_connected", "unattended_hint", "is_set", "change", "show_password",
    "hide_password", "copy", "host_start_failed_cause", "start_cause_not_found", "start_cause_not_started",
    "start_cause_service_silent", "start_cause_port_taken", "start_cause_ended", "start_cause_silent",
};

// The app's own texts beside those: what a screen reader says for controls that show only an icon or
// whose words alone do not name their device, and the session's way out for the keyboard.
const char* const kSpokenKeys[] = {"copy_id",        "copy_temp_password", "more_for",         "favorite_for",
                                   "unfavorite_for", "disconnect_from",    "toolbar_keys_hint", "keys_scroll_left",
                                   "keys_scroll_right", "key_ctrl", "key_shift", "key_left", "key_up", "key_down",
                                   "key_right", "key_del", "key_backspace", "key_enter", "key_home", "key_end",
                                   "key_pgup", "key_pgdn", "key_prtsc", "ctrl_alt_del", "remote_picture",
                                   "oss_components"};
// Shown on screen besides those: the note that says how to take the keyboard back from a session.
const char* const kNoteKeys[] = {"keyboard_way_out"};

QStringList placeholders(const char* text) {
  static const QRegularExpression re(QStringLiteral("\\{[a-z]+\\}"));
  QStringList out;
  for (auto it = re.globalMatch(QString::fromUtf8(text)); it.hasNext();) out << it.next().captured();
  out.sort();
  return out;
}

TEST(Translations, EveryKeyHasAllThreeTextsWithTheSamePlaceholders) {
  QSet<QString> table;
  for (const Translation& e : translations()) {
    EXPECT_FALSE(table.contains(e.key)) << "twice: " << e.key;
    table.insert(e.key);
    for (const char* text : {e.en, e.tr, e.de}) {
      ASSERT_TRUE(text && *text) << e.key;
      EXPECT_EQ(placeholders(text), placeholders(e.en)) << e.key << ": " << text;
      EXPECT_EQ(QString::fromUtf8(text).trimmed(), QString::fromUtf8(text)) << e.key;
    }
  }
  QSet<QString> wanted;
  for (const char* k : kKeys) wanted.insert(k);
  EXPECT_EQ(wanted.size(), 255);
  for (const char* k : kSpokenKeys) wanted.insert(k);
  for (const char* k : kNoteKeys) wanted.insert(k);
  EXPECT_EQ(table, wanted);
}

// The app runs on Linux: a text that names Windows or one of its features tells the user something false.
TEST(Translations, NoTextNamesWindowsOrItsFeatures) {
  const char* const words[] = {"Windows",        "Fast Startup", "Schnellstart", "Hızlı Başlatma", "registry",
                               "PowerShell",     "Restore down", "setup file",   "kurulum dosyası", "AV1",
                               "Installationsprogramm", "Infobereich",
                               // The autostart entry runs at sign-in, not when the computer starts.
                               "computer starts", "bilgisayar açıldığında", "Hochfahren"};
  for (const Translation& e : translations())
    for (const char* text : {e.en, e.tr, e.de})
      for (const char* word : words)
        EXPECT_FALSE(QString::fromUtf8(text).contains(QString::fromUtf8(word), Qt::CaseInsensitive))
            << e.key << ": " << text;
}

// Texts seen side by side must tell their things apart: a quit question that reads like the tab's
// hang-up leaves the user guessing.
TEST(Translations, NeighbouringTextsDiffer) {
  const std::pair<const char*, const char*> pairs[] = {{"disconnect_confirm", "quit_confirm"}};
  for (const char* lang : {"en", "tr", "de"}) {
    const S s(QString::fromLatin1(lang));
    for (const auto& [a, b] : pairs) EXPECT_NE(s.t(a), s.t(b)) << lang << ": " << a << " / " << b;
  }
}

// Texts that other texts and the user's habits lean on, word for word in every language.
TEST(Translations, FixedTexts) {
  struct Case {
    const char* key;
    const char* en;
    const char* tr;
    const char* de;
  };
  const Case cases[] = {
      {"q_low", "Fast", "Hızlı", "Schnell"},
      {"q_balanced", "Balanced", "Dengeli", "Ausgewogen"},
      {"q_high", "Quality", "Kaliteli", "Qualität"},
      {"remote_desk", "Remote desk", "Uzak masaüstü", "Fernarbeitsplatz"},
      // The runner finds the window by its title; each language goes by its own name everywhere.
      {"app_title", "zelk Remote", "zelk Remote", "zelk Remote"},
      {"language_tr", "Türkçe", "Türkçe", "Türkçe"},
      {"language_en", "English", "English", "English"},
      {"language_de", "Deutsch", "Deutsch", "Deutsch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S("en").t(c.key), QString::fromUtf8(c.en)) << c.key;
    EXPECT_EQ(S("tr").t(c.key), QString::fromUtf8(c.tr)) << c.key;
    EXPECT_EQ(S("de").t(c.key), QString::fromUtf8(c.de)) << c.key;
  }
}

// German texts quote with „…“, never with plain or English quotation marks.
TEST(Translations, GermanQuotes) {
  for (const Translation& e : translations()) {
    const QString de = QString::fromUtf8(e.de);
    EXPECT_FALSE(de.contains(u'"') || de.contains(QChar(0x201D))) << e.key << ": " << e.de;
    EXPECT_EQ(de.count(QChar(0x201E)), de.count(QChar(0x201C))) << e.key << ": " << e.de;
  }
}

TEST(Translations, LookupFillsPlaceholdersAndFallsBack) {
  const S en("en"), tr("tr"), de("de"), other("fr");
  EXPECT_EQ(en.t("no_such_key"), "no_such_key");
  EXPECT_EQ(en.t("err_wait", {{"s", "30"}}), "Too many failed attempts. Wait 30 s.");
  EXPECT_EQ(tr.t("err_wait", {{"s", "30"}}), QString::fromUtf8("Çok fazla hatalı deneme. 30 sn bekleyin."));
  EXPECT_EQ(de.t("update_downloading", {{"p", "5"}}), QString::fromUtf8("Wird heruntergeladen… 5 %"));
  EXPECT_EQ(other.language(), "en");
  EXPECT_EQ(other.t("cancel"), "Cancel");
  EXPECT_EQ(en.t("file_sent"), "{name} sent.");  // no value: the placeholder stays
  EXPECT_EQ(S::languageOf("de_AT"), "de");
  EXPECT_EQ(S::languageOf("tr"), "tr");
  EXPECT_EQ(S::languageOf("C"), "en");
}

TEST(Translations, SwitchingTheLanguageChangesTheTextsAtOnce) {
  S::setLanguage("tr");
  EXPECT_EQ(S::of().t("cancel"), QString::fromUtf8("İptal"));
  S::setLanguage("de");
  EXPECT_EQ(S::of().t("cancel"), "Abbrechen");
  S::setLanguage("en");
  EXPECT_EQ(S::of().t("cancel"), "Cancel");
  S::setLanguage("");
  EXPECT_EQ(S::of().language(), S::languageOf(QLocale::system().name()));
}

}  // namespace
}  // namespace zelk::app
