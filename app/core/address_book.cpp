#include "core/address_book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <nlohmann/json.hpp>
#include <qt6keychain/keychain.h>

#include "core/applog.hpp"

namespace zelk::app {

using Json = nlohmann::ordered_json;

namespace {

const char* const kBookKey = "address_book";
const char* const kRecentKey = "recent";

QString q(const std::string& s) { return QString::fromStdString(s); }

QString isoLocal(const QDateTime& t) {
  return t.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

// Absent or unparsable gives the current local time.
QDateTime parseTime(const Json* v) {
  if (v && v->is_string()) {
    QDateTime t = QDateTime::fromString(q(v->get<std::string>()), Qt::ISODateWithMs);
    if (t.isValid()) return t.toLocalTime();
  }
  return QDateTime::currentDateTime();
}

const Json* field(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

QString textOf(const Json& v) { return v.is_string() ? q(v.get<std::string>()) : q(v.dump()); }

std::optional<SavedComputer> fromJsonValue(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  SavedComputer c;
  const Json* v = field(o, "target");
  if (!v || !v->is_string()) return std::nullopt;
  c.target = q(v->get<std::string>());
  for (auto [key, out] : {std::pair{"name", &c.name}, std::pair{"hostName", &c.hostName}}) {
    v = field(o, key);
    if (v && !v->is_string()) return std::nullopt;
    if (v) *out = q(v->get<std::string>());
  }
  v = field(o, "lastUsed");
  if (v && !v->is_string()) return std::nullopt;
  c.lastUsed = parseTime(v);
  v = field(o, "count");
  if (v && !v->is_number()) return std::nullopt;
  if (v) {
    if (v->is_number_float()) {
      const double d = v->get<double>();
      constexpr double lim = 9.2e18;
      c.count = std::isfinite(d) ? static_cast<qint64>(std::clamp(std::trunc(d), -lim, lim)) : 0;
    } else if (v->is_number_unsigned()) {
      c.count = static_cast<qint64>(std::min<std::uint64_t>(v->get<std::uint64_t>(),
                                                            std::numeric_limits<qint64>::max()));
    } else {
      c.count = v->get<qint64>();
    }
  }
  for (auto [key, out] : {std::pair{"favorite", &c.favorite}, std::pair{"hasPassword", &c.hasPassword}}) {
    v = field(o, key);
    if (v && !v->is_boolean()) return std::nullopt;
    if (v) *out = v->get<bool>();
  }
  v = field(o, "wol");
  if (v && !v->is_array()) return std::nullopt;
  if (v) {
    for (const Json& e : *v) {
      if (!e.is_object()) continue;
      TextMap m;
      for (auto it = e.begin(); it != e.end(); ++it) m.entries.emplace_back(q(it.key()), textOf(it.value()));
      c.wol.push_back(std::move(m));
    }
  }
  return c;
}

Json toJsonValue(const SavedComputer& c) {
  Json o = Json::object();
  o["target"] = c.target.toStdString();
  o["name"] = c.name.toStdString();
  o["hostName"] = c.hostName.toStdString();
  o["lastUsed"] = isoLocal(c.lastUsed).toStdString();
  o["count"] = c.count;
  o["favorite"] = c.favorite;
  o["hasPassword"] = c.hasPassword;
  if (!c.wol.empty()) {
    Json list = Json::array();
    for (const TextMap& m : c.wol) {
      Json e = Json::object();
      for (const auto& [k, val] : m.entries) e[k.toStdString()] = val.toStdString();
      list.push_back(std::move(e));
    }
    o["wol"] = std::move(list);
  }
  return o;
}

// Writes `text` to the first free name beside the preferences file; the path, or nothing on failure.
std::optional<QString> setAside(const QSettings& prefs, const QString& text) {
  const QString dir = QFileInfo(prefs.fileName()).absolutePath();
  if (!QDir().mkpath(dir)) return std::nullopt;
  for (int i = 0; i < 1000; ++i) {
    const QString path = dir + (i == 0 ? QStringLiteral("/address_book.unreadable.json")
                                       : QStringLiteral("/address_book.unreadable.%1.json").arg(i));
    if (QFileInfo::exists(path)) continue;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return std::nullopt;
    const QByteArray bytes = text.toUtf8();
    if (f.write(bytes) != bytes.size() || !f.flush()) {
      f.remove();
      return std::nullopt;
    }
    return path;
  }
  return std::nullopt;
}

}  // namespace

QString TextMap::value(const QString& key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return v;
  return {};
}

std::string SavedComputer::toJson() const { return toJsonValue(*this).dump(); }

std::optional<SavedComputer> SavedComputer::fromJson(const std::string& text) {
  Json o = Json::parse(text, nullptr, false);
  if (o.is_discarded()) return std::nullopt;
  return fromJsonValue(o);
}

void MemorySecretStore::write(const QString& key, const QString& secret,
                              std::function<void(SecretWrite, QString)> done) {
  if (noStore) return done(SecretWrite::noStore, QStringLiteral("no store"));
  if (failWrites) return done(SecretWrite::refused, QStringLiteral("store refused"));
  secrets[key] = secret;
  done(SecretWrite::saved, {});
}

void MemorySecretStore::read(const QString& key, std::function<void(std::optional<QString>, QString)> done) {
  auto it = secrets.find(key);
  if (failReads || it == secrets.end()) return done(std::nullopt, QStringLiteral("not found"));
  done(it->second, {});
}

void MemorySecretStore::remove(const QString& key, std::function<void()> done) {
  secrets.erase(key);
  if (done) done();
}

namespace {
const QString kKeychainService = QStringLiteral("ZelkRemote");

template <class Job>
Job* keychainJob(const QString& key) {
  auto* job = new Job(kKeychainService);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(key);
  return job;
}
}  // namespace

namespace {

// Whether a store that QtKeychain speaks to is there or can be started: its errors do not tell "no
// keyring on this desktop" from a keyring that said no (both come as OtherError with the bus's words).
bool secretStoreOnBus() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  const QStringList activatable = bus.interface()->activatableServiceNames().value();
  for (const QString& name : {QStringLiteral("org.freedesktop.secrets"), QStringLiteral("org.kde.kwalletd5"),
                             QStringLiteral("org.kde.kwalletd6")}) {
    if (bus.interface()->isServiceRegistered(name).value() || activatable.contains(name)) return true;
  }
  return false;
}

}  // namespace

void KeychainSecretStore::write(const QString& key, const QString& secret,
                                std::function<void(SecretWrite, QString)> done) {
  auto* job = keychainJob<QKeychain::WritePasswordJob>(key);
  job->setTextData(secret);
  QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* j) {
    if (j->error() == QKeychain::NoError) return done(SecretWrite::saved, {});
    const bool none = j->error() == QKeychain::NoBackendAvailable || !secretStoreOnBus();
    done(none ? SecretWrite::noStore : SecretWrite::refused, j->errorString());
  });
  job->start();
}

bool KeychainSecretStore::available() const { return secretStoreOnBus(); }

void KeychainSecretStore::read(const QString& key, std::function<void(std::optional<QString>, QString)> done) {
  auto* job = keychainJob<QKeychain::ReadPasswordJob>(key);
  QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* j) {
    if (j->error() != QKeychain::NoError) return done(std::nullopt, j->errorString());
    done(static_cast<QKeychain::ReadPasswordJob*>(j)->textData(), {});
  });
  job->start();
}

void KeychainSecretStore::remove(const QString& key, std::function<void()> done) {
  auto* job = keychainJob<QKeychain::DeletePasswordJob>(key);
  QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job*) {
    if (done) done();
  });
  job->start();
}

AddressBook::AddressBook(QSettings& prefs, SecretStore& secrets) : prefs_(prefs), secrets_(secrets) {
  ensureLoaded();
  migrateRecent();
}

void AddressBook::ensureLoaded() {
  if (loaded_) return;
  loaded_ = true;
  if (!prefs_.contains(kBookKey)) return;
  const QString text = prefs_.value(kBookKey).toString();
  Json list = Json::parse(text.toStdString(), nullptr, false);
  bool unreadable = list.is_discarded() || !list.is_array();
  if (!unreadable) {
    for (const Json& e : list) {
      if (auto c = fromJsonValue(e))
        items_.push_back(std::move(*c));
      else
        unreadable = true;
    }
  }
  if (!unreadable) return;
  // One bad record must not cost the others: keep what reads, and keep the whole stored text in a
  // file before anything replaces it. Without that file the stored text is never overwritten.
  setAside_ = setAside(prefs_, text);
  mayWrite_ = setAside_.has_value();
  AppLog::i(setAside_ ? QStringLiteral("adres defteri: okunamayan kayıtlar ayrıldı: ") + *setAside_
                      : QStringLiteral("adres defteri: okunamayan kayıtlar ayrılamadı; defter kaydedilmeyecek"));
}

void AddressBook::migrateRecent() {
  if (!prefs_.contains(kRecentKey)) return;
  Json list = Json::parse(prefs_.value(kRecentKey).toString().toStdString(), nullptr, false);
  if (list.is_array()) {
    for (const Json& e : list) {
      if (!e.is_object()) break;
      const Json* t = field(e, "target");
      const Json* n = field(e, "name");
      const Json* l = field(e, "lastUsed");
      if (!t || !t->is_string() || (n && !n->is_string()) || (l && !l->is_string())) break;
      const QString target = q(t->get<std::string>());
      if (entry(target)) continue;
      SavedComputer c;
      c.target = target;
      c.name = n ? q(n->get<std::string>()) : QString();
      c.lastUsed = parseTime(l);
      c.count = 1;
      items_.push_back(std::move(c));
    }
  }
  prefs_.remove(kRecentKey);
  save();
}

void AddressBook::save() {
  if (mayWrite_) {
    Json list = Json::array();
    for (const SavedComputer& c : items_) list.push_back(toJsonValue(c));
    prefs_.setValue(kBookKey, QString::fromStdString(list.dump()));
    prefs_.sync();
  }
  emit changed();
}

SavedComputer* AddressBook::entry(const QString& target) {
  for (SavedComputer& c : items_)
    if (c.target == target) return &c;
  return nullptr;
}

QList<SavedComputer> AddressBook::items() {
  QList<SavedComputer> out = items_;
  std::stable_sort(out.begin(), out.end(), [](const SavedComputer& a, const SavedComputer& b) {
    if (a.favorite != b.favorite) return a.favorite;
    return a.lastUsed > b.lastUsed;
  });
  return out;
}

std::optional<SavedComputer> AddressBook::find(const QString& target) {
  if (SavedComputer* c = entry(target)) return *c;
  return std::nullopt;
}

void AddressBook::recordConnection(const QString& target, const QString& given,
                                   const std::vector<TextMap>& reported) {
  // Both come from the remote host and are written into the preferences file: a name is cut to a
  // length no real computer name reaches, and only a few adapters with fields of a sane length are kept
  // (a field cut short would wake nothing).
  const QString hostName = given.left(kMaxHostName);
  std::vector<TextMap> adapters;
  for (const TextMap& a : reported) {
    if (adapters.size() == kMaxAdapters) break;
    if (a.entries.size() > 3) continue;
    if (std::any_of(a.entries.begin(), a.entries.end(), [](const auto& kv) {
          return kv.first.size() > kMaxAdapterField || kv.second.size() > kMaxAdapterField;
        }))
      continue;
    adapters.push_back(a);
  }
  if (SavedComputer* c = entry(target)) {
    c->lastUsed = QDateTime::currentDateTime();
    ++c->count;
    if (!hostName.isEmpty()) c->hostName = hostName;
    if (!adapters.empty()) c->wol = adapters;
  } else {
    SavedComputer n;
    n.target = target;
    n.hostName = hostName;
    n.lastUsed = QDateTime::currentDateTime();
    n.count = 1;
    n.wol = adapters;
    items_.push_back(std::move(n));
  }
  save();
}

void AddressBook::toggleFavorite(const QString& target) {
  SavedComputer* c = entry(target);
  if (!c) return;
  c->favorite = !c->favorite;
  save();
}

void AddressBook::rename(const QString& target, const QString& name) {
  SavedComputer* c = entry(target);
  if (!c) return;
  c->name = name.trimmed();
  save();
}

void AddressBook::remove(const QString& target, std::function<void()> done) {
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const SavedComputer& c) { return c.target == target; }),
               items_.end());
  save();
  secrets_.remove(_pwKey(target), [done = std::move(done)] {
    if (done) done();
  });
}

void AddressBook::savePassword(const QString& target, const QString& password,
                               std::function<void(SecretWrite)> done) {
  QPointer<AddressBook> self(this);
  secrets_.write(_pwKey(target), password, [self, target, done = std::move(done)](SecretWrite result, QString detail) {
    if (result != SecretWrite::saved) {
      qDebug().noquote() << QStringLiteral("güvenli depoya yazılamadı: ") + detail;
    } else if (self) {
      SavedComputer* c = self->entry(target);
      if (c && !c->hasPassword) {
        c->hasPassword = true;
        self->save();
      }
    }
    if (done) done(result);
  });
}

void AddressBook::password(const QString& target, std::function<void(std::optional<QString>)> done) {
  SavedComputer* c = entry(target);
  if (!c || !c->hasPassword) return done(std::nullopt);
  secrets_.read(_pwKey(target), [done = std::move(done)](std::optional<QString> secret, QString error) {
    if (!secret) qDebug().noquote() << QStringLiteral("güvenli depo okunamadı: ") + error;
    done(std::move(secret));
  });
}

void AddressBook::forgetPassword(const QString& target, std::function<void()> done) {
  SavedComputer* c = entry(target);
  if (c && c->hasPassword) {
    c->hasPassword = false;
    save();
  }
  secrets_.remove(_pwKey(target), [done = std::move(done)] {
    if (done) done();
  });
}

}  // namespace zelk::app
