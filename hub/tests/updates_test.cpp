// Updates: the latest version from a local feed server, and the download of its installer into
// the update folder, checked for size and SHA-256.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/hub_process.h"
#include "updates.h"

using hubtest::HubEnv;
using hubtest::HubProcess;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Hashes the bytes with libsodium's SHA-256 and spells the 32-byte digest as 64 lowercase hex
// digits, high nibble first; a byte 0xa7 gives kDigits[10] then kDigits[7], "a7". The tests put
// this form into the feed's "sha256" field.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The maker's feed and download server, on 127.0.0.1.
struct FeedServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mutex;  // the test writes what the server's threads answer
  // Both guarded by mutex: the handlers read them on every request, so a test may fill or change
  // them after the server is already listening.
  json feed;
  std::string installer;

  FeedServer() {
    server.Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(feed.dump(), "application/json");
    });
    server.Get("/VelmoHubSetup.exe", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(installer, "application/octet-stream");
    });
    // Binding to a port the system picks happens before the listener thread starts, so port is
    // known when the constructor returns and url() can be used at once.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~FeedServer() {
    // stop() makes listen_after_bind return in the thread; without it join would wait forever.
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

// 300 KiB, 307200 bytes, each (i * 7919) % 251, so bytes depend on their position: byte 1 is 7919
// - 7781 = 138. A truncated, padded or shifted copy therefore differs from the original.
std::string installer_bytes() {
  std::string bytes(300 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
  return bytes;
}

// The update endpoint, not the hub's general status(); its body is parsed as JSON without checking
// the request succeeded.
json update_status(const HubProcess& hub) {
  return json::parse(hub.client().Get("/api/update/status")->body);
}

// An empty POST; the raw Result goes back so callers can check both that the request arrived and
// its HTTP status.
httplib::Result download(const HubProcess& hub, const HubEnv& env) {
  return hub.client().Post("/api/update/download",
                           httplib::Headers{{"X-Hub-Control-Token", env.token}}, "", "");
}

// Polls every 100 ms, at most 300 times (about 30 s); answers the first status whose phase is no
// longer DOWNLOADING, or the last one read, so callers still check the phase.
json wait_download(const HubProcess& hub) {
  json s;
  for (int i = 0; i < 300; ++i) {
    s = update_status(hub);
    if (s["phase"] != "DOWNLOADING") return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return s;
}

// Waits up to 20 s for the general status to report a latestVersion, i.e. for the hub to have read
// the feed; the answer may still hold null.
json wait_latest(const HubProcess& hub) {
  return hub.wait_status([](const json& s) { return !s["latestVersion"].is_null(); },
                         std::chrono::seconds(20));
}

}  // namespace

TEST(Updates, DownloadsTheInstallerIntoTheUpdateFolder) {
  FeedServer feed;
  {
    std::lock_guard lock(feed.mutex);
    feed.installer = installer_bytes();
    feed.feed = {{"version", "1.4.2"},
                 {"url", feed.url("/VelmoHubSetup.exe")},
                 {"size", feed.installer.size()},
                 {"sha256", sha256_hex(feed.installer)}};
  }
  HubEnv env;
  // Set before HubProcess starts, since the hub reads the feed at launch.
  env.feed_url = feed.url("/feed.json");
  HubProcess hub(env);

  EXPECT_EQ(wait_latest(hub)["latestVersion"], "1.4.2");
  json s = update_status(hub);
  EXPECT_EQ(s["available"], true);
  EXPECT_EQ(s["version"], "1.4.2");
  // Before any download there is no installer, but totalBytes already comes from the feed's size.
  EXPECT_TRUE(s["installerPath"].is_null());
  EXPECT_EQ(s["totalBytes"], feed.installer.size());

  auto res = download(hub, env);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json started = json::parse(res->body);
  // Either phase is accepted: 300 KiB over loopback may finish before the reply is written.
  EXPECT_TRUE(started["phase"] == "DOWNLOADING" || started["phase"] == "READY") << started;
  // Every key is present in the reply even while its value is null.
  for (const char* key :
       {"available", "version", "phase", "installerPath", "error", "receivedBytes", "totalBytes"}) {
    EXPECT_TRUE(started.contains(key)) << key;
  }

  s = wait_download(hub);
  ASSERT_EQ(s["phase"], "READY") << s;
  // The installer's name carries the feed's version: 1.4.2 gives VelmoHubSetup-1.4.2.exe under the
  // update folder.
  fs::path expected = env.temp_dir / "velmo-hub-update" / "VelmoHubSetup-1.4.2.exe";
  EXPECT_EQ(s["installerPath"], expected.string());
  EXPECT_TRUE(s["error"].is_null());
  EXPECT_EQ(s["receivedBytes"], feed.installer.size());
  EXPECT_EQ(s["totalBytes"], feed.installer.size());
  std::ifstream in(expected, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 300 KiB strings.
  EXPECT_TRUE(got.str() == feed.installer);
  // The ".part" name holds the download in progress; after success it must be gone.
  EXPECT_FALSE(fs::exists(expected.string() + ".part"));
}

TEST(Updates, AFileThatDoesNotMatchTheFeedIsAFailedDownload) {
  struct Case {
    const char* name;
    std::function<void(FeedServer&)> spoil;
    std::string error;
  };
  // Each case spoils one thing: the size cases announce 307210 and 307190 bytes for a 307200-byte
  // file, and the unreachable one points at port 1, the same port the default feed_url uses.
  const Case cases[] = {
      {"wrong checksum", [](FeedServer& f) { f.feed["sha256"] = sha256_hex("something else"); },
       "La actualización descargada está dañada: su suma de comprobación no coincide."},
      {"shorter than announced", [](FeedServer& f) { f.feed["size"] = f.installer.size() + 10; },
       "La actualización descargada no tiene el tamaño esperado."},
      {"longer than announced", [](FeedServer& f) { f.feed["size"] = f.installer.size() - 10; },
       "La actualización descargada no tiene el tamaño esperado."},
      {"unreachable installer",
       [](FeedServer& f) { f.feed["url"] = "http://127.0.0.1:1/VelmoHubSetup.exe"; },
       "No se pudo descargar la actualización."},
  };
  for (const auto& c : cases) {
    // A fresh server and installation per case, so no file or status carries over.
    FeedServer feed;
    {
      std::lock_guard lock(feed.mutex);
      feed.installer = installer_bytes();
      feed.feed = {{"version", "2.0.1"},
                   {"url", feed.url("/VelmoHubSetup.exe")},
                   {"size", feed.installer.size()},
                   {"sha256", sha256_hex(feed.installer)}};
      // Runs under the lock and before the hub starts, so the hub only ever sees the spoiled feed.
      c.spoil(feed);
    }
    HubEnv env;
    env.feed_url = feed.url("/feed.json");
    // A stale installer of that name from an earlier attempt must not survive either.
    fs::path final_path = env.temp_dir / "velmo-hub-update" / "VelmoHubSetup-2.0.1.exe";
    fs::create_directories(final_path.parent_path());
    std::ofstream(final_path) << "stale";
    HubProcess hub(env);
    wait_latest(hub);

    auto res = download(hub, env);
    ASSERT_TRUE(res) << c.name;
    // Starting the download still answers 200; the failure shows only in the later status.
    EXPECT_EQ(res->status, 200) << c.name;
    json s = wait_download(hub);
    // The failed phase is not named here, only that it is neither finished nor still running.
    EXPECT_NE(s["phase"], "READY") << c.name;
    EXPECT_NE(s["phase"], "DOWNLOADING") << c.name;
    EXPECT_EQ(s["error"], c.error) << c.name;
    EXPECT_TRUE(s["installerPath"].is_null()) << c.name;
    EXPECT_FALSE(fs::exists(final_path)) << c.name;
    EXPECT_FALSE(fs::exists(final_path.string() + ".part")) << c.name;
  }
}

TEST(Updates, AnUnreadableFeedLeavesNothingToInstall) {
  // One server for all cases; only its document changes, and the first case does not reach it at
  // all.
  FeedServer feed;
  struct Case {
    const char* name;
    std::string url;
    json document;
  };
  // The third document also has no size, and its version holds path parts.
  const Case cases[] = {
      {"nothing listening", "http://127.0.0.1:1/feed.json", nullptr},
      {"not a feed", feed.url("/feed.json"), json{{"hello", "world"}}},
      {"a version that is no file name", feed.url("/feed.json"),
       json{{"version", "../../1.2"}, {"url", feed.url("/x")}, {"sha256", std::string(64, 'a')}}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(feed.mutex);
      feed.feed = c.document;
    }
    HubEnv env;
    env.feed_url = c.url;
    HubProcess hub(env);
    // The feed is read at launch; give it the time of a few reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The general status, read without waiting further than the sleep above.
    EXPECT_TRUE(hub.status()["latestVersion"].is_null()) << c.name;
    json s = update_status(hub);
    EXPECT_EQ(s["available"], false) << c.name;
    auto res = download(hub, env);
    ASSERT_TRUE(res);
    // With nothing available the download is refused with 409, and the update folder is never
    // created.
    EXPECT_EQ(res->status, 409) << c.name;
    EXPECT_FALSE(fs::exists(env.temp_dir / "velmo-hub-update")) << c.name;
  }
}

TEST(Updates, InstallerVersionsAreDottedNumbersOfTwoToFourParts) {
  struct Case {
    const char* version;
    bool accepted;
  };
  const Case cases[] = {{"1.2", true},       {"1.2.3", true},      {"10.0.0.7", true},
                        {"1", false},        {"1.2.3.4.5", false}, {"1..2", false},
                        {"1.2-beta", false}, {"v1.2", false},      {"1.2.", false},
                        {"", false},         {"../1.2", false},    {"1.2/..", false}};
  // Calls is_installer_version directly, without a hub: two to four numeric parts, no empty part,
  // prefix, suffix or path piece.
  for (const auto& c : cases) EXPECT_EQ(is_installer_version(c.version), c.accepted) << c.version;
}

TEST(Updates, AnUpdateFolderThatIsNotPrivateIsReplacedBeforeTheDownload) {
  // chown to another account needs root; without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another account needs root";
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& elsewhere)> plant;
  };
  const Case cases[] = {
      {"another account's folder, open to all",
       [](const fs::path& dir, const fs::path& elsewhere) {
         fs::create_directories(dir);
         std::ofstream(dir / "VelmoHubSetup-1.4.2.exe") << "planted";
         // A ".part" link to the victim file, so a download written through it would change a file
         // outside the folder.
         fs::create_symlink(elsewhere / "victim", dir / "VelmoHubSetup-1.4.2.exe.part");
         // Hands the folder to uid and gid 65534, not to the account that runs the test.
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         // perms::all is mode 0777: anyone may add or swap files.
         fs::permissions(dir, fs::perms::all);
       }},
      {"a link to another folder",
       [](const fs::path& dir, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, dir);
       }},
      {"our own folder readable by all",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir);
         // Mode 0755: owned by the test's account but listable and readable by others.
         fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::others_read | fs::perms::group_exec |
                                  fs::perms::others_exec);
       }},
  };
  for (const auto& c : cases) {
    FeedServer feed;
    {
      std::lock_guard lock(feed.mutex);
      feed.installer = installer_bytes();
      feed.feed = {{"version", "1.4.2"},
                   {"url", feed.url("/VelmoHubSetup.exe")},
                   {"size", feed.installer.size()},
                   {"sha256", sha256_hex(feed.installer)}};
    }
    HubEnv env;
    env.feed_url = feed.url("/feed.json");
    const fs::path dir = env.temp_dir / "velmo-hub-update";
    // Holds one file, "victim"; afterwards it must still be the only file and still read
    // "untouched".
    const fs::path elsewhere = env.root / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "victim") << "untouched";
    c.plant(dir, elsewhere);
    HubProcess hub(env);
    wait_latest(hub);
    ASSERT_EQ(download(hub, env)->status, 200) << c.name;
    json s = wait_download(hub);
    ASSERT_EQ(s["phase"], "READY") << c.name << " " << s;

    struct stat st {};
    // lstat rather than stat, so a link planted at dir is seen as a link instead of being followed
    // to "elsewhere".
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
    // The replaced folder must be owned by the hub's account with mode 0700, the installer a
    // regular file with 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    fs::path installer = dir / "VelmoHubSetup-1.4.2.exe";
    ASSERT_EQ(::lstat(installer.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    std::ifstream in(installer, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_TRUE(got.str() == feed.installer) << c.name;
    std::ifstream victim(elsewhere / "victim");
    std::string victim_text;
    std::getline(victim, victim_text);
    EXPECT_EQ(victim_text, "untouched") << c.name;
    // Exactly one entry: nothing was written into "elsewhere" through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1)
        << c.name;
  }
}

TEST(Updates, AFeedEntryWithoutASizeIsNotOffered) {
  FeedServer feed;
  {
    std::lock_guard lock(feed.mutex);
    feed.installer = installer_bytes();
    feed.feed = {{"version", "1.4.2"},
                 {"url", feed.url("/VelmoHubSetup.exe")},
                 {"sha256", sha256_hex(feed.installer)}};
  }
  HubEnv env;
  env.feed_url = feed.url("/feed.json");
  HubProcess hub(env);
  // The version is still reported, but without a size nothing is offered and the download is
  // refused with 409.
  EXPECT_EQ(wait_latest(hub)["latestVersion"], "1.4.2");
  EXPECT_EQ(update_status(hub)["available"], false);
  auto res = download(hub, env);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
}

TEST(Updates, ADownloadThatTricklesEndsAtItsDeadline) {
  FeedServer feed;
  const std::size_t announced = 100 * 1000;
  // A byte now and then: enough for the low-speed limit, never the whole file.
  feed.server.Get("/trickle.exe", [](const httplib::Request&, httplib::Response& res) {
    // Each call sleeps 200 ms and writes one byte: 5 bytes a second, so the 100000 announced bytes
    // would take about 20000 s.
    res.set_content_provider(announced, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(200));
                               return sink.write("x", 1);
                             });
  });
  {
    std::lock_guard lock(feed.mutex);
    feed.feed = {{"version", "1.4.2"},
                 {"url", feed.url("/trickle.exe")},
                 {"size", announced},
                 {"sha256", std::string(64, '0')}};
  }
  HubEnv env;
  // Runs Updates in-process with current version "0.1.0" and a final argument of one second, so no
  // hub process is involved.
  Updates updates(feed.url("/feed.json"), "0.1.0", env.temp_dir, std::chrono::seconds(1));
  // Reads the feed right away, so latest_version is set without polling.
  updates.refresh_feed();
  ASSERT_EQ(updates.latest_version(), "1.4.2");
  // The test expects no value back here, i.e. the download was started.
  ASSERT_FALSE(updates.start_download().has_value());
  UpdateStatus s = updates.status();
  // Polls for at most 600 times 100 ms, 60 s.
  for (int i = 0; i < 600 && s.phase == "DOWNLOADING"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s = updates.status();
  }
  EXPECT_EQ(s.phase, "ERROR");
  EXPECT_EQ(s.error.value_or(""), "No se pudo descargar la actualización.");
  // The partial file is removed after the download ends in failure.
  EXPECT_FALSE(fs::exists(env.temp_dir / "velmo-hub-update" / "VelmoHubSetup-1.4.2.exe.part"));
}
