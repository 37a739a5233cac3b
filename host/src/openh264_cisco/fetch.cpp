// Finding the library in the codec folder and fetching it from the vendor when it is missing.
#include <bzlib.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "https_client/https_client.hpp"
#include "log/log.hpp"
#include "openh264_cisco/detail.hpp"
#include "state/process_paths.hpp"
#include "zelk/cat.hpp"

namespace zelk::openh264_cisco {
namespace detail {
namespace fs = std::filesystem;

namespace {

bool download_disabled() {
  // Exactly "true" or "1": no trimming, no case folding.
  const char* v = std::getenv("ZELK_NO_OPENH264");
  return v != nullptr && (std::strcmp(v, "true") == 0 || std::strcmp(v, "1") == 0);
}

// mkdir -p, with new folders private to the user: the library in them is code this process will run.
Status create_folders(const fs::path& folder) {
  fs::path at;
  for (const auto& part : folder) {
    at /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return Error::from_errno(errno);
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return Error::from_errno(ENOTDIR);
  return ok();
}

Status write_part(const fs::path& part, std::string_view data) {
  // A .part left by an interrupted fetch is replaced; unlinking first lets the new one be created
  // exclusively, so a link planted under that name is removed instead of written through.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Error::from_errno(errno);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error::from_errno(err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Error::from_errno(errno);
  return ok();
}

}  // namespace

Result<std::string> https_get(const std::string& url, const Source& source) {
  https::Options options;
  options.timeout_seconds = kTimeoutSeconds;
  options.max_body = kMaxBody;
  options.extra_ca_file = source.ca_file;
  std::string body;
  bool too_long = false;
  const https::Outcome got = https::get(url, options, [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxBody) {
      too_long = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (got.ok) return body;
  // A failure once a success status has arrived is one of the body (cut, reset, over-long), which the
  // reason gives bare; connection, TLS, the time limit and error statuses fail the call itself.
  if (too_long) return Error(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED));
  if (got.body_failed) return Error(got.reason);
  return Error("OpenH264 indirilemedi", {got.reason});
}

Result<std::string> bunzip2(std::string_view compressed, std::size_t limit) {
  bz_stream s{};
  if (int rc = BZ2_bzDecompressInit(&s, 0, 0); rc != BZ_OK)
    return Error("bz2 açılamadı", {cat("BZ2_bzDecompressInit: ", rc)});
  struct End {
    bz_stream* s;
    ~End() { BZ2_bzDecompressEnd(s); }
  } end{&s};
  s.next_in = const_cast<char*>(compressed.data());
  s.avail_in = static_cast<unsigned>(compressed.size());  // bodies are at most 8 MiB
  std::string out;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    s.next_out = chunk.data();
    s.avail_out = static_cast<unsigned>(chunk.size());
    const int rc = BZ2_bzDecompress(&s);
    const std::size_t produced = chunk.size() - s.avail_out;
    out.append(chunk.data(), std::min(produced, limit - out.size()));
    if (out.size() >= limit) return out;  // cut here; the digest check refuses what is left
    if (rc == BZ_STREAM_END) return out;
    if (rc != BZ_OK) {
      const char* why = rc == BZ_DATA_ERROR          ? "data integrity error"
                        : rc == BZ_DATA_ERROR_MAGIC ? "not bzip2 data"
                        : rc == BZ_MEM_ERROR        ? "out of memory"
                                                    : "decompression error";
      return Error("bz2 açılamadı", {cat(why, " (", rc, ")")});
    }
    if (s.avail_in == 0 && produced == 0) return Error("bz2 açılamadı", {"unexpected end of stream"});
  }
}

Result<Library> load_library_in(const fs::path& folder, const Source& source) {
  auto name = library_file_name();
  if (!name) return Error("bu platform için Cisco OpenH264 ikilisi yok");
  const fs::path final_path = folder / *name;

  // A file in place is never fetched again, even when it fails the check: replacing a library the
  // user put there is not this code's decision.
  struct stat st {};
  if (::stat(final_path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return load_checked(final_path, source.extra_sha256);

  if (download_disabled()) return Error("OpenH264 indirmesi kapalı");
  if (auto made = create_folders(folder); !made) return std::move(made).error();

  const std::string url = cat(source.base_url, *name, ".bz2");
  ZLOG_INFO(kLogTarget, "OpenH264 indiriliyor: ", url, " (", kVendorNotice, ")");
  auto body = https_get(url, source);
  if (!body) return std::move(body).error();
  auto library = bunzip2(*body, kMaxLibrary);
  if (!library) return std::move(library).error();
  body->clear();
  body->shrink_to_fit();

  const fs::path part = folder / (*name + ".part");
  if (auto written = write_part(part, *library); !written) return std::move(written).error();
  {
    auto checked = load_checked(part, source.extra_sha256);
    if (!checked) {
      ::unlink(part.c_str());
      return Error(cat("OpenH264 ikilisi doğrulanamadı: ", checked.error().chain()));
    }
  }  // unloaded here; the final file is loaded (and checked) again below
  if (::rename(part.c_str(), final_path.c_str()) != 0) return Error::from_errno(errno);
  return load_checked(final_path, source.extra_sha256);
}

}  // namespace detail

Result<Library> load_library() {
  const auto folder = state::codec_dir().value_or(detail::fallback_codec_dir());
  if (folder.empty()) return Error("OpenH264 için kullanıcı klasörü yok (HOME)");
  return detail::load_library_in(folder, detail::default_source());
}

}  // namespace zelk::openh264_cisco
