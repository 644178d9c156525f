/*
 * Drives the hub.env code through a private ProgramData folder. Each test calls ensure_hub_env to
 * create or top up hub.env under PD/VelmoHub, then reads the result back, either raw with
 * read_file and split_lines or parsed with read_hub_env. A first start creates the data folders
 * and writes twelve lines in a fixed order, ending in four hex secrets. A later start only appends
 * the missing VELMO_HUB_POSTGRES_PASSWORD or VELMO_HUB_MINIO_SECRET_KEY after kTopUpComment. A
 * status probe passed as a second argument injects lookup failures or a lost race. Threads and
 * spawned helper processes check that starts running at the same time settle on one file.
 */
#include "hub_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// Splits on '\n' only, so any '\r' stays in the line. A final line feed adds no empty element:
// "a\nb\n" and "a\nb" both give {"a","b"}, "a\n\n" gives {"a",""}, and "" gives an empty vector.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// True only for exactly length lower-case hex digits, so upper-case A-F fails and the tests also
// pin the secrets to lower case.
bool is_hex(const std::string& text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The line a top-up writes just before the credentials it appends. Tests compare it byte for byte,
// so the text the module writes must match this one exactly.
const std::string kTopUpComment =
    "# Agregado por Velmo Hub al actualizar (F-21): credenciales locales propias de este equipo.";

// Members initialize in declaration order, so tmp exists before ProgramData is pointed at tmp/PD.
// data and env_file are the paths the module should derive from that variable. app_dir is never
// created; it only feeds the two binary-folder lines.
class HubEnv : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  test_support::ScopedEnv program_data{"ProgramData", (tmp.path() / "PD").string()};
  fs::path data = tmp.path() / "PD" / "VelmoHub";
  fs::path env_file = data / "hub.env";
  fs::path app_dir = tmp.path() / "res" / "app-image" / "Velmo Hub";
};

// The paths are recomputed from ProgramData on each call, so a second ScopedEnv set mid-test moves
// hub.env at once.
TEST_F(HubEnv, PathsFollowProgramDataOnEveryCall) {
  EXPECT_EQ(data_dir(), data);
  EXPECT_EQ(hub_env_path(), env_file);
  test_support::ScopedEnv other("ProgramData", (tmp.path() / "other").string());
  EXPECT_EQ(hub_env_path(), tmp.path() / "other" / "VelmoHub" / "hub.env");
}

// Pins the first-start layout: five folders, then twelve LF-only lines ending in a line feed. The
// first eight are fixed: the comment, four paths built from data and app_dir, and three default
// ports. The last four are secrets.
TEST_F(HubEnv, FirstStartCreatesTheFoldersAndTheTwelveLines) {
  ensure_hub_env(app_dir);

  for (const fs::path& folder : {data, data / "data" / "postgres", data / "data" / "minio",
                                 data / "logs", data / "backups"}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  const std::string content = read_file(env_file);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(content.find('\r'), std::string::npos);
  const std::vector<std::string> lines = split_lines(content);
  ASSERT_EQ(lines.size(), 12u) << content;
  const std::vector<std::string> fixed = {
      "# Generado por Velmo Hub al primer arranque. No editar salvo el puerto.",
      "VELMO_HUB_DATA_DIR=" + (data / "data" / "postgres").string(),
      "VELMO_HUB_MINIO_DATA_DIR=" + (data / "data" / "minio").string(),
      "VELMO_HUB_POSTGRES_BIN_DIR=" + (app_dir / "pgsql" / "bin").string(),
      "VELMO_HUB_MINIO_BIN_DIR=" + (app_dir / "minio").string(),
      "VELMO_HUB_POSTGRES_PORT=5432",
      "VELMO_HUB_MINIO_PORT=9000",
      "VELMO_HUB_SERVER_PORT=8080",
  };
  for (std::size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(lines[i], fixed[i]);

  const std::pair<std::string, std::size_t> secrets[] = {{"JWT_SECRET=", 64},
                                                         {"PLATFORM_JWT_SECRET=", 64},
                                                         {"VELMO_HUB_POSTGRES_PASSWORD=", 48},
                                                         {"VELMO_HUB_MINIO_SECRET_KEY=", 48}};
  std::set<std::string> values;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string& line = lines[8 + i];
    // rfind(prefix, 0) == 0 is a starts-with test; lines[8 + i] skips the eight fixed lines.
    ASSERT_EQ(line.rfind(secrets[i].first, 0), 0u) << line;
    const std::string value = line.substr(secrets[i].first.size());
    EXPECT_TRUE(is_hex(value, secrets[i].second)) << line;
    values.insert(value);
  }
  // Collecting the values into a set catches any two secrets that came out equal.
  EXPECT_EQ(values.size(), 4u) << "the four secrets are generated independently";
}

// The logs folder is removed along with the file to show that folder creation belongs to a first
// start, meaning a missing hub.env. The secrets of the earlier file are not reused.
TEST_F(HubEnv, DeletingTheFileMakesTheNextStartAFirstStartWithNewSecrets) {
  ensure_hub_env(app_dir);
  const auto first = read_hub_env();
  fs::remove(env_file);
  fs::remove_all(data / "logs");
  ensure_hub_env(app_dir);
  const auto second = read_hub_env();
  EXPECT_TRUE(fs::is_directory(data / "logs"));
  for (const char* key : {"JWT_SECRET", "PLATFORM_JWT_SECRET", "VELMO_HUB_POSTGRES_PASSWORD",
                          "VELMO_HUB_MINIO_SECRET_KEY"}) {
    // The count check keeps at() from throwing on the first map. second.at() still throws and
    // fails the test if the new file lacks the key.
    ASSERT_EQ(first.count(key), 1u) << key;
    EXPECT_NE(first.at(key), second.at(key)) << key;
  }
}

// The counterpart of the previous test: while hub.env exists, a start leaves a deleted folder
// deleted.
TEST_F(HubEnv, LaterStartsDoNotRecreateMissingFolders) {
  ensure_hub_env(app_dir);
  fs::remove_all(data / "backups");
  ensure_hub_env(app_dir);
  EXPECT_FALSE(fs::exists(data / "backups"));
}

// Both credential keys present means complete. Empty values, blanks or tabs around the key, CRLF
// endings and a missing final line feed all still count. Such a file is neither rewritten nor
// touched.
TEST_F(HubEnv, FileWithBothCredentialsIsLeftAlone) {
  const std::string cases[] = {
      "VELMO_HUB_POSTGRES_PASSWORD=a\nVELMO_HUB_MINIO_SECRET_KEY=b\n",
      "VELMO_HUB_POSTGRES_PASSWORD=\nVELMO_HUB_MINIO_SECRET_KEY=",  // empty values count
      "  VELMO_HUB_POSTGRES_PASSWORD =x\r\n\tVELMO_HUB_MINIO_SECRET_KEY\t= y",
  };
  for (const std::string& old_text : cases) {
    write_file(env_file, old_text);
    // Back-dating the modification time by a year makes any rewrite visible, however coarse the
    // file system's timestamps are.
    const auto old_time = fs::last_write_time(env_file) - std::chrono::hours(24 * 365);
    fs::last_write_time(env_file, old_time);
    ensure_hub_env(app_dir);
    EXPECT_EQ(read_file(env_file), old_text);
    EXPECT_EQ(fs::last_write_time(env_file), old_time) << "file was rewritten: " << old_text;
  }
}

TEST_F(HubEnv, TopUpAppendsMissingCredentialsAfterTheUnchangedOldText) {
  const std::string pg = "VELMO_HUB_POSTGRES_PASSWORD";
  const std::string minio = "VELMO_HUB_MINIO_SECRET_KEY";
  // separator is what the top-up must insert before its comment: a line feed only when non-empty
  // old text lacks a final one. added lists the appended keys in order, the postgres password
  // before the minio key. A key counts only outside a comment, in exact upper case and followed by
  // '='.
  const struct {
    const char* name;
    std::string old_text;
    std::string separator;
    std::vector<std::string> added;
  } cases[] = {
      {"lacks minio, no final line feed", "A=1\n" + pg + "=x", "\n", {minio}},
      {"lacks both, final line feed", "A=1\nJWT_SECRET=s\n", "", {pg, minio}},
      {"empty file", "", "", {pg, minio}},
      {"CRLF endings", pg + "=x\r\nB=2\r\n", "", {minio}},
      {"key only inside a comment", "# " + pg + "=x\n" + minio + "=y\n", "", {pg}},
      {"key in lower case", "velmo_hub_postgres_password=x\n" + minio + "=y\n", "", {pg}},
      {"key without =", pg + "\n" + minio + "=y\n", "", {pg}},
      {"comment last, no line feed", pg + "=x\n# fin", "\n", {minio}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(env_file, c.old_text);
    ensure_hub_env(app_dir);
    const std::string content = read_file(env_file);
    // The old text must survive byte for byte as the prefix, followed only by the separator and
    // the comment line.
    const std::string head = c.old_text + c.separator + kTopUpComment + "\n";
    ASSERT_EQ(content.substr(0, head.size()), head);
    const std::vector<std::string> added = split_lines(content.substr(head.size()));
    ASSERT_EQ(added.size(), c.added.size()) << content;
    for (std::size_t i = 0; i < added.size(); ++i) {
      ASSERT_EQ(added[i].rfind(c.added[i] + "=", 0), 0u) << added[i];
      // is_hex would fail on a trailing '\r', so appended lines end in a bare line feed even when
      // the old text used CRLF; each appended credential is 48 hex digits.
      EXPECT_TRUE(is_hex(added[i].substr(c.added[i].size() + 1), 48)) << added[i];
    }
    EXPECT_EQ(content.back(), '\n');
    // Now complete: a further start leaves it as it is.
    ensure_hub_env(app_dir);
    EXPECT_EQ(read_file(env_file), content);
  }
}

// Three failures, each surfacing as std::system_error: bytes that are not valid UTF-8, a directory
// at the hub.env path, and a file blocking creation of the data folder.
TEST_F(HubEnv, FailuresAreReported) {
  // Not UTF-8: refused rather than rewritten.
  write_file(env_file, "VELMO_HUB_POSTGRES_PASSWORD=\xFF\xFE\n");
  EXPECT_THROW(ensure_hub_env(app_dir), std::system_error);
  EXPECT_EQ(read_file(env_file), "VELMO_HUB_POSTGRES_PASSWORD=\xFF\xFE\n");
  fs::remove(env_file);

  // A folder where hub.env should be.
  fs::create_directories(env_file);
  EXPECT_THROW(ensure_hub_env(app_dir), std::system_error);
  // fs::remove deletes the now-empty directory so the next case starts without it.
  fs::remove(env_file);

  // The data folder cannot be created: a file stands in its way.
  test_support::ScopedEnv blocked("ProgramData", (tmp.path() / "blocker").string());
  write_file(tmp.path() / "blocker" / "VelmoHub", "not a folder");
  EXPECT_THROW(ensure_hub_env(app_dir), std::system_error);
}

TEST_F(HubEnv, OnlyAMissingFileIsAFirstStart) {
  // Any other failure to look at hub.env (here a network share gone for a moment) fails with that
  // failure and leaves the file as it is: new secrets would lock the hub server out of the
  // database made with the old ones.
  const std::string old_text =
      "JWT_SECRET=old\nVELMO_HUB_POSTGRES_PASSWORD=p\nVELMO_HUB_MINIO_SECRET_KEY=m\n";
  write_file(env_file, old_text);
  // Replaces the status lookup ensure_hub_env makes on hub.env. It reports io_error with
  // file_type::none, which must not be read as not_found.
  const auto passing_failure = [](const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::io_error);
    return fs::file_status(fs::file_type::none);
  };
  try {
    ensure_hub_env(app_dir, passing_failure);
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    // The thrown code is the probe's own error, passed through unchanged.
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::io_error));
  }
  EXPECT_EQ(read_file(env_file), old_text);
}

TEST_F(HubEnv, FirstStartThatLosesTheRaceTopsUpWhatTheWinnerWrote) {
  // Another shell created the file between this one's look and its write.
  const std::string winners = "JWT_SECRET=winner\nVELMO_HUB_POSTGRES_PASSWORD=w\n";
  write_file(env_file, winners);
  // Reports not_found although the file exists, so ensure_hub_env takes the first-start path while
  // another writer's file is already on disk. The winner's text must stay, including
  // JWT_SECRET=winner, and only the missing minio key is appended after the comment; winners
  // already ends in a line feed, so no separator comes first.
  const auto looked_before_the_winner_wrote = [](const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return fs::file_status(fs::file_type::not_found);
  };
  ensure_hub_env(app_dir, looked_before_the_winner_wrote);
  const std::string content = read_file(env_file);
  ASSERT_EQ(content.substr(0, winners.size()), winners);
  const std::vector<std::string> added = split_lines(content.substr(winners.size()));
  ASSERT_EQ(added.size(), 2u) << content;
  EXPECT_EQ(added[0], kTopUpComment);
  EXPECT_EQ(added[1].rfind("VELMO_HUB_MINIO_SECRET_KEY=", 0), 0u) << added[1];
  EXPECT_EQ(read_hub_env().at("JWT_SECRET"), "winner");
}

// Forty rounds, each starting from an emptied data folder so that both threads make a first start.
// Both calls must succeed and both threads must then read identical maps.
TEST_F(HubEnv, ShellsStartingAtOnceAgreeOnOneSetOfSecrets) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(data);
    std::atomic<int> ready{0};
    std::map<std::string, std::string> seen[2];
    std::string failure[2];
    const auto shell = [&](int which) {
      // Each thread counts itself in and spins until both have arrived, so the two calls overlap
      // as closely as possible.
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      try {
        ensure_hub_env(app_dir);
        seen[which] = read_hub_env();
      } catch (const std::exception& e) {
        failure[which] = e.what();
      }
    };
    std::thread other(shell, 1);
    shell(0);
    other.join();
    EXPECT_EQ(failure[0], "");
    EXPECT_EQ(failure[1], "");
    ASSERT_EQ(seen[0].count("JWT_SECRET"), 1u);
    EXPECT_EQ(seen[0], seen[1]);
    // One first start, no top-up: a second writer never saw the file half written.
    EXPECT_EQ(split_lines(read_file(env_file)).size(), 12u);
    // Counts the regular files in the data folder other than hub.env.lock; the subfolders are
    // skipped by is_regular_file. One means hub.env alone, and a draft written beside it and left
    // behind would raise the count.
    std::size_t drafts = 0;
    for (const auto& entry : fs::directory_iterator(data)) {
      drafts += entry.is_regular_file() && entry.path().filename() != "hub.env.lock";
    }
    EXPECT_EQ(drafts, 1u) << "only hub.env and its lock, no draft left beside it";
  }
}

// Lines whose first non-blank is '#' and lines with no '=' are skipped. Key and value are trimmed,
// and the value keeps everything after the first '='. A trailing '\r' is dropped, an empty value
// is kept, the last of repeated keys wins, and the final line needs no line feed.
TEST_F(HubEnv, ReadParsesKeyValueLines) {
  write_file(env_file,
             "# comment=1\n"
             "   # indented comment=2\n"
             "\n"
             "  SPACED  =  value with inner spaces  \n"
             "EQUALS=b=c\n"
             "no equals sign here\n"
             "REPEATED=first\n"
             "EMPTY=\n"
             "CRLF=yes\r\n"
             "REPEATED=last\n"
             "LAST=no line feed");
  const std::map<std::string, std::string> expected = {
      {"SPACED", "value with inner spaces"},
      {"EQUALS", "b=c"},
      {"REPEATED", "last"},
      {"EMPTY", ""},
      {"CRLF", "yes"},
      {"LAST", "no line feed"},
  };
  EXPECT_EQ(read_hub_env(), expected);
}

// read_hub_env reports no error. A missing file, invalid UTF-8 anywhere in the file even when
// other lines are fine, or a directory in its place all give an empty map.
TEST_F(HubEnv, ReadGivesAnEmptyMapForAMissingOrUnreadableFile) {
  EXPECT_TRUE(read_hub_env().empty());
  write_file(env_file, "A=1\nB=\xFF\n");
  EXPECT_TRUE(read_hub_env().empty());
  fs::remove(env_file);
  fs::create_directories(env_file);
  EXPECT_TRUE(read_hub_env().empty());
}

// Three helper processes wait for the go file, so writing it releases them together onto a file
// lacking both credentials. Exactly one comment and one pair of credentials must result, so starts
// in separate processes must not each append.
TEST_F(HubEnv, ShellProcessesToppingUpTogetherAddOneSetOfCredentials) {
  // Shells starting together as separate processes (the logon entry and a click, the installer's
  // restart and the logon start) on a hub.env that lacks both credentials.
  const std::string old_text = "JWT_SECRET=old\n";
  constexpr int kShells = 3;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    write_file(env_file, old_text);
    // A fresh go path each round, so helpers of one round never see an earlier round's signal
    // file.
    const fs::path go = tmp.path() / ("go-" + std::to_string(round));
    std::vector<platform::Child> shells;
    for (int i = 0; i < kShells; ++i) {
      platform::SpawnSpec spec;
      spec.program = test_support::helper("hub_env_topup");
      spec.args = {go.string(), app_dir.string()};
      shells.push_back(platform::spawn(spec).child);
    }
    write_file(go, "");
    for (platform::Child& shell : shells) {
      EXPECT_EQ(platform::wait_exit(shell), 0);
      platform::release(shell);
    }
    const std::string content = read_file(env_file);
    ASSERT_EQ(content.substr(0, old_text.size()), old_text);
    const std::vector<std::string> added = split_lines(content.substr(old_text.size()));
    ASSERT_EQ(added.size(), 3u) << content;
    EXPECT_EQ(added[0], kTopUpComment);
    EXPECT_EQ(added[1].rfind("VELMO_HUB_POSTGRES_PASSWORD=", 0), 0u) << added[1];
    EXPECT_EQ(added[2].rfind("VELMO_HUB_MINIO_SECRET_KEY=", 0), 0u) << added[2];
    // Stops at the first failing round rather than repeating the same failure for the remaining
    // rounds.
    if (HasFailure()) return;
  }
}

TEST_F(HubEnv, LeadingByteOrderMarkIsDropped) {
  // As PowerShell 5.1's -Encoding UTF8 and older Notepad save it.
  const std::string saved =
      "\xEF\xBB\xBFVELMO_HUB_POSTGRES_PASSWORD=p\r\nVELMO_HUB_MINIO_SECRET_KEY=m\r\n";
  write_file(env_file, saved);
  ensure_hub_env(app_dir);
  EXPECT_EQ(read_file(env_file), saved) << "nothing is missing, so nothing is added";
  const auto settings = read_hub_env();
  EXPECT_EQ(settings.at("VELMO_HUB_POSTGRES_PASSWORD"), "p");
  EXPECT_EQ(settings.count("\xEF\xBB\xBFVELMO_HUB_POSTGRES_PASSWORD"), 0u);

  // Only one: a second mark is part of the key.
  write_file(env_file,
             "\xEF\xBB\xBF\xEF\xBB\xBF"
             "A=1\n");
  EXPECT_EQ(read_hub_env().count("\xEF\xBB\xBF"
                                 "A"),
            1u);
}

// kMaxSettingBytes bounds a whole line of key, '=' and value. FITS=... is exactly that long and
// kept; OVER=... is one byte more and left out. Left-out settings are named on stderr without
// their values, and reading goes on with the next line.
TEST_F(HubEnv, OverLongSettingIsLeftOutAndNamed) {
  const std::string long_value(200 * 1024, 'v');
  const std::string at_bound(kMaxSettingBytes - std::string("FITS=").size(), 'f');
  write_file(env_file, "BEFORE=1\nHUGE_SETTING=" + long_value + "\nFITS=" + at_bound +
                           "\nOVER=" + at_bound + "x\nAFTER=2\n");
  testing::internal::CaptureStderr();
  const auto settings = read_hub_env();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(settings.count("HUGE_SETTING"), 0u);
  EXPECT_EQ(settings.count("OVER"), 0u);
  EXPECT_EQ(settings.at("FITS").size(), at_bound.size());
  EXPECT_EQ(settings.at("BEFORE"), "1");
  EXPECT_EQ(settings.at("AFTER"), "2");
  EXPECT_NE(logged.find("HUGE_SETTING"), std::string::npos) << logged;
  EXPECT_NE(logged.find("OVER"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("vvvv"), std::string::npos) << "values are never logged";
  // The top-up still reads the file.
  ensure_hub_env(app_dir);
  // The minio key was absent from the file, so finding it proves the top-up ran over the over-long
  // lines.
  EXPECT_EQ(read_hub_env().count("VELMO_HUB_MINIO_SECRET_KEY"), 1u);
}

// Unlike the 200 KiB setting above, which is only left out, a 2 MiB file makes ensure_hub_env
// throw and read_hub_env return an empty map.
TEST_F(HubEnv, FileFarLargerThanAnyHubEnvIsRefused) {
  write_file(env_file, "A=" + std::string(2 * 1024 * 1024, 'a') + "\n");
  EXPECT_THROW(ensure_hub_env(app_dir), std::system_error);
  EXPECT_TRUE(read_hub_env().empty());
}

}  // namespace
