#include "updates.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "hex.h"
#include "hub_log.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

bool is_hex64(const std::string& text) {
  return is_lower_hex(text, 64);
}

bool web_url(const std::string& url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

// A feed read over https must not be steered to plain http by a redirect, where anyone on the
// way could answer in the maker's place.
void restrict_to_web(CURL* curl, const std::string& url) {
  bool secure = url.rfind("https://", 0) == 0;
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
}

size_t append_feed(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * n > 64 * 1024) return 0;  // no feed is that large
  body->append(data, size * n);
  return size * n;
}

struct Transfer {
  int fd = -1;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
  bool oversized = false;
  std::mutex* mutex = nullptr;
  UpdateStatus* status = nullptr;
  const bool* ending = nullptr;
};

size_t write_installer(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * n;
  // More than announced cannot be the right file; stop at once.
  if (t->expected > 0 && t->received + bytes > t->expected) {
    t->oversized = true;
    return 0;
  }
  size_t done = 0;
  while (done < bytes) {
    ssize_t wrote = ::write(t->fd, data + done, bytes - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return 0;
    done += static_cast<size_t>(wrote);
  }
  t->received += bytes;
  std::lock_guard lock(*t->mutex);
  t->status->received_bytes = t->received;
  return *t->ending ? 0 : bytes;
}

int transfer_progress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(*t->mutex);
  if (t->expected == 0 && total > 0) t->status->total_bytes = static_cast<std::uint64_t>(total);
  return *t->ending ? 1 : 0;
}

bool offered(const FeedEntry& e) {
  // Without a size the download could not be bounded, and a file of any length would be taken in.
  return web_url(e.url) && is_hex64(e.sha256) && e.size > 0;
}

// The SHA-256 and length of what the file holds now, read back from the disk through `fd`.
bool hash_of_file(int fd, std::string& hex, std::uint64_t& length) {
  Sha256 sha;
  std::vector<unsigned char> buf(1 << 16);
  length = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
    length += static_cast<std::uint64_t>(n);
  }
  hex = sha.hex_digest();
  return true;
}

bool private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::string> open_private_update_folder(const fs::path& dir, int& dir_fd) {
  dir_fd = -1;
  // The folder lies in the temporary folder, where every account may create names: one that
  // another account made, or that others can write to, could hold a file of its choosing by the
  // time the installer runs with administrator rights. Such a folder is replaced by our own.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && !private_folder(st)) {
    hub_log("update folder " + dir.string() + " is not private to the hub; replacing it");
    // Moved aside rather than deleted in place: what others could write to may change under a
    // recursive delete. Only a folder of our own that nobody else could write to is deleted.
    fs::path aside = dir;
    aside += ".replaced-" + std::to_string(::getpid()) + "-" + std::to_string(st.st_ino);
    if (::rename(dir.c_str(), aside.c_str()) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) {
      std::error_code ec;
      fs::remove_all(aside, ec);
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return "No se pudo crear la carpeta de actualizaciones " + dir.string() + ".";
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !private_folder(st)) {
    if (fd >= 0) ::close(fd);
    return "La carpeta de actualizaciones " + dir.string() +
           " pertenece a otra cuenta o la pueden modificar otras cuentas; bórrala y vuelve a "
           "intentarlo.";
  }
  dir_fd = fd;
  return std::nullopt;
}

bool is_installer_version(const std::string& version) {
  int parts = 1;
  bool digit_seen = false;
  for (char c : version) {
    if (c == '.') {
      if (!digit_seen) return false;
      ++parts;
      digit_seen = false;
    } else if (c >= '0' && c <= '9') {
      digit_seen = true;
    } else {
      return false;
    }
  }
  return digit_seen && parts >= 2 && parts <= 4;
}

std::optional<FeedEntry> parse_feed(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) {
    return std::nullopt;
  }
  FeedEntry entry;
  entry.version = doc["version"].get<std::string>();
  // The version becomes part of a file name: only plain dotted numbers are taken.
  if (!is_installer_version(entry.version)) return std::nullopt;
  if (doc.contains("url") && doc["url"].is_string()) entry.url = doc["url"].get<std::string>();
  if (doc.contains("size") && doc["size"].is_number_unsigned()) {
    entry.size = doc["size"].get<std::uint64_t>();
  }
  if (doc.contains("sha256") && doc["sha256"].is_string()) {
    entry.sha256 = doc["sha256"].get<std::string>();
    for (char& c : entry.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return entry;
}

Updates::Updates(std::string feed_url, std::string app_version, fs::path temp_dir,
                 std::chrono::milliseconds download_base_time)
    : feed_url_(std::move(feed_url)),
      app_version_(std::move(app_version)),
      update_dir_(std::move(temp_dir) / "velmo-hub-update"),
      download_base_time_(download_base_time) {}

Updates::~Updates() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  ending_cv_.notify_all();
  if (refresh_thread_.joinable()) refresh_thread_.join();
  if (download_thread_.joinable()) download_thread_.join();
}

void Updates::refresh_feed() {
  std::string body;
  CURL* curl = curl_easy_init();
  CURLcode rc = CURLE_FAILED_INIT;
  if (curl != nullptr) {
    curl_easy_setopt(curl, CURLOPT_URL, feed_url_.c_str());
    restrict_to_web(curl, feed_url_);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_feed);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }
  std::optional<FeedEntry> entry;
  if (rc == CURLE_OK) entry = parse_feed(body);
  if (!entry) {
    hub_log(std::string("update feed not read: ") +
            (rc == CURLE_OK ? "not a feed document" : curl_easy_strerror(rc)));
  }
  std::lock_guard lock(mutex_);
  feed_ = entry;
}

void Updates::start_refreshing(std::chrono::minutes every) {
  refresh_thread_ = std::thread([this, every] {
    while (true) {
      refresh_feed();
      std::unique_lock lock(mutex_);
      if (ending_cv_.wait_for(lock, every, [this] { return ending_; })) return;
    }
  });
}

std::optional<std::string> Updates::latest_version() const {
  std::lock_guard lock(mutex_);
  if (!feed_) return std::nullopt;
  return feed_->version;
}

UpdateStatus Updates::status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
}

UpdateStatus Updates::status_locked() const {
  UpdateStatus s = download_;
  if (feed_) {
    s.available = offered(*feed_);
    // A download of an older feed entry says nothing about the current one.
    if (s.version != feed_->version && s.phase != "DOWNLOADING") {
      s = UpdateStatus{};
      s.available = offered(*feed_);
      s.total_bytes = feed_->size;
    }
    if (s.phase != "DOWNLOADING") s.version = feed_->version;
  } else {
    s.available = false;
    if (s.phase != "DOWNLOADING" && s.phase != "READY") s.version = "";
  }
  return s;
}

std::optional<std::string> Updates::start_download() {
  std::lock_guard lock(mutex_);
  if (download_.phase == "DOWNLOADING") return std::nullopt;
  UpdateStatus current = status_locked();
  if (!feed_ || !current.available) {
    return std::string("No hay ninguna actualización disponible para descargar.");
  }
  if (download_thread_.joinable()) download_thread_.join();
  download_ = UpdateStatus{};
  download_.available = true;
  download_.version = feed_->version;
  download_.phase = "DOWNLOADING";
  download_.total_bytes = feed_->size;
  FeedEntry entry = *feed_;
  download_thread_ = std::thread([this, entry] { download(entry); });
  return std::nullopt;
}

void Updates::download(FeedEntry entry) {
  hub_log("downloading the installer of version " + entry.version);
  const std::string final_name = "VelmoHubSetup-" + entry.version + ".exe";
  const std::string part_name = final_name + ".part";
  const fs::path final_path = update_dir_ / final_name;
  int dir_fd = -1;

  auto fail = [&](const std::string& message, const std::string& detail) {
    if (dir_fd >= 0) {
      ::unlinkat(dir_fd, part_name.c_str(), 0);
      ::close(dir_fd);
    }
    hub_log("update download failed: " + detail);
    std::lock_guard lock(mutex_);
    download_.phase = "ERROR";
    download_.error = message;
  };
  const std::string cannot_save =
      "No se pudo guardar la actualización en " + update_dir_.string() + ".";

  if (auto problem = open_private_update_folder(update_dir_, dir_fd)) {
    fail(*problem, "update folder not private");
    return;
  }
  // Names are resolved inside the folder itself, never following a link, and the partial file is
  // always a new one of our own.
  ::unlinkat(dir_fd, final_name.c_str(), 0);
  ::unlinkat(dir_fd, part_name.c_str(), 0);
  Transfer t;
  t.expected = entry.size;
  t.mutex = &mutex_;
  t.status = &download_;
  t.ending = &ending_;
  t.fd =
      ::openat(dir_fd, part_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (t.fd < 0) {
    fail(cannot_save, "cannot create the partial file");
    return;
  }
  CURL* curl = curl_easy_init();
  CURLcode rc = CURLE_FAILED_INIT;
  if (curl != nullptr) {
    curl_easy_setopt(curl, CURLOPT_URL, entry.url.c_str());
    restrict_to_web(curl, entry.url);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    // The low-speed limit alone lets a byte a second through for ever.
    constexpr std::uint64_t kSlowLineBytesPerSecond = 32 * 1024;
    auto deadline =
        download_base_time_ + std::chrono::seconds(entry.size / kSlowLineBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_installer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, transfer_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }
  bool written = ::fsync(t.fd) == 0;
  // The checksum is of the bytes the disk holds, which is what the installer will run from.
  std::string digest;
  std::uint64_t on_disk = 0;
  bool hashed = written && hash_of_file(t.fd, digest, on_disk);
  written = ::close(t.fd) == 0 && written;
  if (rc != CURLE_OK) {
    if (t.oversized) {
      fail("La actualización descargada no tiene el tamaño esperado.", "larger than announced");
    } else {
      fail("No se pudo descargar la actualización.", curl_easy_strerror(rc));
    }
    return;
  }
  if (!written || !hashed) {
    fail(cannot_save, "write failed");
    return;
  }
  if (on_disk != entry.size || t.received != entry.size) {
    fail("La actualización descargada no tiene el tamaño esperado.", "size mismatch");
    return;
  }
  if (digest != entry.sha256) {
    fail("La actualización descargada está dañada: su suma de comprobación no coincide.",
         "SHA-256 mismatch");
    return;
  }
  if (::renameat(dir_fd, part_name.c_str(), dir_fd, final_name.c_str()) != 0) {
    fail(cannot_save, std::strerror(errno));
    return;
  }
  ::fsync(dir_fd);
  ::close(dir_fd);
  hub_log("installer of version " + entry.version + " ready");
  std::lock_guard lock(mutex_);
  download_.phase = "READY";
  download_.installer_path = final_path.string();
  download_.received_bytes = t.received;
  if (download_.total_bytes == 0) download_.total_bytes = t.received;
}
