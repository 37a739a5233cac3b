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
