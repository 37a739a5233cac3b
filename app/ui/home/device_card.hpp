#pragma once
// One saved computer in the dashboard's and the device list's grids: its last screen picture (or a
// placeholder with its initials), name and ID, badges, time of last use, favourite star and a menu.
// A click connects.
#include <functional>
#include <optional>

#include <QDateTime>
#include <QImage>
#include <QWidget>

#include "core/address_book.hpp"
#include "core/wake.hpp"

class QLabel;
class QMenu;

namespace zelk::app {

struct AppContext;
class IconButton;
class Pill;

class DeviceCard : public QWidget {
 public:
  DeviceCard(AppContext& ctx, const SavedComputer& computer, std::function<WakeDeps()> wakeDeps = {},
             QWidget* parent = nullptr);

  // Takes the computer's current record and rereads badges, star and picture.
  void setComputer(const SavedComputer& computer);
  const SavedComputer& computer() const { return c_; }
  QString title() const;
  bool hovered() const { return hover_; }
  bool hasThumbnail() const { return !thumb_.isNull(); }

  // The menu as it opens now; its actions carry the entry ids as object names.
  QMenu* buildMenu();
  // Runs a menu entry by id: "connect", "rename", "fav", "wake", "forget", "remove".
  void runMenu(const QString& id);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  void refreshBadges();
  void placeChildren();
  void rename();
  void wake();
  void remove();
  QRectF pictureRect() const;

  AppContext& ctx_;
  std::function<WakeDeps()> wakeDeps_;
  SavedComputer c_;
  QImage thumb_;
  std::optional<QDateTime> thumbTime_;
  bool hover_ = false;
  QList<Pill*> topBadges_;
  Pill* timeBadge_ = nullptr;
  IconButton* menuButton_;
  IconButton* favButton_;
  QLabel* titleLabel_;
  QLabel* displayLabel_;
};

}  // namespace zelk::app
