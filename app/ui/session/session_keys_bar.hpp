#pragma once
// The session's special-keys bar: one row of the fixed keys that scrolls sideways. When the row is wider
// than the window, arrows at both ends say so and scroll it; the arrow at an end that is reached dims. The
// row is one stop of the keyboard's round, its keys a row that the arrow keys go along.
#include <functional>

#include <QList>
#include <QWidget>

#include "ui/session/session_keys.hpp"

class QAbstractButton;
class QPushButton;
class QScrollArea;

namespace zelk::app {

class SpecialKeysBar : public QWidget {
 public:
  // `press` runs on a key's click; `latched` tells whether a modifier's usage is held for the next key.
  SpecialKeysBar(std::function<void(const SpecialKey&)> press, std::function<bool(int usage)> latched,
                 QWidget* parent = nullptr);

  // Redraws the modifiers as latched or not.
  void refresh();
  // The arrows' and the keys' spoken names in the language now in effect.
  void retranslate();
  // The strip's background, from the theme.
  void restyle();
  const QList<QPushButton*>& keys() const { return keys_; }
  // Gives the keyboard to the row's stop: the key it was last on, else the first. The arrow keys, Home
  // and End go from key to key; Space or Enter presses one as a click does.
  void focusKeys(Qt::FocusReason reason);
  // The part of the row in view, in the row's coordinates.
  QRect shownPart() const;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void scrollBy(int direction);
  void makeCurrent(int index);
  void updateArrows();

  std::function<bool(int)> latched_;
  QScrollArea* scroll_;
  QWidget* row_;
  QAbstractButton* left_;
  QAbstractButton* right_;
  QList<QPushButton*> keys_;
  int current_ = 0;
};

}  // namespace zelk::app
