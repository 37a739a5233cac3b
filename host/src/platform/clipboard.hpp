#pragma once
// The local clipboard's text.
//
// Reading goes through a ClipboardReader, one per reading thread. Writing goes through the process's
// one clipboard owner, a long-lived thread that keeps serving the text it was given to other programs
// until one of them takes the clipboard; texts posted to it are applied in the order of posting.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelk::platform {

struct ClipboardText {
  std::string text;           // valid UTF-8
  bool set_by_host = false;   // the process's own clipboard owner holds it
};

class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;
  // Nothing when the clipboard holds no text, its owner does not answer in time, the display cannot
  // be reached or the text is not valid UTF-8.
  virtual std::optional<ClipboardText> read_text() = 0;
};

// Connects lazily, and again after a lost connection.
std::unique_ptr<ClipboardReader> open_clipboard_reader();

// Hands `text` to the clipboard owner and returns at once. On the owner's thread, right before the
// text is offered, `before_offer` runs with it (also when offering then fails).
void post_clipboard_text(std::string text, std::function<void(const std::string&)> before_offer);

}  // namespace zelk::platform
