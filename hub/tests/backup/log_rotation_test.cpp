// Logs kept bounded: the hub's own log rotated as it writes, and a child's log rotated while the
// child still holds it open.

#include "log_rotation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/velmo-log-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(LogRotation, TheHubsLogKeepsTheNewestLinesInAFewBoundedGenerations) {
  TempDir dir;
  const fs::path log = dir.path / "hub.log";
  const LogLimits limits{4096, 2};
  std::FILE* out = std::fopen(log.c_str(), "a");
  ASSERT_NE(out, nullptr);
  const int total = 2000;
  for (int i = 0; i < total; ++i) {
    std::fprintf(out, "line %06d of the hub's log\n", i);
    std::fflush(out);
    out = rotate_open_log(out, log, limits);
    ASSERT_NE(out, nullptr);
  }
  std::fclose(out);
  // Oldest first: generation 2, then 1, then the current file; nothing more is kept.
  std::vector<std::string> kept;
  for (const fs::path& p : {fs::path(log.string() + ".2"), fs::path(log.string() + ".1"), log}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_LE(fs::file_size(p), limits.max_bytes + 64) << p;
    for (auto& line : lines_of(p)) kept.push_back(line);
  }
  EXPECT_FALSE(fs::exists(log.string() + ".3"));
  // The newest lines are all there, in order and without a gap, up to the very last one.
  ASSERT_GT(kept.size(), 200u);
  char last[64];
  std::snprintf(last, sizeof last, "line %06d of the hub's log", total - 1);
  EXPECT_EQ(kept.back(), last);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    EXPECT_EQ(std::atoi(kept[i].c_str() + 5), std::atoi(kept[i - 1].c_str() + 5) + 1) << kept[i];
  }
}

TEST(LogRotation, AChildsLogRotatedWhileOpenLosesNothing) {
  TempDir dir;
  const fs::path log = dir.path / "postgres.log";
  const LogLimits limits{100, 3};
  // The child's descriptor, as it holds it from its start on.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string before(150, 'a');
  ASSERT_EQ(::write(fd, before.data(), before.size()), 150);
  EXPECT_FALSE(rotate_log_if_large(log, LogLimits{1000, 3}));
  EXPECT_TRUE(rotate_log_if_large(log, limits));
  ASSERT_EQ(::write(fd, "b\n", 2), 2);  // written at the switch: it follows the file it was in
  ::close(fd);
  EXPECT_EQ(lines_of(log.string() + ".1"), std::vector<std::string>{before + "b"});
  EXPECT_FALSE(fs::exists(log));  // the next start of the child makes it afresh
}

}  // namespace
