#include "app_update/app_update.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "https_client/https_client.hpp"
#include "updater/files.hpp"
#include "updater/updater.hpp"
#include "zelk/cat.hpp"
#include "zelk/crypto.hpp"
#include "zelk/text.hpp"

extern char** environ;

namespace zelk::app_update {
namespace fs = std::filesystem;

namespace {

// The label of the releases list's signatures: the self-update's key signs both, each under its own label.
constexpr const char* kLabel = "zelk-appupd-v1";
static_assert(std::char_traits<char>::length(kLabel) == 14);
constexpr const char* kNoDownload = "indirilmiş güncelleme yok";

bool is_hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// A package's name is one plain file name in the packages folder, never a path.
bool is_package_name(std::string_view s) {
  if (s.empty() || s.size() > 200 || s.front() == '.' || s.ends_with(".json") || s.ends_with(".part"))
    return false;
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-+") ==
         std::string_view::npos;
}

bool newer(const std::string& theirs, const std::string& ours) {
  auto a = updater::parse_version(theirs);
  auto b = updater::parse_version(ours);
  return a && b && *a > *b;
}

// --- output ------------------------------------------------------------------------------------------

void emit(const Json& line) {
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& text) {
  emit(Json{{"error", text}});
  std::fflush(stdout);
  std::exit(1);
}

[[noreturn]] void fail_with_error(const Error& e) { fail(e.chain()); }
[[noreturn]] void fail_no_download() { fail(kNoDownload); }

// --- the feed ----------------------------------------------------------------------------------------

struct Source {
  std::string base;  // ends in "/"
  updater::Feed keys;
};

Source source() {
  Source s{feed_address(), updater::default_feed()};
  if (!s.base.ends_with('/')) s.base += '/';
  return s;
}

https::Options http_options(const Source& src, std::uint64_t max_body) {
  https::Options o;
  o.timeout_seconds = kTimeoutSeconds;
  o.max_body = max_body;
  o.extra_ca_file = src.keys.ca_file;
  return o;
}

// The newest signed release newer than the installed one, or none.
Result<std::optional<Release>> check_source(const Source& src, const Installation& inst) {
  std::string body;
  bool too_long = false;
  const https::Outcome got = https::get(cat(src.base, kReleasesFile), http_options(src, kMaxReleases),
                                        [&](std::string_view chunk) {
                                          if (body.size() + chunk.size() > kMaxReleases) {
                                            too_long = true;
                                            return false;
                                          }
                                          body.append(chunk);
                                          return true;
                                        });
  if (!got.ok) {
    if (got.status == 404) return std::optional<Release>();  // the feed lists no release yet
    if (too_long || got.over_cap) return Error("güncelleme listesi 10 MiB'den büyük");
    return Error("güncelleme listesi alınamadı", {got.reason});
  }
  auto releases = parse_releases(body);
  if (!releases) return releases.error().context("güncelleme listesi geçersiz");
  const Release* best = nullptr;
  for (const Release& r : *releases)
    if (newer(r.version, inst.version) && (!best || newer(r.version, best->version))) best = &r;
  if (!best) return std::optional<Release>();
  if (auto v = verify_release(*best); !v) return std::move(v).error();
  return std::optional<Release>(*best);
}

// --- the packages folder ----------------------------------------------------------------------------

Result<std::string> read_small(const fs::path& p, std::size_t limit) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, p.string());
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return Error(cat(p.string(), ": too large"));
    }
  }
  ::close(fd);
  return out;
}

// The downloaded update waiting to be applied: a package with its signed entry beside it
// ("<file>.json"), whole, and newer than the installed release; the newest of them.
std::optional<Release> downloaded(const Installation& inst) {
  std::optional<Release> best;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(inst.packages(), ec)) {
    const fs::path p = e.path();
    if (p.extension() != ".json") continue;
    auto text = read_small(p, 1024 * 1024);
    if (!text) continue;
    auto j = json::parse_strict(*text);
    if (!j) continue;
    auto r = parse_release(*j);
    if (!r || p.filename() != r->file + ".json" || !verify_release(*r)) continue;
    std::error_code sec;
    const auto size = fs::file_size(inst.packages() / r->file, sec);
    if (sec || size != r->size || !fs::is_regular_file(fs::symlink_status(inst.packages() / r->file))) continue;
    if (!newer(r->version, inst.version)) continue;
    if (!best || newer(r->version, best->version)) best = std::move(*r);
  }
  return best;
}

Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = path.string() + ".part";
  auto fd = updater::create_fresh(tmp, 0600);
  if (!fd) return std::move(fd).error();
  Status w = updater::write_all(*fd, bytes);
  if (::close(*fd) != 0 && w) w = Error::from_errno(errno);
  if (w && ::rename(tmp.c_str(), path.c_str()) != 0) w = Error::from_errno(errno, path.string());
  if (!w) ::unlink(tmp.c_str());
  return w;
}

// Progress values from the download to the printing thread; closed when the download lets go of it.
class ProgressQueue {
 public:
  void send(std::int16_t v) {
    std::lock_guard l(m_);
    values_.push_back(v);
    cv_.notify_one();
  }
  void close() {
    std::lock_guard l(m_);
    closed_ = true;
    cv_.notify_one();
  }
  std::optional<std::int16_t> receive() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !values_.empty() || closed_; });
    if (values_.empty()) return std::nullopt;
    auto v = values_.front();
    values_.pop_front();
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::int16_t> values_;
  bool closed_ = false;
};

void print_progress(ProgressQueue& queue) {
  int last = -1;
  while (auto v = queue.receive()) {
    if (*v == last) continue;
    emit(Json{{"progress", *v}});
    last = *v;
  }
}

// Downloads the package into the packages folder: hashed as it is written, kept only when its size and
// SHA-256 are the signed ones, then its entry written beside it.
Status download_package(const Source& src, const Installation& inst, const Release& r, ProgressQueue& progress) {
  struct CloseQueue {
    ProgressQueue& q;
    ~CloseQueue() { q.close(); }
  } closer{progress};
  std::error_code ec;
  fs::create_directories(inst.packages(), ec);
  if (ec) return Error::from_errno(ec.value(), inst.packages().string());
  const fs::path final_path = inst.packages() / r.file;
  const fs::path part = final_path.string() + ".part";
  auto fd = updater::create_fresh(part, 0600);
  if (!fd) return std::move(fd).error();
  crypto::Sha256 hash;
  std::uint64_t total = 0;
  bool over = false;
  std::optional<Error> write_error;
  progress.send(0);
  const https::Outcome got =
      https::get(cat(src.base, r.file), http_options(src, r.size), [&](std::string_view chunk) {
        if (total + chunk.size() > r.size) {
          over = true;
          return false;
        }
        if (auto w = updater::write_all(*fd, chunk); !w) {
          write_error = std::move(w).error();
          return false;
        }
        hash.update(crypto::as_bytes(chunk));
        total += chunk.size();
        progress.send(static_cast<std::int16_t>(r.size == 0 ? 100 : total * 100 / r.size));
        return true;
      });
  const bool closed = ::close(*fd) == 0;
  auto drop = [&](Error e) {
    ::unlink(part.c_str());
    return Status(std::move(e));
  };
  if (write_error) return drop(write_error->context("paket yazılamadı"));
  if (over) return drop(Error("paket boyutu uyuşmuyor"));
  if (!got.ok) return drop(Error("paket indirilemedi", {got.reason}));
  if (!closed) return drop(Error::from_errno(errno).context("paket yazılamadı"));
  if (total != r.size) return drop(Error("paket boyutu uyuşmuyor"));
  if (crypto::hex_lower(hash.finish()) != text::ascii_lower(r.sha256)) return drop(Error("paket SHA-256 uyuşmuyor"));
  progress.send(100);
  if (::rename(part.c_str(), final_path.c_str()) != 0) return drop(Error::from_errno(errno, final_path.string()));
  return write_file_atomically(final_path.string() + ".json", release_json(r).dump());
}

// --- the commands ------------------------------------------------------------------------------------

bool has(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

fs::path running_executable() {
#ifdef ZELK_TEST_HOOKS
  // Tests place a stand-in installation around a path of their own instead of copying the program.
  if (const char* v = std::getenv("ZELK_TEST_APP_UPDATE_EXE"); v != nullptr && *v != '\0') return v;
#endif
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

fs::path updater_program() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

void check_command(const Source& src, const Installation& inst) {
  auto found = check_source(src, inst);
  if (!found) fail_with_error(found.error());
  auto ready = downloaded(inst);
  Json line{{"installed", true}, {"current", inst.version}, {"available", nullptr},
            {"ready", ready ? Json(ready->version) : Json(nullptr)}};
  if (*found) {
    line["available"] = (*found)->version;
    line["notes"] = (*found)->notes;
    line["size"] = (*found)->size;
  }
  emit(line);
}

void download_command(const Source& src, const Installation& inst) {
  auto found = check_source(src, inst);
  if (!found) fail_with_error(found.error());
  if (!*found) {
    emit(Json{{"available", nullptr}});
    return;
  }
  ProgressQueue queue;
  std::thread printer([&] { print_progress(queue); });
  Status s = download_package(src, inst, **found, queue);
  printer.join();  // every progress line before the last one
  if (!s) fail_with_error(s.error());
  emit(Json{{"ready", (*found)->version}});
}

// Starts the updater detached in its own session, its output appended to the packages folder's log.
Status start_updater(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, raw[0], &actions, &attr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::from_errno(rc).context("güncelleyici başlatılamadı");
  return {};
}

void apply_command(const Installation& inst, const std::vector<std::string>& args) {
  const std::uint32_t pid = wait_pid(args).value_or(static_cast<std::uint32_t>(::getpid()));
  auto ready = downloaded(inst);
  if (!ready) fail_no_download();
  const bool restart = !has(args, "--no-restart");
  const bool silent = !restart;
  const fs::path package = inst.packages() / ready->file;
  if (!fs::is_regular_file(fs::symlink_status(package))) fail(cat("paket dosyası yok: ", package.string()));
  std::vector<std::string> argv{updater_program().string(), kUpdaterSwitch, "--package", package.string(),
                                "--wait-pid", std::to_string(pid)};
  if (silent) argv.push_back("--silent");
  if (!restart) argv.push_back("--no-restart");
  argv.insert(argv.end(), {"--root", inst.root.string(), "--packages", inst.packages().string()});
  if (auto s = start_updater(argv, inst.packages() / "updater.log"); !s) fail_with_error(s.error());
  emit(Json{{"ok", true}, {"version", ready->version}});
}

// --- the updater -------------------------------------------------------------------------------------

std::optional<std::string> option(const std::vector<std::string>& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

void wait_for_exit(std::uint32_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;  // already gone
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

Status run_tar(int package_fd, const fs::path& into) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, package_fd, 0);
  const std::string dir = into.string();
  const char* argv[] = {"/bin/tar", "-x", "-z", "-f", "-", "-C", dir.c_str(), "--no-same-owner", nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::from_errno(rc, "tar");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error("paket açılamadı (tar)");
  return {};
}

// The version the installation's `current` link names, when the folder is an installation at all.
Result<std::string> installed_version(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_regular_file(root / "installed", ec)) return Error("kurulum işareti yok");
  const fs::path link = fs::read_symlink(root / "current", ec);
  if (ec) return Error("'current' bağlantısı yok");
  auto it = link.begin();
  if (it == link.end() || *it != "versions" || ++it == link.end()) return Error("'current' bağlantısı geçersiz");
  std::string version = it->string();
  if (++it != link.end() || !updater::parse_version(version)) return Error("'current' bağlantısı geçersiz");
  return version;
}

Status apply_package(const fs::path& root, const fs::path& package) {
  auto text = read_small(package.string() + ".json", 1024 * 1024);
  if (!text) return std::move(text).error();
  auto j = json::parse_strict(*text);
  if (!j) return std::move(j).error();
  auto r = parse_release(*j);
  if (!r) return std::move(r).error();
  if (auto v = verify_release(*r); !v) return std::move(v).error();
  auto installed = installed_version(root);
  if (!installed) return std::move(installed).error();
  if (!newer(r->version, *installed)) return Error(cat("paket kurulu sürümden yeni değil: ", r->version));

  // The bytes unpacked are read through the same open file whose digest was just checked.
  const int fd = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, package.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  crypto::Sha256 hash;
  std::uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    hash.update(crypto::as_bytes(std::string_view(buf.data(), static_cast<std::size_t>(n))));
  }
  if (total != r->size || crypto::hex_lower(hash.finish()) != text::ascii_lower(r->sha256))
    return Error("paket SHA-256 uyuşmuyor");
  if (::lseek(fd, 0, SEEK_SET) != 0) return Error::from_errno(errno);

  const fs::path versions = root / "versions";
  const fs::path staging = versions / cat(".staging-", ::getpid());
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return Error::from_errno(ec.value(), staging.string());
  if (auto t = run_tar(fd, staging); !t) {
    fs::remove_all(staging, ec);
    return t;
  }
  const fs::path target = versions / r->version;
  fs::remove_all(target, ec);
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    int err = errno;
    fs::remove_all(staging, ec);
    return Error::from_errno(err, target.string());
  }
  // The switch itself: a new link renamed over `current`, so the installation always names one whole
  // version folder.
  const fs::path previous = fs::read_symlink(root / "current", ec);
  const fs::path fresh = root / ".current.new";
  ::unlink(fresh.c_str());
  if (::symlink(cat("versions/", r->version).c_str(), fresh.c_str()) != 0) return Error::from_errno(errno, fresh.string());
  if (::rename(fresh.c_str(), (root / "current").c_str()) != 0) {
    int err = errno;
    ::unlink(fresh.c_str());
    return Error::from_errno(err, (root / "current").string());
  }
  // The package is spent; of the older versions only the one just left is kept.
  ::unlink(package.c_str());
  ::unlink((package.string() + ".json").c_str());
  for (const auto& e : fs::directory_iterator(versions, ec)) {
    const auto name = e.path().filename().string();
    if (name == r->version || name.starts_with(".staging-") || fs::path("versions") / name == previous) continue;
    std::error_code rec;
    fs::remove_all(e.path(), rec);
  }
  return {};
}

void start_app(const fs::path& root) {
  const fs::path app = root / "current" / "zelk_remote";
  if (::access(app.c_str(), X_OK) != 0) return;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const std::string path = app.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  posix_spawn(&pid, argv[0], nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
}

}  // namespace

// --- public pieces -------------------------------------------------------------------------------------

Result<Release> parse_release(const Json& e) {
  if (!e.is_object()) return Error("sürüm kaydı bir nesne değil");
  Release r;
  const std::pair<const char*, std::string*> texts[] = {{"version", &r.version}, {"notes", &r.notes},
                                                        {"file", &r.file},       {"sha256", &r.sha256},
                                                        {"signature", &r.signature}};
  for (auto [name, into] : texts) {
    auto it = e.find(name);
    if (it == e.end() || !it->is_string()) return Error(cat("sürüm kaydında '", name, "' metin değil"));
    *into = it->get<std::string>();
  }
  auto size = e.find("size");
  if (size == e.end() || !size->is_number_unsigned()) return Error("sürüm kaydında 'size' sayı değil");
  r.size = size->get<std::uint64_t>();
  if (r.size > kMaxPackage) return Error("paket 1 GiB'den büyük");
  if (!updater::parse_version(r.version) || r.version.find_first_of("\n/") != std::string::npos ||
      r.version.starts_with('.') || !text::valid_utf8(r.version))
    return Error(cat("sürüm metni geçersiz: ", r.version));
  if (!is_package_name(r.file)) return Error(cat("paket adı geçersiz: ", r.file));
  if (!is_hex64(r.sha256)) return Error("SHA-256 64 onaltılık rakam değil");
  return r;
}

Result<std::vector<Release>> parse_releases(std::string_view body) {
  if (body.size() > kMaxReleases) return Error("güncelleme listesi 10 MiB'den büyük");
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::move(parsed).error();
  auto list = parsed->find("releases");
  if (!parsed->is_object() || list == parsed->end() || !list->is_array()) return Error("'releases' dizisi yok");
  std::vector<Release> out;
  for (const auto& e : *list) {
    auto r = parse_release(e);
    if (!r) return std::move(r).error();
    out.push_back(std::move(*r));
  }
  return out;
}

Json release_json(const Release& r) {
  return Json{{"version", r.version}, {"notes", r.notes}, {"size", r.size},
              {"file", r.file},       {"sha256", r.sha256}, {"signature", r.signature}};
}

std::string release_message(const Release& r) {
  return cat(kLabel, "\n", updater::kPlatform, "\n", r.version, "\n", text::ascii_lower(r.sha256), "\n", r.size, "\n",
             r.file, "\n", r.notes);
}

Status verify_release(const Release& r) {
  return updater::verify_ed25519(updater::default_feed().public_key, release_message(r), r.signature);
}

std::string feed_address() {
  const char* v = std::getenv("ZELK_UPDATE_FEED");
  if (v == nullptr) return kBuiltInFeed;
  const std::string_view s(v);
  // Only another https feed: the packages it names are unpacked into the installation.
  if (s.empty() || !text::valid_utf8(s) || !s.starts_with("https://") || s.size() <= 8) return kBuiltInFeed;
  return std::string(s);
}

std::optional<std::uint32_t> wait_pid(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--wait-pid");
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  std::string_view s = *(it + 1);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

Result<Installation> find_installation(const fs::path& executable) {
  if (executable.empty()) return Error("çalışan dosya bulunamadı");
  const fs::path version_dir = executable.parent_path();
  if (version_dir.parent_path().filename() != "versions") return Error("bir kurulumdan çalışmıyor");
  auto version = installed_version(version_dir.parent_path().parent_path());
  if (!version) return std::move(version).error();
  return Installation{version_dir.parent_path().parent_path(), *version};
}

int run(const std::vector<std::string>& args) {
  const Source src = source();
  auto inst = find_installation(running_executable());
  if (!inst) {
    emit(Json{{"installed", false}});
    return 0;
  }
  if (has(args, "--app-update-check")) check_command(src, *inst);
  else if (has(args, "--app-update-download")) download_command(src, *inst);
  else if (has(args, "--app-update-apply")) apply_command(*inst, args);
  return 0;
}

int run_updater(const std::vector<std::string>& args) {
  auto package = option(args, "--package");
  auto root = option(args, "--root");
  if (!package || !root) {
    std::fprintf(stderr, "güncelleyici: --package ve --root gerekli\n");
    return 1;
  }
  if (auto pid = wait_pid(args)) wait_for_exit(*pid);
  if (auto s = apply_package(*root, *package); !s) {
    std::fprintf(stderr, "güncelleme uygulanamadı: %s\n", s.error().chain().c_str());
    return 1;
  }
  if (!has(args, "--no-restart")) start_app(*root);
  return 0;
}

}  // namespace zelk::app_update
