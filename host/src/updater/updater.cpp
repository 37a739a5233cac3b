#include "updater/updater.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "https_client/https_client.hpp"
#include "updater/files.hpp"
#include "log/log.hpp"
#include "platform/instance_lock.hpp"
#include "zelk/base64.hpp"
#include "zelk/cat.hpp"
#include "zelk/crypto.hpp"
#include "zelk/json.hpp"
#include "zelk/text.hpp"

namespace zelk::updater {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "zelk_host::updater";

// The maker's feed, the label of its signed messages and the public half of the release signing key.
constexpr const char* kFeedBaseUrl = "https://update.zelkremote.com/remote-update/";
constexpr const char* kDomainLabel = "zelk-update-v1";
// The public half of the release signing key, from the build's ZELK_UPDATE_PUBLIC_KEY cache value. Its
// default is a placeholder, not a release key: with it no genuine release verifies. The application
// updates (app_update) check their releases list with this same key. Test builds inject their own key
// through ZELK_TEST_UPDATE_KEY.
constexpr const char* kPublicKey = ZELK_UPDATE_PUBLIC_KEY;
static_assert(std::char_traits<char>::length(kDomainLabel) == 14);

constexpr const char* kExeName = "zelk-host";
constexpr const char* kOldExeName = "zelk-host.old";
constexpr const char* kNewExeName = ".zelk-host.new";

bool same_digest(const std::string& ours, const std::string& theirs) {
  return ours.size() == theirs.size() && ours == text::ascii_lower(theirs);
}

using Sink = https::Sink;

// One GET through the shared client; `status` keeps the error status (404 is "no release").
Status https_get(const std::string& url, const Feed& feed, std::uint64_t max_size, const Sink& sink, long& status) {
  https::Options options;
  options.timeout_seconds = kTimeoutSeconds;
  options.max_body = max_size;
  options.extra_ca_file = feed.ca_file;
  const https::Outcome got = https::get(url, options, sink);
  status = got.status;
  if (got.ok) return {};
  return Error(got.reason);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Status close() {
    int f = fd;
    fd = -1;
    if (::close(f) != 0) return Error::from_errno(errno);
    return {};
  }
};

// Copies the verified download beside the executable, hashing the bytes that land there, so what is
// SHA-256 of a file read through a descriptor that refuses a link in its place; each chunk read is also
// handed to `each`, whose error ends the read.
Result<std::string> hash_file(const fs::path& path, const std::function<Status(std::string_view)>& each) {
  Fd in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) return Error::from_errno(errno, path.string());
  crypto::Sha256 hash;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    hash.update(crypto::as_bytes(chunk));
    if (each)
      if (auto r = each(chunk); !r) return std::move(r).error();
  }
  return crypto::hex_lower(hash.finish());
}

// renamed into place is exactly what was checked.
Result<std::string> copy_beside(const fs::path& from, const fs::path& to) {
  auto out_fd = create_fresh(to, 0755);
  if (!out_fd) return std::move(out_fd).error();
  Fd out{*out_fd};
  auto digest = hash_file(from, [&](std::string_view chunk) { return write_all(out.fd, chunk); });
  if (!digest) return digest;
  if (::fchmod(out.fd, 0755) != 0 || ::fsync(out.fd) != 0) return Error::from_errno(errno);
  if (auto c = out.close(); !c) return std::move(c).error();
  return digest;
}

std::string sanitised(std::string version) {
  for (char& c : version)
    if (c == '.' || c == '/' || c == ':' || c == '\\') c = '_';
  return version;
}

Status verify_signature(const Feed& feed, const Manifest& m) {
  return verify_ed25519(feed.public_key, update_message(feed.label, m), m.signature);
}

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<bool> ask_restart(const Context& ctx) {
  if (auto r = ctx.restart ? ctx.restart() : Status(Error("yok")); !r)
    return std::move(r).error().context("yeniden başlatma süreci açılamadı");
  return true;
}

#ifdef ZELK_TEST_HOOKS
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
#endif

}  // namespace

Status verify_ed25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  std::string_view key_text = public_key;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!key_text.empty() && blank(key_text.front())) key_text.remove_prefix(1);
  while (!key_text.empty() && blank(key_text.back())) key_text.remove_suffix(1);
  auto key = base64::decode(key_text);
  if (!key) return Error("açık anahtar base64 değil");
  if (key->size() != 32) return Error("açık anahtar 32 bayt değil");
  auto sig = base64::decode(signature);
  if (!sig) return Error("imza base64 değil");
  if (sig->size() != 64) return Error("imza 64 bayt değil");
  if (!crypto::ed25519_verify(*key, crypto::as_bytes(message), *sig))
    return Error("güncelleme imzası geçersiz", {"Ed25519 doğrulaması başarısız"});
  return {};
}

Feed default_feed() {
  Feed f{kFeedBaseUrl, kDomainLabel, kPublicKey, ""};
#ifdef ZELK_TEST_HOOKS
  if (auto v = env_or_empty("ZELK_TEST_UPDATE_FEED"); !v.empty()) f.base_url = v;
  if (auto v = env_or_empty("ZELK_TEST_UPDATE_KEY"); !v.empty()) f.public_key = v;
  f.ca_file = env_or_empty("ZELK_TEST_UPDATE_CA_FILE");
#endif
  return f;
}

Result<Manifest> Manifest::deserialize(std::string_view body) {
  if (body.size() > kMaxManifest) return Error("güncelleme bildirimi 10 MiB'den büyük");
  auto parsed = json::parse_strict(body, json::DuplicateKeys::refuse_top_level);
  if (!parsed) return std::move(parsed).error();
  const Json& j = *parsed;
  Manifest m;
  if (j.is_array()) {
    if (j.size() != 4) return Error(cat("güncelleme bildirimi 4 öğeli değil (", j.size(), ")"));
    for (const auto& e : j)
      if (!e.is_string()) return Error("güncelleme bildiriminde metin olmayan öğe");
    m = {j[0].get<std::string>(), j[1].get<std::string>(), j[2].get<std::string>(), j[3].get<std::string>()};
    return m;
  }
  if (!j.is_object()) return Error("güncelleme bildirimi bir nesne değil");
  const std::pair<const char*, std::string*> members[] = {
      {"version", &m.version}, {"url", &m.url}, {"sha256", &m.sha256}, {"signature", &m.signature}};
  for (auto [name, into] : members) {
    auto it = j.find(name);
    if (it == j.end()) return Error(cat("güncelleme bildiriminde '", name, "' yok"));
    if (!it->is_string()) return Error(cat("güncelleme bildiriminde '", name, "' metin değil"));
    *into = it->get<std::string>();
  }
  return m;
}

std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text) {
  std::string_view s = text::trim(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  s = s.substr(0, s.find_first_of("-+"));
  std::array<std::uint32_t, 3> out{0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const auto dot = s.find('.');
    std::string_view piece = s.substr(0, dot);
    if (piece.empty() || piece.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return std::nullopt;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(v);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

std::string update_message(std::string_view label, const Manifest& m) {
  return cat(label, "\n", kPlatform, "\n", m.version, "\n", text::ascii_lower(m.sha256));
}

Result<bool> check_and_update(const Context& ctx) {
  if (!ctx.installed_copy) {
    ZLOG_DEBUG(kTarget, "hizmet Program Files kopyasından çalışmıyor; kendi güncellemesi atlandı");
    return false;
  }
  // A swap whose restart request failed leaves the new file installed while this process runs the old
  // one; asking again is all that is left to do (downloading again would only fail at the swap).
  if (ctx.running_image) {
    if (auto installed = file_id(ctx.executable); installed && *installed != *ctx.running_image) {
      ZLOG_INFO(kTarget, "kurulu dosya çalışan dosyadan farklı; yeniden başlatma yeniden isteniyor");
      return ask_restart(ctx);
    }
  }
  const Feed& feed = ctx.feed;

  std::string body;
  bool too_long = false;
  Sink manifest_sink{[&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxManifest) {
      too_long = true;
      return false;
    }
    body.append(chunk);
    return true;
  }};
  long status = 0;
  auto got = https_get(cat(feed.base_url, "host-", kPlatform, ".json"), feed, kMaxManifest, manifest_sink, status);
  if (!got) {
    if (status == 404) {
      ZLOG_DEBUG(kTarget, "hizmet güncel");
      return false;
    }
    if (too_long) return Error("güncelleme bildirimi 10 MiB'den büyük");
    return std::move(got).error();
  }
  auto manifest = Manifest::deserialize(body);
  if (!manifest) return std::move(manifest).error();
  const Manifest& m = *manifest;

  auto theirs = parse_version(m.version);
  auto ours = parse_version(ctx.running_version);
  if (!theirs || !ours || !(*theirs > *ours)) {
    ZLOG_DEBUG(kTarget, "hizmet güncel");
    return false;
  }
  if (m.url.size() < feed.base_url.size() || !m.url.starts_with(feed.base_url) ||
      m.url.find("..") != std::string::npos)
    return Error(cat("güncelleme adresi beklenen klasörde değil: ", m.url));
  if (auto v = verify_signature(feed, m); !v) return std::move(v).error();
  ZLOG_INFO(kTarget, "hizmet için yeni sürüm bulundu: ", m.version);
  if (auto installed = hash_file(ctx.executable, nullptr); installed && same_digest(*installed, m.sha256)) {
    ZLOG_INFO(kTarget, "hizmet ", m.version, " sürümü zaten kurulu; yeniden başlatılıyor");
    return ask_restart(ctx);
  }

  std::error_code ec;
  fs::create_directories(ctx.updates_dir, ec);
  if (ec) return Error::from_errno(ec.value(), ctx.updates_dir.string());
  const fs::path download = ctx.updates_dir / cat(kExeName, "-", sanitised(m.version));
  const fs::path part = fs::path(download.string() + ".part");

  auto part_fd = create_fresh(part, 0600);
  if (!part_fd) return std::move(part_fd).error();
  Fd out{*part_fd};
  crypto::Sha256 hash;
  std::optional<Error> write_error;
  bool exe_too_long = false;
  std::uint64_t total = 0;
  Sink file_sink{[&](std::string_view chunk) {
    total += chunk.size();
    if (total > kMaxExecutable) {
      exe_too_long = true;
      return false;
    }
    hash.update(crypto::as_bytes(chunk));
    if (auto w = write_all(out.fd, chunk); !w) {
      write_error = std::move(w).error();
      return false;
    }
    return true;
  }};
  auto fetched = https_get(m.url, feed, kMaxExecutable, file_sink, status);
  if (write_error) return *write_error;
  if (exe_too_long) return Error("güncelleme dosyası 100 MiB'den büyük");
  if (!fetched) return std::move(fetched).error();
  if (auto c = out.close(); !c) return std::move(c).error();

  if (!same_digest(crypto::hex_lower(hash.finish()), m.sha256)) {
    ::unlink(part.c_str());
    return Error("SHA-256 uyuşmuyor");
  }
  if (::rename(part.c_str(), download.c_str()) != 0) return Error::from_errno(errno, download.string());

  // The new file is made beside the executable and renamed over it, so the install always holds a
  // whole executable; the old one stays reachable as zelk-host.old through a second link.
  const fs::path folder = ctx.executable.parent_path();
  const fs::path fresh = folder / kNewExeName;
  const fs::path old = folder / kOldExeName;
  auto copied = copy_beside(download, fresh);
  if (!copied) {
    ::unlink(fresh.c_str());
    return copied.error().context("yeni dosya yerine konamadı");
  }
  if (!same_digest(*copied, m.sha256)) {
    ::unlink(fresh.c_str());
    return Error("SHA-256 uyuşmuyor");
  }
  ::unlink(old.c_str());
  if (::link(ctx.executable.c_str(), old.c_str()) != 0) {
    int err = errno;
    ::unlink(fresh.c_str());
    return Error::from_errno(err).context("çalışan dosya yeniden adlandırılamadı");
  }
  if (::rename(fresh.c_str(), ctx.executable.c_str()) != 0) {
    int err = errno;
    ::unlink(fresh.c_str());
    ::unlink(old.c_str());
    return Error::from_errno(err).context("yeni dosya yerine konamadı");
  }
  ::unlink(download.c_str());
  ZLOG_INFO(kTarget, "hizmet ", m.version, " sürümüne güncellendi; yeniden başlatılıyor");
  return ask_restart(ctx);
}

fs::path update_event_path() {
#ifdef ZELK_TEST_HOOKS
  if (auto v = env_or_empty("ZELK_TEST_UPDATE_EVENT"); !v.empty()) return v;
  // Service tests keep their system folders below a root of their own.
  if (auto root = env_or_empty("ZELK_TEST_ROOT"); !root.empty()) return fs::path(root) / "run/zelkremote/ZelkRemoteUpdateNow";
#endif
  return "/run/zelkremote/ZelkRemoteUpdateNow";
}

namespace {

// The event's reading end, held open for writing too so that the pipe never reports a hang-up between
// requests; -1 when it cannot be made.
int open_event(const fs::path& fifo) {
  if (fifo.empty()) return -1;
  std::error_code ec;
  if (!fs::exists(fifo.parent_path(), ec)) {
    fs::create_directories(fifo.parent_path().parent_path(), ec);
    (void)::mkdir(fifo.parent_path().c_str(), 0755);
  }
  // The run folder as the Ctrl+Alt+Del FIFO and the instance lock take it: root's alone, or a user who
  // made or can write to it could swap the event for anything root then reads.
  const int dir = platform::open_private_folder(fifo.parent_path().string(), ::geteuid());
  if (dir < 0) {
    if (errno == EPERM)
      ZLOG_WARN(kTarget, "güncelleme olayı açılamadı: ", fifo.parent_path().string(),
                " başkasına ait ya da başkalarınca yazılabilir");
    else
      ZLOG_WARN(kTarget, "güncelleme olayı açılamadı: ", Error::from_errno(errno, fifo.parent_path().string()).chain());
    return -1;
  }
  const std::string name = fifo.filename().string();
  (void)::unlinkat(dir, name.c_str(), 0);
  int fd = ::mkfifoat(dir, name.c_str(), 0600) == 0
               ? ::openat(dir, name.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)
               : -1;
  ::close(dir);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the event was set within `limit`; reading every pending byte resets it, so requests made
// while a check ran give one more check, not one each.
bool wait_event(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (n <= 0 || !(p.revents & POLLIN)) return false;
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  return true;
}

}  // namespace

void run_update_thread(const std::atomic<bool>& stop, const ThreadConfig& config) {
  const int event = open_event(config.event_fifo);
  auto wait = config.first_wait;
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool stopped = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (stop.load()) {
        stopped = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const auto slice = std::clamp(left, 0ms, std::chrono::milliseconds(1000));
      if (event < 0) {
        std::this_thread::sleep_for(slice);
      } else if (wait_event(event, slice)) {
        ZLOG_INFO(kTarget, "uygulama güncelleme denetimi istedi");
        break;
      }
    }
    if (stopped || stop.load()) break;
    auto r = config.check();
    if (!r) ZLOG_WARN(kTarget, "hizmet güncellemesi başarısız: ", r.error().chain());
    else if (*r) break;
    wait = config.later_wait;
  }
  if (event >= 0) {
    ::close(event);
    ::unlink(config.event_fifo.c_str());
  }
}

}  // namespace zelk::updater
