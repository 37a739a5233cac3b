#include "ui/settings_logic.hpp"

#include <QJsonArray>

#include "core/settings.hpp"

namespace zelk::app {

const QList<QPair<QString, QString>>& languageChoices() {
  static const QList<QPair<QString, QString>> choices = {
      {QStringLiteral("tr"), QStringLiteral("Türkçe")},
      {QStringLiteral("en"), QStringLiteral("English")},
      {QStringLiteral("de"), QStringLiteral("Deutsch")},
  };
  return choices;
}

QString shownLanguage(const AppSettings& settings) {
  const std::optional<QString> stored = settings.language();
  return stored ? *stored : S::of().language();
}

QStringList wakeMacs(const std::optional<QJsonObject>& status) {
  QStringList macs;
  if (!status) return macs;
  for (const QJsonValue& a : status->value(QStringLiteral("wol")).toArray()) {
    const QString mac = a.toObject().value(QStringLiteral("mac")).toString();
    if (!mac.isEmpty()) macs.append(mac);
  }
  return macs;
}

QString wakeSubtitle(const S& s, bool ready, const QStringList& macs) {
  QString out = s.t(ready ? QStringLiteral("wake_ready_hint") : QStringLiteral("wake_this_hint"));
  if (!macs.isEmpty())
    out += u'\n' + s.t(QStringLiteral("wake_mac"), {{QStringLiteral("mac"), macs.join(QStringLiteral(", "))}});
  return out;
}

UpdateRowView updateRowView(const S& s, UpdateState state, const std::optional<QString>& version, int progress) {
  using C = UpdateRowView::Control;
  const QString v = version.value_or(QString());
  switch (state) {
    case UpdateState::idle: return {QString(), C::refresh};
    case UpdateState::checking: return {s.t(QStringLiteral("update_checking")), C::spinner};
    case UpdateState::upToDate: return {s.t(QStringLiteral("update_uptodate")), C::refresh};
    case UpdateState::available:
      return {s.t(QStringLiteral("update_available"), {{QStringLiteral("v"), v}}), C::download};
    case UpdateState::downloading:
      return {s.t(QStringLiteral("update_downloading"), {{QStringLiteral("p"), QString::number(progress)}}), C::spinner};
    case UpdateState::ready: return {s.t(QStringLiteral("update_ready"), {{QStringLiteral("v"), v}}), C::restart};
    case UpdateState::error: return {s.t(QStringLiteral("update_error")), C::refresh};
    case UpdateState::unsupported: return {s.t(QStringLiteral("update_unsupported")), C::refreshDisabled};
  }
  return {};
}

}  // namespace zelk::app
