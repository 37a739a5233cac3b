#pragma once
// What the settings and welcome screens show, apart from their widgets: the language shown as chosen,
// the Wake-on-LAN row's texts, the update row by the updater's state and the licences page's list.
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/app_update.hpp"
#include "core/strings.hpp"

namespace zelk::app {

class AppSettings;

// The three languages with their own names, shown the same in every language.
QList<QPair<QString, QString>> languageChoices();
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

// Which program of ours brings a component along.
enum class UsedBy { app, host, both };

// A component the app or the host agent is built from or loads at run time, as the licences page lists it
// and shows it under its own heading.
struct OpenSourceComponent {
  QString name;
  QString licence;  // an SPDX expression
  QString notice;   // the copyright holders, and the notice the licence asks for
  // The Debian packages it comes in; their copyright files (/usr/share/doc/<package>/copyright) hold the
  // full texts, and the first one's installed version is the component's.
  QStringList packages;
  UsedBy usedBy = UsedBy::both;
  // A component fetched at run time instead of installed: the version fetched.
  QString fetchedVersion = {};
};
// Every library the app library or the host agent links, and every GStreamer plug-in the WebRTC layer
// loads, comes from one of these (a test checks it against the build).
const QList<OpenSourceComponent>& openSourceComponents();

// The upstream version (no epoch, no Debian revision) of every installed package in the text of dpkg's
// status file.
QMap<QString, QString> installedVersions(const QByteArray& dpkgStatus);
// The list's version column: the first package's installed version ("—" when it is not installed), or
// for a fetched component its version and that it is downloaded when needed.
QString componentVersion(const S& s, const OpenSourceComponent& c, const QMap<QString, QString>& installed);
// The list's "used by" column.
QString usedByText(const S& s, UsedBy u);

}  // namespace zelk::app
