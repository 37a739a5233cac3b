#pragma once
// The one road from a connect gesture to a session tab, and the password dialog.
#include <functional>
#include <optional>

#include <QString>

#include "core/target.hpp"

class QWidget;

namespace zelk::app {

struct AppContext;

struct PasswordResult {
  QString password;  // exactly as typed, never empty
  bool remember = false;
};

// Selects the target's open tab, or opens one with the stored password, or asks for a password first.
// `view` is the calling view: when it is gone before the dialog would open, nothing more happens.
void connectTo(AppContext& ctx, QWidget* view, const Target& target);

// The password dialog's content width, where the window allows it.
constexpr int kPasswordContentWidth = 360;

// The modal password dialog over `view`'s window; `done` gets the result, or nothing when cancelled or
// dismissed. `remember` presets the box; `retry` adds the wrong-password line.
void askPassword(AppContext& ctx, QWidget* view, const Target& target,
                 std::function<void(std::optional<PasswordResult>)> done, bool remember = false, bool retry = false);

}  // namespace zelk::app
