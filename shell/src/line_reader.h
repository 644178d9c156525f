#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Cuts the child's standard output into lines as it arrives. It keeps at most one line of
// kMaxLine bytes and looks at each byte once, so a child that writes without end and never a line
// feed costs neither memory nor time beyond that. A longer line is no announcement (the longest
// useful one is a few bytes): it is dropped whole, up to its line feed.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 4096;

  // Hands each complete line of the chunk (without its line feed) to on_line.
  template <typename OnLine>
  void feed(std::string_view chunk, OnLine&& on_line) {
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, end);
      keep(piece);
      if (end == std::string_view::npos) return;
      if (!too_long_) on_line(std::string_view(line_));
      line_.clear();
      too_long_ = false;
      chunk.remove_prefix(end + 1);
    }
  }

  // The end of the stream: the last line needs no line feed.
  template <typename OnLine>
  void finish(OnLine&& on_line) {
    if (!line_.empty() && !too_long_) on_line(std::string_view(line_));
    line_.clear();
    too_long_ = false;
  }

  // Bytes held for the line not yet ended.
  std::size_t held() const { return line_.size(); }

 private:
  void keep(std::string_view piece) {
    if (too_long_) return;
    if (line_.size() + piece.size() > kMaxLine) {
      line_.clear();
      too_long_ = true;
      return;
    }
    line_.append(piece);
  }

  std::string line_;
  bool too_long_ = false;
};
