#pragma once
// The computers the user has connected to (`AddressBook`, stored as JSON under the preference
// "address_book"), the passwords the user chose to remember (in the secure store, never in the
// preferences); the last screen picture of each computer is beside it in core/thumbs.hpp.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSettings>
#include <QString>

#include "core/thumbs.hpp"

namespace zelk::app {

// A text-to-text map that keeps the order its keys were read in, so a stored list is written back
// byte for byte.
struct TextMap {
  std::vector<std::pair<QString, QString>> entries;
  QString value(const QString& key) const;
  friend bool operator==(const TextMap&, const TextMap&) = default;
};

struct SavedComputer {
  QString target;
  QString name;
  QString hostName;
  QDateTime lastUsed;
  qint64 count = 0;
  bool favorite = false;
  bool hasPassword = false;
  std::vector<TextMap> wol;  // keys "mac", "ip", "bcast"

  QString title() const { return name.isEmpty() ? hostName : name; }
  // One compact JSON object, keys in the stored order.
  std::string toJson() const;
  // Nothing when a field has a type the stored form does not allow.
  static std::optional<SavedComputer> fromJson(const std::string& objectText);
};

// How writing a secret ended: kept; not kept because this desktop has no secure store (no Secret Service
// on the session bus, or no session bus at all); or not kept because the store refused it (locked, access
// denied, any other failure).
enum class SecretWrite { saved, noStore, refused };

// The platform's per-user store of secrets. Callbacks may run at once or later on the UI thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // detail: the store's own words for a failure (for the log).
  virtual void write(const QString& key, const QString& secret, std::function<void(SecretWrite, QString detail)> done) = 0;
  // Nothing and an error text when the secret cannot be read (a missing secret is an error too).
  virtual void read(const QString& key, std::function<void(std::optional<QString>, QString error)> done) = 0;
  virtual void remove(const QString& key, std::function<void()> done) = 0;
  // Whether this desktop has a store to keep secrets in at all (asked before offering to keep one).
  virtual bool available() const { return true; }
};

// For tests and for runs without a secure store: the secrets live only in this object.
class MemorySecretStore : public SecretStore {
 public:
  void write(const QString& key, const QString& secret, std::function<void(SecretWrite, QString)> done) override;
  void read(const QString& key, std::function<void(std::optional<QString>, QString)> done) override;
  void remove(const QString& key, std::function<void()> done) override;
  bool available() const override { return !noStore; }
  std::map<QString, QString> secrets;
  bool failWrites = false;  // refused
  bool noStore = false;
  bool failReads = false;
};

// The real store: QtKeychain over the Secret Service, under the service name "ZelkRemote". Its
// plain-file fallback stays off: a secret that cannot be kept safely is not kept.
class KeychainSecretStore : public SecretStore {
 public:
  void write(const QString& key, const QString& secret, std::function<void(SecretWrite, QString)> done) override;
  void read(const QString& key, std::function<void(std::optional<QString>, QString)> done) override;
  void remove(const QString& key, std::function<void()> done) override;
  bool available() const override;
};

class AddressBook : public QObject {
  Q_OBJECT
 public:
  // `prefs` and `secrets` outlive the book. Migrates the legacy "recent" list.
  AddressBook(QSettings& prefs, SecretStore& secrets);

  QList<SavedComputer> items();  // favourites first, then the most recent first
  std::optional<SavedComputer> find(const QString& target);
  // What a host reports is bounded before it is stored: the name is cut at kMaxHostName characters; at
  // most kMaxAdapters adapters are kept, and one with more than mac, ip and bcast or a field longer than
  // kMaxAdapterField characters is left out.
  static constexpr qsizetype kMaxHostName = 255;
  static constexpr std::size_t kMaxAdapters = 16;
  static constexpr qsizetype kMaxAdapterField = 64;
  void recordConnection(const QString& target, const QString& hostName, const std::vector<TextMap>& adapters);
  void toggleFavorite(const QString& target);
  void rename(const QString& target, const QString& name);
  void remove(const QString& target, std::function<void()> done = {});
  // `done` learns whether the password was kept; never kept anywhere but the secure store.
  void savePassword(const QString& target, const QString& password, std::function<void(SecretWrite)> done = {});
  void password(const QString& target, std::function<void(std::optional<QString>)> done);
  void forgetPassword(const QString& target, std::function<void()> done = {});
  // False on a desktop with no secure store: a password offered to be remembered would be kept nowhere.
  bool canKeepPasswords() const { return secrets_.available(); }

  static QString _pwKey(const QString& target) { return QStringLiteral("pw:") + target; }
  // The file the unreadable stored text was set aside in, if any was.
  std::optional<QString> setAsidePath() const { return setAside_; }

 signals:
  void changed();

 private:
  void ensureLoaded();
  void migrateRecent();
  void save();
  SavedComputer* entry(const QString& target);

  QSettings& prefs_;
  SecretStore& secrets_;
  bool loaded_ = false;
  // False while stored text that could not be read is neither set aside nor replaceable.
  bool mayWrite_ = true;
  std::optional<QString> setAside_;
  QList<SavedComputer> items_;
};

}  // namespace zelk::app
