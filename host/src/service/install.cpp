#include "service/install.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "conn/listener.hpp"
#include "log/log.hpp"
#include "paths/paths.hpp"
#include "paths/user_files.hpp"
#include "platform/port_guard.hpp"
#include "platform/service_host.hpp"
#include "service/machine_config.hpp"
#include "service/runtime.hpp"
#include "service/service.hpp"
#include "state/config.hpp"
#include "zelk/text.hpp"

extern char** environ;

namespace zelk::service {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "zelk_host::service";
constexpr const char* kUnitName = "ZelkRemote.service";
constexpr const char* kRuleName = "50-zelk-remote.rules";
constexpr const char* kExeName = "zelk-host";
constexpr const char* kOldExeName = "zelk-host.old";
constexpr const char* kApiSocketUnit = "ZelkRemote-api.socket";
constexpr const char* kApi6SocketUnit = "ZelkRemote-api6.socket";
constexpr const char* kDirectSocketUnit = "ZelkRemote-direct.socket";
constexpr const char* kSocketUnits[] = {kApiSocketUnit, kApi6SocketUnit, kDirectSocketUnit};

bool active(ServiceState s) { return s != ServiceState::NotInstalled && s != ServiceState::Stopped; }

// Changing the service needs root, as changing a Windows service needs an administrator.
Status connect_for_changes() {
  if (!platform::is_elevated())
    return Error::from_errno(EACCES).context("hizmet yöneticisi açılamadı (yönetici olarak çalıştırın)");
  return {};
}

// The service's state, or the error of a service that does not exist.
Result<ServiceState> open_service(platform::ServiceManager& m) {
  auto s = m.query(kServiceName);
  if (!s) return std::move(s).error();
  if (*s == ServiceState::NotInstalled) return Error(cat(kUnitName, " kurulu değil"));
  return s;
}

void stop_and_wait(platform::ServiceManager& m) {
  auto s = m.query(kServiceName);
  if (!s || !active(*s)) return;
  (void)m.stop(kServiceName);
  for (const auto end = Clock::now() + 20s; Clock::now() < end;) {
    sleep_for(300ms);
    auto q = m.query(kServiceName);
    if (!q || !active(*q)) break;
  }
  sleep_for(500ms);
}

// Sends stop and polls every 300 ms for up to 15 s until the service is stopped. A failed query ends
// the wait, as an error when `query_errors` says so.
Status stop_for_change(platform::ServiceManager& m, bool query_errors) {
  auto s = m.query(kServiceName);
  if (!s) return std::move(s).error();
  if (!active(*s)) return {};
  (void)m.stop(kServiceName);
  for (const auto end = Clock::now() + 15s; Clock::now() < end;) {
    auto q = m.query(kServiceName);
    if (!q) return query_errors ? std::move(q).error() : Status{};
    if (*q == ServiceState::Stopped) return {};
    sleep_for(300ms);
  }
  return {};
}

// The invoking user and their configuration folder: under pkexec or sudo the user's, not root's.
struct Invoker {
  uid_t uid;
  fs::path config;
};
Invoker invoker() {
  const uid_t uid = platform::invoking_uid();
  if (uid == ::geteuid()) return {uid, paths::config_dir(false)};
  const char* override_dir = std::getenv("ZELK_CONFIG_DIR");
  if (override_dir && !text::trim(override_dir).empty()) return {uid, override_dir};
  // A user without a home of their own (a system account) has no configuration to hand over, and root
  // makes no home for them.
  const passwd* pw = ::getpwuid(uid);
  std::error_code ec;
  if (!pw || !pw->pw_dir || !fs::is_directory(pw->pw_dir, ec)) return {uid, {}};
  return {uid, fs::path(pw->pw_dir) / ".config" / "ZelkRemote"};
}

bool exists_at(const paths::Folder& f, const char* name) {
  struct stat st{};
  return ::fstatat(f.fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Status copy_file(const paths::Folder& from, const paths::Folder& to, const std::string& name, uid_t owner) {
  // Configuration files are small; the codec library is the largest thing copied.
  auto text = read_owned_file_at(from, name, owner, 64 * 1024 * 1024);
  if (!text) return std::move(text).error();
  return write_file_at(to, name, *text);
}

void hand_over_configuration(const Invoker& user) {
  const fs::path machine = paths::config_dir(true);
  std::error_code ec;
  if (user.config.empty() || fs::absolute(user.config, ec) == fs::absolute(machine, ec)) return;
  auto u = paths::open_folder(fs::absolute(user.config, ec), true);
  auto m = paths::open_folder(fs::absolute(machine, ec), true);
  if (!u || !m) {
    ZLOG_WARN(kTarget, "kimlik eşitlenemedi: ", (!u ? u.error() : m.error()).chain());
    return;
  }
  if (exists_at(*u, "config.json")) {
    if (auto s = copy_file(*u, *m, "config.json", user.uid); s) ZLOG_INFO(kTarget, "kullanıcı kimliği hizmete yazıldı");
    else ZLOG_WARN(kTarget, "kimlik eşitlenemedi: ", s.error().chain());
  } else if (exists_at(*m, "config.json")) {
    if (auto s = copy_file(*m, *u, "config.json", 0); s) ZLOG_INFO(kTarget, "hizmetin kimliği kullanıcı moduna yazıldı");
    else ZLOG_WARN(kTarget, "kimlik eşitlenemedi: ", s.error().chain());
  } else {
    ZLOG_INFO(kTarget, "eşitlenecek kimlik yok");
  }
  // The downloaded codec goes along, so the service need not fetch it again.
  auto uc = paths::open_folder(fs::absolute(user.config / "codec", ec), false);
  if (!uc) return;
  auto mc = paths::open_folder(fs::absolute(machine / "codec", ec), true);
  if (!mc) return;
  for (const auto& entry : fs::directory_iterator(user.config / "codec", ec))
    (void)copy_file(*uc, *mc, entry.path().filename().string(), user.uid);
}

// The install folder, made root-owned 0755; refused below a folder that someone else could change.
Result<paths::Folder> open_install_dir(const fs::path& dir) {
  fs::path walked = "/";
  for (const auto& part : dir.parent_path().relative_path()) {
    walked /= part;
    struct stat st{};
    if (::stat(walked.c_str(), &st) != 0) return Error::from_errno(errno, walked.string());
    // A sticky folder (/tmp) protects what root puts there; any other folder writable by others
    // would let them swap the install folder.
    const bool others_write = (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0;
    if (st.st_uid != 0 || others_write) return Error(cat(walked.string(), ": root'a ait olmayan ya da başkalarınca yazılabilir klasör"));
  }
  auto f = paths::open_folder(dir, true, 0755);
  if (!f) return f;
  // A folder someone else made there first may hold what they put in it: it is not taken over.
  struct stat st{};
  if (::fstat(f->fd(), &st) != 0) return Error::from_errno(errno);
  if (st.st_uid != 0) return Error(cat(dir.string(), ": root'a ait değil"));
  if (::fchmod(f->fd(), 0755) != 0) return Error::from_errno(errno);
  return f;
}

// Copies the running executable into the install folder as a new root-owned 0755 file.
Status copy_executable(const fs::path& exe, const paths::Folder& dir, uid_t invoker_uid) {
  if (exe.filename() != kExeName) return Error(cat(exe.string(), ": beklenen dosya adı ", kExeName));
  int in = ::open(exe.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Error::from_errno(errno, exe.string());
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != invoker_uid)) {
    ::close(in);
    return Error(cat(exe.string(), ": sahibi çağıran kullanıcı ya da root olan bir dosya değil"));
  }
  const std::string tmp = cat(".", kExeName, ".new");
  (void)::unlinkat(dir.fd(), tmp.c_str(), 0);
  int out = ::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Error::from_errno(e);
  }
  bool ok = true;
  int err = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { ok = false, err = errno; break; }
    if (n == 0) break;
    if (::write(out, buf, static_cast<std::size_t>(n)) != n) { ok = false, err = errno ? errno : EIO; break; }
  }
  ::close(in);
  if (ok && (::fchown(out, 0, 0) != 0 || ::fchmod(out, 0755) != 0 || ::fsync(out) != 0)) ok = false, err = errno;
  ::close(out);
  if (ok && ::renameat(dir.fd(), tmp.c_str(), dir.fd(), kExeName) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return Error::from_errno(err);
  }
  return {};
}

Result<fs::path> place_executable(uid_t invoker_uid) {
  auto exe = own_executable();
  if (!exe) return exe;
  if (is_installed_copy(*exe)) return exe;
  const fs::path dir = paths::install_dir();
  auto folder = open_install_dir(dir);
  if (!folder) return std::move(folder).error().context(cat(dir.string(), " oluşturulamadı"));
  // A running executable can be unlinked on Linux; the rename is for a file that still cannot.
  if (exists_at(*folder, kExeName) && ::unlinkat(folder->fd(), kExeName, 0) != 0) {
    (void)::unlinkat(folder->fd(), kOldExeName, 0);
    if (::renameat(folder->fd(), kExeName, folder->fd(), kOldExeName) != 0)
      return Error::from_errno(errno).context("eski hizmet dosyası değiştirilemedi");
  }
  const fs::path target = dir / kExeName;
  if (auto s = copy_executable(*exe, *folder, invoker_uid); !s)
    return std::move(s).error().context(cat(target.string(), " kopyalanamadı"));
  ZLOG_INFO(kTarget, "hizmet dosyası ", target.string(), " konumuna kopyalandı");
  return target;
}

void allow_users_to_start() {
  auto dir = paths::open_folder(platform::system_places().polkit_rules_dir, false);
  Status s = dir ? write_file_at(*dir, kRuleName, polkit_rule_text(), 0644) : Status(std::move(dir).error());
  if (s) ZLOG_INFO(kTarget, "kullanıcılara hizmeti başlatma izni verildi");
  else ZLOG_WARN(kTarget, "hizmet izni ayarlanamadı: ", s.error().chain());
}

int remove_entry(const char* path, const struct stat*, int type, FTW*) {
  return type == FTW_DP ? ::rmdir(path) : ::unlink(path);
}

bool remove_tree(const fs::path& dir) {
  return ::nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// A detached grandchild waits about three seconds, so the command (and the installed executable it
// may be) has ended, then removes the folder. No shell: the removal is this process's own code.
void remove_later(const fs::path& dir) {
  const std::string path = dir.string();
  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    // Nothing of the caller's stays open: whoever reads the command's output sees its end at once.
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::sleep(3);
    (void)::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::string> exec_quote(const std::string& path) {
  bool plain = text::valid_utf8(path);
  for (unsigned char c : path) plain = plain && c >= 0x20 && c != 0x7f && c != '"' && c != '\'' && c != '\\';
  if (!plain) return Error(cat(path, ": systemd bu yoldaki bir programı çalıştıramaz (tırnak, ters eğik çizgi ya da denetim karakteri)"));
  std::string q = "\"";
  for (char c : path) {
    if (c == '%') q += "%%";
    else q += c;
  }
  return q + "\"";
}

std::vector<std::pair<std::string, std::string>> socket_units(std::uint16_t api_port, std::uint16_t direct_port) {
  struct SocketDescription {
    const char* unit;
    const char* name;
    const char* what;
    std::string listen;
    const char* v6only;
    std::uint16_t port;
  } descriptions[] = {
      {kApiSocketUnit, "api", "yerel API", cat("127.0.0.1:", api_port), nullptr, api_port},
      {kApi6SocketUnit, "api6", "yerel API, IPv6", cat("[::1]:", api_port), "ipv6-only", api_port},
      {kDirectSocketUnit, "direct", "doğrudan bağlantı", cat("[::]:", direct_port), "both", direct_port},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const SocketDescription& s : descriptions) {
    if (s.port < conn::kLowestPort) continue;
    out.emplace_back(s.unit, cat(
        "# zelk Remote: ", s.what, " portu. systemd tutar ve hizmete verir; hizmet yeniden başlarken de boşa çıkmaz.\n"
        "[Unit]\n"
        "Description=zelk Remote (", s.what, ")\n"
        "\n"
        "[Socket]\n"
        "ListenStream=", s.listen, "\n",
        s.v6only ? cat("BindIPv6Only=", s.v6only, "\n") : std::string(),
        "FileDescriptorName=", s.name, "\n"
        "Service=", kUnitName, "\n"
        "\n"
        "[Install]\n"
        "WantedBy=sockets.target\n"));
  }
  return out;
}

Result<std::string> unit_text(const fs::path& executable, const std::vector<std::string>& sockets) {
  auto exec = exec_quote(executable.string());
  if (!exec) return std::move(exec).error();
  std::string names;
  for (const auto& s : sockets) names += (names.empty() ? "" : " ") + s;
  // Wanted, not required: a socket unit that cannot bind (a user-mode host still holds the port and
  // hands it over) must not keep the service from starting.
  const std::string socket_lines = names.empty() ? std::string() : cat("Wants=", names, "\nAfter=", names, "\n");
  return cat(
      "# zelk Remote uzak masaüstü hizmeti: izin verilen bağlantılar için ekranı paylaşır.\n"
      "[Unit]\n"
      "Description=zelk Remote\n"
      "After=network.target systemd-logind.service\n",
      socket_lines,
      // Restarted for as long as it keeps failing.
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=", *exec, " --service\n",
      names.empty() ? std::string() : cat("Sockets=", names, "\n"),
      // The ports the service held itself or was handed by its agent, kept by systemd across its restarts.
      "FileDescriptorStoreMax=8\n",
      // The service itself keeps a few dozen descriptors at most (three listeners and the refuser's
      // copies, the socket units' and the store's, its agent's channel, two FIFOs, its lock, its log, the
      // bus) and takes none from users; its agent inherits the limit, and its own caps (64 connections for
      // the local API, the same for direct mode, the media pipeline's) fit well inside the usual 1024.
      "LimitNOFILE=1024\n",
      "Restart=on-failure\n"
      "RestartSec=5s\n"
      // The service ends its per-session agent itself; what is left after the stop timeout is killed.
      "KillMode=mixed\n"
      "TimeoutStopSec=10s\n"
      // /run/zelkremote: made before the start, removed with whatever is left in it after the stop.
      "RuntimeDirectory=zelkremote\n"
      "RuntimeDirectoryMode=0755\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n");
}

std::string polkit_rule_text() {
  return cat(
      "// zelk Remote: the user at the console may start the remote desktop service, and do nothing else\n"
      "// with it.\n"
      "polkit.addRule(function(action, subject) {\n"
      "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
      "        action.lookup(\"unit\") == \"", kUnitName, "\" &&\n"
      "        action.lookup(\"verb\") == \"start\" &&\n"
      "        subject.local && subject.active) {\n"
      "        return polkit.Result.YES;\n"
      "    }\n"
      "});\n");
}

Status install() {
  secure_config_dir();
  const Invoker user = invoker();
  hand_over_configuration(user);

  if (auto s = connect_for_changes(); !s) return s;
  auto m = manager();
  stop_and_wait(*m);

  // A path systemd cannot run is refused before anything is copied.
  auto own = own_executable();
  if (!own) return std::move(own).error();
  if (auto u = unit_text(is_installed_copy(*own) ? *own : paths::install_dir() / kExeName); !u)
    return std::move(u).error().context("hizmet tanımı yazılamadı");
  auto exe = place_executable(user.uid);
  if (!exe) return std::move(exe).error();

  const auto places = platform::system_places();
  auto units = paths::open_folder(places.unit_dir, false);
  if (!units) return std::move(units).error().context("hizmet tanımı yazılamadı");
  const state::Config config = machine_config();
  std::vector<std::string> sockets;
  for (const char* name : kSocketUnits) (void)::unlinkat(units->fd(), name, 0);
  for (const auto& [name, text] : socket_units(config.api_port, config.direct_port)) {
    if (auto s = write_file_at(*units, name, text, 0644); !s) return std::move(s).error().context("hizmet tanımı yazılamadı");
    sockets.push_back(name);
  }
  if (auto s = write_file_at(*units, kUnitName, *unit_text(*exe, sockets), 0644); !s)
    return std::move(s).error().context("hizmet tanımı yazılamadı");
  if (auto s = m->reload(); !s) return s;
  for (const auto& name : sockets)
    if (auto s = m->enable(name); !s) return s;
  if (auto s = m->enable(kServiceName); !s) return s;

  allow_users_to_start();

  auto state = open_service(*m);
  if (!state) return std::move(state).error();
  (void)stop_for_change(*m, false);
  // The sockets first: a port a user-mode host still holds fails its unit, and the service takes that
  // port from the host instead.
  for (const auto& name : sockets) (void)m->start(name);
  return m->start(kServiceName);
}

Status restart_service() {
  sleep_for(1s);
  auto m = manager();
  if (auto s = m->query(kServiceName); !s) return std::move(s).error();
  stop_and_wait(*m);
  if (auto s = open_service(*m); !s) return std::move(s).error();
  return m->start(kServiceName);
}

namespace {

// The kernel's hold on the ports outlives every service process; the removal of the service ends it,
// whatever state the installation is in. A system where the kernel never held them has nothing to take
// away. The guard's own error already says what it could not remove.
Status remove_port_guard() { return platform::make_port_guard()->remove(); }

// What a removal that stopped half-way, or a service run outside an installation, left: the socket units
// and the polkit rule, with no service unit to go with.
void remove_leftovers(platform::ServiceManager& m) {
  const auto places = platform::system_places();
  std::error_code ec;
  bool any = false;
  for (const char* name : kSocketUnits) {
    if (!fs::exists(places.unit_dir / name, ec)) continue;
    (void)m.stop(name);
    (void)m.disable(name);
    (void)::unlink((places.unit_dir / name).c_str());
    any = true;
  }
  (void)::unlink((places.polkit_rules_dir / kRuleName).c_str());
  if (any) (void)m.reload();
}

Status uninstall_service(platform::ServiceManager& m) {
  auto state = m.query(kServiceName);
  // A manager that does not answer says nothing of what is installed: nothing is touched.
  if (!state) return std::move(state).error();
  if (*state == ServiceState::NotInstalled) {
    // Nothing to stop: what is left goes all the same, and the error says the service was not there.
    remove_leftovers(m);
    return Error(cat(kUnitName, " kurulu değil"));
  }

  // The identity and settings the service used go back to the user-mode host.
  const Invoker user = invoker();
  std::error_code ec;
  if (auto mf = paths::open_folder(fs::absolute(paths::config_dir(true), ec), false);
      mf && !user.config.empty() && exists_at(*mf, "config.json")) {
    if (auto uf = paths::open_folder(fs::absolute(user.config, ec), true))
      (void)copy_file(*mf, *uf, "config.json", 0);
  }

  if (auto s = stop_for_change(m, true); !s) return s;

  const auto places = platform::system_places();
  if (auto s = m.disable(kServiceName); !s) return s;
  if (::unlink((places.unit_dir / kUnitName).c_str()) != 0 && errno != ENOENT)
    return Error::from_errno(errno, (places.unit_dir / kUnitName).string());
  // The ports go with the service: its socket units are stopped, disabled and removed.
  for (const char* name : kSocketUnits) {
    if (!fs::exists(places.unit_dir / name, ec)) continue;
    (void)m.stop(name);
    (void)m.disable(name);
    if (::unlink((places.unit_dir / name).c_str()) != 0 && errno != ENOENT)
      return Error::from_errno(errno, (places.unit_dir / name).string());
  }
  (void)::unlink((places.polkit_rules_dir / kRuleName).c_str());
  if (auto s = m.reload(); !s) return s;

  const fs::path dir = paths::install_dir();
  if (fs::is_directory(fs::symlink_status(dir, ec))) {
    auto exe = own_executable();
    if ((exe && is_installed_copy(*exe)) || !remove_tree(dir)) remove_later(dir);
  }
  return {};
}

// Two failures of one removal, both said: neither hides the other.
Error both(const Error& first, const Error& second) { return Error(cat(first.chain(), "; ", second.chain())); }

}  // namespace

Status uninstall() {
  if (auto s = connect_for_changes(); !s) return s;
  auto m = manager();
  // The guard serves a service that runs, whether or not the manager still has its unit (removed and
  // reloaded, the manager reports it not found while it runs on): such a service is not touched, nor is
  // anything where that cannot be told.
  if (auto state = m->query(kServiceName); state && *state == ServiceState::NotInstalled) {
    auto process = platform::find_service_process();
    if (!process)
      return Error(cat(kUnitName, " kurulu değil ama hizmetin çalışıp çalışmadığı anlaşılamadı (", process.error().chain(),
                       "): bağlantı noktalarının çekirdekteki koruması kaldırılmadı"));
    if (process->runs)
      return Error(cat(kUnitName, " kurulu değil ama hizmet hâlâ çalışıyor: önce hizmeti durdurun (sudo systemctl stop ",
                       kServiceName, "), bağlantı noktalarının çekirdekteki koruması çalışan hizmetten alınmaz"));
  }
  auto removed = uninstall_service(*m);
  // A service still running keeps its guard: it serves the ports, and a later removal takes both. One
  // that cannot be told stopped keeps it too.
  auto process = platform::find_service_process();
  if (!process || process->runs) {
    Error kept = process ? Error("hizmet durmadı: bağlantı noktalarının çekirdekteki koruması kaldırılmadı")
                         : Error(cat("hizmetin durduğu anlaşılamadı (", process.error().chain(),
                                     "): bağlantı noktalarının çekirdekteki koruması kaldırılmadı"));
    return removed ? kept : both(removed.error(), kept);
  }
  // Where the manager does not say, the guard stays too.
  if (!removed) {
    auto state = m->query(kServiceName);
    if (!state || active(*state)) return removed;
  }
  // Taken away under the service's lock: a service that starts meanwhile waits, and then guards anew.
  auto guard = remove_port_guard();
  if (!removed) return guard ? removed : both(removed.error(), guard.error());
  return guard;
}

void installer_uninstall() {
  if (!is_installed()) return;
  fs::path exe = paths::install_dir() / kExeName;
  std::error_code ec;
  if (!fs::exists(exe, ec)) {
    auto own = own_executable();
    if (!own) return;
    exe = *own;
  }
  // pkexec asks for the administrator's consent and runs the removal; nobody waits for it.
  const std::string pkexec = platform::system_places().pkexec;
  std::vector<std::string> argv{pkexec, exe.string(), "--uninstall-service"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  (void)::posix_spawn(&pid, pkexec.c_str(), nullptr, nullptr, args.data(), environ);
}

}  // namespace zelk::service
