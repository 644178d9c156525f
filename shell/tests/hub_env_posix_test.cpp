/*
 * Tests the POSIX behaviour of ensure_hub_env, which creates or tops up the hub.env file of
 * secrets and paths, together with the platform path helpers. The fixture points ProgramData into
 * a temporary folder, so the file is created there. The tests check the file's mode and show that
 * a failed write keeps the old text. They also cover the refusal of unreadable files and of files
 * that are not regular, and the replacement of bytes that are not UTF-8. A final case has two
 * concurrent first starts where hard links are refused.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "hub_env.h"
#include "platform/paths.h"
#include "test_support.h"
#include "text.h"

namespace fs = std::filesystem;
using test_support::ScopedEnv;

namespace {

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits, so a plain 0600 file compares equal to 0600.
  return st.st_mode & 07777;
}

class HubEnvPosix : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  ScopedEnv program_data{"ProgramData", (tmp.path() / "PD").string()};
  fs::path env_file = tmp.path() / "PD" / "VelmoHub" / "hub.env";
};

TEST_F(HubEnvPosix, NewFileIsPrivateAndTopUpKeepsTheMode) {
  // With umask 022, a file created with the default mode would be 0644, so getting 0600 shows the
  // mode is set explicitly rather than taken from the umask.
  const mode_t old_mask = ::umask(022);
  ensure_hub_env(tmp.path() / "app");
  EXPECT_EQ(mode_of(env_file), 0600u);

  test_support::write_file(env_file, "A=1\n");
  ASSERT_EQ(::chmod(env_file.c_str(), 0640), 0);
  // A file holding only A=1 lacks the generated entries, so it is rewritten, yet its 0640 mode
  // stays.
  ensure_hub_env(tmp.path() / "app");
  EXPECT_NE(test_support::read_file(env_file), "A=1\n");
  EXPECT_EQ(mode_of(env_file), 0640u);
  ::umask(old_mask);
}

TEST_F(HubEnvPosix, FailedTopUpKeepsTheOldText) {
  // A write that fails half way, as on a full disk: files may not grow past 512 bytes.
  const std::string old_text = "JWT_SECRET=" + std::string(1000, 'a') + "\n";
  test_support::write_file(env_file, old_text);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ is ignored so that going past the size limit makes the write fail with an error
  // instead of ending the test process.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The old text alone is over 1000 bytes, so any rewrite passes the 512-byte limit.
  EXPECT_THROW(ensure_hub_env(tmp.path() / "app"), std::system_error);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(test_support::read_file(env_file), old_text);
}

TEST_F(HubEnvPosix, UnreadableFileFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  test_support::write_file(env_file, "A=1\n");
  ASSERT_EQ(::chmod(env_file.c_str(), 0), 0);
  EXPECT_THROW(ensure_hub_env(tmp.path() / "app"), std::system_error);
}

TEST_F(HubEnvPosix, PathsThatAreNotUnicodeAreWrittenWithReplacementCharacters) {
  // With ProgramData removed, the data folder comes from XDG_DATA_HOME. Both its 0xFF byte and the
  // 0xFE byte in the application path must come out as EF BF BD, the UTF-8 form of U+FFFD.
  ScopedEnv no_program_data("ProgramData", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", (tmp.path() / "d\xFF").string());
  ensure_hub_env(tmp.path() / "r\xFE" / "app-image" / "Velmo Hub");
  const std::string content =
      test_support::read_file(tmp.path() / "d\xFF" / "VelmoHub" / "hub.env");
  EXPECT_TRUE(is_valid_utf8(content));
  EXPECT_NE(content.find("VELMO_HUB_DATA_DIR=" + tmp.path().string() +
                         "/d\xEF\xBF\xBD/VelmoHub/data/postgres\n"),
            std::string::npos)
      << content;
  EXPECT_NE(content.find("VELMO_HUB_MINIO_BIN_DIR=" + tmp.path().string() +
                         "/r\xEF\xBF\xBD/app-image/Velmo Hub/minio\n"),
            std::string::npos)
      << content;
}

// FAT, exFAT and some network file systems refuse link() with EPERM.
class LinksRefused {
 public:
  // Turns platform::set_links_refused on for the life of the object and off again when it ends.
  LinksRefused() { platform::set_links_refused(true); }
  ~LinksRefused() { platform::set_links_refused(false); }
};

TEST_F(HubEnvPosix, FirstStartWorksWhereLinksAreRefused) {
  const LinksRefused refused;
  const fs::path data = env_file.parent_path();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(data);
    // Two shells at once: still one set of secrets, never a file seen half written.
    std::atomic<int> ready{0};
    // Each thread writes only its own slot of seen and failure, and the slots are read only after
    // join.
    std::map<std::string, std::string> seen[2];
    std::string failure[2];
    const auto shell = [&](int which) {
      // The counter holds each thread until both have arrived, so their calls overlap as much as
      // possible.
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      try {
        ensure_hub_env(tmp.path() / "app");
        seen[which] = read_hub_env();
      } catch (const std::exception& e) {
        failure[which] = e.what();
      }
    };
    std::thread other(shell, 1);
    shell(0);
    other.join();
    ASSERT_EQ(failure[0], "");
    ASSERT_EQ(failure[1], "");
    // Both shells must read the same 11 entries, which shows only one set of secrets was written.
    EXPECT_EQ(seen[0].size(), 11u);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(mode_of(env_file), 0600u);
    for (const auto& entry : fs::directory_iterator(data)) {
      const std::string name = entry.path().filename().string();
      // Any regular file left in the folder besides hub.env and its lock fails the round.
      EXPECT_TRUE(!entry.is_regular_file() || name == "hub.env" || name == "hub.env.lock") << name;
    }
  }
}

TEST_F(HubEnvPosix, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  // A link to a device would be read for ever, a named pipe waits for a writer.
  fs::create_directories(env_file.parent_path());
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "named pipe" : "link to /dev/zero");
    fs::remove(env_file);
    if (pipe) {
      ASSERT_EQ(::mkfifo(env_file.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", env_file);
    }
    // The attempt runs on a thread of its own so that the 60-second wait bounds a read that never
    // returns.
    auto attempt = std::async(std::launch::async, [&] {
      bool refused = false;
      try {
        ensure_hub_env(tmp.path() / "app");
      } catch (const std::system_error&) {
        refused = true;
      }
      // This passes only if ensure_hub_env threw and read_hub_env then finds no entries.
      return refused && read_hub_env().empty();
    });
    ASSERT_EQ(attempt.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "still reading";
    EXPECT_TRUE(attempt.get());
  }
}

TEST(PathsPosix, ProgramDataFallsBackToXdgThenHome) {
  const struct {
    std::optional<std::string> program_data, xdg, home;
    std::string expected;
  } cases[] = {
      {"/srv/pd", "/x", "/h", "/srv/pd"},
      {"/srv/\xFF", "/x", "/h", "/x"},  // not valid Unicode
      {"", "/x", "/h", "/x"},
      {std::nullopt, "/x", "/h", "/x"},
      {std::nullopt, "relative/x", "/h", "/h/.local/share"},  // XDG ignores relative paths
      {std::nullopt, std::nullopt, "/h", "/h/.local/share"},
      {std::nullopt, "", "/h", "/h/.local/share"},
  };
  // An empty or non-UTF-8 ProgramData is passed over, and an empty or relative XDG_DATA_HOME falls
  // through to HOME/.local/share.
  for (const auto& c : cases) {
    ScopedEnv a("ProgramData", c.program_data);
    ScopedEnv b("XDG_DATA_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(platform::program_data_dir(), fs::path(c.expected));
  }
}

TEST(PathsPosix, ResourceFolderHoldsTheRunningExecutable) {
  const fs::path exe = platform::executable_path();
  // This is the test binary's own name; its folder is the resource folder, and POSIX executables
  // carry no suffix.
  EXPECT_EQ(exe.filename(), "velmo_core_tests");
  EXPECT_EQ(platform::resource_dir(), exe.parent_path());
  EXPECT_STREQ(platform::exe_suffix(), "");
}

TEST(PathsPosix, TempFolderFollowsTmpdir) {
  ScopedEnv t("TMPDIR", "/var/tmp");
  EXPECT_EQ(platform::temp_dir(), fs::path("/var/tmp"));
}

}  // namespace
