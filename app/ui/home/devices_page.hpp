#pragma once
// The devices page: the saved computers with a search field, filter chips and their count.
#include <map>

#include <QList>
#include <QPointer>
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
  // Where the keyboard was in the list before it is made again: the control, its card's place and its
  // place among the card's stops.
  struct KeptFocus {
    QPointer<QWidget> widget;
    Qt::FocusReason reason = Qt::NoFocusReason;
    int cardAt = 0;
    int stopAt = 0;
    bool parked = false;
  };
  KeptFocus keepFocus();
  void placeFocus(const KeptFocus& kept);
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
