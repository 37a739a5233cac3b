#pragma once
// The last screen picture of each computer the user connected to, as JPEG files in a folder of the
// app's own ($LOCALAPPDATA/ZelkRemote/thumbs), named after the computer's canonical target text.
#include <map>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

namespace zelk::app {

class ThumbStore : public QObject {
  Q_OBJECT
 public:
  // Finds (and creates) the folder and reads every stored picture. `folder` overrides the platform's
  // place; nothing keeps the pictures in memory only. A folder that cannot be made leaves the store
  // working in memory for the run.
  static std::unique_ptr<ThumbStore> load();
  static std::unique_ptr<ThumbStore> load(std::optional<QString> folder);

  // Keeps only JPEG pictures (they begin with the start-of-image marker); replaces the stored one.
  void save(const QString& target, const QByteArray& jpeg);
  std::optional<QByteArray> of(const QString& target) const;
  std::optional<QDateTime> timeOf(const QString& target) const;
  void remove(const QString& target);

  std::optional<QString> folder() const { return folder_; }
  // The file name's stem for a target: every character but A-Z, a-z, 0-9, "." and "-" becomes "_".
  static QString _encode(const QString& target);

 signals:
  void changed();

 private:
  std::optional<QString> folder_;
  std::map<QString, QByteArray> bytes_;
  std::map<QString, QDateTime> times_;
};

}  // namespace zelk::app
