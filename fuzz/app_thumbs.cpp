// Thumbnails as the app reads them: a picture the host sent, offered to the store, read back from its
// folder at the next start, and decoded within the store's bounds for a computer's card.
#include <QDir>
#include <QFile>
#include <QImage>

#include "app_support.hpp"
#include "core/thumbs.hpp"

using namespace zelk;

namespace {
QString folder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::app_init();
  folder = QString::fromStdString((fuzz::scratch_dir("thumbs") / "thumbs").string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  {
    auto store = app::ThumbStore::load(folder);
    store->save(QStringLiteral("123456789"), bytes);
    const bool kept = store->of(QStringLiteral("123456789")).has_value();
    // Only JPEG pictures are kept (the store may take one later, on its own thread).
    FUZZ_CHECK(!kept || bytes.startsWith("\xff\xd8"));
  }
  {
    // A file in the folder is whatever is there: read back as stored.
    QFile f(folder + QStringLiteral("/other.jpg"));
    FUZZ_CHECK(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    auto store = app::ThumbStore::load(folder);
    auto back = store->of(QStringLiteral("other"));
    FUZZ_CHECK(back && *back == bytes);
    store->remove(QStringLiteral("other"));
    store->remove(QStringLiteral("123456789"));
  }
  // What the store's thread does with a picture before the cards may draw it.
  const QImage decoded = app::ThumbStore::decode(bytes);
  FUZZ_CHECK(decoded.isNull() || (decoded.width() <= app::ThumbStore::kMaxSide && decoded.height() <= app::ThumbStore::kMaxSide));
  fuzz::app_drain();
  return 0;
}
