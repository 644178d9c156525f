/*
 * Checks the shell's platform commands by injecting fake system calls: the URL opener, the exit
 * request and the pick dialog each take a JSON argument value, check it, and pass only acceptable
 * values to a callback that the test supplies. Each callback records what reached it, so a case
 * can assert both the command's result and whether the system was called. is_openable_url is
 * tested on its own as the rule the opener applies before calling out.
 */
#include "platform_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(PlatformCommands, OpenUrlReachesTheSystemOnlyWithAnOpenableAddress) {
  std::vector<std::string> opened;
  // Returning nullopt reports success from the fake system open; a string would be the refusal
  // cause, as the next test shows.
  Command open = open_url_command([&](const std::string& url) -> std::optional<std::string> {
    opened.push_back(url);
    return std::nullopt;
  });
  struct Case {
    nlohmann::json args;
    bool ok;
  };
  // Each case pairs an argument value with the expected ok flag. An accepted case must reach the
  // opener exactly once, and every refused case must reach it zero times: a file or javascript
  // URL, a numeric url, a missing key, and an array instead of an object.
  const Case cases[] = {
      {{{"url", "https://velmo.example/ayuda"}}, true},
      {{{"url", "mailto:soporte@velmo.example"}}, true},
      {{{"url", "file:///etc/passwd"}}, false},
      {{{"url", "javascript:alert(1)"}}, false},
      {{{"url", 42}}, false},
      {nlohmann::json::object(), false},
      {nlohmann::json::array({"https://velmo.example"}), false},
  };
  for (const auto& c : cases) {
    // Cleared per case so the size check counts only this call.
    opened.clear();
    CommandResult result = open(c.args);
    EXPECT_EQ(result.ok, c.ok) << c.args.dump();
    EXPECT_EQ(opened.size(), c.ok ? 1u : 0u) << c.args.dump();
  }
}

TEST(PlatformCommands, OpenUrlRefusesWithTheSystemsCause) {
  Command open = open_url_command(
      [](const std::string&) -> std::optional<std::string> { return "no hay navegador"; });
  CommandResult result = open({{"url", "https://velmo.example"}});
  EXPECT_FALSE(result.ok);
  // The cause string from the system callback becomes the command's error unchanged.
  EXPECT_EQ(result.error, "no hay navegador");
}

TEST(PlatformCommands, ExitHandsOnlyAnIntToTheLoop) {
  std::vector<int> requested;
  AppHandle handle;
  handle.request_exit = [&](int code) { requested.push_back(code); };
  Command exit = exit_command(handle);

  EXPECT_TRUE(exit({{"code", 0}}).ok);
  EXPECT_TRUE(exit({{"code", -1}}).ok);
  // Only codes that fit an int reach request_exit. 2147483648 is one above INT_MAX and -2147483649
  // one below INT_MIN, so both are refused, as are a fraction, a numeric string and a missing
  // code.
  for (const nlohmann::json& args :
       {nlohmann::json{{"code", 2147483648LL}}, nlohmann::json{{"code", -2147483649LL}},
        nlohmann::json{{"code", 1.5}}, nlohmann::json{{"code", "0"}}, nlohmann::json::object()}) {
    EXPECT_FALSE(exit(args).ok) << args.dump();
  }
  // Refused calls never reached the loop, and the accepted ones arrived in call order.
  EXPECT_EQ(requested, (std::vector<int>{0, -1}));
}

TEST(PlatformCommands, PickReadsThePagesRequest) {
  std::vector<PickRequest> seen;
  Command pick = pick_command([&](const PickRequest& request) {
    seen.push_back(request);
    return CommandResult::answered(nullptr);
  });
  nlohmann::json file_args = {
      {"title", "Elegir respaldo"},
      {"filters", {{{"name", "Respaldo"}, {"extensions", {"zip"}}}}},
  };
  pick(file_args);
  // A title and filters of the wrong type are dropped here, yet the request still reaches the
  // picker with directory set.
  pick({{"directory", true}, {"title", 7}, {"filters", "zip"}});
  pick({{"directory", "true"}});
  // A null JSON value, not an object, still produces a request, with folder left false.
  pick(nlohmann::json());

  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[0].folder);
  EXPECT_EQ(seen[0].title, "Elegir respaldo");
  ASSERT_NE(seen[0].filters, nullptr);
  // The filters pass through as the page's JSON and are compared as JSON values.
  EXPECT_EQ(*seen[0].filters, file_args["filters"]);
  // A title or filters of the wrong kind are left out rather than refused.
  EXPECT_TRUE(seen[1].folder);
  EXPECT_EQ(seen[1].title, "");
  EXPECT_EQ(seen[1].filters, nullptr);
  // Only a true boolean asks for a folder.
  EXPECT_FALSE(seen[2].folder);
  EXPECT_FALSE(seen[3].folder);
}

TEST(PlatformCommands, OpenerRule) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"http://localhost:8080/app/", true},
      {"https://example.com", true},
      {"mailto:a@b", true},
      {"tel:_1", true},
      {"http://a", false},  // one character after the scheme is not enough
      {"http://", false},
      {"https:///x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTP://example.com", false},
      {" http://example.com", false},
      {"velmo://localhost/index.html", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_openable_url(c.url), c.want) << c.url;
}

}  // namespace
