#pragma once
// Internals of the OpenH264 module, shared by its sources and tests.
#include <wels/codec_api.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "openh264_cisco/openh264_cisco.hpp"

namespace zelk::openh264_cisco {

// The loaded module and the entry points looked up in it. Only the encoder's create and destroy are
// called by the backend; the version entry point tells it which structure layout the library speaks.
struct LibraryModule {
  LibraryModule() = default;
  LibraryModule(const LibraryModule&) = delete;
  LibraryModule& operator=(const LibraryModule&) = delete;
  ~LibraryModule();

  void* handle = nullptr;
  int (*create_encoder)(ISVCEncoder**) = nullptr;
  void (*destroy_encoder)(ISVCEncoder*) = nullptr;
  void* get_decoder_capability = nullptr;
  void* create_decoder = nullptr;
  void* destroy_decoder = nullptr;
  void* get_codec_version = nullptr;
  void (*get_codec_version_ex)(OpenH264Version*) = nullptr;
};

namespace detail {

inline constexpr const char* kLibraryVersion = "2.6.0";
inline constexpr const char* kVendorNotice = "OpenH264 Video Codec provided by Cisco Systems, Inc.";
inline constexpr std::size_t kMaxBody = 8u * 1024 * 1024;
inline constexpr std::size_t kMaxLibrary = 32u * 1024 * 1024;
inline constexpr long kTimeoutSeconds = 120;

// Where a fetch comes from and what else the loader accepts. Production builds always use the vendor's
// address, the HTTP client's built-in roots and the built-in digests only.
struct Source {
  std::string base_url;      // ends in "/"
  std::string ca_file;       // test builds: one more trusted root beside the built-in ones; empty: none
  std::string extra_sha256;  // empty: none (test builds only)
};

// The vendor's address; in test builds ZELK_TEST_OPENH264_BASE_URL, ZELK_TEST_OPENH264_CA_FILE and
// ZELK_TEST_OPENH264_EXTRA_SHA256 may replace or extend it.
Source default_source();

// The vendor's file name of this platform's build, when the vendor makes one.
std::optional<std::string> library_file_name();

// The codec folder when CODEC_DIR has not been set: a per-user folder, never the shared /tmp itself;
// empty when the user has no home folder.
std::filesystem::path fallback_codec_dir();

// The built-in lists, one line per build: 64 lowercase hexadecimal digits, two spaces, the file name.
std::string_view builtin_digest_lists();

// Whether `hex` equals a whitespace-separated word of some line of the built-in lists, or `extra`.
bool digest_accepted(std::string_view hex, std::string_view extra);

// The library loader: opens `path` once (no link following, regular file only), hashes it through that
// descriptor, and loads that same descriptor, so the file that was checked is the file that runs.
Result<Library> load_checked(const std::filesystem::path& path, std::string_view extra_sha256);

// Every step of load_library with the folder and the source given.
Result<Library> load_library_in(const std::filesystem::path& folder, const Source& source);

// The body of one HTTPS GET, at most kMaxBody bytes.
Result<std::string> https_get(const std::string& url, const Source& source);

// Decompresses a bzip2 stream, keeping at most `limit` bytes of output.
Result<std::string> bunzip2(std::string_view compressed, std::size_t limit);

}  // namespace detail
}  // namespace zelk::openh264_cisco
