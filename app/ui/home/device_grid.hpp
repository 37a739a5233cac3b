#pragma once
// The saved computers' cards in a grid, shared by the dashboard and the devices page.
#include <functional>
#include <map>

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "core/address_book.hpp"
#include "core/wake.hpp"

class QAbstractScrollArea;

namespace zelk::app {

struct AppContext;
class DeviceCard;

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

}  // namespace zelk::app
