#include "ui/session/session_keys.hpp"

#include <algorithm>

#include <QTextBoundaryFinder>

#include "core/strings.hpp"

namespace zelk::app {

namespace {

// Linux input event codes (linux/input-event-codes.h) of a full PC keyboard -> HID usage ids of the
// keyboard page. Media keys live on the consumer page and have no entry here.
const std::vector<std::pair<quint32, int>> kEvdevToHid = {
    {1, 0x29},    // Esc
    {2, 0x1E},    {3, 0x1F},  {4, 0x20},  {5, 0x21},  {6, 0x22},  {7, 0x23},  {8, 0x24},  {9, 0x25},
    {10, 0x26},   {11, 0x27},  // 1..9, 0
    {12, 0x2D},   {13, 0x2E},  // - =
    {14, 0x2A},   {15, 0x2B},  // Backspace, Tab
    {16, 0x14},   {17, 0x1A}, {18, 0x08}, {19, 0x15}, {20, 0x17}, {21, 0x1C}, {22, 0x18}, {23, 0x0C},
    {24, 0x12},   {25, 0x13},  // Q W E R T Y U I O P
    {26, 0x2F},   {27, 0x30},  // [ ]
    {28, 0x28},   {29, 0xE0},  // Enter, left Ctrl
    {30, 0x04},   {31, 0x16}, {32, 0x07}, {33, 0x09}, {34, 0x0A}, {35, 0x0B}, {36, 0x0D}, {37, 0x0E},
    {38, 0x0F},  // A S D F G H J K L
    {39, 0x33},   {40, 0x34}, {41, 0x35},  // ; ' `
    {42, 0xE1},   {43, 0x31},  // left Shift, backslash
    {44, 0x1D},   {45, 0x1B}, {46, 0x06}, {47, 0x19}, {48, 0x05}, {49, 0x11}, {50, 0x10},  // Z X C V B N M
    {51, 0x36},   {52, 0x37}, {53, 0x38},  // , . /
    {54, 0xE5},   {55, 0x55}, {56, 0xE2}, {57, 0x2C}, {58, 0x39},  // right Shift, KP *, left Alt, Space, Caps
    {59, 0x3A},   {60, 0x3B}, {61, 0x3C}, {62, 0x3D}, {63, 0x3E}, {64, 0x3F}, {65, 0x40}, {66, 0x41},
    {67, 0x42},   {68, 0x43},  // F1..F10
    {69, 0x53},   {70, 0x47},  // Num Lock, Scroll Lock
    {71, 0x5F},   {72, 0x60}, {73, 0x61}, {74, 0x56}, {75, 0x5C}, {76, 0x5D}, {77, 0x5E}, {78, 0x57},
    {79, 0x59},   {80, 0x5A}, {81, 0x5B}, {82, 0x62}, {83, 0x63},  // keypad 7 8 9 - 4 5 6 + 1 2 3 0 .
    {85, 0x94},   // Zenkaku/Hankaku (Lang5)
    {86, 0x64},   // the key beside left Shift on ISO keyboards
    {87, 0x44},   {88, 0x45},  // F11, F12
    {89, 0x87},   {90, 0x92}, {91, 0x93}, {92, 0x8A}, {93, 0x88}, {94, 0x8B}, {95, 0x8C},  // Japanese keys
    {96, 0x58},   {97, 0xE4}, {98, 0x54}, {99, 0x46}, {100, 0xE6},  // KP Enter, right Ctrl, KP /, PrtSc, AltGr
    {102, 0x4A},  {103, 0x52}, {104, 0x4B}, {105, 0x50}, {106, 0x4F}, {107, 0x4D}, {108, 0x51},
    {109, 0x4E},  {110, 0x49}, {111, 0x4C},  // Home Up PgUp Left Right End Down PgDn Insert Delete
    {116, 0x66},  {117, 0x67}, {118, 0xD7}, {119, 0x48},  // Power, KP =, KP ±, Pause
    {121, 0x85},  {122, 0x90}, {123, 0x91}, {124, 0x89},  // KP comma, Hangul, Hanja, Yen
    {125, 0xE3},  {126, 0xE7}, {127, 0x65},  // left GUI, right GUI, Menu (Application)
    {128, 0x78},  {129, 0x79}, {130, 0x76}, {131, 0x7A}, {132, 0x77}, {133, 0x7C}, {134, 0x74},
    {135, 0x7D},  {136, 0x7E}, {137, 0x7B}, {138, 0x75},  // Stop Again Props Undo Front Copy Open Paste Find Cut Help
    {179, 0xB6},  {180, 0xB7},  // KP ( )
    {183, 0x68},  {184, 0x69}, {185, 0x6A}, {186, 0x6B}, {187, 0x6C}, {188, 0x6D}, {189, 0x6E},
    {190, 0x6F},  {191, 0x70}, {192, 0x71}, {193, 0x72}, {194, 0x73},  // F13..F24
};

}  // namespace

const std::vector<std::pair<quint32, int>>& evdevHidTable() { return kEvdevToHid; }

quint32 hidUsageForEvdev(quint32 code) {
  // The table is sorted by code.
  auto it = std::lower_bound(kEvdevToHid.begin(), kEvdevToHid.end(), code,
                             [](const auto& e, quint32 c) { return e.first < c; });
  if (it == kEvdevToHid.end() || it->first != code) return 0;
  return (kHidKeyboardPage << 16) | quint32(it->second);
}

quint32 hidUsageForX11ScanCode(quint32 sc) { return sc < 8 ? 0 : hidUsageForEvdev(sc - 8); }

std::optional<int> hidForChar(const QString& character) {
  if (character.size() != 1) return std::nullopt;
  const QString lower = character.toLower();
  if (lower.size() != 1) return std::nullopt;
  const char16_t c = lower.at(0).unicode();
  if (c >= u'a' && c <= u'z') return 0x04 + (c - u'a');
  if (c >= u'1' && c <= u'9') return 0x1E + (c - u'1');
  if (c == u'0') return 0x27;
  if (c == u' ') return 0x2C;
  return std::nullopt;
}

const std::vector<SpecialKey>& specialKeys() {
  static const std::vector<SpecialKey> keys = [] {
    std::vector<SpecialKey> k = {
        {QStringLiteral("Esc"), SpecialKey::key, 0x29},       {QStringLiteral("Tab"), SpecialKey::key, 0x2B},
        {QStringLiteral("Ctrl"), SpecialKey::modifier, 0xE0}, {QStringLiteral("Alt"), SpecialKey::modifier, 0xE2},
        {QStringLiteral("Shift"), SpecialKey::modifier, 0xE1}, {QStringLiteral("Win"), SpecialKey::modifier, 0xE3},
        {QStringLiteral("←"), SpecialKey::key, 0x50},         {QStringLiteral("↑"), SpecialKey::key, 0x52},
        {QStringLiteral("↓"), SpecialKey::key, 0x51},         {QStringLiteral("→"), SpecialKey::key, 0x4F},
        {QStringLiteral("Del"), SpecialKey::key, 0x4C},       {QStringLiteral("⌫"), SpecialKey::key, 0x2A},
        {QStringLiteral("↵"), SpecialKey::key, 0x28},         {QStringLiteral("Home"), SpecialKey::key, 0x4A},
        {QStringLiteral("End"), SpecialKey::key, 0x4D},       {QStringLiteral("PgUp"), SpecialKey::key, 0x4B},
        {QStringLiteral("PgDn"), SpecialKey::key, 0x4E},
    };
    for (int n = 1; n <= 12; ++n) k.push_back({QStringLiteral("F%1").arg(n), SpecialKey::key, 57 + n});
    k.push_back({QStringLiteral("PrtSc"), SpecialKey::key, 0x46});
    k.push_back({QStringLiteral("Ctrl+Alt+Del"), SpecialKey::sas, 0});
    return k;
  }();
  return keys;
}

QString spokenKeyName(const SpecialKey& key, const QString& language) {
  static const std::pair<const char*, const char*> kNamed[] = {
      {"Ctrl", "key_ctrl"},   {"Shift", "key_shift"},     {"←", "key_left"},   {"↑", "key_up"},
      {"↓", "key_down"},      {"→", "key_right"},         {"Del", "key_del"},  {"⌫", "key_backspace"},
      {"↵", "key_enter"},     {"Home", "key_home"},       {"End", "key_end"},  {"PgUp", "key_pgup"},
      {"PgDn", "key_pgdn"},   {"PrtSc", "key_prtsc"},     {"Ctrl+Alt+Del", "ctrl_alt_del"},
  };
  for (const auto& [label, name] : kNamed)
    if (key.label == QString::fromUtf8(label)) return S(language).t(QLatin1String(name));
  return key.label;
}

QStringList graphemes(const QString& text) {
  QStringList out;
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  while (f.toNextBoundary() != -1) {
    const qsizetype end = f.position();
    if (end > start) out << text.mid(start, end - start);
    start = end;
  }
  return out;
}

bool KeyboardInput::handsOver(int usage) const {
  if (usage != kHidHome) return false;
  bool ctrl = false, alt = false;
  for (int h : held_) {
    if (h == kHidLeftCtrl || h == kHidRightCtrl) ctrl = true;
    else if (h == kHidLeftAlt || h == kHidRightAlt) alt = true;
    else return false;  // another chord, which is the remote computer's
  }
  return ctrl && alt;
}

void KeyboardInput::releaseHeld() {
  for (qsizetype i = held_.size() - 1; i >= 0; --i)
    if (sink_.key) sink_.key(held_[i], false);
  held_.clear();
}

bool KeyboardInput::hardwareKey(bool connected, quint32 usage, bool down) {
  if (!connected) return false;
  const int id = int(usage & 0xFFFF);
  if ((usage >> 16) != kHidKeyboardPage || id == 0) return false;
  if (down && handsOver(id)) {
    // Ctrl and Alt went down on the remote computer before Home came.
    releaseHeld();
    if (sink_.handOver) sink_.handOver();
    return true;
  }
  if (down) {
    if (!held_.contains(id)) held_ << id;
  } else {
    // The release of a Home that handed the keyboard over (when it still comes here) was never pressed
    // on the remote computer.
    if (id == kHidHome && !held_.contains(id)) return true;
    held_.removeOne(id);
  }
  if (sink_.key) sink_.key(id, down);
  return true;
}

std::optional<QString> KeyboardInput::softChanged(const QString& value, bool composing) {
  if (value == softText_) return std::nullopt;
  const QStringList before = graphemes(softText_);
  const QStringList after = graphemes(value);
  qsizetype same = 0;
  while (same < before.size() && same < after.size() && before[same] == after[same]) ++same;
  softText_ = value;
  for (qsizetype n = same; n < before.size(); ++n) sendKey(kHidBackspace);
  if (after.size() > same) typeString(after.mid(same).join(QString()));
  if (composing) return std::nullopt;
  // Two spaces stay in the field so that a platform keyboard's delete always has something to delete.
  if (value.size() < 2 || value.size() > kMaxUnits) {
    softText_ = QString::fromLatin1(kRestText);
    return softText_;
  }
  return std::nullopt;
}

void KeyboardInput::typeString(const QString& s) {
  QString run;
  auto flush = [&] {
    if (!run.isEmpty() && sink_.text) sink_.text(run);
    run.clear();
  };
  for (const QString& c : graphemes(s)) {
    if (c == QLatin1String("\n") || c == QLatin1String("\r\n")) {
      flush();
      sendKey(kHidEnter);
      continue;
    }
    if (!mods_.isEmpty()) {
      if (const auto hid = hidForChar(c)) {
        flush();
        sendKey(*hid);
        continue;
      }
    }
    run += c;
  }
  flush();
}

void KeyboardInput::sendKey(int usage) {
  if (mods_.isEmpty()) {
    if (sink_.tapKey) sink_.tapKey(usage);
    return;
  }
  if (sink_.combo) sink_.combo(mods_, usage);
  clearLatches();
}

void KeyboardInput::clearLatches() {
  mods_.clear();
  if (sink_.latchesChanged) sink_.latchesChanged();
}

void KeyboardInput::pressSpecial(const SpecialKey& k) {
  switch (k.kind) {
    case SpecialKey::key:
      sendKey(k.usage);
      break;
    case SpecialKey::sas:
      if (sink_.ctrlAltDel) sink_.ctrlAltDel();
      break;
    case SpecialKey::modifier:
      if (!mods_.contains(k.usage)) {
        mods_.append(k.usage);
        if (sink_.latchesChanged) sink_.latchesChanged();
        return;
      }
      QList<int> others = mods_;
      others.removeAll(k.usage);
      if (others.isEmpty()) {
        if (sink_.tapKey) sink_.tapKey(k.usage);
      } else if (sink_.combo) {
        sink_.combo(others, k.usage);
      }
      clearLatches();
      break;
  }
}

}  // namespace zelk::app
