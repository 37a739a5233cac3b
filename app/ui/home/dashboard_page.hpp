#pragma once
// The home page: the connect card (with this computer's access card beside it when there is one), the
// open sessions and the saved computers.
#include <QFrame>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace zelk::app {

struct AppContext;
struct ScreenFactory;
class DeviceGrid;
class PageFrame;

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

}  // namespace zelk::app
