#pragma once
// Files that a viewer sends on the "file" channel: announced, streamed as base64 pieces, then moved
// to a free, safe name in the download folder.
//
// The folder is a place other local users may reach (a shared downloads folder, /tmp as the last
// resort), so everything is done relative to a descriptor of the folder opened without following
// links: the temporary file is created fresh (never through a planted link) and the final rename never
// replaces an existing file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "zelk/json.hpp"

namespace zelk::session {

inline constexpr std::uint64_t kMaxFileSize = 2147483648ull;
inline constexpr std::size_t kMaxTransfers = 4;

struct FileReply {
  enum class Kind { None, Saved, Failed } kind = Kind::None;
  std::string name;             // saved: the sanitised name
  std::filesystem::path path;   // saved: where it went
  std::string id;               // failed
  std::string reason;           // failed: "too_big", "busy", "io", "bad_data", "incomplete"
};

// DOWNLOAD_DIR when set, else the user's download folder (XDG_DOWNLOAD_DIR or ~/Downloads), else the
// home folder, else the temporary folder, each joined with "ZelkRemote".
std::filesystem::path download_dir();

std::string sanitize_file_name(std::string_view name);

class FileTransfers {
 public:
  FileTransfers();
  ~FileTransfers();
  FileTransfers(const FileTransfers&) = delete;
  FileTransfers& operator=(const FileTransfers&) = delete;

  // One message of the "file" channel from an authenticated viewer.
  FileReply handle(const Json& message);
  std::size_t open_count() const;

  // Tests point the folder elsewhere.
  void set_folder_for_tests(std::filesystem::path folder);

 private:
  struct Transfer;
  FileReply start(const std::string& id, const Json& message);
  FileReply chunk(const std::string& id, const Json& message);
  FileReply end(const std::string& id);
  FileReply abort_transfer(const std::string& id, const char* reason);

  std::map<std::string, std::unique_ptr<Transfer>> transfers_;
  std::optional<std::filesystem::path> folder_override_;
};

// The control-channel reply and the log line for a saved or failed transfer.
std::optional<Json> file_reply_message(const FileReply& reply);

}  // namespace zelk::session
