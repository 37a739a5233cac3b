#include "ui/views/icons.hpp"

#include <QFile>
#include <QFontDatabase>
#include <QPainter>

namespace zelk::app {

QFont iconFont(int px) {
  static const QString family = [] {
    const QString name = QStringLiteral("Material Icons");
    if (!QFontDatabase::families().contains(name)) {
      const QString file =
          QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");
      if (QFile::exists(file)) QFontDatabase::addApplicationFont(file);
    }
    return name;
  }();
  QFont f(family);
  f.setPixelSize(px);
  f.setStyleStrategy(QFont::NoFontMerging);
  return f;
}

void drawIcon(QPainter& p, const QString& name, const QRectF& r, const QColor& colour, int px) {
  p.save();
  p.setFont(iconFont(px));
  p.setPen(colour);
  p.drawText(r, Qt::AlignCenter, name);
  p.restore();
}

QPixmap iconPixmap(const QString& name, int px, const QColor& colour, qreal dpr) {
  QPixmap pm(QSize(px, px) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::TextAntialiasing);
  drawIcon(p, name, QRectF(0, 0, px, px), colour, px);
  return pm;
}

QIcon makeIcon(const QString& name, int px, const QColor& colour) {
  QIcon icon;
  icon.addPixmap(iconPixmap(name, px, colour, 1.0));
  icon.addPixmap(iconPixmap(name, px, colour, 2.0));
  return icon;
}

IconView::IconView(const QString& name, int px, const QColor& colour, QWidget* parent)
    : QWidget(parent), name_(name), px_(px), colour_(colour) {
  setFixedSize(px, px);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(const QString& name) {
  name_ = name;
  update();
}

void IconView::setColour(const QColor& colour) {
  colour_ = colour;
  update();
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  drawIcon(p, name_, rect(), colour_, px_);
}

}  // namespace zelk::app
