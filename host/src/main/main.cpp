// zelk-host: the host agent's entry. Picks the role from the command line, then runs a one-shot
// command, the service process, or one of the two host roles.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_update/app_update.hpp"
#include "log/log.hpp"
#include "main/host_body.hpp"
#include "main/startup.hpp"
#include "paths/paths.hpp"
#include "platform/instance_lock.hpp"
#include "platform/service_host.hpp"
#include "runtime/runtime.hpp"
#include "service/install.hpp"
#include "service/runtime.hpp"
#include "service/service.hpp"
#include "state/config.hpp"
#include "state/process_paths.hpp"
#include "state/state.hpp"
#include "wol/wol.hpp"
#include "zelk/text.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "zelk_host";

void init_logging(const fs::path& folder, const std::string& file_name) { log::init(folder, file_name); }

// A one-shot command's failure: "Hata: " with the message and causes joined by ": ", exit code 1.
int fail_one_shot(const Error& e) {
  std::fputs(("Hata: " + e.chain() + "\n").c_str(), stderr);
  return 1;
}

int one_shot(const Status& s, const char* success_line) {
  if (!s) return fail_one_shot(s.error());
  if (success_line) std::puts(success_line);
  return 0;
}

void create_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
}

Result<std::string> read_text(const fs::path& file) {
  // A stream opens a folder without complaint and then reads nothing ("parse error at line 1").
  std::error_code ec;
  if (fs::is_directory(file, ec)) return Error::from_errno(EISDIR);
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::from_errno(errno);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::from_errno(errno);
  std::string text = ss.str();
  if (!text::valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

struct LoadedConfig {
  state::Config config;
  bool unsaved_secrets = false;  // secrets that the file lacked, made by this read and not yet saved
};

Result<LoadedConfig> load_config(const fs::path& dir) {
  const fs::path file = dir / "config.json";
  std::error_code ec;
  (void)fs::symlink_status(file, ec);
  if (ec) {
    state::Config fresh = state::Config::defaults();
    if (auto s = state::save_config(fresh, dir); !s) return std::move(s).error();
    return LoadedConfig{std::move(fresh)};
  }
  auto text = read_text(file);
  if (!text) return std::move(text).error().context("ayar dosyası okunamadı: " + file.string());
  LoadedConfig loaded;
  auto config = state::Config::deserialize(*text, &loaded.unsaved_secrets);
  if (!config) return std::move(config).error().context("ayar dosyası bozuk");
  loaded.config = std::move(*config);
  if (loaded.config.config_version < 2) {
    migrate_v1(loaded.config);
    // The migrated record is used even when this fails.
    if (state::save_config(loaded.config, dir)) loaded.unsaved_secrets = false;
  }
  return loaded;
}

int run_service_process() {
  const fs::path dir = paths::config_dir(true);
  create_folder(dir);
  init_logging(dir, "service.log");
  // Started by hand rather than by systemd, the process ends as a dispatcher that cannot connect would.
  if (!platform::has_service_manager()) {
    Error e("hizmet dağıtıcısı: hizmet süreci hizmet yöneticisine bağlanamadı", {"NOTIFY_SOCKET yok"});
    std::fputs(e.report().c_str(), stderr);
    return 1;
  }
  service::service_main();
  return 0;
}

int run_host_roles(const std::vector<std::string>& args, bool service_mode) {
  const fs::path dir = paths::config_dir(service_mode);
  state::set_codec_dir(dir / "codec");
  create_folder(dir);
  init_logging(dir, "host.log");

  auto loaded = load_config(dir);
  if (!loaded) {
    ZLOG_ERROR(kTarget, "ayarlar yüklenemedi, host kapanıyor: ", loaded.error().chain());
    std::fputs(loaded.error().report().c_str(), stderr);
    return 1;
  }
  state::Config config = std::move(loaded->config);
  bool unsaved_secrets = loaded->unsaved_secrets;

  auto has = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  auto lock = platform::acquire_instance_lock(service_mode ? service::kAgentLockName : "ZelkRemoteHost", service_mode);
  if (lock == platform::InstanceLock::HeldByAnother) {
    ZLOG_INFO(kTarget, "başka bir host kopyası zaten çalışıyor; çıkılıyor");
    // A setting saved now would be neither seen by the running host nor kept by its next save.
    if (has("--set-password") || has("--server") || has("--direct-port")) {
      std::fputs(Error("başka bir host kopyası zaten çalışıyor; ayarlar değiştirilemedi").report().c_str(), stderr);
      return 1;
    }
    return 0;
  }

  // Asked to stop and joined on every way out of here, before the exit handlers run.
  std::jthread watcher;
  if (!service_mode && !has("--set-password") && !has("--print-id")) {
    if (service::is_running()) {
      ZLOG_INFO(kTarget, "hizmet çalışıyor; kullanıcı modu host kapanıyor");
      return 0;
    }
    if (service::is_installed() && service::ensure_running()) {
      ZLOG_INFO(kTarget, "durmuş hizmet başlatıldı; kullanıcı modu host kapanıyor");
      return 0;
    }
    watcher = std::jthread(watch_for_service);
  }

  std::optional<std::string> panel_dir;
  bool run = true;
  auto save = [&]() -> Status {
    Status s = state::save_config(config, dir);
    if (s) unsaved_secrets = false;
    return s;
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool last = i + 1 >= args.size();
    if (a == "--server") {
      config.server_url = last ? std::string() : args[++i];
      if (auto s = save(); !s) return std::fputs(s.error().report().c_str(), stderr), 1;
    } else if (a == "--direct-port") {
      if (last) continue;
      if (auto port = parse_port(args[++i])) {
        config.direct_port = *port;
        if (auto s = save(); !s) return std::fputs(s.error().report().c_str(), stderr), 1;
      }
    } else if (a == "--panel-dir") {
      if (!last) panel_dir = args[++i];
    } else if (a == "--user-downloads") {
      if (!last) state::set_download_dir(paths::join(args[++i], "ZelkRemote"));
    } else if (a == "--print-id") {
      std::printf("%s\n", config.device_id ? config.device_id->c_str() : "-");
      std::fflush(stdout);
      run = false;
    } else if (a == "--set-password") {
      std::string password = last ? std::string() : args[++i];
      auto app = state::AppState::create(dir, config.clone(), service_mode);
      if (auto s = state::set_permanent_password(*app, password); !s)
        return std::fputs(s.error().report().c_str(), stderr), 1;
      std::puts("Kalıcı şifre ayarlandı.");
      return 0;
    }
  }
  if (!run) return 0;
  // Secrets made anew at every start would lock the app out for ever (it reads the token from the
  // file) and give the device a new identity at the signalling server each time, so the running host
  // keeps them: once, with every value and unknown key the file held.
  if (unsaved_secrets) {
    if (auto s = save(); s)
      ZLOG_INFO(kTarget, "ayar dosyasında eksik gizli değerler oluşturulup kaydedildi");
    else
      ZLOG_WARN(kTarget, "oluşturulan gizli değerler ayar dosyasına kaydedilemedi: ", s.error().chain());
  }

  rt::Runtime runtime;
  boost::asio::co_spawn(runtime.executor(), run_host(runtime, std::move(config), dir, panel_dir, service_mode),
                        boost::asio::use_future)
      .get();
  runtime.shutdown();
  stop_listener_threads();
  return 0;
}

int run_main(const std::vector<std::string>& args) {
  switch (dispatch_role(args)) {
    case Role::AppUpdate:
      // The commands' own failures end the process with exit code 1 before this returns.
      app_update::run(args);
      return 0;
    case Role::AppUpdater:
      return app_update::run_updater(args);
    case Role::InstallerUninstall:
      service::installer_uninstall();
      return 0;
    case Role::RestartService:
      return one_shot(service::restart_service(), nullptr);
    case Role::InstallService:
      // Ctrl+Alt+Del needs no system policy here: the service presses the chord itself.
      return one_shot(service::install(), "Hizmet kuruldu ve başlatıldı.");
    case Role::UninstallService:
      return one_shot(service::uninstall(), "Hizmet kaldırıldı.");
    case Role::EnableWol:
      if (auto s = wol::enable_adapters(); !s) return fail_one_shot(s.error());
      std::puts("Uzaktan uyandırma etkinleştirildi.");
      return 0;
    case Role::Service:
      return run_service_process();
    case Role::ServiceMode:
      return run_host_roles(args, true);
    case Role::UserHost:
      return run_host_roles(args, false);
  }
  return 0;
}

}  // namespace
}  // namespace zelk::host

int main(int argc, char** argv) {
  // A console that went away must not end the host: its writes fail and lose their lines instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return zelk::host::run_main(args);
}
