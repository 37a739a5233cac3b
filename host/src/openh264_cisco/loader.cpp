// The library loader and the digests it accepts.
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "openh264_cisco/detail.hpp"
#include "zelk/cat.hpp"
#include "zelk/crypto.hpp"

namespace zelk::openh264_cisco {

LibraryModule::~LibraryModule() {
  if (handle != nullptr) dlclose(handle);
}

Library::Library(std::unique_ptr<LibraryModule> module) : module_(std::move(module)) {}
Library::Library(Library&&) noexcept = default;
Library& Library::operator=(Library&&) noexcept = default;
Library::~Library() = default;

namespace detail {
namespace fs = std::filesystem;

namespace {

// SHA-256 of the vendor's release builds, after bzip2 decompression.
//
// Where these come from: the vendor's release page (github.com/cisco/openh264/releases/tag/v2.6.0)
// links every build as "<file>.bz2" on ciscobinary.openh264.org and signs an MD5 for each
// ("<file>.signed.md5.txt"); it publishes no SHA-256 of its own. The values below are the SHA-256 that
// public lists of those same files give: a list of twelve builds taken from the blob list of the
// openh264-sys2 crate (github.com/ralfbiedert/openh264-rs), and a second, independent list of nine that
// agrees on every build the two share. For the Linux x86-64 build a third list pairs this SHA-256 with
// the vendor's signed MD5 (1859c0aaf825429cbf36f1f496c5e08c). The 2.6.0 Android x86 and iOS builds and
// the 2.7.0 release are missing: no published SHA-256 for them could be confirmed.
constexpr std::string_view kDigestLists =
    "45d8d77c119a488cad42549987a4a1ac50f634cfd6b08454c5565652e482022c  libopenh264-2.6.0-android-arm.8.so\n"
    "4d9bc54d2d38e53eb7bd551ec61acb8ad8320d8b957bda751cfdbdcbfabc3b07  libopenh264-2.6.0-android-arm64.8.so\n"
    "548fa57935ff0eaf0a1d44c7963c1681daa5bf4cef2b34029fcd20a1e71adf81  libopenh264-2.6.0-android-x64.8.so\n"
    "a46589ccc95df7565ff8b1722d3dead29c0809be28322dc763767e0aa35a6443  libopenh264-2.6.0-linux32.8.so\n"
    "2f0cde7c6a6abcf5cae76942894ea42897fa677bce4ed6c91a24dd1b041d5f04  libopenh264-2.6.0-linux64.8.so\n"
    "df91866de0e93773019e30a8f2bdee8b15de4abe2bf89a228ae9f064ff1e85bb  libopenh264-2.6.0-linux-arm.8.so\n"
    "12e7b33623667cdab0e575170c147b1b36eadb77d0d2aa7ceb5afd3e58902140  libopenh264-2.6.0-linux-arm64.8.so\n"
    "052e98bfcf7a9167d22f3bbb3f5988ef79065591f36af8b52924b22b13624551  libopenh264-2.6.0-mac-arm64.dylib\n"
    "e3dc8bc01fe69363f61fd3c02fd27798537a585eadd38cd808f303d1ee505a19  libopenh264-2.6.0-mac-x64.dylib\n"
    "b0098db6acbd290a1fe13997d61d461e7327e39b42bf868db41faf498b7621a2  openh264-2.6.0-win32.dll\n"
    "2076cb5675ec6c1a4c70e7a2a322552f547b6eeed649d6dfcd9e02a543b24691  openh264-2.6.0-win64.dll\n"
    "fb75103938f4f47d119b983e06334df41a803bc72fb5c46e3623f6fea5782732  openh264-2.6.0-win-arm64.dll\n";

constexpr const char* kVendorBaseUrl = "https://ciscobinary.openh264.org/";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The descriptor's own /proc entry names the inode that was hashed, whatever happens to the path. The
// loader treats a name it has loaded before as the same library and hands back that one (a C++ library
// may never be unloaded), so every load gets a name of its own: the count of earlier loads, written in
// binary with "./" for a one and "/" for a zero in front of the descriptor's number, which the kernel
// resolves to the same entry.
std::string descriptor_path(int fd) {
  static std::atomic<std::uint64_t> loads{0};
  std::string path = "/proc/self/fd/";
  for (std::uint64_t n = loads.fetch_add(1) + 1; n != 0; n >>= 1) path += (n & 1) != 0 ? "./" : "/";
  return cat(path, fd);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::string_view builtin_digest_lists() { return kDigestLists; }

Source default_source() {
  Source s{kVendorBaseUrl, "", ""};
#ifdef ZELK_TEST_HOOKS
  if (auto url = env_or_empty("ZELK_TEST_OPENH264_BASE_URL"); !url.empty()) s.base_url = url;
  s.ca_file = env_or_empty("ZELK_TEST_OPENH264_CA_FILE");
  s.extra_sha256 = env_or_empty("ZELK_TEST_OPENH264_EXTRA_SHA256");
#endif
  return s;
}

std::optional<std::string> library_file_name() {
#if defined(__x86_64__)
  // The vendor's own name for its Linux x86-64 build; its "8" is the library's interface version.
  return cat("libopenh264-", kLibraryVersion, "-linux64.8.so");
#else
  return std::nullopt;
#endif
}

fs::path fallback_codec_dir() {
  // The user's cache folder plays the part of the user's temporary folder: it belongs to this user
  // alone, where a fixed name under the shared /tmp could be taken first by anyone.
  fs::path base;
  if (auto xdg = env_or_empty("XDG_CACHE_HOME"); !xdg.empty() && xdg.front() == '/') {
    base = xdg;
  } else if (auto home = env_or_empty("HOME"); !home.empty() && home.front() == '/') {
    base = fs::path(home) / ".cache";
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr &&
             pw->pw_dir[0] == '/') {
    base = fs::path(pw->pw_dir) / ".cache";
  }
  if (base.empty()) return {};
  return base / "ZelkRemote" / "codec";
}

bool digest_accepted(std::string_view hex, std::string_view extra) {
  if (!extra.empty() && hex == extra) return true;
  std::istringstream lines{std::string(kDigestLists)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    for (std::string word; words >> word;)
      if (word == hex) return true;
  }
  return false;
}

Result<Library> load_checked(const fs::path& path, std::string_view extra_sha256) {
  // O_NONBLOCK keeps a FIFO planted under the library's name from stalling the video thread.
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return Error::from_errno(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Error(cat(path, ": not a regular file"));

  crypto::Sha256 hash;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(file.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) break;
    hash.update({buf.data(), static_cast<std::size_t>(n)});
  }
  const auto digest = hash.finish();
  const std::string hex = crypto::hex_lower(digest);
  if (!digest_accepted(hex, extra_sha256)) return Error(cat("Invalid hash: ", hex));

  const std::string fd_path = descriptor_path(file.fd);
  auto module = std::make_unique<LibraryModule>();
  dlerror();
  module->handle = dlopen(fd_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module->handle == nullptr) {
    const char* why = dlerror();
    return Error(why != nullptr ? why : "dlopen failed");
  }
  auto find = [&](const char* name) -> Result<void*> {
    dlerror();
    void* p = dlsym(module->handle, name);
    if (p == nullptr) {
      const char* why = dlerror();
      return Error(why != nullptr ? std::string(why) : cat(name, ": undefined symbol"));
    }
    return p;
  };
  const char* names[] = {"WelsCreateSVCEncoder", "WelsDestroySVCEncoder", "WelsGetDecoderCapability",
                         "WelsCreateDecoder",    "WelsDestroyDecoder",    "WelsGetCodecVersion",
                         "WelsGetCodecVersionEx"};
  void* found[std::size(names)] = {};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto p = find(names[i]);
    if (!p) return std::move(p).error();
    found[i] = *p;
  }
  module->create_encoder = reinterpret_cast<int (*)(ISVCEncoder**)>(found[0]);
  module->destroy_encoder = reinterpret_cast<void (*)(ISVCEncoder*)>(found[1]);
  module->get_decoder_capability = found[2];
  module->create_decoder = found[3];
  module->destroy_decoder = found[4];
  module->get_codec_version = found[5];
  module->get_codec_version_ex = reinterpret_cast<void (*)(OpenH264Version*)>(found[6]);
  return Library(std::move(module));
}

}  // namespace detail
}  // namespace zelk::openh264_cisco
