#pragma once
// The home screen: the dashboard, the device list, the remote-access page and the settings, with a
// sidebar in a wide window and a bottom bar in a narrow one. The page and the device search live in
// HomeNav; the pages follow the address book, the open tabs and the thumbnails.
#include <functional>
#include <map>

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "core/address_book.hpp"
#include "ui/home/home_logic.hpp"
#include "ui/shell/screen_factory.hpp"

class QLabel;
class QAbstractScrollArea;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QHBoxLayout;

namespace zelk::app {

struct AppContext;
class DeviceCard;
class PageFrame;

// Cards of saved computers in columns of at most 300 pixels; a card keeps its widget (and so its
// hover and open menu) while the list changes around it. A card is made only once its cell comes
// near the visible part of the scrolling page.
class DeviceGrid : public QWidget {
 public:
  DeviceGrid(AppContext& ctx, std::function<WakeDeps()> wakeDeps, QWidget* parent = nullptr);
  void setComputers(const QList<SavedComputer>& computers);
  DeviceCard* card(const QString& target) const;
  QStringList order() const { return order_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;
  QSize sizeHint() const override { return {600, heightForWidth(600)}; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void place();
  QRect wantedArea() const;
  AppContext& ctx_;
  std::function<WakeDeps()> wakeDeps_;
  std::map<QString, QPointer<DeviceCard>> cards_;
  QList<SavedComputer> computers_;
  QStringList order_;
  QPointer<QAbstractScrollArea> scroller_;
};

// The address field and its connect button.
class ConnectCard : public QFrame {
 public:
  explicit ConnectCard(AppContext& ctx, QWidget* parent = nullptr);
  // Parses the field; shows the error or connects.
  void connectNow();
  QString error() const;

 private:
  void setError(const QString& e);
  AppContext& ctx_;
  QLineEdit* field_;
  QLabel* error_;
};

class DashboardPage : public QWidget {
 public:
  DashboardPage(AppContext& ctx, const ScreenFactory& factory, QWidget* parent = nullptr);
  void rebuild();
  DeviceGrid* grid() const { return grid_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void placeConnectArea();
  AppContext& ctx_;
  const ScreenFactory& factory_;
  PageFrame* frame_;
  QWidget* header_;
  QWidget* connectArea_;
  ConnectCard* connect_;
  QWidget* access_ = nullptr;
  QWidget* dynamic_;
  QVBoxLayout* dynamicLayout_;
  DeviceGrid* grid_;
  bool wide_ = true;
};

class DevicesPage : public QWidget {
 public:
  DevicesPage(AppContext& ctx, const ScreenFactory& factory, QWidget* parent = nullptr);
  void rebuild();
  QString filter() const { return filter_; }
  void setFilter(const QString& id);
  DeviceGrid* grid() const { return grid_; }

 private:
  AppContext& ctx_;
  QString filter_ = QStringLiteral("all");
  QLabel* count_;
  QLineEdit* search_;
  std::map<QString, QPushButton*> chips_;
  QWidget* content_;
  QVBoxLayout* contentLayout_;
  DeviceGrid* grid_;
};

class HomeScreen : public QWidget {
 public:
  HomeScreen(AppContext& ctx, const ScreenFactory& factory, QWidget* parent = nullptr);
  QString pageId() const { return shownId_; }
  QWidget* page() const { return page_; }
  HomeLayout navLayout() const { return layout_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  struct Dest {
    QString id, icon, selectedIcon, label;
  };
  QList<Dest> destinations() const;
  void onNav();
  void showPage(const QString& id);
  void rebuildNav();

  AppContext& ctx_;
  const ScreenFactory& factory_;
  QHBoxLayout* row_;
  QWidget* sidebar_ = nullptr;
  QWidget* column_;
  QVBoxLayout* columnLayout_;
  QWidget* bottomBar_ = nullptr;
  QPointer<QWidget> page_;
  QString shownId_;
  HomeLayout layout_ = HomeLayout::fullSidebar;
  int sidebarShownWidth_ = 0;
  bool built_ = false;
};

}  // namespace zelk::app
