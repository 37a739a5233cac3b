#include "ui/home/device_grid.hpp"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QScrollBar>

#include "ui/home/device_card.hpp"
#include "ui/home/home_logic.hpp"
#include "ui/shell/app_context.hpp"

namespace zelk::app {

DeviceGrid::DeviceGrid(AppContext& ctx, std::function<WakeDeps()> wakeDeps, QWidget* parent)
    : QWidget(parent), ctx_(ctx), wakeDeps_(std::move(wakeDeps)) {
  setObjectName(QStringLiteral("device_grid"));
  QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
  p.setHeightForWidth(true);
  setSizePolicy(p);
}

void DeviceGrid::setComputers(const QList<SavedComputer>& computers) {
  computers_ = computers;
  QStringList next;
  for (const SavedComputer& c : computers) {
    next << c.target;
    auto it = cards_.find(c.target);
    if (it != cards_.end() && it->second) it->second->setComputer(c);
  }
  for (auto it = cards_.begin(); it != cards_.end();) {
    if (next.contains(it->first) && it->second) {
      ++it;
      continue;
    }
    if (it->second) {
      it->second->hide();
      it->second->setParent(nullptr);
      it->second->deleteLater();
    }
    it = cards_.erase(it);
  }
  order_ = next;
  updateGeometry();
  place();
}

DeviceCard* DeviceGrid::card(const QString& target) const {
  auto it = cards_.find(target);
  return it == cards_.end() ? nullptr : it->second.data();
}

int DeviceGrid::heightForWidth(int w) const {
  if (order_.isEmpty()) return 0;
  const GridGeometry g = gridGeometry(w);
  const int rows = int((order_.size() + g.columns - 1) / g.columns);
  return int(std::ceil(rows * g.cellHeight + (rows - 1) * 16));
}

QRect DeviceGrid::wantedArea() const {
  if (!isVisible()) return {};
  if (!scroller_) return rect();
  // The viewport's part of the grid, grown by one viewport height each way so a scroll finds the
  // next cards ready.
  const QWidget* vp = scroller_->viewport();
  const QRect seen(mapFrom(vp, QPoint(0, 0)), vp->size());
  return seen.adjusted(0, -vp->height(), 0, vp->height());
}

void DeviceGrid::place() {
  const GridGeometry g = gridGeometry(width());
  const QRect wanted = wantedArea();
  for (int i = 0; i < computers_.size(); ++i) {
    const int col = i % g.columns, row = i / g.columns;
    const QRect r = QRectF(col * (g.cellWidth + 16), row * (g.cellHeight + 16), g.cellWidth, g.cellHeight).toRect();
    DeviceCard* c = card(computers_[i].target);
    if (!c) {
      if (!r.intersects(wanted)) continue;
      c = new DeviceCard(ctx_, computers_[i], wakeDeps_, this);
      cards_[computers_[i].target] = c;
    }
    c->setGeometry(r);
    c->show();
  }
}

void DeviceGrid::resizeEvent(QResizeEvent*) { place(); }

void DeviceGrid::showEvent(QShowEvent*) {
  if (!scroller_) {
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
      if (auto* sa = qobject_cast<QAbstractScrollArea*>(w)) {
        scroller_ = sa;
        connect(sa->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { place(); });
        break;
      }
  }
  place();
}

}  // namespace zelk::app
