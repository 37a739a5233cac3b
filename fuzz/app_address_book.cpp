// The stored address book: one saved computer's JSON object, and the whole stored list as the book
// reads it from its preferences (a list it cannot read is set aside, never lost).
#include <QDir>
#include <QFile>
#include <QSettings>

#include "app_support.hpp"
#include "core/address_book.hpp"

using namespace zelk;

namespace {
std::filesystem::path base;
int inputs = 0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::app_init();
  base = fuzz::scratch_dir("book");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::text_of(data, size));
  // What is read is written back as read.
  if (auto c = app::SavedComputer::fromJson(text)) {
    auto again = app::SavedComputer::fromJson(c->toJson());
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->toJson() == c->toJson());
  }
  // A file of its own per input: the settings object caches what it read per path.
  const QString dir = QString::fromStdString((base / std::to_string(inputs++)).string());
  QDir().mkpath(dir);
  {
    QSettings prefs(dir + QStringLiteral("/app.ini"), QSettings::IniFormat);
    prefs.setValue(QStringLiteral("address_book"), QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    prefs.sync();
    app::MemorySecretStore secrets;
    app::AddressBook book(prefs, secrets);
    const auto items = book.items();
    for (const auto& c : items) FUZZ_CHECK(book.find(c.target).has_value());
    book.recordConnection(QStringLiteral("123456789"), QStringLiteral("host"), {});
  }
  QDir(dir).removeRecursively();
  fuzz::app_drain();
  return 0;
}
