#pragma once
#include <QColor>
#include <QTimer>
#include <QWidget>

namespace zelk::app {

// A spinning arc in one colour, running only while shown: the session's waiting and connecting states.
class ArcSpinner : public QWidget {
 public:
  ArcSpinner(QColor colour, int size, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QColor colour_;
  QTimer timer_;
  int angle_ = 0;
};

}  // namespace zelk::app
