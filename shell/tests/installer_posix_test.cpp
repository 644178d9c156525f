/*
 * Checks run_installer's POSIX path end to end. The fixture copies the fake_powershell helper into
 * the only folder on PATH and points TMPDIR at a folder whose name holds a straight and a
 * typographic quote. It also records the code passed to the app's exit callback. Tests compare the
 * arguments read back from the log, the returned message and whether an exit was requested.
 */
#include <gtest/gtest.h>

#include "installer.h"
#include "test_support.h"

namespace fs = std::filesystem;
using test_support::ScopedEnv;

namespace {

// A temporary folder whose path holds a straight and a typographic quote, with a powershell
// stand-in on PATH that records its arguments.
class RunInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    fs::copy_file(test_support::helper("fake_powershell"), bin / "powershell");
    test_support::write_file(installer, "installer");
  }
  // One log line per recorded argument.
  std::vector<std::string> recorded_args() {
    std::vector<std::string> args;
    std::istringstream in(test_support::read_file(log));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  test_support::TempDir tmp;
  fs::path temp = tmp.path() / "O'Brien \u2019s temp";
  fs::path bin = tmp.path() / "bin";
  fs::path log = tmp.path() / "powershell.log";
  fs::path installer = temp / "velmo-hub-update" / "VelmoHubSetup-1.4.2.exe";
  // Setting TMPDIR places the update folder, and with it installer, under the quoted temp path.
  ScopedEnv temp_var{"TMPDIR", temp.string()};
  ScopedEnv path_var{"PATH", bin.string()};
  ScopedEnv log_var{"FAKE_POWERSHELL_LOG", log.string()};
  int exit_code = -1;
  // exit_code stays -1 unless run_installer asks the app to exit.
  AppHandle app{nullptr, nullptr, [this](int code) { exit_code = code; }};
};

TEST_F(RunInstaller, StartsPowerShellWithTheQuotedPathAndExits) {
  // nullopt means the start succeeded. In the expected path each straight and each typographic
  // quote is doubled inside the single-quoted -FilePath argument.
  EXPECT_EQ(run_installer(app, installer.string()), std::nullopt);
  const std::string quoted =
      (tmp.path() / "O''Brien \u2019\u2019s temp" / "velmo-hub-update" / "VelmoHubSetup-1.4.2.exe")
          .string();
  const std::vector<std::string> expected = {
      "-NoProfile", "-NonInteractive", "-Command",
      "Start-Process -FilePath '" + quoted +
          "' -ArgumentList '/P','/UPDATE','/R' -Verb RunAs -ErrorAction Stop"};
  EXPECT_EQ(recorded_args(), expected);
  EXPECT_EQ(exit_code, 0);
}

TEST_F(RunInstaller, DeclinedElevationCancelsAndKeepsTheShell) {
  // Both non-zero exits count as declined elevation: the cancel message comes back and no exit is
  // requested.
  for (const char* code : {"1", "255"}) {
    ScopedEnv fail("FAKE_POWERSHELL_EXIT", code);
    EXPECT_EQ(run_installer(app, installer.string()), "Se canceló la actualización.");
  }
  EXPECT_EQ(exit_code, -1);
}

TEST_F(RunInstaller, MissingPowerShellReportsTheSystemError) {
  ScopedEnv empty_path("PATH", (tmp.path() / "nowhere").string());
  EXPECT_EQ(run_installer(app, installer.string()),
            "No se pudo iniciar el instalador: No such file or directory");
  EXPECT_EQ(exit_code, -1);
}

}  // namespace
