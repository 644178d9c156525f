/*
 * Covers the checks behind run_installer: the installer file-name rule, the PowerShell command
 * text with its quote doubling, and the path rules. Only an existing regular file directly inside
 * update_dir() gets past those rules. The folder tests point the platform's temporary-folder
 * variable at a private directory, and update_dir() is derived from it.
 */
#include "installer.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kInvalid = "El instalador no es válido.";

// Accepted names are the exact prefix, two to four dot-separated groups of ASCII digits (leading
// zeros allowed) and a lower-case .exe. Other letter case, empty groups, extra characters or
// suffixes, and non-ASCII digits are refused.
TEST(Installer, NameRule) {
  const struct {
    const char* name;
    bool accepted;
  } cases[] = {
      {"VelmoHubSetup-1.2.exe", true},
      {"VelmoHubSetup-1.4.2.exe", true},
      {"VelmoHubSetup-10.0.0.7.exe", true},
      {"VelmoHubSetup-01.002.exe", true},
      {"VelmoHubSetup-1.exe", false},
      {"VelmoHubSetup-1.2.3.4.5.exe", false},
      {"VelmoHubSetup-1..2.exe", false},
      {"VelmoHubSetup-.1.2.exe", false},
      {"VelmoHubSetup-1.2..exe", false},
      {"VelmoHubSetup-1.2-beta.exe", false},
      {"VelmoHubSetup-v1.2.exe", false},
      {"VelmoHubSetup-1.2 .exe", false},
      {"VelmoHubSetup-.exe", false},
      {"velmohubsetup-1.2.exe", false},
      {"VelmoHubSetup-1.2.EXE", false},
      {"VelmoHubSetup-1.2.exe.bat", false},
      {"XVelmoHubSetup-1.2.exe", false},
      {"VelmoHubSetup-\xD9\xA1.2.exe", false},  // Arabic-Indic digit one
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_installer_name(c.name), c.accepted) << c.name;
}

// Only single-quote characters are doubled, the straight one and each typographic single quote
// listed. Double quotes, dashes, $(...), backticks and other non-ASCII text pass through unchanged
// inside the single-quoted path.
TEST(Installer, CommandTextDoublesEveryKindOfSingleQuote) {
  EXPECT_EQ(installer_command_text("C:\\Users\\Ana\\AppData\\Local\\Temp\\velmo-hub-update\\"
                                   "VelmoHubSetup-1.4.2.exe"),
            "Start-Process -FilePath "
            "'C:\\Users\\Ana\\AppData\\Local\\Temp\\velmo-hub-update\\VelmoHubSetup-1.4.2.exe' "
            "-ArgumentList '/P','/UPDATE','/R' -Verb RunAs -ErrorAction Stop");
  const struct {
    std::string path, quoted;
  } cases[] = {
      {"O'Brien", "O''Brien"},
      {"''", "''''"},
      {"O\u2018B", "O\u2018\u2018B"},
      {"O\u2019B", "O\u2019\u2019B"},
      {"O\u201AB", "O\u201A\u201AB"},
      {"O\u201BB", "O\u201B\u201BB"},
      {"\u201C\u201D\u2014\"$(x)`", "\u201C\u201D\u2014\"$(x)`"},  // not single quotes: kept
      {"caf\u00e9", "caf\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installer_command_text(c.path),
              "Start-Process -FilePath '" + c.quoted +
                  "' -ArgumentList '/P','/UPDATE','/R' -Verb RunAs -ErrorAction Stop")
        << c.path;
  }
}

// Windows reads TMP and POSIX reads TMPDIR, so the fixture sets whichever applies and update_dir()
// lands at tmp/velmo-hub-update.
class InstallerFolder : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
#ifdef _WIN32
  test_support::ScopedEnv temp_var{"TMP", tmp.path().string()};
#else
  test_support::ScopedEnv temp_var{"TMPDIR", tmp.path().string()};
#endif
  fs::path update = tmp.path() / "velmo-hub-update";
};

TEST_F(InstallerFolder, UpdateFolderIsInTheTemporaryFolder) {
  EXPECT_EQ(update_dir(), update);
}

// Refused: paths that differ from update/<name> in their components even when they reach the same
// file (the sub/.. and . forms), relative paths, a directory carrying a valid name, a missing
// file, and empty or folder-only input.
TEST_F(InstallerFolder, RefusesPathsOutsideTheRulesWithoutStartingAnything) {
  test_support::write_file(update / "VelmoHubSetup-1.4.2.exe", "installer");
  test_support::write_file(tmp.path() / "VelmoHubSetup-1.4.2.exe", "installer");
  test_support::write_file(update / "sub" / "VelmoHubSetup-1.4.2.exe", "installer");
  test_support::write_file(update / "VelmoHubSetup-1.exe", "installer");
  fs::create_directories(update / "VelmoHubSetup-2.0.exe");
  const std::string sep(1, fs::path::preferred_separator);
  const std::string u = update.string();
  const std::string refused[] = {
      "",
      u,
      u + sep,
      u + sep + "VelmoHubSetup-1.exe",                                 // name rule
      tmp.path().string() + sep + "VelmoHubSetup-1.4.2.exe",           // other folder
      u + sep + "sub" + sep + "VelmoHubSetup-1.4.2.exe",               // sub-folder
      u + sep + "sub" + sep + ".." + sep + "VelmoHubSetup-1.4.2.exe",  // not the same components
      u + sep + "." + sep + "VelmoHubSetup-1.4.2.exe",
      "velmo-hub-update" + sep + "VelmoHubSetup-1.4.2.exe",  // relative
      u + sep + "VelmoHubSetup-2.0.exe",                     // a folder
      u + sep + "VelmoHubSetup-3.0.exe",                     // missing
  };
  bool exit_requested = false;
  AppHandle app;
  app.request_exit = [&](int) { exit_requested = true; };
  // No powershell anywhere: a path that passed the checks would answer a different message.
  test_support::ScopedEnv path_var("PATH", (tmp.path() / "empty").string());
  for (const std::string& path : refused) {
    // Every refusal gives the same message and never requests an exit.
    EXPECT_EQ(run_installer(app, path), kInvalid) << path;
  }
  EXPECT_FALSE(exit_requested);
}

}  // namespace
