// The real secure store: QtKeychain against a gnome-keyring daemon that with_keyring.sh starts on a
// private session bus.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include "core/address_book.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

TEST(Keychain, PasswordsAreStoredReadAndRemovedInTheSecretService) {
  testing::app();
  QTemporaryDir dir;
  QSettings prefs(dir.path() + "/app.ini", QSettings::IniFormat);
  KeychainSecretStore secrets;
  AddressBook book(prefs, secrets);
  book.recordConnection("123456789", "", {});

  bool saved = false;
  book.savePassword("123456789", "s3cret-keyring", [&] { saved = true; });
  ASSERT_TRUE(testing::spinUntil([&] { return saved; }));
  ASSERT_TRUE(book.find("123456789")->hasPassword);

  std::optional<std::optional<QString>> got;
  book.password("123456789", [&](std::optional<QString> p) { got = p; });
  ASSERT_TRUE(testing::spinUntil([&] { return got.has_value(); }));
  EXPECT_EQ(*got, QString("s3cret-keyring"));
  prefs.sync();
  QFile ini(prefs.fileName());
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  EXPECT_FALSE(ini.readAll().contains("s3cret"));

  bool removed = false;
  book.remove("123456789", [&] { removed = true; });
  ASSERT_TRUE(testing::spinUntil([&] { return removed; }));
  // Gone from the store itself, not only from the book.
  std::optional<std::pair<std::optional<QString>, QString>> direct;
  secrets.read(AddressBook::_pwKey("123456789"), [&](std::optional<QString> s, QString e) { direct.emplace(s, e); });
  ASSERT_TRUE(testing::spinUntil([&] { return direct.has_value(); }));
  EXPECT_EQ(direct->first, std::nullopt);
}

}  // namespace
}  // namespace zelk::app
