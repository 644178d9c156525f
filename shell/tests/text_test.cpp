/*
 * Checks the UTF-8 helpers: validation rejects truncated, overlong, surrogate and out-of-range
 * sequences and stray continuation bytes, lossy conversion puts U+FFFD in place of each bad byte,
 * and trimming strips Unicode white space at both ends and nothing else.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <string>

TEST(Text, Utf8Validity) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Panel de control local \xC3\xA1 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xFF", false},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},      // UTF-16 surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"ok\x80", false},            // stray continuation byte
  };
  // The bytes are streamed into the failure message so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, LossyReplacesEachBadByte) {
  // The literal is split after each \x escape because a hex escape swallows every hex digit that
  // follows, and "b" is one.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\r\n key \v\f"), "key");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80"
                             "a b\xC2\xA0"),
            "a b");                                      // ideographic space, NBSP
  EXPECT_EQ(trim_white_space("\xC3\xA9 "), "\xC3\xA9");  // é is not white space
  EXPECT_EQ(trim_white_space("   "), "");
  // An invalid byte is not white space, so it stays while the space after it goes.
  EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
}
