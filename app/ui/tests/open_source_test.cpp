// The licences page against the build: every library the app library and the service link, and every
// GStreamer plug-in the WebRTC layer loads, comes from a package of a component the page shows.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSet>

#include "core/strings.hpp"
#include "ui/settings/settings_logic.hpp"
#include "zelk/rtc/runtime.hpp"

namespace zelk::app {
namespace {

QString run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(180000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// The Debian packages that installed `paths`, by path (a merged /usr may have registered a file under /usr
// or not); a path no package owns is left out. One search of dpkg's lists for all of them: each search
// reads every list, which on a loaded machine takes seconds.
QMap<QString, QString> packagesOf(const QStringList& paths) {
  QMap<QString, QStringList> names;
  QStringList all;
  for (const QString& path : paths) {
    const QString real = QFileInfo(path).canonicalFilePath();
    QStringList& n = names[path];
    n << path;
    if (!real.isEmpty()) n << real << QStringLiteral("/usr") + real;
    if (real.startsWith(QLatin1String("/usr/"))) n << real.mid(4);
    all += n;
  }
  all.removeDuplicates();
  // "package[:arch][, ...]: path" per owned file; diversions are told on lines of their own.
  QMap<QString, QString> owner;
  const QString found = run(QStringLiteral("dpkg-query"), QStringList{QStringLiteral("-S")} + all);
  for (const QString& line : found.split(u'\n')) {
    const qsizetype colon = line.lastIndexOf(QLatin1String(": "));
    if (colon < 0 || line.contains(QLatin1String("diversion"))) continue;
    owner.insert(line.mid(colon + 2).trimmed(), line.left(colon).section(u':', 0, 0));
  }
  QMap<QString, QString> out;
  for (auto it = names.begin(); it != names.end(); ++it)
    for (const QString& name : it.value())
      if (owner.contains(name)) {
        out[it.key()] = owner[name];
        break;
      }
  return out;
}

// Not on the page: the system's C and C++ runtimes, part of every program under licences with a runtime
// exception; and libaom, which the service links only in builds with the test hooks (an AV1 encoder standing
// in for a graphics card's), never in one that is shipped.
const QSet<QString> kNotOnThePage = {QStringLiteral("libc6"), QStringLiteral("libgcc-s1"),
                                     QStringLiteral("libstdc++6"), QStringLiteral("libaom3")};

// The packages of the libraries `binary` asks for by name (the dynamic loader aside).
QMap<QString, QString> linkedPackages(const QString& binary) {
  // What each library name resolves to, and the names the binary itself asks for.
  QMap<QString, QString> paths;
  for (const QString& line : run(QStringLiteral("ldd"), {binary}).split(u'\n')) {
    const QStringList parts = line.trimmed().split(u' ');
    if (parts.size() >= 3 && parts[1] == QLatin1String("=>")) paths[parts[0]] = parts[2];
  }
  const QMap<QString, QString> packages = packagesOf(paths.values());
  QMap<QString, QString> out;
  for (const QString& line : run(QStringLiteral("readelf"), {QStringLiteral("-d"), binary}).split(u'\n')) {
    if (!line.contains(QLatin1String("(NEEDED)"))) continue;
    const QString name = line.section(u'[', 1).section(u']', 0, 0);
    if (name.startsWith(QLatin1String("ld-linux"))) continue;
    out[name] = packages.value(paths.value(name));
  }
  return out;
}

TEST(OpenSource, EveryLibraryTheAppOrTheServiceLinksOrLoadsHasItsComponent) {
  QSet<QString> listed = kNotOnThePage;
  for (const OpenSourceComponent& c : openSourceComponents())
    for (const QString& p : c.packages) listed.insert(p);

  for (const char* binary : {ZELK_APP_LIB, ZELK_HOST_BIN}) {
    const QMap<QString, QString> needed = linkedPackages(QString::fromUtf8(binary));
    ASSERT_GT(needed.size(), 10) << binary;
    for (auto it = needed.begin(); it != needed.end(); ++it) {
      ASSERT_FALSE(it.value().isEmpty()) << binary << " needs " << it.key().toStdString() << ", which is not found";
      EXPECT_TRUE(listed.contains(it.value())) << binary << " needs " << it.key().toStdString() << " of "
                                               << it.value().toStdString() << ", which the licences page does not show";
    }
  }

  ASSERT_TRUE(rtc::initialize().ok());
  QMap<QString, QString> files;  // element -> its plug-in's file
  for (const char* element : rtc::required_elements()) {
    GstElementFactory* factory = gst_element_factory_find(element);
    ASSERT_NE(factory, nullptr) << element;
    GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory));
    ASSERT_NE(plugin, nullptr) << element;
    files[QString::fromUtf8(element)] = QString::fromUtf8(gst_plugin_get_filename(plugin));
    gst_object_unref(plugin);
    gst_object_unref(factory);
  }
  const QMap<QString, QString> packages = packagesOf(files.values());
  for (auto it = files.begin(); it != files.end(); ++it) {
    const QString package = packages.value(it.value());
    EXPECT_TRUE(listed.contains(package)) << it.key().toStdString() << " is in " << it.value().toStdString() << " of "
                                          << package.toStdString() << ", which the licences page does not show";
  }
}

// The list's version column: dpkg's installed versions without epoch and Debian revision; a fetched
// component says so.
TEST(OpenSource, VersionsOfTheList) {
  const QByteArray status =
      "Package: libqt6core6\nStatus: install ok installed\nArchitecture: amd64\nVersion: 6.4.2+dfsg-10\n\n"
      "Package: libavcodec59\nStatus: install ok installed\nVersion: 7:5.1.4-0+deb12u1\n\n"
      "Package: libold1\nStatus: deinstall ok config-files\nVersion: 1.0-1\n\n"
      "Package: libnative\nStatus: install ok installed\nVersion: 2.3\n";
  const QMap<QString, QString> installed = installedVersions(status);
  EXPECT_EQ(installed.value("libqt6core6"), "6.4.2+dfsg");
  EXPECT_EQ(installed.value("libavcodec59"), "5.1.4");
  EXPECT_EQ(installed.value("libnative"), "2.3");
  EXPECT_FALSE(installed.contains("libold1"));

  const S en("en");
  EXPECT_EQ(componentVersion(en, {"Qt", "LGPL-3.0-only", "", {"libqt6core6", "libqt6gui6"}}, installed), "6.4.2+dfsg");
  EXPECT_EQ(componentVersion(en, {"None", "MIT", "", {"libmissing0"}}, installed), "—");
  EXPECT_EQ(componentVersion(en, {"OpenH264", "BSD-2-Clause", "", {}, UsedBy::host, "2.6.0"}, installed),
            "2.6.0, downloaded when needed");

  // What the service brings is listed as the service's.
  QMap<QString, UsedBy> by;
  for (const OpenSourceComponent& c : openSourceComponents()) by[c.name] = c.usedBy;
  for (const char* name : {"x264", "OpenH264", "libcurl", "libsystemd"}) {
    ASSERT_TRUE(by.contains(name)) << name;
    EXPECT_EQ(by[name], UsedBy::host) << name;
  }
  for (const OpenSourceComponent& c : openSourceComponents()) {
    if (!c.name.startsWith("X11 client libraries")) continue;
    for (const char* p : {"libxft2", "libxtst6", "libxrandr2", "libxdamage1"}) EXPECT_TRUE(c.packages.contains(p)) << p;
  }
  EXPECT_EQ(usedByText(S("de"), UsedBy::both), "App und Dienst");
}

}  // namespace
}  // namespace zelk::app
