#pragma once
// The local user's Yes/No answer to an incoming connection: a small dialog on the active display,
// "No" preselected, kept above other windows. Blocks the calling thread.
#include <chrono>
#include <string>

namespace zelk::platform {

struct ApprovalPrompt {
  std::string title;
  std::string body;  // may hold line breaks
  std::string yes;   // button texts in the prompt's language
  std::string no;
  std::chrono::milliseconds timeout{30000};
};

// True only when the user pressed Yes before the time-out. No display, No, Escape, closing the
// window and the time-out all give false.
bool ask_yes_no(const ApprovalPrompt& prompt);

}  // namespace zelk::platform
