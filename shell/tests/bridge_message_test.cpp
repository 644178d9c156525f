/*
 * Checks parse_bridge_message, which takes the raw text of a message and the expected secret and
 * yields either a BridgeRequest with its command name and arguments, or a refusal text. The first
 * test runs a table of messages through it. The second checks the nesting limit, which is applied
 * before arguments are copied, and shows that brackets inside strings are not counted toward it.
 */
#include "bridge_message.h"

#include <gtest/gtest.h>

namespace {

TEST(BridgeMessage, RequestsAndRefusals) {
  const std::string secret(32, 'k');
  const struct {
    std::string text;
    std::string refusal;  // empty: a request for "cmd" below
    std::string cmd;
    // An absent args is expected back as an empty object, while args given as an array comes back
    // as that same array.
    nlohmann::json args;
  } cases[] = {
      {R"({"secret":")" + secret + R"(","cmd":"get_port"})", "", "get_port",
       nlohmann::json::object()},
      {R"({"secret":")" + secret + R"(","cmd":"run_installer","args":{"path":"a"}})",
       "",
       "run_installer",
       {{"path", "a"}}},
      {R"({"secret":")" + secret + R"(","cmd":"x","args":[1]})", "", "x", {1}},
      {R"({"secret":")" + secret + R"(x","cmd":"get_port"})", "acceso denegado", "", {}},
      {R"({"secret":")" + secret.substr(1) + R"(k","cmd":"get_port"})", "", "get_port",
       nlohmann::json::object()},
      {R"({"secret":")" + secret.substr(1) + R"(j","cmd":"get_port"})", "acceso denegado", "", {}},
      {R"({"cmd":"get_port"})", "acceso denegado", "", {}},
      {R"({"secret":1,"cmd":"get_port"})", "acceso denegado", "", {}},
      {R"(["secret"])", "acceso denegado", "", {}},
      {"not json", "acceso denegado", "", {}},
      {"", "acceso denegado", "", {}},
      {R"({"secret":")" + secret + R"("})", "falta el nombre de la orden", "", {}},
      {R"({"secret":")" + secret + R"(","cmd":7})", "falta el nombre de la orden", "", {}},
  };
  // The secret built from substr(1) plus 'k' equals the real one and is accepted, while the 'j'
  // variant differs only in its last character and is refused. Missing, non-string, non-object and
  // unparsable input all get the same refusal as a wrong secret. Only a message with the correct
  // secret gets the refusal about the command name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_bridge_message(c.text, secret);
    if (!c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_EQ(std::get<std::string>(parsed), c.refusal);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<BridgeRequest>(parsed));
    EXPECT_EQ(std::get<BridgeRequest>(parsed).cmd, c.cmd);
    EXPECT_EQ(std::get<BridgeRequest>(parsed).args, c.args);
  }
}

TEST(BridgeMessage, DeeplyNestedArgumentsAreRefusedBeforeTheyAreCopied) {
  const std::string secret(32, 'k');
  const auto message = [&](std::size_t depth, const std::string& inside = "") {
    // For message(2), args is [[]]: depth counts only the array levels, and the outer object adds
    // one more.
    return R"({"secret":")" + secret + R"(","cmd":"x","args":)" + std::string(depth, '[') + inside +
           std::string(depth, ']') + "}";
  };
  // A million levels: copying them would overflow the stack.
  const auto deep = parse_bridge_message(message(1000000), secret);
  ASSERT_TRUE(std::holds_alternative<std::string>(deep));
  EXPECT_EQ(std::get<std::string>(deep), "el mensaje está anidado demasiado hondo");
  // The limit: 64 levels with the message itself.
  EXPECT_TRUE(std::holds_alternative<BridgeRequest>(parse_bridge_message(message(63), secret)));
  // 63 array levels plus the enclosing object make 64 and pass; 64 levels make 65 and are refused.
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_bridge_message(message(64), secret)));
  // Brackets inside strings are text.
  const std::string brackets = "\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"";
  const auto text = parse_bridge_message(message(1, brackets), secret);
  ASSERT_TRUE(std::holds_alternative<BridgeRequest>(text));
  // 200 '[' characters, one quote from the escape, and 200 '{' characters give 401. The escaped
  // quote must not end the string, or the braces after it would count as nesting.
  EXPECT_EQ(std::get<BridgeRequest>(text).args[0].get<std::string>().size(), 401u);
}

}  // namespace
