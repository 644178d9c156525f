#pragma once
// How long each phase of a backup or a restore took, for one line of the hub's log: where the
// time goes on a large installation is the first question when one is slow.

#include <chrono>
#include <cstdio>
#include <string>

class PhaseClock {
 public:
  // Ends the phase under way, naming it.
  void mark(const char* phase) {
    auto now = std::chrono::steady_clock::now();
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.2fs", text_.empty() ? "" : ", ", phase,
                  std::chrono::duration<double>(now - start_).count());
    text_ += part;
    start_ = now;
  }
  const std::string& text() const { return text_; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::string text_;
};
