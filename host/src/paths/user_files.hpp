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
// only in a root-owned folder that nobody else may write to, and only while no folder walked so far
// was someone else's: the system's own links count, none below a user's home. Made folders get the owner of the folder they were
// made in.
Result<Folder> open_folder(const std::filesystem::path& dir, bool create, mode_t mode = 0700);

// Writes `text` as `name` in the folder: a new file (O_EXCL|O_NOFOLLOW, `mode`) owned like the folder,
// renamed over the old one.
Status write_file_at(const Folder& folder, const std::string& name, std::string_view text, mode_t mode = 0600);

// Removes the entry `name` (a link itself, never what it names) in `dir` (absolute), reached through
// `open_folder` without making anything; a missing folder or entry is no failure.
Status remove_file(const std::filesystem::path& dir, const std::string& name);

// The one way a root process reads a file that a user controls: `name` in the folder, taken only when
// its entry is a regular file owned by `owner` (a link, FIFO or device under the name is refused before
// anything is opened), then opened read-only without following a link and without waiting, checked
// again to be that same file, and read when no larger than `cap`.
Result<std::string> read_owned_file_at(const Folder& folder, const std::string& name, uid_t owner, std::size_t cap);
// The same for an absolute path: its folder through `open_folder`, then `read_owned_file_at`.
Result<std::string> read_owned_file(const std::filesystem::path& path, uid_t owner, std::size_t cap);

// The folder-names file is a few hundred bytes; anything near this is not one.
inline constexpr std::size_t kUserDirsCap = 64 * 1024;

// A folder value of the user-dirs.dirs file ("$HOME/..." or absolute) as a path, when it lies in `home`
// (the home itself included); nothing for a relative path, a ".." or a place outside.
std::optional<std::filesystem::path> inside_home(const std::string& value, const std::string& home);

// The Downloads folder: XDG_DOWNLOAD_DIR of `user_dirs` (the user-dirs.dirs file, read with
// `read_owned_file`), else `home`/Downloads. For a process of that user (no `for_user`) any absolute
// value counts; a root process acting `for_user` takes the file only as that user's and the value only
// when it lies in `home`.
std::filesystem::path downloads_dir(const std::filesystem::path& user_dirs, const std::string& home,
                                    std::optional<uid_t> for_user);

}  // namespace zelk::paths
