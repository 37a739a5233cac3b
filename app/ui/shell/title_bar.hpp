#pragma once
// The window's own caption on a frameless main window: the brand, the tab strip when given, free room
// to drag the window by, and the minimise, maximise/restore and close buttons.
#include <optional>

#include <QAbstractButton>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include "ui/views/controls.hpp"

class QHBoxLayout;
class QLabel;

namespace zelk::app {

// Two presses on a drag area less than 450 ms and less than 6 logical pixels apart toggle maximise;
// a third press starts a new pair.
class DoublePress {
 public:
  static constexpr qint64 kMaxGapUs = 450000;
  static constexpr double kMaxDistance = 6.0;
  // True when this press completes a double press.
  bool press(qint64 timeUs, QPointF windowPos);

 private:
  std::optional<std::pair<qint64, QPointF>> last_;
};

class CaptionButton : public Hoverable<QAbstractButton> {
 public:
  CaptionButton(const QString& icon, int iconPx, bool danger, QWidget* parent = nullptr);
  void setIcon(const QString& icon, int iconPx);
  QString iconName() const { return icon_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString icon_;
  int px_;
  bool danger_;
};

class TitleBar : public QWidget {
 public:
  static constexpr int kHeight = 40;
  explicit TitleBar(QWidget* parent = nullptr);

  // The strip between the brand and the free area, or none. The bar does not own it.
  void setTabStrip(QWidget* strip);
  QWidget* tabStrip() const { return strip_; }
  bool maximizedFlag() const { return maximized_; }
  // Restores a maximised window, maximises any other; asks the window, not the flag.
  void toggleMax();
  // The texts again in the language now in effect.
  void retranslate();

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;
  void changeEvent(QEvent* e) override;
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void watchWindow();
  void setMaximized(bool on);
  void dragPress(QWidget* area, QMouseEvent* e);

  QHBoxLayout* row_;
  QWidget* brand_;
  QLabel* title_;
  QWidget* free_;
  QPointer<QWidget> strip_;
  CaptionButton* min_;
  CaptionButton* max_;
  CaptionButton* close_;
  QPointer<QWidget> watched_;
  DoublePress double_;
  bool maximized_ = false;
  bool pressed_ = false;
  bool moving_ = false;
};

}  // namespace zelk::app
