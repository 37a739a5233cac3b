#pragma once
// What the settings and welcome screens show, apart from their widgets: the language shown as chosen,
// the Wake-on-LAN row's texts and the update row by the updater's state.
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/app_update.hpp"
#include "core/strings.hpp"

namespace zelk::app {

class AppSettings;

// The three languages with their own names, shown the same in every language.
const QList<QPair<QString, QString>>& languageChoices();
// The stored language, or the one the app shows now when none is stored.
QString shownLanguage(const AppSettings& settings);

// The MAC addresses of the wakeable adapters in the host's status document, in its order.
QStringList wakeMacs(const std::optional<QJsonObject>& status);
// The Wake-on-LAN row's subtitle: the ready or set-up hint, and the adapters' line when there are any.
QString wakeSubtitle(const S& s, bool ready, const QStringList& macs);

// The update row by the updater's state.
struct UpdateRowView {
  enum class Control { refresh, refreshDisabled, spinner, download, restart };
  QString subtitle;
  Control control = Control::refresh;
};
UpdateRowView updateRowView(const S& s, UpdateState state, const std::optional<QString>& version, int progress);

// A component the app is built from or loads at run time, as the licences page shows it under its own
// heading.
struct OpenSourceComponent {
  QString name;
  QString licence;  // an SPDX expression
  QString notice;   // the copyright holders, and the notice the licence asks for
  // The Debian packages it comes in; their copyright files (/usr/share/doc/<package>/copyright) hold the
  // full texts.
  QStringList packages;
};
// Every library the app library links and every GStreamer plug-in its WebRTC layer loads comes from one
// of these (a test checks it against the build).
const QList<OpenSourceComponent>& openSourceComponents();

}  // namespace zelk::app
