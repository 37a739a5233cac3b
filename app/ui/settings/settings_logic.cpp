#include "ui/settings/settings_logic.hpp"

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

const QList<OpenSourceComponent>& openSourceComponents() {
  static const QList<OpenSourceComponent> components = {
      {"Qt", "LGPL-3.0-only",
       "Copyright (C) The Qt Company Ltd. and other contributors. Qt is used under the GNU Lesser General Public "
       "License version 3; its source code is Debian's qt6-base source package or https://download.qt.io.",
       {"libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6network6", "libqt6dbus6"}},
      {"Qt WebSockets", "LGPL-3.0-only", "Copyright (C) The Qt Company Ltd.", {"libqt6websockets6"}},
      {"QtKeychain", "BSD-2-Clause",
       "Copyright (C) 2011-2015 Frank Osterfeld, 2016 Mathias Hasselmann, 2018 François Revol.",
       {"libqt6keychain1"}},
      {"FFmpeg (libavcodec, libavutil)", "LGPL-2.1-or-later",
       "This software uses code of FFmpeg (https://ffmpeg.org) licensed under the LGPLv2.1, and its source can be "
       "downloaded from https://ffmpeg.org/download.html or as Debian's ffmpeg source package. Copyright (C) the "
       "FFmpeg developers. Debian builds these libraries with optional parts under the GPL version 2 or later, so "
       "the libraries as installed are licensed under GPL-2.0-or-later.",
       {"libavcodec59", "libavutil57"}},
      {"dav1d", "BSD-2-Clause",
       "Copyright (C) 2018-2022 VideoLAN and dav1d authors, 2018-2022 Two Orioles, LLC.", {"libdav1d6"}},
      {"libyuv", "BSD-3-Clause", "Copyright (C) 2011 The LibYuv Project Authors.", {"libyuv0"}},
      {"Opus", "BSD-3-Clause",
       "Copyright (C) 2001-2018 Xiph.Org, Skype Limited, Octasic, Jean-Marc Valin, Timothy B. Terriberry, CSIRO, "
       "Gregory Maxwell, Mark Borgerding, Erik de Castro Lopo.",
       {"libopus0"}},
      {"PulseAudio client library", "LGPL-2.1-or-later",
       "Copyright (C) 2004-2009 Lennart Poettering, 2006-2007 Pierre Ossman for Cendio AB, and the PulseAudio "
       "authors.",
       {"libpulse0"}},
      {"GStreamer", "LGPL-2.0-or-later", "Copyright (C) 1999-2000 Erik Walthinsen and the GStreamer authors.",
       {"libgstreamer1.0-0"}},
      {"GStreamer Base Plugins (app, RTP, SDP and video libraries)", "LGPL-2.0-or-later",
       "Copyright (C) the GStreamer authors.", {"libgstreamer-plugins-base1.0-0", "gstreamer1.0-plugins-base"}},
      {"GStreamer Good Plugins (RTP session and payloaders)", "LGPL-2.0-or-later",
       "Copyright (C) the GStreamer authors.", {"gstreamer1.0-plugins-good"}},
      {"GStreamer Bad Plugins (webrtcbin, DTLS, SRTP, SCTP)", "LGPL-2.0-or-later",
       "Copyright (C) the GStreamer authors. Its SCTP plug-in includes usrsctp (BSD-3-Clause), copyright Cisco "
       "Systems, Inc., Randall R. Stewart, Michael Tuexen and others.",
       {"libgstreamer-plugins-bad1.0-0", "gstreamer1.0-plugins-bad"}},
      {"libnice", "LGPL-2.1-only OR MPL-1.1",
       "Copyright (C) 2006-2010 Collabora Ltd., 2006-2010 Nokia Corporation, and the libnice authors.",
       {"libnice10", "gstreamer1.0-nice"}},
      {"libsrtp2", "BSD-3-Clause", "Copyright (C) 2001-2017 Cisco Systems, Inc., 2022 Dolby Laboratories, Inc.",
       {"libsrtp2-1"}},
      {"GLib", "LGPL-2.1-or-later", "Copyright (C) the GLib authors.", {"libglib2.0-0"}},
      {"OpenSSL", "Apache-2.0", "Copyright (C) 1995-2020 The OpenSSL Project Authors.", {"libssl3"}},
      {"Boost (Asio)", "BSL-1.0", "Copyright (C) 2003-2023 Christopher M. Kohlhoff and the Boost authors.",
       {"libboost1.81-dev"}},
      {"JSON for Modern C++", "MIT", "Copyright (C) 2013-2022 Niels Lohmann.", {"nlohmann-json3-dev"}},
      {"Material Icons", "Apache-2.0", "Copyright (C) Google LLC.", {"fonts-material-design-icons-iconfont"}},
      {"DejaVu fonts", "Bitstream-Vera",
       "Copyright (C) 2003 Bitstream, Inc.; DejaVu changes are in the public domain.", {"fonts-dejavu-core"}},
  };
  return components;
}

}  // namespace zelk::app
