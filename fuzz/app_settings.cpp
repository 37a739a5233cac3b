// The app's preferences file (app.ini) as the app opens it: the settings with their one-time migration,
// then the address book kept in it.
#include <QDir>
#include <QFile>

#include "app_support.hpp"
#include "core/address_book.hpp"
#include "core/settings.hpp"

using namespace zelk;

namespace {
std::filesystem::path base;
int inputs = 0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::app_init();
  base = fuzz::scratch_dir("settings");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A configuration folder of its own per input: the settings object caches what it read per path.
  const QString config = QString::fromStdString((base / std::to_string(inputs++)).string());
  QDir().mkpath(config + QStringLiteral("/ZelkRemote"));
  qputenv("XDG_CONFIG_HOME", config.toUtf8());
  {
    QFile f(config + QStringLiteral("/ZelkRemote/app.ini"));
    FUZZ_CHECK(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  }
  {
    auto settings = app::AppSettings::load();
    FUZZ_CHECK(settings);
    (void)settings->serverUrl();
    (void)settings->language();
    (void)settings->theme();
    (void)settings->onboarded();
    (void)settings->autostartAsked();
    (void)settings->trayHintShown();
    (void)settings->audio();
    (void)settings->quality();
    (void)settings->mouseMode();
    app::MemorySecretStore secrets;
    app::AddressBook book(settings->store(), secrets);
    for (const auto& c : book.items()) (void)c.title();
  }
  QDir(config).removeRecursively();
  fuzz::app_drain();
  return 0;
}
