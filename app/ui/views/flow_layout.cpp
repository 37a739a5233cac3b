#include "ui/views/flow_layout.hpp"

#include <algorithm>
#include <climits>

#include <QWidget>

namespace zelk::app {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* i = takeAt(0)) delete i;
}

QSize FlowLayout::minimumSize() const {
  QSize s;
  for (QLayoutItem* i : items_) s = s.expandedTo(i->minimumSize());
  return s;
}

void FlowLayout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  run(r, true);
}

int FlowLayout::run(const QRect& r, bool apply) const {
  int x = r.x(), y = r.y(), rowH = 0;
  for (QLayoutItem* i : items_) {
    if (i->isEmpty()) continue;
    const QSize s = i->sizeHint().boundedTo(QSize(r.width(), INT_MAX));
    if (x > r.x() && x + s.width() > r.right() + 1) {
      x = r.x();
      y += rowH + gap_;
      rowH = 0;
    }
    if (apply) i->setGeometry(QRect(QPoint(x, y), s));
    x += s.width() + gap_;
    rowH = std::max(rowH, s.height());
  }
  return y + rowH - r.y();
}

}  // namespace zelk::app
