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
  p.waitForFinished(30000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// The Debian package that installed `path` (a merged /usr may have registered it under /usr or not).
QString packageOf(const QString& path) {
  const QString real = QFileInfo(path).canonicalFilePath();
  for (const QString& candidate : {path, real, QStringLiteral("/usr") + real, real.mid(4)}) {
    const QString out = run(QStringLiteral("dpkg-query"), {QStringLiteral("-S"), candidate}).trimmed();
    if (!out.isEmpty()) return out.section(u':', 0, 0);
  }
  return {};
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
  QMap<QString, QString> out;
  for (const QString& line : run(QStringLiteral("readelf"), {QStringLiteral("-d"), binary}).split(u'\n')) {
    if (!line.contains(QLatin1String("(NEEDED)"))) continue;
    const QString name = line.section(u'[', 1).section(u']', 0, 0);
    if (name.startsWith(QLatin1String("ld-linux"))) continue;
    out[name] = paths.contains(name) ? packageOf(paths[name]) : QString();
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
  for (const char* element : rtc::required_elements()) {
    GstElementFactory* factory = gst_element_factory_find(element);
    ASSERT_NE(factory, nullptr) << element;
    GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory));
    ASSERT_NE(plugin, nullptr) << element;
    const QString file = QString::fromUtf8(gst_plugin_get_filename(plugin));
    gst_object_unref(plugin);
    gst_object_unref(factory);
    const QString package = packageOf(file);
    EXPECT_TRUE(listed.contains(package)) << element << " is in " << file.toStdString() << " of "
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
