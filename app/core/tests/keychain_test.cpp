// The real secure store: QtKeychain against a gnome-keyring daemon that with_keyring.sh starts on a
// private session bus, and a desktop that has none.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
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

  std::optional<SecretWrite> saved;
  book.savePassword("123456789", "s3cret-keyring", [&](SecretWrite r) { saved = r; });
  ASSERT_TRUE(testing::spinUntil([&] { return saved.has_value(); }));
  EXPECT_EQ(saved, SecretWrite::saved);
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

// No Secret Service to keep the password in: it is kept nowhere (no plain-text fallback, in the
// preferences or any file of the home) and the caller learns that this desktop has no secure store.
TEST(NoKeychain, ThePasswordIsKeptNowhereAndTheCallerLearnsWhy) {
  testing::app();
  QTemporaryDir dir;
  QSettings prefs(dir.path() + "/app.ini", QSettings::IniFormat);
  KeychainSecretStore secrets;
  AddressBook book(prefs, secrets);
  book.recordConnection("123456789", "", {});

  std::optional<SecretWrite> result;
  book.savePassword("123456789", "s3cret-nowhere", [&](SecretWrite r) { result = r; });
  ASSERT_TRUE(testing::spinUntil([&] { return result.has_value(); }, 30000));
  EXPECT_EQ(result, SecretWrite::noStore);
  EXPECT_FALSE(book.find("123456789")->hasPassword);
  prefs.sync();
  for (const QString& root : {dir.path(), qEnvironmentVariable("HOME")}) {
    QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
      QFile f(files.next());
      ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
      EXPECT_FALSE(f.readAll().contains("s3cret-nowhere")) << f.fileName().toStdString();
    }
  }
}

}  // namespace
}  // namespace zelk::app
