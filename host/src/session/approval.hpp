#pragma once
// The texts of the local user's approval prompt.
#include <string>

#include "platform/approval.hpp"

namespace zelk::session {

// "en" English, "de" German, any other value Turkish; the body opens with the display name.
platform::ApprovalPrompt approval_prompt(const std::string& language, const std::string& display_name);

}  // namespace zelk::session
