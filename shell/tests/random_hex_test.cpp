#include "random_hex.h"

#include <gtest/gtest.h>

#include <set>

TEST(RandomHex, LengthAndDigits) {
  for (std::size_t n : {0u, 1u, 24u, 32u, 1000u}) {
    const std::string hex = random_hex(n);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
}

TEST(RandomHex, EveryDigitAppearsAndCallsDiffer) {
  // 2000 digits from a fair source miss one of the 16 with probability below 1e-50.
  const std::string hex = random_hex(1000);
  EXPECT_EQ(std::set<char>(hex.begin(), hex.end()).size(), 16u);
  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) tokens.insert(random_hex(32));
  EXPECT_EQ(tokens.size(), 50u);
}
