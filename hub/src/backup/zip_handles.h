#pragma once
// Small pieces the archive reader and writer share: owning handles for libzip and C files, and
// progress counted in bytes.

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "backup/manifest.h"

using Progress = std::function<void(double fraction)>;  // 0.0 .. 1.0

struct ZipDiscard {
  void operator()(zip_t* z) const {
    if (z != nullptr) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct FileClose {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

inline ArchiveError archive_error(std::string message, std::string detail = {}, int sys = 0) {
  return ArchiveError{std::move(message), std::move(detail), sys};
}

inline constexpr std::size_t kArchiveChunk = 1 << 20;

struct ByteProgress {
  const Progress* report = nullptr;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  // Told in steps of a thousandth: an archive of tens of thousands of small members would
  // otherwise report as many times.
  long told = -1;
  void add(std::uint64_t n) {
    done += n;
    if (report != nullptr && *report && total > 0) {
      // Members may be larger than their manifest says; the count never passes the whole.
      const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
      const long step = static_cast<long>(fraction * 1000);
      if (step == told) return;
      told = step;
      (*report)(fraction);
    }
  }
};
