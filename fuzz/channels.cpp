// The messages of a session's data channels, read as the channel reader reads them (UTF-8, one strict
// JSON value each): `control`, `input` (up to the input records), `clipboard`, and `file` through the
// file-transfer state machine into a scratch download folder.
//
// Input: one message per line, its first character naming the channel (c, i, k, f).
#include <map>

#include "fuzz_support.hpp"
#include "input/event.hpp"
#include "input/records.hpp"
#include "session/files.hpp"
#include "auth/auth.hpp"
#include "zelk/protocol.hpp"
#include "zelk/text.hpp"

namespace {

using namespace zelk;
namespace fs = std::filesystem;

// A layout with the ASCII letters and digits on plain keys, the capitals on Shift and 'ä' on a dead
// key, and Caps Lock that each run turns on or off.
class Layout : public platform::KeyboardLayout {
 public:
  std::optional<platform::KeyScan> key_for(char32_t c) const override {
    if (c >= U'a' && c <= U'z') return platform::KeyScan{static_cast<std::uint8_t>('A' + (c - U'a')), 0, 0x1E, false};
    if (c >= U'A' && c <= U'Z') return platform::KeyScan{static_cast<std::uint8_t>(c), 1, 0x1E, false};
    if (c >= U'0' && c <= U'9') return platform::KeyScan{static_cast<std::uint8_t>(c), 0, 0x02, false};
    if (c == U'ä') return platform::KeyScan{0xDE, 0, 0x28, true};
    if (c == U'@') return platform::KeyScan{0x51, 6, 0x10, false};  // AltGr
    return std::nullopt;
  }
};

class Environment : public platform::InputEnvironment {
 public:
  bool caps = false;
  platform::VirtualScreen virtual_screen() override { return {-1280, 0, 3200, 1080}; }
  const platform::KeyboardLayout& keyboard_layout() override { return layout_; }
  bool caps_lock_on() override { return caps; }

 private:
  Layout layout_;
};

const capture::MonitorInfo kMonitor{1, "DP-1", 0, 0, 1920, 1080, true};

void control_message(const Json& m) {
  const protocol::ControlMessage message = protocol::read_control(m);
  if (std::holds_alternative<protocol::control::Auth>(message)) {
    // The name as the host keeps it.
    const std::string name = auth::clean_viewer_name(protocol::read_auth(m).name);
    FUZZ_CHECK(text::valid_utf8(name));
    FUZZ_CHECK(text::count_chars(name) <= 40);
  } else if (const auto* ping = std::get_if<protocol::control::Ping>(&message)) {
    // The pong the host sends back.
    (void)json::dump(Json{{"t", "pong"}, {"ts", ping->ts}});
  }
}

void input_message(const Json& m, Environment& env) {
  auto event = input::parse_event(m);
  if (!event) return;
  for (const auto& call : input::build_calls(*event, kMonitor, env)) {
    for (const auto& record : call.records) {
      if (const auto* mouse = std::get_if<platform::MouseRecord>(&record)) {
        if (mouse->flags & platform::kMouseAbsolute) {
          // The streamed monitor lies inside the virtual screen, so every pointer lands inside it.
          FUZZ_CHECK(mouse->dx >= 0 && mouse->dx <= 65535);
          FUZZ_CHECK(mouse->dy >= 0 && mouse->dy <= 65535);
        }
      }
    }
  }
}

void file_message(const Json& m, session::FileTransfers& files, const fs::path& folder) {
  const session::FileReply reply = files.handle(m);
  FUZZ_CHECK(files.open_count() <= session::kMaxTransfers);
  (void)session::file_reply_message(reply);
  if (reply.kind == session::FileReply::Kind::Saved) {
    FUZZ_CHECK(reply.path.parent_path() == folder);
    FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(reply.path)));
    FUZZ_CHECK(reply.path.filename().string().front() != '.');
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path folder = fuzz::scratch_dir("downloads");
  Environment env;
  {
  session::FileTransfers files;
  files.set_folder_for_tests(folder);
  for (std::string_view line : fuzz::lines_of(fuzz::text_of(data, size))) {
    if (line.empty()) continue;
    const char channel = line.front();
    line.remove_prefix(1);
    if (channel == 'C') {
      env.caps = !env.caps;
      continue;
    }
    // What the channel reader drops: text that is not UTF-8 or not one JSON value.
    if (!text::valid_utf8(line)) continue;
    auto parsed = json::parse_strict(line);
    if (!parsed) continue;
    switch (channel) {
      case 'c':
        control_message(*parsed);
        break;
      case 'i':
        input_message(*parsed, env);
        break;
      case 'k':
        if (const std::string* text = protocol::clipboard_text(*parsed)) FUZZ_CHECK(text->size() <= 1000000);
        break;
      case 'f':
        file_message(*parsed, files, folder);
        break;
      default:
        break;
    }
  }
  }
  // What the run left in the folder is cleared for the next one.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
  return 0;
}
