#include "core/strings.hpp"

#include <unordered_map>

#include <QLocale>

namespace zelk::app {

namespace {

QString& languageInEffect() {
  static QString language;
  return language;
}

}  // namespace

const std::vector<Translation>& translations() {
  static const std::vector<Translation> table = {
      {"app_title", "zelk Remote", "zelk Remote", "zelk Remote"},
      {"tab_settings", "Settings", "Ayarlar", "Einstellungen"},
      {"remote_address", "Remote ID or address", "Uzak ID ya da adres", "Remote-ID oder Adresse"},
      {"remote_address_hint", "123 456 789 or 192.168.1.10:21118", "123 456 789 ya da 192.168.1.10:21118",
       "123 456 789 oder 192.168.1.10:21118"},
      {"password", "Password", "Şifre", "Passwort"},
      {"connect", "Connect", "Bağlan", "Verbinden"},
      {"connecting", "Connecting…", "Bağlanıyor…", "Verbindung wird hergestellt…"},
      {"authenticating", "Verifying password…", "Şifre doğrulanıyor…", "Passwort wird geprüft…"},
      {"remove", "Remove", "Kaldır", "Entfernen"},
      {"err_wrong_password", "Wrong password.", "Şifre hatalı.", "Falsches Passwort."},
      {"err_wait", "Too many failed attempts. Wait {s} s.", "Çok fazla hatalı deneme. {s} sn bekleyin.",
       "Zu viele Fehlversuche. Bitte {s} s warten."},
      {"err_offline", "This ID is offline or does not exist.", "Bu ID çevrimdışı ya da bulunamadı.",
       "Diese ID ist offline oder existiert nicht."},
      {"err_blocked", "This device has been blocked.", "Bu cihaz engellendi.", "Dieses Gerät wurde gesperrt."},
      {"err_rate_limited", "Too many connection requests. Wait a minute.",
       "Çok fazla bağlantı isteği. Bir dakika bekleyin.", "Zu viele Verbindungsanfragen. Bitte eine Minute warten."},
      {"err_busy", "Another session is active on the remote computer.", "Uzak bilgisayarda başka bir oturum açık.",
       "Auf dem entfernten Computer ist bereits eine Sitzung aktiv."},
      {"err_failed", "Could not connect.", "Bağlantı kurulamadı.", "Verbindung fehlgeschlagen."},
      {"err_server", "Could not reach the server.", "Sunucuya ulaşılamadı.", "Server nicht erreichbar."},
      {"err_video_too_large", "The remote computer sends a picture larger than this app can show.",
       "Uzak bilgisayar bu uygulamanın gösterebileceğinden büyük bir görüntü gönderiyor.",
       "Der entfernte Computer sendet ein größeres Bild, als diese App anzeigen kann."},
      {"err_video_unreadable", "The remote computer sends a picture this app cannot decode.",
       "Uzak bilgisayar bu uygulamanın çözemediği bir görüntü gönderiyor.",
       "Der entfernte Computer sendet ein Bild, das diese App nicht entschlüsseln kann."},
      {"closed", "Connection closed.", "Bağlantı kapandı.", "Verbindung getrennt."},
      {"closed_by_host", "The remote side closed the connection.", "Uzak taraf bağlantıyı kapattı.",
       "Die Gegenseite hat die Verbindung getrennt."},
      {"disconnect", "Disconnect", "Bağlantıyı kes", "Trennen"},
      {"mode_touchpad", "Touchpad", "Dokunmatik yüzey", "Touchpad"},
      {"mode_direct", "Direct touch", "Doğrudan dokunma", "Direkte Berührung"},
      {"quality", "Quality", "Kalite", "Qualität"},
      {"q_low", "Fast", "Hızlı", "Schnell"},
      {"q_balanced", "Balanced", "Dengeli", "Ausgewogen"},
      {"q_high", "Quality", "Kaliteli", "Qualität"},
      {"special_keys", "Special keys", "Özel tuşlar", "Sondertasten"},
      {"send_clipboard", "Send clipboard", "Panoyu gönder", "Zwischenablage senden"},
      {"clipboard_sent", "Clipboard sent.", "Pano gönderildi.", "Zwischenablage gesendet."},
      {"keys_sent", "{keys} sent.", "{keys} gönderildi.", "{keys} gesendet."},
      {"clipboard_received", "Text received from remote clipboard.", "Uzak panodan metin alındı.",
       "Text aus der entfernten Zwischenablage empfangen."},
      {"send_file", "Send file", "Dosya gönder", "Datei senden"},
      {"file_sent", "{name} sent.", "{name} gönderildi.", "{name} gesendet."},
      {"stats", "Connection info", "Bağlantı bilgisi", "Verbindungsinfo"},
      // The lines of the connection info box. {decoder} is " (name)" or empty; the Turkish line of the
      // video figures is also the app log's.
      {"stats_picture", "{w}×{h} · {fps} fps", "{w}×{h} · {fps} fps", "{w}×{h} · {fps} fps"},
      {"stats_link", "{kbps} kbps · RTT {rtt} ms", "{kbps} kbps · RTT {rtt} ms", "{kbps} kbps · RTT {rtt} ms"},
      {"stats_video",
       "{codec}{decoder} · received {received} / decoded {decoded} / dropped {dropped} / key frames {key} · "
       "decoded size {w}x{h} · lost {lost} · PLI {pli} · NACK {nack}",
       "{codec}{decoder} · alınan {received} / çözülen {decoded} / düşen {dropped} / anahtar {key} · "
       "çözülen boyut {w}x{h} · kayıp {lost} · PLI {pli} · NACK {nack}",
       "{codec}{decoder} · empfangen {received} / dekodiert {decoded} / verworfen {dropped} / Keyframes {key} · "
       "dekodierte Größe {w}x{h} · verloren {lost} · PLI {pli} · NACK {nack}"},
      // Appended to the video figures when the remote computer sends its picture under a stream its answer
      // does not name.
      {"stats_unnamed_stream", "{packets} packets of a stream the remote computer did not name, dropped",
       "uzak bilgisayarın adlandırmadığı bir akışın {packets} paketi atıldı",
       "{packets} Pakete eines vom entfernten Computer nicht genannten Streams verworfen"},
      {"via_p2p", "Direct (P2P)", "Doğrudan (P2P)", "Direkt (P2P)"},
      {"via_relay", "Relay server", "Aktarma sunucusu", "Relay-Server"},
      {"your_id", "This computer's ID", "Bu bilgisayarın ID'si", "ID dieses Computers"},
      {"temp_password", "One-time password", "Tek kullanımlık şifre", "Einmalpasswort"},
      {"new_password", "Generate new password", "Yeni şifre oluştur", "Neues Passwort erzeugen"},
      {"permanent_password", "Unattended access password", "Gözetimsiz erişim şifresi",
       "Passwort für unbeaufsichtigten Zugriff"},
      {"set_password", "Set password", "Şifre belirle", "Passwort festlegen"},
      {"remove_password", "Remove password", "Şifreyi kaldır", "Passwort entfernen"},
      {"password_set", "Password saved.", "Şifre kaydedildi.", "Passwort gespeichert."},
      {"password_too_short", "Password must be at least 8 characters.", "Şifre en az 8 karakter olmalı.",
       "Das Passwort muss mindestens 8 Zeichen lang sein."},
      {"host_not_running", "The zelk Remote service is not running.", "zelk Remote hizmeti çalışmıyor.",
       "Der zelk Remote-Dienst läuft nicht."},
      {"start_host", "Start service", "Hizmeti başlat", "Dienst starten"},
      {"server_offline", "Not connected to server", "Sunucuya bağlı değil", "Nicht mit dem Server verbunden"},
      // The agent has no signalling server address at all: nothing is unreachable, nothing is tried.
      {"server_not_set", "No server set", "Sunucu ayarlanmadı", "Kein Server festgelegt"},
      {"server_needed", "An ID needs a signalling server: enter its address under “{setting}” below.",
       "ID için bir sinyal sunucusu gerekir: adresini aşağıda “{setting}” alanına girin.",
       "Für eine ID ist ein Signalisierungsserver nötig: Tragen Sie seine Adresse unten unter „{setting}“ ein."},
      // Where the address row is on another page (the dashboard's card).
      {"server_needed_page",
       "An ID needs a signalling server: enter its address on the “{page}” page under “{setting}”.",
       "ID için bir sinyal sunucusu gerekir: adresini “{page}” sayfasında “{setting}” alanına girin.",
       "Für eine ID ist ein Signalisierungsserver nötig: Tragen Sie seine Adresse auf der Seite „{page}“ unter "
       "„{setting}“ ein."},
      {"direct_without_server",
       "Without a server, connect directly: enter {address} in the app, or open {url} in a browser.",
       "Sunucu olmadan doğrudan bağlanın: uygulamaya {address} yazın ya da tarayıcıda {url} adresini açın.",
       "Ohne Server verbinden Sie sich direkt: Geben Sie in der App {address} ein oder öffnen Sie {url} im Browser."},
      {"direct_without_server_port",
       "Without a server, connect directly from the app or a browser to this computer's IP address, port {port}.",
       "Sunucu olmadan, uygulamadan ya da tarayıcıdan bu bilgisayarın IP adresine, {port} numaralı porta doğrudan "
       "bağlanın.",
       "Ohne Server verbinden Sie sich aus der App oder im Browser direkt mit der IP-Adresse dieses Computers, Port "
       "{port}."},
      {"direct_without_server_off",
       "Without a server, turn on “{setting}” and connect directly to this computer's address.",
       "Sunucu olmadan bağlanmak için “{setting}” seçeneğini açın ve bu bilgisayarın adresine doğrudan bağlanın.",
       "Ohne Server schalten Sie „{setting}“ ein und verbinden sich direkt mit der Adresse dieses Computers."},
      {"direct_access", "Direct access (IP)", "Doğrudan erişim (IP)", "Direktzugriff (IP)"},
      {"direct_ports", "TCP/UDP {port}", "TCP/UDP {port}", "TCP/UDP {port}"},
      {"active_session", "Active session", "Açık oturum", "Aktive Sitzung"},
      {"no_session", "Nobody is connected.", "Bağlı kimse yok.", "Niemand ist verbunden."},
      {"scam_warning",
       "Never give your ID and password to people you do not know. Banks and authorities never ask for remote "
       "access.",
       "ID'nizi ve şifrenizi tanımadığınız kişilere asla vermeyin. Bankalar ve resmî kurumlar hiçbir zaman uzaktan "
       "erişim istemez.",
       "Geben Sie Ihre ID und Ihr Passwort niemals Unbekannten. Banken und Behörden fragen nie nach Fernzugriff."},
      {"copied", "Copied", "Kopyalandı", "Kopiert"},
      {"language", "Language", "Dil", "Sprache"},
      // Each language by its own name, the same in every language, so that anyone finds theirs.
      {"language_tr", "Türkçe", "Türkçe", "Türkçe"},
      {"language_en", "English", "English", "English"},
      {"language_de", "Deutsch", "Deutsch", "Deutsch"},
      {"server_address", "Server address", "Sunucu adresi", "Serveradresse"},
      {"default_quality", "Default quality", "Varsayılan kalite", "Standardqualität"},
      {"default_mouse_mode", "Default mouse mode", "Varsayılan fare modu", "Standard-Mausmodus"},
      {"refresh", "Refresh", "Yenile", "Aktualisieren"},
      {"about", "About", "Hakkında", "Info"},
      {"open_source_licenses", "Open source licenses", "Açık kaynak lisansları", "Open-Source-Lizenzen"},
      // The licences page: its list of components, and the credit line under the app's name.
      {"oss_component", "Component", "Bileşen", "Komponente"},
      {"oss_license", "License", "Lisans", "Lizenz"},
      {"oss_used_by", "Used by", "Kullanan", "Verwendet von"},
      {"oss_used_app", "App", "Uygulama", "App"},
      {"oss_used_host", "Service", "Hizmet", "Dienst"},
      {"oss_used_both", "App and service", "Uygulama ve hizmet", "App und Dienst"},
      {"oss_fetched", "{v}, downloaded when needed", "{v}, gerektiğinde indirilir", "{v}, wird bei Bedarf geladen"},
      {"oss_texts", "License texts", "Lisans metinleri", "Lizenztexte"},
      {"oss_full_text", "Full text: {path}", "Metnin tamamı: {path}", "Vollständiger Text: {path}"},
      {"oss_powered_by", "Powered by Qt {v}", "Qt {v} ile geliştirildi", "Entwickelt mit Qt {v}"},
      {"save", "Save", "Kaydet", "Speichern"},
      {"cancel", "Cancel", "İptal", "Abbrechen"},
      {"version", "Version", "Sürüm", "Version"},
      {"welcome_title", "Welcome to zelk Remote", "zelk Remote'a hoş geldiniz", "Willkommen bei zelk Remote"},
      {"welcome_language", "Choose your language.", "Dilinizi seçin.", "Wählen Sie Ihre Sprache."},
      {"welcome_continue", "Continue", "Devam", "Weiter"},
      {"service_update", "Update service", "Hizmeti güncelle", "Dienst aktualisieren"},
      {"service_outdated", "The service is running an older version ({v}). Updating it needs administrator approval.",
       "Hizmet eski sürümde çalışıyor ({v}). Güncellemek için yönetici onayı gerekir.",
       "Der Dienst läuft in einer älteren Version ({v}). Für die Aktualisierung ist eine Administratorfreigabe "
       "nötig."},
      {"update_check", "Check for updates", "Güncellemeleri denetle", "Nach Updates suchen"},
      {"update_checking", "Checking…", "Denetleniyor…", "Wird geprüft…"},
      {"update_uptodate", "You are using the latest version.", "En son sürümü kullanıyorsunuz.",
       "Sie verwenden die neueste Version."},
      {"update_available", "New version available: {v}", "Yeni sürüm var: {v}", "Neue Version verfügbar: {v}"},
      {"update_download", "Download", "İndir", "Herunterladen"},
      {"update_downloading", "Downloading… {p}%", "İndiriliyor… %{p}", "Wird heruntergeladen… {p} %"},
      {"update_ready", "Version {v} is downloaded. It installs when you restart.",
       "{v} sürümü indirildi. Yeniden başlatınca kurulur.",
       "Version {v} ist heruntergeladen. Sie wird beim Neustart installiert."},
      {"update_restart", "Restart", "Yeniden başlat", "Neu starten"},
      {"update_error", "Couldn't check for updates. Check your internet connection and try again.",
       "Güncellemeler denetlenemedi. İnternet bağlantınızı kontrol edip tekrar deneyin.",
       "Updates konnten nicht geprüft werden. Prüfen Sie Ihre Internetverbindung und versuchen Sie es erneut."},
      {"update_unsupported",
       "This copy is not an installed release (it runs from a build or a copied folder), so it does not update "
       "itself.",
       "Bu kopya kurulu bir sürüm değil (bir derleme ya da kopyalanmış klasörden çalışıyor), bu yüzden kendini "
       "güncellemez.",
       "Diese Kopie ist keine installierte Version (sie läuft aus einem Build- oder kopierten Ordner) und "
       "aktualisiert sich daher nicht selbst."},
      {"update_banner", "zelk Remote {v} is ready. It installs when you restart.",
       "zelk Remote {v} hazır. Yeniden başlatınca kurulur.",
       "zelk Remote {v} ist bereit. Es wird beim Neustart installiert."},
      {"update_later", "Later", "Sonra", "Später"},
      {"retry", "Retry", "Tekrar dene", "Erneut versuchen"},
      {"monitor", "Monitor", "Ekran", "Bildschirm"},
      {"fit_screen", "Fit to screen", "Ekrana sığdır", "An Bildschirm anpassen"},
      {"disconnect_confirm", "Disconnect from the remote computer?", "Uzak bilgisayarla bağlantı kesilsin mi?",
       "Verbindung zum entfernten Computer trennen?"},
      {"quit_confirm", "Quit zelk Remote and disconnect?", "zelk Remote kapatılıp bağlantı kesilsin mi?",
       "zelk Remote beenden und Verbindung trennen?"},
      {"waiting_video", "Waiting for video…", "Görüntü bekleniyor…", "Warte auf Bild…"},
      {"file_sending", "Sending: {name}", "Gönderiliyor: {name}", "Wird gesendet: {name}"},
      // {page} and {row} are the texts of `nav_remote_access` and `run_as_service`, filled in by the screen.
      {"sas_unavailable",
       "Ctrl+Alt+Del requires zelk Remote to be installed as a service on the remote computer ({page} → {row}).",
       "Ctrl+Alt+Del için uzak bilgisayarda zelk Remote'un hizmet olarak kurulu olması gerekir ({page} → {row}).",
       "Strg+Alt+Entf erfordert, dass zelk Remote auf dem entfernten Computer als Dienst installiert ist ({page} → "
       "{row})."},
      {"file_failed", "File could not be sent.", "Dosya gönderilemedi.", "Datei konnte nicht gesendet werden."},
      {"notif_title", "Remote session active", "Uzak oturum açık", "Fernsitzung aktiv"},
      {"notif_text", "Connected to {host}", "{host} bilgisayarına bağlı", "Verbunden mit {host}"},
      {"file_too_big", "File is too large (max 2 GB).", "Dosya çok büyük (en fazla 2 GB).",
       "Datei ist zu groß (max. 2 GB)."},
      {"remote_desk", "Remote desk", "Uzak masaüstü", "Fernarbeitsplatz"},
      {"invalid_address", "Enter a valid ID (9 digits) or address.", "Geçerli bir ID (9 hane) ya da adres girin.",
       "Geben Sie eine gültige ID (9 Ziffern) oder Adresse ein."},
      {"open_sessions", "Open sessions", "Açık oturumlar", "Offene Sitzungen"},
      {"board_empty",
       "Computers you connect to appear here. Enter an ID and connect; it is saved after the first connection.",
       "Bağlandığınız bilgisayarlar burada görünür. Bir ID girip bağlanın; ilk bağlantıdan sonra kaydedilir.",
       "Computer, mit denen Sie sich verbinden, erscheinen hier. Geben Sie eine ID ein und verbinden Sie sich; "
       "nach der ersten Verbindung wird sie gespeichert."},
      {"search", "Search", "Ara", "Suchen"},
      {"rename", "Rename", "Yeniden adlandır", "Umbenennen"},
      {"favorite", "Add to favorites", "Sık kullanılanlara ekle", "Zu Favoriten hinzufügen"},
      {"unfavorite", "Remove from favorites", "Sık kullanılanlardan çıkar", "Aus Favoriten entfernen"},
      {"forget_password", "Forget saved password", "Kayıtlı şifreyi unut", "Gespeichertes Passwort vergessen"},
      {"remove_from_board", "Remove from address book", "Panodan kaldır", "Aus dem Adressbuch entfernen"},
      {"password_saved", "Password saved", "Şifre kayıtlı", "Passwort gespeichert"},
      {"more", "More", "Diğer", "Mehr"},
      {"remember_password", "Remember password", "Şifreyi hatırla", "Passwort merken"},
      {"remember_password_hint",
       "You will not be asked next time; stored securely on this device. The one-time password changes after each "
       "session, so set a permanent password on the remote computer.",
       "Bir dahaki sefere sorulmaz; bu cihazda güvenle saklanır. Tek kullanımlık şifre her oturumdan sonra "
       "değiştiği için uzak bilgisayarda kalıcı bir şifre belirleyin.",
       "Sie werden beim nächsten Mal nicht gefragt; es wird sicher auf diesem Gerät gespeichert. Das Einmalpasswort "
       "ändert sich nach jeder Sitzung, legen Sie daher auf dem entfernten Computer ein dauerhaftes Passwort fest."},
      {"remember_password_no_store", "This desktop has no secure password store (keyring).",
       "Bu masaüstünde güvenli şifre deposu (anahtarlık) yok.",
       "Dieser Desktop hat keinen sicheren Passwortspeicher (Schlüsselbund)."},
      {"remember_password_unavailable",
       "This desktop has no secure password store (a keyring with the Secret Service), so the password cannot be "
       "remembered. The one-time password changes after each session; set a permanent password on the remote "
       "computer.",
       "Bu masaüstünde güvenli bir şifre deposu (Secret Service sunan bir anahtarlık) olmadığı için şifre "
       "hatırlanamaz. Tek kullanımlık şifre her oturumdan sonra değişir; uzak bilgisayarda kalıcı bir şifre "
       "belirleyin.",
       "Auf diesem Desktop gibt es keinen sicheren Passwortspeicher (einen Schlüsselbund mit dem Secret Service), "
       "daher kann das Passwort nicht gemerkt werden. Das Einmalpasswort ändert sich nach jeder Sitzung; legen Sie "
       "auf dem entfernten Computer ein dauerhaftes Passwort fest."},
      {"password_not_saved_no_store",
       "The password was not saved: this desktop has no secure password store (a keyring with the Secret Service). "
       "You will be asked for it next time.",
       "Şifre kaydedilmedi: bu masaüstünde güvenli bir şifre deposu (Secret Service sunan bir anahtarlık) yok. "
       "Bir dahaki sefere yine sorulacak.",
       "Das Passwort wurde nicht gespeichert: Auf diesem Desktop gibt es keinen sicheren Passwortspeicher (einen "
       "Schlüsselbund mit Secret Service). Sie werden beim nächsten Mal erneut gefragt."},
      {"password_not_saved_refused",
       "The password was not saved: the keyring refused it (it may be locked). You will be asked for it next time.",
       "Şifre kaydedilmedi: anahtarlık kabul etmedi (kilitli olabilir). Bir dahaki sefere yine sorulacak.",
       "Das Passwort wurde nicht gespeichert: Der Schlüsselbund hat es abgelehnt (er ist vielleicht gesperrt). Sie "
       "werden beim nächsten Mal erneut gefragt."},
      {"ago_now", "just now", "az önce", "gerade eben"},
      {"ago_min", "{n} min ago", "{n} dk önce", "vor {n} Min."},
      {"ago_hour", "{n} h ago", "{n} sa önce", "vor {n} Std."},
      {"ago_day", "{n} days ago", "{n} gün önce", "vor {n} Tagen"},
      {"home_keep_open", "Home (session stays open)", "Ana sayfa (oturum açık kalır)",
       "Startseite (Sitzung bleibt offen)"},
      {"close", "Close", "Kapat", "Schließen"},
      {"toolbar_keys_hint", "Ctrl+Alt+Home: keyboard to this toolbar · Esc: back to the remote computer",
       "Ctrl+Alt+Home: klavye bu araç çubuğuna · Esc: uzak bilgisayara geri",
       "Strg+Alt+Pos1: Tastatur zu dieser Symbolleiste · Esc: zurück zum entfernten Computer"},
      {"keyboard_way_out", "Your keys now go to the remote computer. Ctrl+Alt+Home takes the keyboard back.",
       "Tuşlarınız artık uzak bilgisayara gidiyor. Klavyeyi geri almak için Ctrl+Alt+Home.",
       "Ihre Tasten gehen jetzt an den entfernten Computer. Strg+Alt+Pos1 holt die Tastatur zurück."},
      {"waiting_approval", "Waiting for the remote user to accept…", "Uzaktaki kullanıcının onayı bekleniyor…",
       "Warte auf Zustimmung des entfernten Benutzers…"},
      {"err_rejected", "The remote user declined or did not answer.",
       "Uzaktaki kullanıcı bağlantıyı reddetti ya da yanıt vermedi.",
       "Der entfernte Benutzer hat abgelehnt oder nicht geantwortet."},
      {"host_settings", "Host settings", "Bu bilgisayarın ayarları", "Host-Einstellungen"},
      {"require_confirmation", "Confirm incoming connections", "Gelen bağlantıları onayla",
       "Eingehende Verbindungen bestätigen"},
      {"require_confirmation_hint",
       "A Yes/No prompt appears when someone uses the one-time password. The permanent password (unattended "
       "access) does not ask.",
       "Biri tek kullanımlık şifreyle bağlandığında Evet/Hayır sorusu çıkar. Kalıcı şifre (gözetimsiz erişim) "
       "sormaz.",
       "Bei Verwendung des Einmalpassworts erscheint eine Ja/Nein-Abfrage. Das dauerhafte Passwort "
       "(unbeaufsichtigter Zugriff) fragt nicht."},
      {"server_address_invalid", "The address must start with ws:// or wss://.",
       "Adres ws:// ya da wss:// ile başlamalı.", "Die Adresse muss mit ws:// oder wss:// beginnen."},
      {"native_res", "Full resolution", "Tam çözünürlük", "Volle Auflösung"},
      {"custom", "Custom", "Özel", "Benutzerdefiniert"},
      {"video_codec", "Video codec", "Görüntü kodeği", "Videocodec"},
      {"video_codec_hint", "Automatic: H.264 on this computer, encoded by the processor.",
       "Otomatik: bu bilgisayarda H.264, işlemciyle kodlanır.",
       "Automatisch: auf diesem Computer H.264, vom Prozessor kodiert."},
      {"codec_auto", "Automatic", "Otomatik", "Automatisch"},
      {"run_as_service", "Run as system service", "Sistem hizmeti olarak çalıştır", "Als Systemdienst ausführen"},
      {"run_as_service_hint",
       "Reachable right after startup, even before anyone signs in. Requires administrator approval.",
       "Bilgisayar açılır açılmaz, kimse oturum açmadan da erişilebilir. Yönetici onayı gerekir.",
       "Direkt nach dem Start erreichbar, noch bevor sich jemand anmeldet. Erfordert eine Administratorfreigabe."},
      {"service_running", "Running as a service.", "Hizmet olarak çalışıyor.", "Läuft als Dienst."},
      {"install", "Install", "Kur", "Installieren"},
      {"service_install_started",
       "Service installed and active. Ctrl+Alt+Del and the sign-in screen now work remotely.",
       "Hizmet kuruldu ve çalışıyor. Ctrl+Alt+Del ve oturum açma ekranı artık uzaktan kullanılabilir.",
       "Dienst installiert und aktiv. Strg+Alt+Entf und der Anmeldebildschirm funktionieren jetzt aus der Ferne."},
      {"service_not_active", "The service is installed but not responding. Try restarting the computer.",
       "Hizmet kurulu ama yanıt vermiyor. Bilgisayarı yeniden başlatmayı deneyin.",
       "Der Dienst ist installiert, reagiert aber nicht. Starten Sie den Computer neu."},
      {"installing", "Installing…", "Kuruluyor…", "Wird installiert…"},
      {"service_install_failed", "The service could not be installed or permission was denied.",
       "Hizmet kurulamadı ya da izin verilmedi.",
       "Der Dienst konnte nicht installiert werden oder die Berechtigung wurde verweigert."},
      {"show_toolbar", "Show toolbar", "Araç çubuğunu göster", "Symbolleiste anzeigen"},
      {"hide_toolbar", "Hide toolbar", "Araç çubuğunu gizle", "Symbolleiste ausblenden"},
      {"sound_on", "Turn sound on", "Sesi aç", "Ton einschalten"},
      {"sound_off", "Turn sound off", "Sesi kapat", "Ton ausschalten"},
      {"sound_is_on", "Remote computer sound is on", "Uzak bilgisayarın sesi açık", "Ton des entfernten Computers ist an"},
      {"sound_is_off", "Remote computer sound is off", "Uzak bilgisayarın sesi kapalı",
       "Ton des entfernten Computers ist aus"},
      {"remote_sound", "Remote computer sound", "Uzak bilgisayarın sesi", "Ton des entfernten Computers"},
      {"remote_sound_hint", "Play the remote computer's sound on this device when connected.",
       "Bağlıyken uzak bilgisayarın sesini bu cihazda çal.",
       "Während der Verbindung den Ton des entfernten Computers auf diesem Gerät abspielen."},
      {"tray_open", "Open zelk Remote", "zelk Remote'u aç", "zelk Remote öffnen"},
      {"tray_quit", "Quit", "Çıkış", "Beenden"},
      {"tray_still_running", "running in the background", "arka planda çalışıyor", "läuft im Hintergrund"},
      {"autostart", "Start when I sign in", "Oturum açınca başlat", "Bei der Anmeldung starten"},
      {"autostart_hint", "Opens in the background as an icon in the notification area.",
       "Arka planda, bildirim alanında bir simge olarak açılır.",
       "Öffnet sich im Hintergrund als Symbol im Benachrichtigungsfeld."},
      // The desktop has no notification area: the autostarted app opens as a window.
      {"autostart_hint_window", "Opens in a window when you sign in.", "Oturum açtığınızda bir pencerede açılır.",
       "Öffnet sich bei der Anmeldung in einem Fenster."},
      {"autostart_ask_title", "Start automatically?", "Otomatik başlatılsın mı?", "Automatisch starten?"},
      {"autostart_ask",
       "Start zelk Remote in the background when you sign in? This keeps the computer reachable. You can change "
       "this later in Settings.",
       "zelk Remote, oturum açtığınızda arka planda başlasın mı? Böylece bu bilgisayara her zaman uzaktan "
       "bağlanabilirsiniz. Bu ayarı daha sonra Ayarlar'dan değiştirebilirsiniz.",
       "zelk Remote bei der Anmeldung im Hintergrund starten? So bleibt der Computer erreichbar. Sie können dies "
       "später in den Einstellungen ändern."},
      // The same question where the desktop has no notification area: the app comes up as a window.
      {"autostart_ask_window",
       "Open zelk Remote in a window when you sign in? This keeps the computer reachable. You can change this "
       "later in Settings.",
       "zelk Remote, oturum açtığınızda bir pencerede açılsın mı? Böylece bu bilgisayara her zaman uzaktan "
       "bağlanabilirsiniz. Bu ayarı daha sonra Ayarlar'dan değiştirebilirsiniz.",
       "zelk Remote bei der Anmeldung in einem Fenster öffnen? So bleibt der Computer erreichbar. Sie können dies "
       "später in den Einstellungen ändern."},
      {"autostart_yes", "Yes, start it", "Evet, başlat", "Ja, starten"},
      {"err_generic", "The action could not be completed. Please try again.",
       "İşlem tamamlanamadı. Lütfen tekrar deneyin.",
       "Die Aktion konnte nicht abgeschlossen werden. Bitte erneut versuchen."},
      {"wake", "Wake up", "Uyandır", "Aufwecken"},
      {"wake_section", "Wake-on-LAN", "Ağ üzerinden uyandırma (Wake-on-LAN)", "Wake-on-LAN"},
      {"wake_this", "Allow this computer to be woken remotely", "Bu bilgisayarın uzaktan uyandırılmasına izin ver",
       "Aufwecken dieses Computers aus der Ferne erlauben"},
      {"wake_this_hint",
       "Turns on \"wake on magic packet\" for the network card, also after a restart. Requires administrator "
       "approval. Works best over Ethernet; Wake-on-LAN must be enabled in BIOS/UEFI.",
       "Ağ kartında \"sihirli paketle uyanma\" özelliğini açar, yeniden başlatmadan sonra da. Yönetici onayı "
       "gerekir. En iyi kablolu bağlantıda çalışır; BIOS/UEFI'de Wake-on-LAN açık olmalıdır.",
       "Schaltet „Aufwecken per Magic Packet“ für die Netzwerkkarte ein, auch nach einem Neustart. Erfordert eine "
       "Administratorfreigabe. Funktioniert am besten über Ethernet; Wake-on-LAN muss im BIOS/UEFI aktiviert sein."},
      {"wake_enable", "Enable", "Etkinleştir", "Aktivieren"},
      {"wake_active", "Enabled", "Etkin", "Aktiviert"},
      {"wake_reapply", "Apply settings again", "Ayarları yeniden uygula", "Einstellungen erneut anwenden"},
      {"wake_ready_hint",
       "This computer is ready: the network card wakes on a magic packet. Wake-on-LAN must also be on in "
       "BIOS/UEFI.",
       "Bu bilgisayar hazır: ağ kartı sihirli paketle uyanıyor. Wake-on-LAN'ın BIOS/UEFI'de de açık olması "
       "gerekir.",
       "Dieser Computer ist bereit: Die Netzwerkkarte wacht per Magic Packet auf. Wake-on-LAN muss außerdem im "
       "BIOS/UEFI aktiviert sein."},
      {"wake_enabled", "Wake-on-LAN is set up. You can try it after shutting the computer down.",
       "Wake-on-LAN ayarlandı. Bilgisayarı kapattıktan sonra deneyebilirsiniz.",
       "Wake-on-LAN ist eingerichtet. Sie können es testen, nachdem Sie den Computer heruntergefahren haben."},
      {"wake_enable_failed", "Could not be set up or permission was denied.", "Ayarlanamadı ya da izin verilmedi.",
       "Konnte nicht eingerichtet werden oder die Berechtigung wurde verweigert."},
      {"wake_mac", "Network card (MAC): {mac}", "Ağ kartı (MAC): {mac}", "Netzwerkkarte (MAC): {mac}"},
      {"wake_how",
       "To start a computer that is off, choose \"Wake up\" in its card menu (•••). The request is sent to this "
       "device's network and through any other zelk computers you are connected to. When away with no device on at "
       "home/office, use your router's Wake-on-LAN feature.",
       "Kapalı bir bilgisayarı açmak için kartının menüsünden (•••) \"Uyandır\"ı seçin. İstek bu cihazın ağına ve "
       "bağlı olduğunuz diğer zelk bilgisayarları üzerinden gönderilir. Dışarıdayken evde/ofiste açık bir cihaz "
       "yoksa modeminizin Wake-on-LAN özelliğini kullanın.",
       "Um einen ausgeschalteten Computer zu starten, wählen Sie im Kartenmenü (•••) „Aufwecken“. Die Anfrage "
       "wird in das Netz dieses Geräts und über alle anderen verbundenen zelk-Computer gesendet. Wenn Sie unterwegs "
       "sind und zu Hause/im Büro kein Gerät läuft, nutzen Sie die Wake-on-LAN-Funktion Ihres Routers."},
      {"wake_confirm",
       "The network card's power settings will be changed so that it wakes on a magic packet. Continue?",
       "Ağ kartının güç ayarları sihirli paketle uyanacak şekilde değiştirilecek. Devam edilsin mi?",
       "Die Energieeinstellungen der Netzwerkkarte werden so geändert, dass sie per Magic Packet aufwacht. "
       "Fortfahren?"},
      {"wake_sent_relay",
       "Wake request sent through {n} computer(s) that are on. Starting may take 30-60 seconds.",
       "Uyandırma isteği {n} açık bilgisayar üzerinden gönderildi. Bilgisayarın açılması 30-60 saniye sürebilir.",
       "Weckanfrage über {n} eingeschaltete(n) Computer gesendet. Der Start kann 30-60 Sekunden dauern."},
      {"wake_sent_local", "Wake packet sent on the computer's network. Starting may take 30-60 seconds.",
       "Uyandırma paketi bilgisayarın ağına gönderildi. Açılması 30-60 saniye sürebilir.",
       "Weckpaket im Netz des Computers gesendet. Der Start kann 30-60 Sekunden dauern."},
      {"wake_other_network",
       "This device is not on the computer's network ({net}), so the packet cannot reach it. Join the same Wi-Fi, "
       "or first connect to an zelk computer that is on there and try again.",
       "Bu cihaz bilgisayarın ağında ({net}) değil, paket ona ulaşamaz. Aynı Wi-Fi'ye bağlanın ya da önce o ağdaki "
       "açık bir zelk bilgisayarına bağlanıp tekrar deneyin.",
       "Dieses Gerät ist nicht im Netz des Computers ({net}), das Paket erreicht ihn nicht. Verbinden Sie sich mit "
       "demselben WLAN oder zuerst mit einem eingeschalteten zelk-Computer dort und versuchen Sie es erneut."},
      {"wake_failed", "The wake packet could not be sent.", "Uyandırma paketi gönderilemedi.",
       "Das Weckpaket konnte nicht gesendet werden."},
      {"nav_home", "Home", "Ana sayfa", "Start"},
      {"win_minimize", "Minimize", "Simge durumuna küçült", "Minimieren"},
      {"win_maximize", "Maximize", "Ekranı kapla", "Maximieren"},
      {"win_restore", "Unmaximize", "Önceki boyutuna döndür", "Maximierung aufheben"},
      {"win_close", "Close", "Kapat", "Schließen"},
      {"nav_devices", "Devices", "Cihazlar", "Geräte"},
      {"nav_remote_access", "Remote access", "Uzaktan erişim", "Fernzugriff"},
      {"allow_remote", "Allow remote access", "Uzaktan erişime izin ver", "Fernzugriff erlauben"},
      {"allow_remote_hint",
       "Give this ID and password to the person who will connect. Only share them with people you trust.",
       "Bu ID'yi ve şifreyi bağlanacak kişiye verin. Yalnızca güvendiğiniz kişilerle paylaşın.",
       "Geben Sie diese ID und das Passwort der Person, die sich verbinden soll. Teilen Sie sie nur mit Personen, "
       "denen Sie vertrauen."},
      {"control_remote", "Control a remote computer", "Uzak bilgisayarı yönet", "Entfernten Computer steuern"},
      {"control_remote_hint", "Enter the zelk Remote ID or the IP address of the other computer.",
       "Diğer bilgisayarın zelk Remote ID'sini ya da IP adresini girin.",
       "Geben Sie die zelk Remote-ID oder die IP-Adresse des anderen Computers ein."},
      {"recent_devices", "Recent devices", "Son cihazlar", "Zuletzt verwendete Geräte"},
      {"see_all", "See all", "Tümünü gör", "Alle anzeigen"},
      {"filter_all", "All", "Tümü", "Alle"},
      {"filter_fav", "Favorites", "Sık kullanılanlar", "Favoriten"},
      {"filter_saved", "Password saved", "Şifre kayıtlı", "Passwort gespeichert"},
      {"filter_open", "Open", "Açık", "Geöffnet"},
      {"no_match", "No device matches your search.", "Aramanıza uyan cihaz yok.",
       "Kein Gerät entspricht Ihrer Suche."},
      {"status_ready", "Ready for connections", "Bağlantılara hazır", "Bereit für Verbindungen"},
      {"status_offline", "Server unreachable", "Sunucuya ulaşılamıyor", "Server nicht erreichbar"},
      {"status_starting", "Starting the service…", "Hizmet başlatılıyor…", "Dienst wird gestartet…"},
      {"status_stopped", "Service is not running", "Hizmet çalışmıyor", "Dienst läuft nicht"},
      {"host_not_running_hint",
       "The zelk Remote service must be running for others to connect to this computer.",
       "Başkalarının bu bilgisayara bağlanabilmesi için zelk Remote hizmetinin çalışması gerekir.",
       "Damit sich andere mit diesem Computer verbinden können, muss der zelk Remote-Dienst laufen."},
      {"host_foreign",
       "Another zelk Remote copy that does not respond is running on this computer. Restart the service.",
       "Bu bilgisayarda yanıt vermeyen başka bir zelk Remote kopyası çalışıyor. Hizmeti yeniden başlatın.",
       "Auf diesem Computer läuft eine andere zelk Remote-Kopie, die nicht reagiert. Starten Sie den Dienst neu."},
      {"restart_host", "Restart service", "Hizmeti yeniden başlat", "Dienst neu starten"},
      {"host_started", "The service is running.", "Hizmet çalışıyor.", "Der Dienst läuft."},
      {"host_start_failed", "The service could not be started. Details: {path}",
       "Hizmet başlatılamadı. Ayrıntılar: {path}", "Der Dienst konnte nicht gestartet werden. Details: {path}"},
      {"host_start_failed_cause", "The service could not be started. {reason} Details: {path}",
       "Hizmet başlatılamadı. {reason} Ayrıntılar: {path}",
       "Der Dienst konnte nicht gestartet werden. {reason} Details: {path}"},
      {"start_cause_not_found", "The host program (zelk-host) was not found. Looked in: {paths}.",
       "Host programı (zelk-host) bulunamadı. Bakılan yerler: {paths}.",
       "Das Host-Programm (zelk-host) wurde nicht gefunden. Gesucht in: {paths}."},
      {"start_cause_not_started", "The host program {path} could not be run.",
       "Host programı {path} çalıştırılamadı.", "Das Host-Programm {path} konnte nicht ausgeführt werden."},
      {"start_cause_service_silent", "The system service is running, but its host does not answer.",
       "Sistem hizmeti çalışıyor, ancak hizmetin host'u yanıt vermiyor.",
       "Der Systemdienst läuft, aber sein Host antwortet nicht."},
      {"start_cause_port_taken", "Port {port} is held by a program of another user (uid {uid}).",
       "{port} portunu başka bir kullanıcının (uid {uid}) programı tutuyor.",
       "Port {port} ist von einem Programm eines anderen Benutzers (UID {uid}) belegt."},
      {"start_cause_ended", "The host program stopped right after it started; its log says why: {log}",
       "Host programı başladıktan hemen sonra kapandı; nedeni kendi günlüğünde: {log}",
       "Das Host-Programm hat sich gleich nach dem Start beendet; den Grund nennt sein Protokoll: {log}"},
      {"start_cause_silent", "The host program is running but does not answer on port {port}.",
       "Host programı çalışıyor, ancak {port} portunda yanıt vermiyor.",
       "Das Host-Programm läuft, antwortet aber nicht auf Port {port}."},
      {"session_open", "Open", "Açık", "Geöffnet"},
      {"session_live", "Connected", "Bağlı", "Verbunden"},
      {"appearance", "Appearance", "Görünüm", "Darstellung"},
      {"theme_system", "System", "Sistem", "System"},
      {"theme_light", "Light", "Açık", "Hell"},
      {"theme_dark", "Dark", "Koyu", "Dunkel"},
      {"general", "General", "Genel", "Allgemein"},
      {"connection", "Connection", "Bağlantı", "Verbindung"},
      {"security", "Security", "Güvenlik", "Sicherheit"},
      {"saved", "Saved.", "Kaydedildi.", "Gespeichert."},
      {"password_removed", "Password removed.", "Şifre kaldırıldı.", "Passwort entfernt."},
      {"temp_password_new", "A new one-time password was generated.", "Yeni bir tek kullanımlık şifre oluşturuldu.",
       "Ein neues Einmalpasswort wurde erzeugt."},
      {"removed_from_board", "{name} was removed from the address book.", "{name} panodan kaldırıldı.",
       "{name} wurde aus dem Adressbuch entfernt."},
      {"password_forgotten", "Saved password deleted.", "Kayıtlı şifre silindi.", "Gespeichertes Passwort gelöscht."},
      {"renamed", "Name saved.", "Ad kaydedildi.", "Name gespeichert."},
      {"devices_empty_title", "No devices yet", "Henüz cihaz yok", "Noch keine Geräte"},
      {"remove_board_confirm",
       "Remove this device from the address book? Its saved password and screen preview are deleted too.",
       "Bu cihaz panodan kaldırılsın mı? Kayıtlı şifresi ve ekran önizlemesi de silinir.",
       "Dieses Gerät aus dem Adressbuch entfernen? Sein gespeichertes Passwort und die Bildschirmvorschau werden "
       "ebenfalls gelöscht."},
      {"disconnected_user", "Disconnected.", "Bağlantı kesildi.", "Verbindung getrennt."},
      {"remote_user_connected", "{who} is connected to this computer", "{who} bu bilgisayara bağlı",
       "{who} ist mit diesem Computer verbunden"},
      {"unattended_hint",
       "With a permanent password you can connect to this computer even when nobody is at it.",
       "Kalıcı bir şifreyle, başında kimse yokken de bu bilgisayara bağlanabilirsiniz.",
       "Mit einem dauerhaften Passwort können Sie sich mit diesem Computer verbinden, auch wenn niemand davor sitzt."},
      {"is_set", "Set", "Belirlendi", "Festgelegt"},
      {"change", "Change", "Değiştir", "Ändern"},
      {"show_password", "Show password", "Şifreyi göster", "Passwort anzeigen"},
      {"hide_password", "Hide password", "Şifreyi gizle", "Passwort verbergen"},
      {"copy", "Copy", "Kopyala", "Kopieren"},
      // What a screen reader says for controls that show only an icon, or whose words alone do not say
      // which device they act on.
      {"copy_id", "Copy ID", "ID'yi kopyala", "ID kopieren"},
      {"copy_temp_password", "Copy one-time password", "Tek kullanımlık şifreyi kopyala", "Einmalpasswort kopieren"},
      {"more_for", "More for {name}", "{name} için diğer işlemler", "Mehr für {name}"},
      {"favorite_for", "Add {name} to favorites", "{name} sık kullanılanlara ekle", "{name} zu den Favoriten hinzufügen"},
      {"unfavorite_for", "Remove {name} from favorites", "{name} sık kullanılanlardan kaldır",
       "{name} aus den Favoriten entfernen"},
      {"disconnect_from", "Disconnect from {name}", "{name} ile bağlantıyı kes", "Verbindung zu {name} trennen"},
      {"keys_scroll_left", "Scroll keys left", "Tuşları sola kaydır", "Tasten nach links blättern"},
      {"keys_scroll_right", "Scroll keys right", "Tuşları sağa kaydır", "Tasten nach rechts blättern"},
      // The special keys by the names their keys bear in each language (Turkish keyboards print the
      // English ones), and what has no name of its own on screen.
      {"key_ctrl", "Ctrl", "Ctrl", "Strg"},
      {"key_shift", "Shift", "Shift", "Umschalt"},
      {"key_left", "Left arrow", "Sol ok", "Pfeil nach links"},
      {"key_up", "Up arrow", "Yukarı ok", "Pfeil nach oben"},
      {"key_down", "Down arrow", "Aşağı ok", "Pfeil nach unten"},
      {"key_right", "Right arrow", "Sağ ok", "Pfeil nach rechts"},
      {"key_del", "Del", "Del", "Entf"},
      {"key_backspace", "Backspace", "Backspace", "Rücktaste"},
      {"key_enter", "Enter", "Enter", "Eingabe"},
      {"key_home", "Home", "Home", "Pos1"},
      {"key_end", "End", "End", "Ende"},
      {"key_pgup", "PgUp", "PgUp", "Bild↑"},
      {"key_pgdn", "PgDn", "PgDn", "Bild↓"},
      {"key_prtsc", "PrtSc", "PrtSc", "Druck"},
      {"ctrl_alt_del", "Ctrl+Alt+Del", "Ctrl+Alt+Del", "Strg+Alt+Entf"},
      {"remote_picture", "Remote computer's screen", "Uzak bilgisayarın ekranı", "Bildschirm des entfernten Computers"},
      {"oss_components", "Components", "Bileşenler", "Komponenten"},
  };
  return table;
}

S::S(const QString& language)
    : language_(language == QLatin1String("tr") || language == QLatin1String("de") ? language
                                                                                     : QStringLiteral("en")) {}

QString S::languageOf(const QString& localeName) { return S(localeName.section(QLatin1Char('_'), 0, 0)).language(); }

S S::of() {
  const QString& set = languageInEffect();
  return S(set.isEmpty() ? languageOf(QLocale::system().name()) : set);
}

void S::setLanguage(const QString& language) { languageInEffect() = language; }

QString S::t(const QString& key, const std::vector<std::pair<QString, QString>>& values) const {
  static const std::unordered_map<QString, const Translation*> index = [] {
    std::unordered_map<QString, const Translation*> m;
    for (const Translation& e : translations()) m.emplace(QString::fromLatin1(e.key), &e);
    return m;
  }();
  auto it = index.find(key);
  if (it == index.end()) return key;
  const Translation& e = *it->second;
  const char* text = language_ == QLatin1String("tr") ? e.tr : language_ == QLatin1String("de") ? e.de : e.en;
  QString out = QString::fromUtf8(text && *text ? text : e.en);
  for (const auto& [name, value] : values)
    out.replace(QLatin1Char('{') + name + QLatin1Char('}'), value);
  return out;
}

}  // namespace zelk::app
