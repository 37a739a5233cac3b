#include "session/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "log/log.hpp"
#include "paths/user_files.hpp"
#include "state/process_paths.hpp"
#include "zelk/base64.hpp"
#include "zelk/crypto.hpp"
#include "zelk/text.hpp"

namespace zelk::session {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "zelk_host::session";
constexpr std::size_t kNameMax = 255;  // bytes of one name on Linux file systems

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Splits at the last '.', when that dot is not the first character.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
std::string cut_bytes(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t before = i;
    text::next_char(s, i);
    if (i > max) return s.substr(0, before);
    end = i;
  }
  return s.substr(0, end);
}

// stem + suffix + ext within the file system's name limit, the extension kept.
std::string fit_name(const std::string& stem, const std::string& suffix, const std::string& ext) {
  std::size_t room = kNameMax > suffix.size() + ext.size() ? kNameMax - suffix.size() - ext.size() : 0;
  return cut_bytes(stem, room) + suffix + ext;
}

bool exists_at(int dirfd, const std::string& name) {
  struct stat st{};
  // Any failure counts as free.
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A free place for `name` in the folder `dirfd` holds, given as a name within that folder.
std::string unique_path(int dirfd, const std::string& name) {
  if (!exists_at(dirfd, name)) return name;
  auto [stem, ext] = split_extension(name);
  for (int n = 1; n <= 9999; ++n) {
    std::string candidate = fit_name(stem, cat(" (", n, ")"), ext);
    if (!exists_at(dirfd, candidate)) return candidate;
  }
  return fit_name(stem, cat("-", crypto::random_u32()), ext);
}

// A failed reply that leaves the open transfers alone ("busy" must not end the transfer it names).
FileReply failed(const std::string& id, const char* reason) {
  FileReply r;
  r.kind = FileReply::Kind::Failed;
  r.id = id;
  r.reason = reason;
  return r;
}

bool valid_id_for_path(const std::string& id) {
  for (unsigned char c : id)
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

struct FileTransfers::Transfer {
  int dirfd = -1;
  int fd = -1;
  fs::path folder;
  std::string part_name;
  std::string safe_name;
  std::uint64_t size = 0;
  std::uint64_t written = 0;

  // A transfer cut off by the session's end takes its temporary file with it: a half file is of no use
  // and the next start never reuses it.
  ~Transfer() {
    close_file();
    remove_part();
    if (dirfd >= 0) ::close(dirfd);
  }
  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Only a file this transfer created is removed; the name is cleared once it is gone or renamed.
  void remove_part() {
    if (dirfd >= 0 && !part_name.empty()) ::unlinkat(dirfd, part_name.c_str(), 0);
    part_name.clear();
  }
  // The viewer chooses the id, so the name gets a random part of the host's own and is created with
  // O_EXCL: a file of the user's that happens to carry a similar name is never emptied or removed.
  bool create_part(const std::string& id) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string name = cat(".", id, ".", crypto::hex_lower(crypto::random_bytes(8)), ".part");
      fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        part_name = std::move(name);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }
};

fs::path download_dir() {
  if (auto d = state::download_dir()) return *d;
  std::string home = home_dir();
  if (!home.empty()) {
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    fs::path dirs = (cfg && *cfg) ? fs::path(cfg) / "user-dirs.dirs" : fs::path(home) / ".config" / "user-dirs.dirs";
    return paths::downloads_dir(dirs, home, std::nullopt) / "ZelkRemote";
  }
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  return (ec ? fs::path("/tmp") : tmp) / "ZelkRemote";
}

std::string sanitize_file_name(std::string_view name) {
  // 1. the last path component
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  // 2. control characters and characters that no file system of a viewer's computer allows
  std::string kept;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = text::next_char(name, i);
    // Also bidirectional controls and line separators, which make a name read differently in a listing.
    if (text::is_hidden_char(c)) continue;
    if (c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) continue;
    text::append_utf8(kept, c);
  }
  // 3. white space and dots at both ends, until none is left: ". .bashrc" or " . .x" would otherwise
  // leave a leading dot, a name that the folder listing hides.
  std::string_view t = kept;
  for (std::size_t before = t.size() + 1; t.size() != before;) {
    before = t.size();
    t = text::trim(t);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  }
  std::string out(t);
  // 4. names that Windows reserves, so the file can be copied back to a Windows viewer
  std::string head = text::ascii_upper(out.substr(0, out.find('.')));
  bool reserved = head == "CON" || head == "PRN" || head == "AUX" || head == "NUL" ||
                  (head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")));
  if (reserved || out.empty()) out = "dosya_" + out;
  // 5. length in characters
  auto chars = text::to_u32(out);
  if (chars.size() > 180) {
    auto [stem, ext] = split_extension(out);
    std::string cut = text::from_u32(chars.substr(0, 160));
    if (!ext.empty() && ext.size() - 1 <= 10) cut += ext;
    out = cut;
  }
  // 6. length in bytes: a name the file system cannot hold is shortened, its extension kept; a long
  // "extension" is no extension, so then the whole name is cut, as in step 5.
  if (out.size() > kNameMax) {
    auto [stem, ext] = split_extension(out);
    out = ext.size() > 11 ? cut_bytes(out, kNameMax) : fit_name(stem, "", ext);
  }
  return out;
}

FileTransfers::FileTransfers() = default;
FileTransfers::~FileTransfers() = default;

void FileTransfers::set_folder_for_tests(fs::path folder) { folder_override_ = std::move(folder); }

std::size_t FileTransfers::open_count() const { return transfers_.size(); }

FileReply FileTransfers::abort_transfer(const std::string& id, const char* reason) {
  if (auto it = transfers_.find(id); it != transfers_.end()) {
    it->second->close_file();
    it->second->remove_part();
    transfers_.erase(it);
  }
  return failed(id, reason);
}

FileReply FileTransfers::handle(const Json& message) {
  if (!message.is_object()) return {};
  const std::string* t = json::string_member(message, "t");
  const std::string* id = json::string_member(message, "id");
  if (!id || id->size() > 64) return {};
  const std::string kind = t ? *t : std::string();
  if (kind == "file_start") return start(*id, message);
  if (kind == "file_chunk") return chunk(*id, message);
  if (kind == "file_end") return end(*id);
  if (kind == "file_cancel") {
    abort_transfer(*id, "cancelled");
    return {};
  }
  return {};
}

FileReply FileTransfers::start(const std::string& id, const Json& message) {
  // A fraction or an exponent still counts as 0; a negative count or one that is not a number at all
  // is a viewer's fault, not an empty file.
  std::uint64_t size = 0;
  if (auto it = message.find("size"); it != message.end()) {
    bool negative = it->is_number_float() ? it->get<double>() < 0
                                          : it->is_number_integer() && !it->is_number_unsigned() &&
                                                it->get<std::int64_t>() < 0;
    if (!it->is_number() || negative)
      return failed(id, "bad_data");
    if (auto v = json::as_uint(*it)) size = *v;
  }
  if (size > kMaxFileSize) return failed(id, "too_big");
  if (transfers_.size() >= kMaxTransfers || transfers_.count(id)) return failed(id, "busy");
  const std::string* name = json::string_member(message, "name");
  auto t = std::make_unique<Transfer>();
  t->safe_name = sanitize_file_name(name ? *name : std::string());
  t->size = size;
  t->folder = folder_override_ ? *folder_override_ : download_dir();
  // The per-session agent of the service runs as root and writes into the user's folders: no link
  // planted there is followed, and what it makes belongs to the user.
  std::error_code ec;
  auto folder = paths::open_folder(fs::absolute(t->folder, ec), true, 0755);
  if (ec || !folder) return failed(id, "io");
  t->dirfd = ::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0);
  if (t->dirfd < 0) return failed(id, "io");
  // Ids become part of a file name: separators and control characters are refused.
  if (!valid_id_for_path(id)) return failed(id, "io");
  if (!t->create_part(id)) return failed(id, "io");
  // A root service writes into the user's folder: the file belongs to the folder's owner.
  if (struct stat st{}; ::geteuid() == 0 && ::fstat(t->dirfd, &st) == 0) (void)::fchown(t->fd, st.st_uid, st.st_gid);
  transfers_.emplace(id, std::move(t));
  return {};
}

FileReply FileTransfers::chunk(const std::string& id, const Json& message) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return {};
  const std::string* data = json::string_member(message, "data");
  if (!data) return abort_transfer(id, "bad_data");
  auto bytes = base64::decode(*data);
  if (!bytes) return abort_transfer(id, "bad_data");
  Transfer& t = *it->second;
  t.written += bytes->size();
  if (t.written > t.size) return abort_transfer(id, "io");
  std::size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = ::write(t.fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abort_transfer(id, "io");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

FileReply FileTransfers::end(const std::string& id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return {};
  std::unique_ptr<Transfer> t = std::move(it->second);
  transfers_.erase(it);
  t->close_file();
  FileReply r;
  r.id = id;
  if (t->written != t->size) {
    t->remove_part();
    r.kind = FileReply::Kind::Failed;
    r.reason = "incomplete";
    return r;
  }
  // A name taken between the free-name test and the rename is not replaced: search again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string final_name = unique_path(t->dirfd, t->safe_name);
    if (::renameat2(t->dirfd, t->part_name.c_str(), t->dirfd, final_name.c_str(), RENAME_NOREPLACE) == 0) {
      t->part_name.clear();
      r.kind = FileReply::Kind::Saved;
      r.name = t->safe_name;
      r.path = t->folder / final_name;
      return r;
    }
    if (errno != EEXIST) break;
  }
  t->remove_part();
  r.kind = FileReply::Kind::Failed;
  r.reason = "io";
  return r;
}

std::optional<Json> file_reply_message(const FileReply& reply) {
  switch (reply.kind) {
    case FileReply::Kind::None:
      return std::nullopt;
    case FileReply::Kind::Saved:
      ZLOG_INFO(kTarget, "dosya alındı: ", reply.path.string());
      return Json{{"t", "file_saved"}, {"name", reply.name}};
    case FileReply::Kind::Failed:
      ZLOG_WARN(kTarget, "dosya aktarımı başarısız (", reply.reason, ")");
      return Json{{"t", "file_failed"}, {"id", reply.id}, {"reason", reply.reason}};
  }
  return std::nullopt;
}

}  // namespace zelk::session
