#pragma once
// Updates of the installation: the latest version from the maker's update feed, and the download
// of its installer into the update folder ("velmo-hub-update" in the user's temporary folder),
// through a partial file, checked for size and SHA-256 before it takes its final name. The folder
// is private to the hub's account; an entry without a size is not offered.
//
// The feed is a JSON document: {"version": "1.4.2", "url": "https://…/VelmoHubSetup-1.4.2.exe",
// "size": 123456, "sha256": "<64 hex digits>"}.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct FeedEntry {
  std::string version;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct UpdateStatus {
  bool available = false;
  std::string version;
  std::string phase = "IDLE";  // IDLE, DOWNLOADING, READY, ERROR
  std::optional<std::string> installer_path;
  std::optional<std::string> error;
  std::uint64_t received_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// A version that may name an installer: 2 to 4 parts of decimal digits, separated by dots.
bool is_installer_version(const std::string& version);
// Parses a feed document; nothing when it lacks a usable version.
std::optional<FeedEntry> parse_feed(const std::string& body);

// Opens the update folder, making sure it is a folder of the hub's own account that no other
// account can write to: one that is not is replaced by a fresh private folder. Answers the
// Spanish reason when that cannot be done; otherwise `dir_fd` holds the open folder.
std::optional<std::string> open_private_update_folder(const std::filesystem::path& dir,
                                                      int& dir_fd);

class Updates {
 public:
  // A download has an overall deadline: `download_base_time` plus the announced size at a slow
  // line's pace, so that a server that trickles bytes cannot keep it under way for ever.
  Updates(std::string feed_url, std::string app_version, std::filesystem::path temp_dir,
          std::chrono::milliseconds download_base_time = std::chrono::minutes(10));
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // Reads the feed now (at launch, and from time to time); a failure forgets the latest version.
  void refresh_feed();
  // Reads the feed now and then every `every` until the object ends.
  void start_refreshing(std::chrono::minutes every);
  std::optional<std::string> latest_version() const;
  UpdateStatus status() const;
  // Starts fetching the installer of the feed's version. Answers the Spanish reason when there is
  // nothing to download.
  std::optional<std::string> start_download();

 private:
  void download(FeedEntry entry);
  UpdateStatus status_locked() const;

  std::string feed_url_;
  std::string app_version_;
  std::filesystem::path update_dir_;
  std::chrono::milliseconds download_base_time_;
  mutable std::mutex mutex_;
  std::optional<FeedEntry> feed_;
  UpdateStatus download_;  // phase, path, error and bytes of the last download
  std::thread download_thread_;
  std::thread refresh_thread_;
  bool ending_ = false;  // the object is ending: stop refreshing, abandon a download
  std::condition_variable ending_cv_;
};
