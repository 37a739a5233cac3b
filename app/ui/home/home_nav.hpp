#pragma once
// The home screen's current page and the device search text. One object for the app, so that any
// screen can switch the home page and both survive the home screen being hidden behind a session tab.
#include <QObject>
#include <QString>

namespace zelk::app {

class HomeNav : public QObject {
  Q_OBJECT
 public:
  // Page ids: "home", "devices", "access", "settings".
  QString page() const { return page_; }
  QString searchText() const { return search_; }

  // Notifies only when the page changes.
  void go(const QString& page) {
    if (page == page_) return;
    page_ = page;
    emit changed();
  }
  // Notifies always, also when the text is unchanged.
  void search(const QString& text) {
    search_ = text;
    emit changed();
  }
  // For a page that is not offered: the next build shows the dashboard without a notification.
  void resetQuietly(const QString& page) { page_ = page; }

 signals:
  void changed();

 private:
  QString page_ = QStringLiteral("home");
  QString search_;
};

}  // namespace zelk::app
