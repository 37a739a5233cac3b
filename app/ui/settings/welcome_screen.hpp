#pragma once
// The first-run flow: the language, then the app. Finishing stores the onboarded flag (the root then
// shows the app shell) and, a moment later, asks once whether the app starts with the session.
#include <QList>
#include <QWidget>
#include <functional>
#include <utility>

#include "ui/shell/app_context.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelk::app {

class WelcomeScreen : public QWidget {
 public:
  WelcomeScreen(AppContext& ctx, std::function<void()> onDone, QWidget* parent = nullptr);

  static constexpr int kAutostartDelayMs = 600;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void build();
  void refresh();
  void finish();

  AppContext& ctx_;
  std::function<void()> onDone_;
  QVBoxLayout* box_;
  QWidget* step_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QPushButton* continue_ = nullptr;
  bool focusShown_ = false;
  QList<std::pair<QString, QWidget*>> tiles_;  // language value, its tile
};

}  // namespace zelk::app
