/*
 * Checks the logon-start registration, which writes a desktop entry into the autostart folder
 * under XDG_CONFIG_HOME. Each test first builds a TempConfig, so the entry lands in a fresh
 * temporary folder whose path entry() gives, and the previous environment comes back when the test
 * ends.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempConfig {
  std::filesystem::path dir;
  std::string saved;
  bool had = false;
  TempConfig() {
    // The run's random seed and the test name make up the folder's name, so tests do not share
    // one.
    dir = std::filesystem::temp_directory_path() /
          ("velmo-autostart-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Emptied first, so an entry left by an earlier run cannot pass the checks.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Kept so the destructor can put back the earlier value, or unset the variable when there was
    // none.
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) had = true, saved = v;
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  ~TempConfig() {
    if (had)
      setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path entry() const { return dir / "autostart" / "velmo-hub.desktop"; }
};

}  // namespace

TEST(AutostartPosix, WritesAnEnabledEntryAndRestoresItAfterTheUserSwitchesItOff) {
  TempConfig config;
  platform::register_logon_start("/opt/velmo/velmo-hub");
  std::string text = read_file(config.entry());
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Velmo Hub\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/velmo/velmo-hub\"\n"), std::string::npos);
  EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);

  // The user switches it off; the next start writes it back, switched on.
  std::ofstream(config.entry()) << "[Desktop Entry]\nName=Velmo Hub\nHidden=true\n"
                                   "X-GNOME-Autostart-enabled=false\n";
  platform::register_logon_start("/opt/velmo/velmo-hub");
  text = read_file(config.entry());
  EXPECT_EQ(text.find("Hidden"), std::string::npos);
  EXPECT_EQ(text.find("=false"), std::string::npos);
  EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true"), std::string::npos);

  // Deleted by the user: written again.
  std::filesystem::remove(config.entry());
  platform::register_logon_start("/opt/velmo/velmo-hub");
  EXPECT_TRUE(std::filesystem::exists(config.entry()));
}

TEST(AutostartPosix, ReservedCharactersOfThePathAreEscaped) {
  TempConfig config;
  platform::register_logon_start("/home/ana/Mis Apps/100%/a\"b$c\\d/velmo-hub");
  std::string text = read_file(config.entry());
  // In the file the line reads Exec="/home/ana/Mis Apps/100%%/a\\"b\\$c\\\\d/velmo-hub": the
  // percent sign is doubled, a quote or dollar gets two backslashes before it, a backslash becomes
  // four, and spaces stay as they are inside the quotes.
  EXPECT_NE(text.find("\nExec=\"/home/ana/Mis Apps/100%%/a\\\\\"b\\\\$c\\\\\\\\d/velmo-hub\"\n"),
            std::string::npos)
      << text;
}

TEST(AutostartPosix, LineBreakInThePathStaysInsideTheExecLine) {
  TempConfig config;
  platform::register_logon_start("/tmp/a\nHidden=true\r/velmo-hub");
  const std::string text = read_file(config.entry());
  // The line break and carriage return are written as the escapes \n and \r, so no separate
  // Hidden=true line appears.
  EXPECT_NE(text.find("\nExec=\"/tmp/a\\nHidden=true\\r/velmo-hub\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nHidden"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
}

TEST(AutostartPosix, AFailureIsIgnored) {
  TempConfig config;
  // A file where the autostart folder should be: nothing can be written, and nothing throws.
  std::ofstream(config.dir / "autostart") << "x";
  EXPECT_NO_THROW(platform::register_logon_start("/opt/velmo/velmo-hub"));
}
