#pragma once
// The session screen's toolbar buttons.
#include <QAbstractButton>
#include <QString>

namespace zelk::app {

// The side of a toolbar button; the toolbar wraps them in lines of this pitch.
inline constexpr int kToolButton = 40;

// A round icon button of the toolbar: light icon, dimmed when disabled, white on the accent blue when
// selected, a red disc for Disconnect, and an optional count badge.
class SessionToolButton : public QAbstractButton {
 public:
  SessionToolButton(const QString& name, const QString& icon, const QString& tip, QWidget* parent);
  void setIconName(const QString& icon) {
    icon_ = icon;
    update();
  }
  QString iconName() const { return icon_; }
  void setDanger(bool d) { danger_ = d; }
  // Standing alone on the picture, the button brings the toolbar's dark panel along.
  void setBackdrop(bool b) { backdrop_ = b; }
  void setBadge(int n) {
    badge_ = n;
    update();
  }
  bool shownInBar = true;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }

 private:
  QString icon_;
  bool danger_ = false;
  bool backdrop_ = false;
  int badge_ = 0;
};

}  // namespace zelk::app
