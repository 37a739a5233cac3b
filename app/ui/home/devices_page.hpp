#pragma once
// The devices page: the saved computers with a search field, filter chips and their count.
#include <map>

#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace zelk::app {

struct AppContext;
struct ScreenFactory;
struct SavedComputer;
class DeviceGrid;
class OpenSessions;
class S;

class DevicesPage : public QWidget {
 public:
  DevicesPage(AppContext& ctx, const ScreenFactory& factory, QWidget* parent = nullptr);
  void rebuild();
  QString filter() const { return filter_; }
  void setFilter(const QString& id);
  DeviceGrid* grid() const { return grid_; }

 private:
  void buildContent(const S& s, const QList<SavedComputer>& items, const OpenSessions& sessions);

  AppContext& ctx_;
  QString filter_ = QStringLiteral("all");
  QLabel* count_;
  QLineEdit* search_;
  std::map<QString, QPushButton*> chips_;
  QWidget* content_;
  QVBoxLayout* contentLayout_;
  DeviceGrid* grid_;
};

}  // namespace zelk::app
