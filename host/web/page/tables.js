'use strict';

// The host replaces the placeholder with "direct"; the signalling server serves the same page as "server".
var MODE_TEXT = '__ZELK_MODE__';
var MODE = MODE_TEXT === 'server' ? 'server' : 'direct';

// Opens every proof message; the host checks proofs with the same 12 bytes.
var AUTH_LABEL = 'ZELK-AUTH-v1';

// A challenge outside these bounds is not answered: a fake host could otherwise ask for a cheap proof
// (easy to brute-force offline) or one that freezes the tab.
var MIN_ITER = 60000;
var MAX_ITER = 1000000;

var I18N = {
  tr: {
    subtitle: "Bu bilgisayara bağlanmak için şifreyi girin.",
    subtitle_server: "Uzak bilgisayarın ID'sini ve şifresini girin.",
    remote_id: "Uzak ID",
    offline: "Bu ID çevrimdışı ya da bulunamadı.",
    rate_limited: "Çok fazla bağlantı isteği. Bir dakika bekleyin.",
    password: "Şifre",
    connect: "Bağlan",
    connecting: "Bağlanıyor…",
    need_id: "9 haneli uzak ID'yi girin.",
    need_pw: "Şifreyi girin.",
    sas: "Ctrl+Alt+Del için uzak bilgisayarda zelk Remote hizmet olarak kurulu olmalıdır.",
    wrong: "Şifre hatalı.",
    rejected: "Uzaktaki kullanıcı bağlantıyı reddetti ya da yanıt vermedi.",
    approval: "Uzaktaki kullanıcının onayı bekleniyor…",
    wait: "Çok fazla deneme. {s} sn bekleyin.",
    failed: "Bağlantı kurulamadı.",
    closed: "Bağlantı kapandı.",
    busy: "Bu bilgisayarda başka bir oturum açık.",
    disconnect: "Bağlantıyı kes",
    fullscreen: "Tam ekran",
    q_low: "Hızlı",
    q_balanced: "Dengeli",
    q_high: "Kaliteli",
    monitor: "Ekran",
    sound_on: "Sesi aç",
    sound_off: "Sesi kapat",
    sound_is_on: "Uzak bilgisayarın sesi açık",
    sound_is_off: "Uzak bilgisayarın sesi kapalı",
    sound_blocked: "Tarayıcı sesi engelledi. Ses düğmesine dokunun.",
    send_file: "Dosya gönder",
    send_clip: "Panoyu gönder",
    clip_sent: "Pano gönderildi",
    clip_empty: "Pano boş ya da okunamadı. Ctrl+V ile yapıştırın.",
    stats: "Bağlantı bilgisi",
    hide: "Araç çubuğunu gizle",
    show: "Araç çubuğunu göster",
    theme_dark: "Koyu tema",
    theme_light: "Açık tema",
    file_sending: "Gönderiliyor: {n}",
    file_saved: "Kaydedildi: {n}",
    file_failed: "Dosya gönderilemedi.",
  },
  en: {
    subtitle: "Enter the password to connect to this computer.",
    subtitle_server: "Enter the remote computer's ID and password.",
    remote_id: "Remote ID",
    offline: "This ID is offline or does not exist.",
    rate_limited: "Too many connection requests. Wait a minute.",
    password: "Password",
    connect: "Connect",
    connecting: "Connecting…",
    need_id: "Enter the 9-digit remote ID.",
    need_pw: "Enter the password.",
    sas: "Ctrl+Alt+Del requires zelk Remote to be installed as a service on the remote computer.",
    wrong: "Wrong password.",
    rejected: "The remote user declined or did not answer.",
    approval: "Waiting for the remote user to accept…",
    wait: "Too many attempts. Wait {s} s.",
    failed: "Could not connect.",
    closed: "Connection closed.",
    busy: "Another session is active on this computer.",
    disconnect: "Disconnect",
    fullscreen: "Full screen",
    q_low: "Fast",
    q_balanced: "Balanced",
    q_high: "Quality",
    monitor: "Screen",
    sound_on: "Turn sound on",
    sound_off: "Turn sound off",
    sound_is_on: "Remote computer sound is on",
    sound_is_off: "Remote computer sound is off",
    sound_blocked: "The browser blocked sound. Tap the sound button.",
    send_file: "Send file",
    send_clip: "Send clipboard",
    clip_sent: "Clipboard sent",
    clip_empty: "Clipboard is empty or unreadable. Paste with Ctrl+V.",
    stats: "Connection info",
    hide: "Hide toolbar",
    show: "Show toolbar",
    theme_dark: "Dark theme",
    theme_light: "Light theme",
    file_sending: "Sending: {n}",
    file_saved: "Saved: {n}",
    file_failed: "File could not be sent.",
  },
  de: {
    subtitle: "Geben Sie das Passwort ein, um sich mit diesem Computer zu verbinden.",
    subtitle_server: "Geben Sie die ID und das Passwort des entfernten Computers ein.",
    remote_id: "Entfernte ID",
    offline: "Diese ID ist offline oder existiert nicht.",
    rate_limited: "Zu viele Verbindungsanfragen. Bitte eine Minute warten.",
    password: "Passwort",
    connect: "Verbinden",
    connecting: "Verbinde…",
    need_id: "Geben Sie die 9-stellige entfernte ID ein.",
    need_pw: "Geben Sie das Passwort ein.",
    sas: "Strg+Alt+Entf erfordert, dass zelk Remote auf dem entfernten Computer als Dienst installiert ist.",
    wrong: "Falsches Passwort.",
    rejected: "Der entfernte Benutzer hat abgelehnt oder nicht geantwortet.",
    approval: "Warten auf Bestätigung durch den entfernten Benutzer…",
    wait: "Zu viele Versuche. Bitte {s} s warten.",
    failed: "Verbindung fehlgeschlagen.",
    closed: "Verbindung getrennt.",
    busy: "Auf diesem Computer ist bereits eine Sitzung aktiv.",
    disconnect: "Trennen",
    fullscreen: "Vollbild",
    q_low: "Schnell",
    q_balanced: "Ausgewogen",
    q_high: "Qualität",
    monitor: "Bildschirm",
    sound_on: "Ton einschalten",
    sound_off: "Ton ausschalten",
    sound_is_on: "Ton des Remote-Computers ist an",
    sound_is_off: "Ton des Remote-Computers ist aus",
    sound_blocked: "Der Browser hat den Ton blockiert. Tippen Sie auf die Ton-Schaltfläche.",
    send_file: "Datei senden",
    send_clip: "Zwischenablage senden",
    clip_sent: "Zwischenablage gesendet",
    clip_empty: "Zwischenablage leer oder nicht lesbar. Mit Strg+V einfügen.",
    stats: "Verbindungsinfo",
    hide: "Symbolleiste ausblenden",
    show: "Symbolleiste anzeigen",
    theme_dark: "Dunkles Design",
    theme_light: "Helles Design",
    file_sending: "Wird gesendet: {n}",
    file_saved: "Gespeichert: {n}",
    file_failed: "Datei konnte nicht gesendet werden.",
  },
};

var QUALITY = {
  low: { max_width: 1280, fps: 60, bitrate: 2500 },
  balanced: { max_width: 1920, fps: 60, bitrate: 5000 },
  high: { max_width: 0, fps: 60, bitrate: 12000 }
};

// Physical key code to USB HID usage (Keyboard/Keypad page); codes not listed keep their browser action.
var HID = (function () {
  var m = {}, i;
  for (i = 0; i < 26; i++) m['Key' + String.fromCharCode(65 + i)] = 0x04 + i;
  for (i = 1; i <= 9; i++) m['Digit' + i] = 0x1D + i;
  m.Digit0 = 0x27;
  for (i = 1; i <= 12; i++) m['F' + i] = 0x39 + i;
  for (i = 1; i <= 9; i++) m['Numpad' + i] = 0x58 + i;
  m.Numpad0 = 0x62;
  var rest = {
    Enter: 0x28, Escape: 0x29, Backspace: 0x2A, Tab: 0x2B, Space: 0x2C, Minus: 0x2D, Equal: 0x2E,
    BracketLeft: 0x2F, BracketRight: 0x30, Backslash: 0x31, Semicolon: 0x33, Quote: 0x34, Backquote: 0x35,
    Comma: 0x36, Period: 0x37, Slash: 0x38, CapsLock: 0x39, PrintScreen: 0x46, ScrollLock: 0x47, Pause: 0x48,
    Insert: 0x49, Home: 0x4A, PageUp: 0x4B, Delete: 0x4C, End: 0x4D, PageDown: 0x4E, ArrowRight: 0x4F,
    ArrowLeft: 0x50, ArrowDown: 0x51, ArrowUp: 0x52, NumLock: 0x53, NumpadDivide: 0x54, NumpadMultiply: 0x55,
    NumpadSubtract: 0x56, NumpadAdd: 0x57, NumpadEnter: 0x58, NumpadDecimal: 0x63, IntlBackslash: 0x64,
    ContextMenu: 0x65, ControlLeft: 0xE0, ShiftLeft: 0xE1, AltLeft: 0xE2, MetaLeft: 0xE3, ControlRight: 0xE4,
    ShiftRight: 0xE5, AltRight: 0xE6, MetaRight: 0xE7
  };
  Object.keys(rest).forEach(function (k) { m[k] = rest[k]; });
  return m;
})();

function $(id) { return document.getElementById(id); }

// Local storage can be switched off or full; the page then simply forgets its choices.
var store = {
  get: function (k) { try { return window.localStorage.getItem(k); } catch (e) { return null; } },
  set: function (k, v) { try { window.localStorage.setItem(k, v); } catch (e) { /* not kept */ } }
};

