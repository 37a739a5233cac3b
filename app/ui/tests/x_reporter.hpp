#pragma once
// An X client at a known place on the display that logs the clicks, wheel buttons and keys it receives
// (Xlib stays in its own file: its macros clash with Qt's headers). Also paints the root window.
#include <memory>
#include <string>
#include <vector>

#include <QPoint>
#include <QRect>
#include <QRgb>

namespace zelk::app {

class XReporter {
 public:
  enum Type { kKeyPress = 2, kButtonPress = 4, kButtonRelease = 5, kFocusIn = 9, kMapNotify = 19 };
  struct Event {
    int type;
    int button = 0;
    QPoint root;
    std::string keysym;  // the keysym's name after the modifiers: "Q", "gbreve", "U0001F600"
  };
  XReporter(QRect where, QRgb rootColour);
  ~XReporter();
  bool ok() const;
  void focus();
  const std::vector<Event>& pump();
  bool saw(int type);
  std::vector<std::string> keysSince(size_t from);
  size_t mark() { return pump().size(); }

 private:
  struct X;
  std::unique_ptr<X> x_;
  std::vector<Event> events_;
};

}  // namespace zelk::app
