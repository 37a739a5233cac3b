#pragma once
// A layout that sets its children left to right at their hinted sizes and wraps onto a new row where
// the next one would pass the right edge; its height follows its width.
#include <QLayout>
#include <QList>

namespace zelk::app {

class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent, int spacing = 8);
  ~FlowLayout() override;
  void addItem(QLayoutItem* item) override { items_ << item; }
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int i) const override { return items_.value(i); }
  QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return run(QRect(0, 0, w, 0), false); }
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSize() const override;
  void setGeometry(const QRect& r) override;

 private:
  int run(const QRect& r, bool apply) const;
  QList<QLayoutItem*> items_;
  int gap_;
};

}  // namespace zelk::app
