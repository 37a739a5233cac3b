#include "ui/session/session_keys.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

using V = std::vector<std::string>;

struct KeyRig {
  KeyRig()
      : kb(KeySink{[this](int hid, bool d) { log.push_back("key " + std::to_string(hid) + (d ? " down" : " up")); },
                   [this](int hid) { log.push_back("tap " + std::to_string(hid)); },
                   [this](const QList<int>& mods, int hid) {
                     std::string s = "combo";
                     for (int m : mods) s += " " + std::to_string(m);
                     log.push_back(s + " + " + std::to_string(hid));
                   },
                   [this](const QString& t) { log.push_back("text " + t.toStdString()); },
                   [this] { log.push_back("sas"); }, [this] { ++latchRedraws; },
                   [this] { log.push_back("hand over"); }}) {}
  V take() { return std::exchange(log, {}); }
  const SpecialKey& special(const QString& label) {
    for (const auto& k : specialKeys())
      if (k.label == label) return k;
    throw std::runtime_error("no key");
  }
  V log;
  int latchRedraws = 0;
  KeyboardInput kb;
};

TEST(KeyTable, EveryKeyOfAFullKeyboard) {
  // X11 scan code = evdev code + 8.
  struct Case {
    quint32 scan;
    int usage;
  } cases[] = {
      {9, 0x29},   {10, 0x1E},  {19, 0x27},  {22, 0x2A},  {23, 0x2B},  {24, 0x14},  {36, 0x28},  {37, 0xE0},
      {38, 0x04},  {50, 0xE1},  {51, 0x31},  {52, 0x1D},  {62, 0xE5},  {64, 0xE2},  {65, 0x2C},  {66, 0x39},
      {67, 0x3A},  {76, 0x43},  {95, 0x44},  {96, 0x45},  {94, 0x64},  {77, 0x53},  {78, 0x47},  {79, 0x5F},
      {90, 0x62},  {91, 0x63},  {104, 0x58}, {105, 0xE4}, {106, 0x54}, {107, 0x46}, {108, 0xE6}, {110, 0x4A},
      {111, 0x52}, {112, 0x4B}, {113, 0x50}, {114, 0x4F}, {115, 0x4D}, {116, 0x51}, {117, 0x4E}, {118, 0x49},
      {119, 0x4C}, {127, 0x48}, {133, 0xE3}, {134, 0xE7}, {135, 0x65}, {191, 0x68}, {202, 0x73}, {63, 0x55},
      {82, 0x56},  {86, 0x57},  {49, 0x35},  {47, 0x33},  {48, 0x34},  {34, 0x2F},  {35, 0x30},  {20, 0x2D},
      {21, 0x2E},  {59, 0x36},  {60, 0x37},  {61, 0x38},  {97, 0x87},  {132, 0x89},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scan);
    EXPECT_EQ(hidUsageForX11ScanCode(c.scan), (7u << 16) | quint32(c.usage));
  }
  // Media keys are consumer-page keys, unknown codes have none.
  for (quint32 scan : {0u, 7u, 8u, 121u, 122u, 123u, 92u, 300u}) EXPECT_EQ(hidUsageForX11ScanCode(scan), 0u) << scan;

  // The whole table: sorted, one usage per code, and every key of a 105-key keyboard present.
  const auto& table = evdevHidTable();
  std::set<int> usages;
  for (size_t i = 0; i < table.size(); ++i) {
    if (i) {
      EXPECT_LT(table[i - 1].first, table[i].first);
    }
    EXPECT_TRUE(usages.insert(table[i].second).second) << "usage twice: " << table[i].second;
  }
  // 0x32 (the ISO key left of Enter) reaches evdev as the backslash key and cannot be told apart.
  for (int u = 0x04; u <= 0x65; ++u)
    if (u != 0x32) {
      EXPECT_TRUE(usages.count(u)) << "missing usage " << u;  // a..z .. Menu
    }
  for (int u = 0xE0; u <= 0xE7; ++u) EXPECT_TRUE(usages.count(u)) << "missing modifier " << u;
  for (int u = 0x68; u <= 0x73; ++u) EXPECT_TRUE(usages.count(u)) << "missing F13-F24 " << u;
  // Letters follow the keys' positions, not the alphabet, so check a row.
  const char* row = "qwertyuiop";
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(hidUsageForEvdev(16 + i) & 0xFFFF, quint32(0x04 + (row[i] - 'a'))) << row[i];
}

TEST(KeyTable, CharactersThatTravelAsKeys) {
  struct Case {
    QString c;
    int usage;  // 0: goes as text
  } cases[] = {
      {"a", 4},    {"z", 29},    {"A", 4},   {"Q", 20},  {"1", 30},  {"9", 38},     {"0", 39},
      {" ", 44},   {"é", 0},     {"ı", 0},   {"İ", 0},   {"ş", 0},   {"-", 0},      {"\n", 0},
      {QString::fromUtf8("😀"), 0}, {QString::fromUtf8("e\u0301"), 0}, {QString::fromUtf8("Ａ"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(hidForChar(c.c).value_or(0), c.usage) << c.c.toStdString();
}

TEST(KeyTable, SpecialKeysBar) {
  V labels;
  for (const auto& k : specialKeys()) labels.push_back(k.label.toStdString());
  EXPECT_EQ(labels, (V{"Esc", "Tab", "Ctrl", "Alt", "Shift", "Win", "←", "↑", "↓", "→", "Del", "⌫", "↵", "Home",
                       "End", "PgUp", "PgDn", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11",
                       "F12", "PrtSc", "Ctrl+Alt+Del"}));
  KeyRig r;
  for (const auto& k : specialKeys())
    if (k.kind == SpecialKey::key) r.kb.pressSpecial(k);
  EXPECT_EQ(r.take(), (V{"tap 41", "tap 43", "tap 80", "tap 82", "tap 81", "tap 79", "tap 76", "tap 42", "tap 40",
                         "tap 74", "tap 77", "tap 75", "tap 78", "tap 58", "tap 59", "tap 60", "tap 61", "tap 62",
                         "tap 63", "tap 64", "tap 65", "tap 66", "tap 67", "tap 68", "tap 69", "tap 70"}));
}

TEST(KeyboardInput, HardwareKeysOnlyWhileConnectedAndOnTheKeyboardPage) {
  KeyRig r;
  EXPECT_FALSE(r.kb.hardwareKey(false, (7u << 16) | 4, true));
  EXPECT_FALSE(r.kb.hardwareKey(true, (12u << 16) | 0xE9, true));  // consumer page: volume up
  EXPECT_FALSE(r.kb.hardwareKey(true, 7u << 16, true));
  EXPECT_TRUE(r.kb.hardwareKey(true, (7u << 16) | 4, true));
  EXPECT_TRUE(r.kb.hardwareKey(true, (7u << 16) | 4, true));  // auto-repeat
  EXPECT_TRUE(r.kb.hardwareKey(true, (7u << 16) | 4, false));
  EXPECT_EQ(r.take(), (V{"key 4 down", "key 4 down", "key 4 up"}));
}

// Ctrl+Alt+Home hands the keyboard to the app: its Home never reaches the remote computer, the Ctrl and
// Alt that did are released there (last down, first up), and the Home's own release is dropped. Any other
// chord with Home, or Home with more held, is the remote computer's, released key by key as pressed.
TEST(KeyboardInput, CtrlAltHomeHandsTheKeyboardOver) {
  constexpr int kLCtrl = 0xE0, kLShift = 0xE1, kLAlt = 0xE2, kRCtrl = 0xE4, kRAlt = 0xE6, kHome = 0x4A, kEnd = 0x4D,
                kA = 0x04;
  struct Case {
    const char* name;
    std::vector<int> downs;  // pressed in this order, then released in reverse
    V sent;
  };
  const Case cases[] = {
      {"left Ctrl, left Alt, Home", {kLCtrl, kLAlt, kHome},
       {"key 224 down", "key 226 down", "key 226 up", "key 224 up", "hand over"}},
      {"Alt first", {kLAlt, kLCtrl, kHome}, {"key 226 down", "key 224 down", "key 224 up", "key 226 up", "hand over"}},
      {"right Ctrl, AltGr", {kRCtrl, kRAlt, kHome}, {"key 228 down", "key 230 down", "key 230 up", "key 228 up", "hand over"}},
      {"Home alone", {kHome}, {"key 74 down", "key 74 up"}},
      {"Ctrl+Home", {kLCtrl, kHome}, {"key 224 down", "key 74 down", "key 74 up", "key 224 up"}},
      {"Alt+Home", {kLAlt, kHome}, {"key 226 down", "key 74 down", "key 74 up", "key 226 up"}},
      {"Ctrl+Alt+Shift+Home", {kLCtrl, kLAlt, kLShift, kHome},
       {"key 224 down", "key 226 down", "key 225 down", "key 74 down", "key 74 up", "key 225 up", "key 226 up",
        "key 224 up"}},
      {"Ctrl+Alt+End", {kLCtrl, kLAlt, kEnd},
       {"key 224 down", "key 226 down", "key 77 down", "key 77 up", "key 226 up", "key 224 up"}},
      {"Ctrl+A+Alt+Home", {kLCtrl, kA, kLAlt, kHome},
       {"key 224 down", "key 4 down", "key 226 down", "key 74 down", "key 74 up", "key 226 up", "key 4 up",
        "key 224 up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRig r;
    for (int d : c.downs) EXPECT_TRUE(r.kb.hardwareKey(true, (7u << 16) | quint32(d), true));
    if (r.log.back() == "hand over") {
      // The other releases go to the control that has the keyboard now; Home's may still come here.
      EXPECT_TRUE(r.kb.hardwareKey(true, (7u << 16) | kHome, false));
    } else {
      for (auto it = c.downs.rbegin(); it != c.downs.rend(); ++it)
        EXPECT_TRUE(r.kb.hardwareKey(true, (7u << 16) | quint32(*it), false));
    }
    EXPECT_EQ(r.take(), c.sent);
    EXPECT_TRUE(r.kb.held().isEmpty());
  }
  // The view loses the keyboard with keys held: they are released on the remote computer, the last
  // pressed first.
  {
    KeyRig r;
    for (int d : {kLAlt, kA}) EXPECT_TRUE(r.kb.hardwareKey(true, (7u << 16) | quint32(d), true));
    r.kb.releaseHeld();
    EXPECT_EQ(r.take(), (V{"key 226 down", "key 4 down", "key 4 up", "key 226 up"}));
    EXPECT_TRUE(r.kb.held().isEmpty());
  }
  // Not connected: the chord is no different from other keys, which the app keeps.
  KeyRig r;
  for (int d : {kLCtrl, kLAlt, kHome}) EXPECT_FALSE(r.kb.hardwareKey(false, (7u << 16) | quint32(d), true));
  EXPECT_TRUE(r.take().empty());
}

TEST(KeyboardInput, LatchedModifiers) {
  KeyRig r;
  r.kb.pressSpecial(r.special("Ctrl"));
  EXPECT_TRUE(r.kb.isLatched(0xE0));
  r.kb.pressSpecial(r.special("End"));
  EXPECT_EQ(r.take(), V{"combo 224 + 77"});
  EXPECT_TRUE(r.kb.latched().isEmpty());

  r.kb.pressSpecial(r.special("Ctrl"));
  r.kb.pressSpecial(r.special("Shift"));
  r.kb.pressSpecial(r.special("Shift"));
  EXPECT_EQ(r.take(), V{"combo 224 + 225"});
  r.kb.pressSpecial(r.special("Win"));
  r.kb.pressSpecial(r.special("Win"));
  EXPECT_EQ(r.take(), V{"tap 227"});
  // Ctrl+Alt+Del neither uses nor clears the latches.
  r.kb.pressSpecial(r.special("Alt"));
  r.kb.pressSpecial(r.special("Ctrl+Alt+Del"));
  EXPECT_EQ(r.take(), V{"sas"});
  EXPECT_TRUE(r.kb.isLatched(0xE2));
  // With Ctrl latched, "ab" typed: Ctrl+A as a combination, then b as text; "İ" never combines.
  r.kb.pressSpecial(r.special("Ctrl"));
  r.kb.typeString(QStringLiteral("ab"));
  EXPECT_EQ(r.take(), (V{"combo 226 224 + 4", "text b"}));
  r.kb.pressSpecial(r.special("Ctrl"));
  r.kb.typeString(QStringLiteral("İA"));
  EXPECT_EQ(r.take(), (V{"text İ", "combo 224 + 4"}));
  r.kb.pressSpecial(r.special("Ctrl"));
  r.kb.typeString(QString::fromUtf8("😀x"));
  EXPECT_EQ(r.take(), (V{"text 😀", "combo 224 + 27"}));
  EXPECT_GT(r.latchRedraws, 0);
}

TEST(KeyboardInput, TypedTextRuns) {
  struct Case {
    const char* typed;
    V sent;
  } cases[] = {
      {"hello", {"text hello"}},
      {"line one\nline two", {"text line one", "tap 40", "text line two"}},
      {"\n\n", {"tap 40", "tap 40"}},
      {"Çalışma İstasyonu ğüş", {"text Çalışma İstasyonu ğüş"}},
      {"hi 👋🏽 ok", {"text hi 👋🏽 ok"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    KeyRig r;
    r.kb.typeString(QString::fromUtf8(c.typed));
    EXPECT_EQ(r.take(), c.sent) << c.typed;
  }
}

TEST(KeyboardInput, HiddenFieldDiffs) {
  struct Step {
    const char* value;
    bool composing;
    V sent;
    const char* resetTo;  // nullptr: the field keeps its value
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a word in one change", {{"  hello", false, {"text hello"}, nullptr}}},
      {"deleting a space of the two", {{" ", false, {"tap 42"}, "  "}}},
      {"typing then deleting", {{"  ab", false, {"text ab"}, nullptr}, {"  a", false, {"tap 42"}, nullptr}}},
      {"same value", {{"  ", false, {}, nullptr}}},
      {"combining mark replaces the letter",
       {{"  e", false, {"text e"}, nullptr}, {"  e\u0301", false, {"tap 42", "text e\u0301"}, nullptr}}},
      {"surrogate pair deleted as one", {{"  😀", false, {"text 😀"}, nullptr}, {"  ", false, {"tap 42"}, nullptr}}},
      {"flag of two pairs", {{"  🇹🇷", false, {"text 🇹🇷"}, nullptr}}},
      {"composing: sent at once, reset waits",
       {{"  ni", true, {"text ni"}, nullptr},
        {"  你", true, {"tap 42", "tap 42", "text 你"}, nullptr},
        {"  你", false, {}, nullptr}}},
      {"more than 40 units resets after sending",
       {{"  0123456789012345678901234567890123456789", false, {"text 0123456789012345678901234567890123456789"}, "  "}}},
      {"a line break goes as Enter", {{"  a\nb", false, {"text a", "tap 40", "text b"}, nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRig r;
    for (const auto& s : c.steps) {
      const auto reset = r.kb.softChanged(QString::fromUtf8(s.value), s.composing);
      EXPECT_EQ(r.take(), s.sent) << s.value;
      if (s.resetTo) {
        ASSERT_TRUE(reset.has_value());
        EXPECT_EQ(*reset, QString::fromUtf8(s.resetTo));
        EXPECT_EQ(r.kb.softText(), QString::fromUtf8(s.resetTo));
        // The reset itself sends nothing.
        EXPECT_FALSE(r.kb.softChanged(*reset, false).has_value());
        EXPECT_TRUE(r.take().empty());
      } else {
        EXPECT_FALSE(reset.has_value());
      }
    }
  }
}

}  // namespace
}  // namespace zelk::app
