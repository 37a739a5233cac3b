#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/address_book.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

class Book : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    qputenv("LOCALAPPDATA", (dir_.path() + "/local").toUtf8());
    prefs_ = std::make_unique<QSettings>(dir_.path() + "/cfg/app.ini", QSettings::IniFormat);
  }
  QString stored() { return prefs_->value("address_book").toString(); }
  QTemporaryDir dir_;
  std::unique_ptr<QSettings> prefs_;
  MemorySecretStore secrets_;
};

const QString kTwo =
    R"([{"target":"123456789","name":"Ofis","hostName":"OFIS-PC","lastUsed":"2026-12-01T09:30:00.250","count":4,)"
    R"("favorite":true,"hasPassword":false,"wol":[{"mac":"0A:1B:2C:3D:4E:5F","ip":"192.168.1.20","bcast":"192.168.1.255"}]},)"
    R"({"target":"fe80::1:21118","name":"","hostName":"","lastUsed":"2026-12-10T18:00:00.000","count":1,)"
    R"("favorite":false,"hasPassword":true}])";

TEST_F(Book, StoredListRoundTripsByteForByteInItsKeyOrder) {
  prefs_->setValue("address_book", kTwo);
  AddressBook book(*prefs_, secrets_);
  auto c = book.find("123456789");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->title(), "Ofis");
  EXPECT_EQ(c->count, 4);
  ASSERT_EQ(c->wol.size(), 1u);
  EXPECT_EQ(c->wol[0].value("bcast"), "192.168.1.255");
  book.toggleFavorite("nobody");  // no entry: nothing saved
  book.toggleFavorite("123456789");
  book.toggleFavorite("123456789");
  EXPECT_EQ(stored(), kTwo);
  EXPECT_EQ(book.find("fe80::1:21118")->toJson().find("\"wol\""), std::string::npos);
}

TEST_F(Book, ReadsEveryAllowedShapeAndRejectsWrongTypes) {
  auto c = SavedComputer::fromJson(R"({"target":"1","count":3.0,"wol":[{"mac":"aa","n":5},7]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count, 3);
  EXPECT_EQ(c->name, "");
  EXPECT_FALSE(c->favorite);
  EXPECT_LE(qAbs(c->lastUsed.secsTo(QDateTime::currentDateTime())), 5);  // no lastUsed: the load time
  ASSERT_EQ(c->wol.size(), 1u);
  EXPECT_EQ(c->wol[0].value("n"), "5");
  for (const char* bad : {R"({"name":"x"})", R"({"target":5})", R"({"target":"1","name":3})",
                          R"({"target":"1","count":"3"})", R"({"target":"1","favorite":1})",
                          R"({"target":"1","wol":{}})", R"({"target":"1","lastUsed":7})", "[1]", "{"})
    EXPECT_FALSE(SavedComputer::fromJson(bad)) << bad;
}

TEST_F(Book, RecordsCountsRenamesAndOrdersForDisplay) {
  AddressBook book(*prefs_, secrets_);
  QSignalSpy changed(&book, &AddressBook::changed);
  book.recordConnection("111111111", "A-PC", {TextMap{{{"mac", "aa"}}}});
  book.recordConnection("222222222", "", {});
  book.recordConnection("111111111", "", {});  // keeps host name and adapters
  book.rename("222222222", "  Ev  ");
  EXPECT_EQ(changed.count(), 4);
  auto a = *book.find("111111111");
  EXPECT_EQ(a.count, 2);
  EXPECT_EQ(a.hostName, "A-PC");
  EXPECT_EQ(a.wol.size(), 1u);
  EXPECT_EQ(book.find("222222222")->title(), "Ev");

  // A favourite used last week comes before a non-favourite used today.
  prefs_->setValue("address_book",
                   R"([{"target":"new","lastUsed":"2026-12-14T10:00:00.000"},)"
                   R"({"target":"fav","favorite":true,"lastUsed":"2026-12-07T10:00:00.000"},)"
                   R"({"target":"newer","lastUsed":"2026-12-14T11:00:00.000"}])");
  AddressBook b2(*prefs_, secrets_);
  QStringList order;
  for (const auto& c : b2.items()) order << c.target;
  EXPECT_EQ(order, (QStringList{"fav", "newer", "new"}));
}

// A host reports a name of 60,000 characters and a thousand adapters, some with fields of any length:
// what reaches the preferences file stays small, and the adapters kept are whole.
TEST_F(Book, WhatAHostReportsIsBoundedBeforeItIsStored) {
  AddressBook book(*prefs_, secrets_);
  std::vector<TextMap> adapters;
  const QString longText(5000, QChar('9'));
  adapters.push_back(TextMap{{{"mac", "00:11:22:33:44:55"}, {"ip", longText}, {"bcast", ""}}});
  adapters.push_back(TextMap{{{"mac", "00:11:22:33:44:55"}, {"ip", "10.0.0.2"}, {"bcast", "10.0.0.255"}, {"x", "y"}}});
  for (int i = 0; i < 1000; ++i)
    adapters.push_back(TextMap{{{"mac", QString("02:00:00:00:%1:%2").arg(i / 256, 2, 16, QChar('0')).arg(i % 256, 2, 16, QChar('0'))},
                                {"ip", "192.168.1.20"},
                                {"bcast", "192.168.1.255"}}});
  book.recordConnection("111111111", QString(60000, QChar('N')), adapters);
  const auto c = *book.find("111111111");
  EXPECT_EQ(c.hostName, QString(AddressBook::kMaxHostName, QChar('N')));
  ASSERT_EQ(c.wol.size(), AddressBook::kMaxAdapters);
  EXPECT_EQ(c.wol.front().value("mac"), "02:00:00:00:00:00");  // the two malformed ones are left out
  prefs_->sync();
  EXPECT_LT(QFile(dir_.path() + "/cfg/app.ini").size(), 4096);
  EXPECT_LT(stored().size(), 3000);
}

TEST_F(Book, MigratesTheLegacyRecentListOnce) {
  prefs_->setValue("address_book", R"([{"target":"333333333","count":5}])");
  prefs_->setValue("recent", R"([{"target":"444444444","name":"Yeni"},{"target":"444444444"},)"
                             R"({"target":"333333333","name":"x"}])");
  AddressBook book(*prefs_, secrets_);
  EXPECT_FALSE(prefs_->contains("recent"));
  auto items = book.items();
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(book.find("444444444")->count, 1);
  EXPECT_EQ(book.find("444444444")->name, "Yeni");
  EXPECT_EQ(book.find("333333333")->count, 5);
  EXPECT_EQ(book.find("333333333")->name, "");
  // A broken element ends the walk; what came before it stays.
  prefs_->setValue("recent", R"([{"target":"555555555"},{"target":1},{"target":"666666666"}])");
  AddressBook b2(*prefs_, secrets_);
  EXPECT_TRUE(b2.find("555555555"));
  EXPECT_FALSE(b2.find("666666666"));
}

TEST_F(Book, OneWrongTypeRecordKeepsTheOthersAndSetsTheTextAsideOnce) {
  const QString text = R"([{"target":"111111111","count":2},{"target":"222222222","favorite":"yes"}])";
  prefs_->setValue("address_book", text);
  {
    AddressBook book(*prefs_, secrets_);
    ASSERT_EQ(book.items().size(), 1);
    ASSERT_TRUE(book.setAsidePath());
    QFile f(*book.setAsidePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), text);
    EXPECT_EQ(QFileInfo(f).absolutePath(), QFileInfo(prefs_->fileName()).absolutePath());
    book.recordConnection("333333333", "", {});
  }
  EXPECT_FALSE(stored().contains("222222222"));
  AddressBook again(*prefs_, secrets_);
  EXPECT_FALSE(again.setAsidePath());  // the stored text is readable now: nothing more set aside
  EXPECT_EQ(again.items().size(), 2);

  // Not JSON at all: set aside too, under a new name, and the book starts empty.
  prefs_->setValue("address_book", "not json");
  AddressBook broken(*prefs_, secrets_);
  EXPECT_TRUE(broken.items().isEmpty());
  ASSERT_TRUE(broken.setAsidePath());
  EXPECT_NE(*broken.setAsidePath(), *AddressBook(*prefs_, secrets_).setAsidePath());
}

TEST_F(Book, UnreadableTextIsNeverOverwrittenWhenItCannotBeSetAside) {
  // The folder beside the store does not exist and cannot be written: no backup, so no save.
  QSettings prefs("/proc/zelk-no-such-dir/app.ini", QSettings::IniFormat);
  prefs.setValue("address_book", "[1]");
  AddressBook book(prefs, secrets_);
  EXPECT_FALSE(book.setAsidePath());
  book.recordConnection("111111111", "", {});
  EXPECT_TRUE(book.find("111111111"));  // kept in memory for the run
  EXPECT_EQ(prefs.value("address_book").toString(), "[1]");
}

TEST_F(Book, PasswordsLiveOnlyInTheSecretStore) {
  AddressBook book(*prefs_, secrets_);
  std::optional<QString> got = QString("unset");
  // Not in the book: the secret is stored but no flag is set, so it is not given out.
  book.savePassword("999999999", "s3cret-A");
  EXPECT_EQ(secrets_.secrets.at("pw:999999999"), "s3cret-A");
  book.password("999999999", [&](auto p) { got = p; });
  EXPECT_EQ(got, std::nullopt);

  book.recordConnection("123456789", "", {});
  book.savePassword("123456789", "s3cret-B");
  EXPECT_TRUE(book.find("123456789")->hasPassword);
  book.password("123456789", [&](auto p) { got = p; });
  EXPECT_EQ(got, QString("s3cret-B"));
  prefs_->sync();
  QFile ini(prefs_->fileName());
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  EXPECT_FALSE(ini.readAll().contains("s3cret"));

  book.forgetPassword("123456789");
  EXPECT_FALSE(book.find("123456789")->hasPassword);
  EXPECT_FALSE(secrets_.secrets.count("pw:123456789"));

  book.savePassword("123456789", "s3cret-C");
  book.remove("123456789");
  EXPECT_FALSE(book.find("123456789"));
  EXPECT_FALSE(secrets_.secrets.count("pw:123456789"));

  // A failed write sets no flag, and the caller learns why; a failed read gives nothing.
  book.recordConnection("123456789", "", {});
  for (auto [noStore, expected] : {std::pair{true, SecretWrite::noStore}, std::pair{false, SecretWrite::refused}}) {
    secrets_.noStore = noStore;
    secrets_.failWrites = !noStore;
    std::optional<SecretWrite> result;
    book.savePassword("123456789", "x", [&](SecretWrite r) { result = r; });
    EXPECT_EQ(result, expected);
    EXPECT_FALSE(book.find("123456789")->hasPassword);
    EXPECT_FALSE(secrets_.secrets.count("pw:123456789"));
  }
  secrets_.noStore = false;
  secrets_.failWrites = false;
  book.savePassword("123456789", "x");
  secrets_.failReads = true;
  book.password("123456789", [&](auto p) { got = p; });
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace zelk::app
