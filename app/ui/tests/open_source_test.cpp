// The licences page against the build: every library the app library links, and every GStreamer plug-in
// its WebRTC layer loads, comes from a package of a component the page shows.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSet>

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

// The system's C and C++ runtimes: part of every program, under licences with a runtime exception.
const QSet<QString> kRuntime = {QStringLiteral("libc6"), QStringLiteral("libgcc-s1"), QStringLiteral("libstdc++6")};

TEST(OpenSource, EveryLibraryTheAppLinksOrLoadsHasItsComponent) {
  QSet<QString> listed = kRuntime;
  for (const OpenSourceComponent& c : openSourceComponents())
    for (const QString& p : c.packages) listed.insert(p);

  // What each library name resolves to, and the names the app library itself asks for.
  QMap<QString, QString> paths;
  for (const QString& line : run(QStringLiteral("ldd"), {QStringLiteral(ZELK_APP_LIB)}).split(u'\n')) {
    const QStringList parts = line.trimmed().split(u' ');
    if (parts.size() >= 3 && parts[1] == QLatin1String("=>")) paths[parts[0]] = parts[2];
  }
  QStringList needed;
  for (const QString& line : run(QStringLiteral("readelf"), {QStringLiteral("-d"), QStringLiteral(ZELK_APP_LIB)}).split(u'\n'))
    if (line.contains(QLatin1String("(NEEDED)"))) needed << line.section(u'[', 1).section(u']', 0, 0);
  ASSERT_GT(needed.size(), 10);
  for (const QString& name : needed) {
    if (name.startsWith(QLatin1String("ld-linux"))) continue;
    ASSERT_TRUE(paths.contains(name)) << name.toStdString();
    const QString package = packageOf(paths[name]);
    EXPECT_TRUE(listed.contains(package)) << name.toStdString() << " comes from " << package.toStdString()
                                          << ", which the licences page does not show";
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

}  // namespace
}  // namespace zelk::app
