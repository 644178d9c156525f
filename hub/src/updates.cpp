#include "updates.h"

#include <curl/curl.h>
#include <sodium.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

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

void restrict_to_web(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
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
  std::FILE* file = nullptr;
  Sha256 sha;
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
  if (std::fwrite(data, 1, bytes, t->file) != bytes) return 0;
  t->sha.update(data, bytes);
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

}  // namespace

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

Updates::Updates(std::string feed_url, std::string app_version, fs::path temp_dir)
    : feed_url_(std::move(feed_url)),
      app_version_(std::move(app_version)),
      update_dir_(std::move(temp_dir) / "velmo-hub-update") {}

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
    restrict_to_web(curl);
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
    s.available = web_url(feed_->url) && is_hex64(feed_->sha256);
    // A download of an older feed entry says nothing about the current one.
    if (s.version != feed_->version && s.phase != "DOWNLOADING") {
      s = UpdateStatus{};
      s.available = web_url(feed_->url) && is_hex64(feed_->sha256);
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
  std::error_code ec;
  fs::create_directories(update_dir_, ec);
  fs::path final_path = update_dir_ / ("VelmoHubSetup-" + entry.version + ".exe");
  fs::path part_path = final_path;
  part_path += ".part";
  fs::remove(final_path, ec);
  fs::remove(part_path, ec);

  auto fail = [&](const std::string& message, const std::string& detail) {
    fs::remove(part_path, ec);
    hub_log("update download failed: " + detail);
    std::lock_guard lock(mutex_);
    download_.phase = "ERROR";
    download_.error = message;
  };

  Transfer t;
  t.expected = entry.size;
  t.mutex = &mutex_;
  t.status = &download_;
  t.ending = &ending_;
  t.file = std::fopen(part_path.c_str(), "wb");
  if (t.file == nullptr) {
    fail("No se pudo guardar la actualización en " + update_dir_.string() + ".", "cannot write");
    return;
  }
  CURL* curl = curl_easy_init();
  CURLcode rc = CURLE_FAILED_INIT;
  if (curl != nullptr) {
    curl_easy_setopt(curl, CURLOPT_URL, entry.url.c_str());
    restrict_to_web(curl);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_installer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, transfer_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }
  bool written = std::fflush(t.file) == 0 && ::fsync(fileno(t.file)) == 0;
  written = std::fclose(t.file) == 0 && written;
  if (rc != CURLE_OK) {
    if (t.oversized) {
      fail("La actualización descargada no tiene el tamaño esperado.", "larger than announced");
    } else {
      fail("No se pudo descargar la actualización.", curl_easy_strerror(rc));
    }
    return;
  }
  if (!written) {
    fail("No se pudo guardar la actualización en " + update_dir_.string() + ".", "write failed");
    return;
  }
  if (entry.size > 0 && t.received != entry.size) {
    fail("La actualización descargada no tiene el tamaño esperado.", "size mismatch");
    return;
  }
  if (t.sha.hex_digest() != entry.sha256) {
    fail("La actualización descargada está dañada: su suma de comprobación no coincide.",
         "SHA-256 mismatch");
    return;
  }
  fs::rename(part_path, final_path, ec);
  if (ec) {
    fail("No se pudo guardar la actualización en " + update_dir_.string() + ".", ec.message());
    return;
  }
  hub_log("installer of version " + entry.version + " ready");
  std::lock_guard lock(mutex_);
  download_.phase = "READY";
  download_.installer_path = final_path.string();
  download_.received_bytes = t.received;
  if (download_.total_bytes == 0) download_.total_bytes = t.received;
}
