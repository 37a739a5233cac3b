#pragma once
// Icons: glyphs of the Material Icons font, named by their ligature ("home", "star_border", ...).
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QWidget>

class QPainter;

namespace zelk::app {

QFont iconFont(int px);
// Draws the glyph `px` pixels high centred in `r`.
void drawIcon(QPainter& p, const QString& name, const QRectF& r, const QColor& colour, int px);
QPixmap iconPixmap(const QString& name, int px, const QColor& colour, qreal dpr = 1.0);
QIcon makeIcon(const QString& name, int px, const QColor& colour);

class IconView : public QWidget {
 public:
  IconView(const QString& name, int px, const QColor& colour, QWidget* parent = nullptr);
  void setIcon(const QString& name);
  void setColour(const QColor& colour);
  QString iconName() const { return name_; }
  QSize sizeHint() const override { return {px_, px_}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString name_;
  int px_;
  QColor colour_;
};

}  // namespace zelk::app
