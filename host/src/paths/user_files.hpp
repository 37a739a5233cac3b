#pragma once
// Files that a root process writes into, or reads from, folders that a user controls: a link planted
// there is never followed, new folders and files belong to the owner of the folder they are made in,
// and new files are 0600, written whole and renamed into place.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "zelk/error.hpp"

namespace zelk::paths {

// An open folder (O_DIRECTORY|O_NOFOLLOW descriptor), closed with the object.
class Folder {
 public:
  explicit Folder(int fd = -1) : fd_(fd) {}
  Folder(Folder&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Folder& operator=(Folder&& o) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens `dir` (absolute) one component at a time, making missing ones with `mode`. A link is followed
// only where it stands in a root-owned folder that nobody else may write to, so only the system's own
// links count. Made folders get the owner of the folder they were made in.
Result<Folder> open_folder(const std::filesystem::path& dir, bool create, mode_t mode = 0700);

// Writes `text` as `name` in the folder: a new file (O_EXCL|O_NOFOLLOW, `mode`) owned like the folder,
// renamed over the old one.
Status write_file_at(const Folder& folder, const std::string& name, std::string_view text, mode_t mode = 0600);

// Reads `name` from the folder when it is a regular file (never a link) owned by `owner` or root.
Result<std::string> read_owned_file_at(const Folder& folder, const std::string& name, uid_t owner);

// The user's Downloads folder: XDG_DOWNLOAD_DIR of `user_dirs` (the user-dirs.dirs file, "$HOME/..." or
// absolute), else `home`/Downloads.
std::filesystem::path downloads_dir(const std::filesystem::path& user_dirs, const std::string& home);

}  // namespace zelk::paths
