#include "core/applog.hpp"
#include "zelk/folders.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <unistd.h>

namespace zelk::app {
namespace {

QMutex mu;
bool chosen = false;
std::optional<QString> file;

std::optional<QString> choose() {
  auto base = AppLog::localAppData();
  if (!base) return std::nullopt;
  const QString dir = *base + QStringLiteral("/ZelkRemote");
  if (!QDir().mkpath(dir)) return std::nullopt;
  const QString path = dir + QStringLiteral("/app.log");
  QFileInfo info(path);
  if (info.exists() && info.size() > AppLog::kMaxStartSize) {
    QFile f(path);
    if (!f.resize(0)) return std::nullopt;
  }
  return path;
}

// The environment as Qt reads it, for the shared folder rules.
std::optional<std::string> qtEnvironment(const char* name) {
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qEnvironmentVariable(name).toStdString();
}

}  // namespace

std::optional<QString> AppLog::localAppData() {
  auto folder = folders::local_app_data(qtEnvironment);
  if (!folder) return std::nullopt;
  return QString::fromStdString(*folder);
}

std::optional<QString> AppLog::_f() {
  QMutexLocker lock(&mu);
  if (!chosen) {
    file = choose();
    chosen = true;
  }
  return file;
}

void AppLog::i(const QString& message) {
  auto path = _f();
  if (!path) return;
  const QString line = QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QStringLiteral(" [") +
                       QString::number(::getpid()) + QStringLiteral("] ") + message + u'\n';
  QMutexLocker lock(&mu);  // lines from several threads stay whole and in call order
  QFile f(*path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  f.write(line.toUtf8());
  f.flush();
}

void StateLog::note(const QString& topic, const QString& message) {
  auto it = last_.find(topic);
  if (it != last_.end() && *it == message) return;
  last_.insert(topic, message);
  AppLog::i(message);
}

void AppLog::resetForTests() {
  QMutexLocker lock(&mu);
  chosen = false;
  file.reset();
}

}  // namespace zelk::app
