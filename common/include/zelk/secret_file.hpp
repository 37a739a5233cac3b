#pragma once
// Writing a file that holds a secret (a token, a key, the settings) so that it is never seen half
// written, never readable by others on its way, and never written through a link that someone planted:
// a new temporary file (O_CREAT|O_EXCL|O_NOFOLLOW, the final mode from the start), written whole,
// flushed to the disk, then renamed over the old file in one step. A temporary file left by a failure is
// removed, except where the caller keeps it as the copy of record.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "zelk/error.hpp"

namespace zelk::files {

struct SecretFileOptions {
  mode_t mode = 0600;
  // The temporary file's name in the folder. Nothing: ".<name>.<random>.tmp", which no earlier write
  // can have left behind. A fixed name is removed first when it is there (a stale file or a link).
  std::optional<std::string> temp_name;
  // After a failed rename the temporary file stays, holding the new text.
  bool keep_temp_after_failed_rename = false;
  // When run as root, the file gets the owner and group of the folder (a user's own folder).
  bool owner_like_folder = false;
  // The folder itself is flushed after the rename, so the new name survives a power cut.
  bool sync_folder = false;
};

// Writes `text` as `name` in the open folder `dir_fd`. `name` is one path component. Errors are the
// operating system's, without context.
Status write_secret_file_at(int dir_fd, std::string_view name, std::string_view text, const SecretFileOptions& options = {});

}  // namespace zelk::files
