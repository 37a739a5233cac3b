#include "ui/settings/settings_logic.hpp"

#include <QJsonArray>

#include "core/settings.hpp"

namespace zelk::app {

QList<QPair<QString, QString>> languageChoices() {
  const S s = S::of();
  QList<QPair<QString, QString>> choices;
  for (const char* value : {"tr", "en", "de"})
    choices.append({QLatin1String(value), s.t(QStringLiteral("language_") + QLatin1String(value))});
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

const QList<OpenSourceComponent>& openSourceComponents() {
  using U = UsedBy;
  static const QList<OpenSourceComponent> components = {
      {"Qt", "LGPL-3.0-only",
       "Copyright (C) The Qt Company Ltd. and other contributors. Qt is used under the GNU Lesser General Public "
       "License version 3; its source code is Debian's qt6-base source package or https://download.qt.io.",
       {"libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6network6", "libqt6dbus6"}, U::app},
      {"Qt WebSockets", "LGPL-3.0-only", "Copyright (C) The Qt Company Ltd.", {"libqt6websockets6"}, U::app},
      {"QtKeychain", "BSD-2-Clause",
       "Copyright (C) 2011-2015 Frank Osterfeld, 2016 Mathias Hasselmann, 2018 François Revol.",
       {"libqt6keychain1"}, U::app},
      {"FFmpeg (libavcodec, libavutil)", "LGPL-2.1-or-later",
       "This software uses code of FFmpeg (https://ffmpeg.org) licensed under the LGPLv2.1, and its source can be "
       "downloaded from https://ffmpeg.org/download.html or as Debian's ffmpeg source package. Copyright (C) the "
       "FFmpeg developers. Debian builds these libraries with optional parts under the GPL version 2 or later, so "
       "the libraries as installed are licensed under GPL-2.0-or-later.",
       {"libavcodec59", "libavutil57"}, U::both},
      {"dav1d", "BSD-2-Clause",
       "Copyright (C) 2018-2022 VideoLAN and dav1d authors, 2018-2022 Two Orioles, LLC.", {"libdav1d6"}, U::both},
      {"libyuv", "BSD-3-Clause", "Copyright (C) 2011 The LibYuv Project Authors.", {"libyuv0"}, U::app},
      {"x264", "GPL-2.0-or-later",
       "Copyright (C) 2003-2023 x264 project (Laurent Aimar, Loren Merritt, Fiona Glaser and others). The service "
       "encodes the screen as H.264 with x264 under the GNU General Public License version 2 or later; its source "
       "is Debian's x264 source package or https://code.videolan.org/videolan/x264.",
       {"libx264-164"}, U::host},
      {"OpenH264", "BSD-2-Clause",
       "OpenH264 Video Codec provided by Cisco Systems, Inc. Copyright (C) 2013 Cisco Systems, Inc. Where x264 "
       "cannot be used, the service downloads Cisco's own build of the library when it is first needed, checks "
       "it and loads it; that binary is licensed by Cisco, which pays the H.264 patent royalties for it.",
       {}, U::host, QStringLiteral("2.6.0")},
      {"Opus", "BSD-3-Clause",
       "Copyright (C) 2001-2018 Xiph.Org, Skype Limited, Octasic, Jean-Marc Valin, Timothy B. Terriberry, CSIRO, "
       "Gregory Maxwell, Mark Borgerding, Erik de Castro Lopo.",
       {"libopus0"}, U::both},
      {"PulseAudio client library", "LGPL-2.1-or-later",
       "Copyright (C) 2004-2009 Lennart Poettering, 2006-2007 Pierre Ossman for Cendio AB, and the PulseAudio "
       "authors.",
       {"libpulse0"}, U::both},
      {"GStreamer", "LGPL-2.0-or-later", "Copyright (C) 1999-2000 Erik Walthinsen and the GStreamer authors.",
       {"libgstreamer1.0-0"}, U::both},
      {"GStreamer Base Plugins (app, RTP, SDP and video libraries)", "LGPL-2.0-or-later",
       "Copyright (C) the GStreamer authors.", {"libgstreamer-plugins-base1.0-0", "gstreamer1.0-plugins-base"}, U::both},
      {"GStreamer Good Plugins (RTP session and payloaders)", "LGPL-2.0-or-later",
       "Copyright (C) the GStreamer authors.", {"gstreamer1.0-plugins-good"}, U::both},
      {"GStreamer Bad Plugins (webrtcbin, DTLS, SRTP, SCTP)", "LGPL-2.0-or-later",
       "Copyright (C) the GStreamer authors. Its SCTP plug-in includes usrsctp (BSD-3-Clause), copyright Cisco "
       "Systems, Inc., Randall R. Stewart, Michael Tuexen and others.",
       {"libgstreamer-plugins-bad1.0-0", "gstreamer1.0-plugins-bad"}, U::both},
      {"libnice", "LGPL-2.1-only OR MPL-1.1",
       "Copyright (C) 2006-2010 Collabora Ltd., 2006-2010 Nokia Corporation, and the libnice authors.",
       {"libnice10", "gstreamer1.0-nice"}, U::both},
      {"libsrtp2", "BSD-3-Clause", "Copyright (C) 2001-2017 Cisco Systems, Inc., 2022 Dolby Laboratories, Inc.",
       {"libsrtp2-1"}, U::both},
      {"GLib", "LGPL-2.1-or-later", "Copyright (C) the GLib authors.", {"libglib2.0-0"}, U::both},
      {"OpenSSL", "Apache-2.0", "Copyright (C) 1995-2020 The OpenSSL Project Authors.", {"libssl3"}, U::both},
      {"libcurl", "curl", "Copyright (C) Daniel Stenberg and many contributors. The service downloads its updates "
       "with libcurl.", {"libcurl4"}, U::host},
      {"X11 client libraries (libX11, libxcb, Xext, Xfixes, Xdamage, Xrandr, Xtst, Xrender, Xft)", "MIT AND X11",
       "Copyright (C) The X.Org Foundation, Keith Packard and the X.Org authors. The service reads the screen and "
       "its changes, moves the pointer, types and keeps the clipboard through them.",
       {"libx11-6", "libxcb1", "libxext6", "libxfixes3", "libxdamage1", "libxrandr2", "libxtst6", "libxrender1",
        "libxft2", "libxau6", "libxdmcp6"},
       U::host},
      {"xkbcommon", "MIT", "Copyright (C) 2008-2012 Daniel Stone, Ran Benita and others.", {"libxkbcommon0"}, U::host},
      {"Fontconfig and FreeType", "MIT AND (FTL OR GPL-2.0-or-later)",
       "Copyright (C) 2000-2007 Keith Packard and others (Fontconfig); portions of this software are copyright (C) "
       "The FreeType Project (www.freetype.org). All rights reserved.",
       {"libfontconfig1", "libfreetype6"}, U::host},
      {"libsystemd", "LGPL-2.1-or-later", "Copyright (C) the systemd authors.", {"libsystemd0"}, U::host},
      {"libbpf", "LGPL-2.1-only OR BSD-2-Clause",
       "Copyright (C) Facebook, Inc. and the libbpf authors. The service loads its kernel programs, which keep the "
       "host's ports for it against other local users, with libbpf.",
       {"libbpf1"}, U::host},
      {"libjpeg-turbo", "IJG AND BSD-3-Clause AND Zlib",
       "This software is based in part on the work of the Independent JPEG Group. Copyright (C) 2009-2022 D. R. "
       "Commander and the libjpeg-turbo authors.",
       {"libjpeg62-turbo"}, U::host},
      {"bzip2", "bzip2-1.0.6", "Copyright (C) 1996-2019 Julian R Seward.", {"libbz2-1.0"}, U::host},
      {"Boost (Asio, Beast, URL)", "BSL-1.0", "Copyright (C) 2003-2023 Christopher M. Kohlhoff, Vinnie Falco and the "
       "Boost authors.", {"libboost1.81-dev", "libboost-url1.81.0"}, U::both},
      {"JSON for Modern C++", "MIT", "Copyright (C) 2013-2022 Niels Lohmann.", {"nlohmann-json3-dev"}, U::both},
      {"Material Icons", "Apache-2.0", "Copyright (C) Google LLC.", {"fonts-material-design-icons-iconfont"}, U::app},
      {"DejaVu fonts", "Bitstream-Vera",
       "Copyright (C) 2003 Bitstream, Inc.; DejaVu changes are in the public domain.", {"fonts-dejavu-core"}, U::app},
  };
  return components;
}

QMap<QString, QString> installedVersions(const QByteArray& dpkgStatus) {
  QMap<QString, QString> out;
  // Paragraphs of "Field: value" lines; only the package's name, state and version matter here.
  QString package, version;
  bool installed = false;
  auto flush = [&] {
    if (!package.isEmpty() && installed && !version.isEmpty() && !out.contains(package)) {
      QString v = version;
      if (const int colon = v.indexOf(u':'); colon >= 0) v = v.mid(colon + 1);
      if (const int dash = v.lastIndexOf(u'-'); dash > 0) v = v.left(dash);
      out.insert(package, v);
    }
    package.clear();
    version.clear();
    installed = false;
  };
  for (const QByteArray& raw : dpkgStatus.split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty()) {
      flush();
    } else if (line.startsWith(QLatin1String("Package:"))) {
      package = line.mid(8).trimmed();
    } else if (line.startsWith(QLatin1String("Status:"))) {
      installed = line.endsWith(QLatin1String(" installed"));
    } else if (line.startsWith(QLatin1String("Version:"))) {
      version = line.mid(8).trimmed();
    }
  }
  flush();
  return out;
}

QString componentVersion(const S& s, const OpenSourceComponent& c, const QMap<QString, QString>& installed) {
  if (!c.fetchedVersion.isEmpty()) return s.t(QStringLiteral("oss_fetched"), {{QStringLiteral("v"), c.fetchedVersion}});
  if (c.packages.isEmpty()) return QStringLiteral("—");
  return installed.value(c.packages.first(), QStringLiteral("—"));
}

QString usedByText(const S& s, UsedBy u) {
  switch (u) {
    case UsedBy::app: return s.t(QStringLiteral("oss_used_app"));
    case UsedBy::host: return s.t(QStringLiteral("oss_used_host"));
    case UsedBy::both: return s.t(QStringLiteral("oss_used_both"));
  }
  return {};
}

}  // namespace zelk::app
