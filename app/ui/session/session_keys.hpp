#pragma once
// Keys and typed text of the session view, without a widget: the physical key table (X11 scan code ->
// USB HID usage, keyboard page 7), the characters that travel as keys, the special-keys bar with its
// latching modifiers, and the hidden text field whose changes become Backspaces, keys and text runs.
#include <functional>
#include <optional>
#include <vector>

#include <QList>
#include <QString>
#include <QStringList>

namespace zelk::app {

constexpr quint32 kHidKeyboardPage = 7;
constexpr int kHidEnter = 0x28;
constexpr int kHidBackspace = 0x2A;
constexpr int kHidLeftCtrl = 0xE0, kHidLeftShift = 0xE1, kHidLeftAlt = 0xE2, kHidLeftGui = 0xE3;
constexpr int kHidRightCtrl = 0xE4, kHidRightAlt = 0xE6;
constexpr int kHidHome = 0x4A;

// The physical key's usage as page << 16 | id, 0 for a key with no usage on the keyboard page.
// Qt's native scan code on X11 (xcb) is the evdev code + 8.
quint32 hidUsageForX11ScanCode(quint32 nativeScanCode);
quint32 hidUsageForEvdev(quint32 evdevCode);
// Whole table, for the tests: evdev code -> usage id.
const std::vector<std::pair<quint32, int>>& evdevHidTable();

// The usage of a character that travels as a key: a-z (either case), 0-9, space. Only a character that
// is one UTF-16 unit and stays one when lowered counts, so "İ" (lowers to i + a combining dot), any
// surrogate pair and any combining sequence go as text.
std::optional<int> hidForChar(const QString& character);

struct SpecialKey {
  enum Kind { key, modifier, sas };
  QString label;
  Kind kind;
  int usage;
};
const std::vector<SpecialKey>& specialKeys();
// What a screen reader calls a key of the bar in `language`: the name the key bears on that language's
// keyboards ("Entf", "Pos1" in German), or what a symbol on it stands for. The bar shows the fixed label.
QString spokenKeyName(const SpecialKey& key, const QString& language);

// Splits into user-perceived characters (grapheme clusters).
QStringList graphemes(const QString& text);

struct KeySink {
  std::function<void(int hid, bool down)> key;
  std::function<void(int hid)> tapKey;
  std::function<void(const QList<int>& modifiers, int hid)> combo;
  std::function<void(const QString& text)> text;
  std::function<void()> ctrlAltDel;
  std::function<void()> latchesChanged;  // redraw the bar's modifier buttons
  // Ctrl+Alt+Home was pressed: the keys it held down are released on the remote computer, and the
  // keyboard goes to the app (the session's toolbar).
  std::function<void()> handOver;
};

class KeyboardInput {
 public:
  static constexpr const char* kRestText = "  ";
  static constexpr int kMaxUnits = 40;

  explicit KeyboardInput(KeySink sink) : sink_(std::move(sink)) {}

  // A hardware key event; returns whether it was consumed (only while connected and on page 7). Every
  // key goes to the remote computer but Ctrl+Alt+Home (either Ctrl, either Alt, nothing else held),
  // the one way out for a keyboard user: its Home is not sent, the keys held are released, and the
  // sink's handOver runs.
  bool hardwareKey(bool connected, quint32 usage, bool down);
  // The keys sent down and not yet up, in the order they went down.
  const QList<int>& held() const { return held_; }
  // The keys held, released on the remote computer, the last pressed first: their own releases will go
  // elsewhere (the view lost the keyboard, or the chord handed it over).
  void releaseHeld();

  // The hidden field's value changed. Returns the value the field must be reset to (caret at its end,
  // no composing range), or nothing when it keeps its value.
  std::optional<QString> softChanged(const QString& value, bool composing);
  const QString& softText() const { return softText_; }

  void typeString(const QString& s);
  void sendKey(int usage);
  // A button of the special-keys bar.
  void pressSpecial(const SpecialKey& key);

  const QList<int>& latched() const { return mods_; }
  bool isLatched(int usage) const { return mods_.contains(usage); }

 private:
  void clearLatches();
  bool handsOver(int usage) const;
  KeySink sink_;
  QList<int> held_;
  QString softText_ = QString::fromLatin1(kRestText);
  QList<int> mods_;
};

}  // namespace zelk::app
