/*
 * Tests the page host's platform-independent core. answer_bridge_message checks the sending
 * document and the secret, then dispatches a JSON command to a CommandTable and turns each result
 * or exception into a BridgeAnswer. readable_text makes text valid UTF-8. The URI checks keep the
 * page at its origin. answer_page_request gives each answer a fresh nonce and fixed headers, and
 * run_fatal_sequence orders the steps of a fatal end.
 */
#include "page_host_core.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <stdexcept>

#include "fatal.h"

namespace {

// The bridge is given this same secret, so only messages built by message() pass the secret check.
const std::string kSecret(64, 'a');

// Builds a bridge message carrying the secret, the command name and an empty args object.
std::string message(const std::string& cmd) {
  return nlohmann::json{{"secret", kSecret}, {"cmd", cmd}, {"args", nlohmann::json::object()}}
      .dump();
}

// An answered value is dumped as JSON text. A refusal or a thrown std::exception becomes a refusal
// with its text made readable. FatalError becomes fatal, and any other thrown type gives a generic
// refusal. An answered value with unreadable strings is refused with a fixed message rather than
// repaired. An unknown command is refused (its text is not checked), and a foreign document or a
// missing secret is refused before any command runs.
TEST(PageHostCore, BridgeAnswersEveryOutcomeUnderTheGuard) {
  CommandTable table;
  table["ok"] = [](const nlohmann::json&) { return CommandResult::answered({{"n", 1}}); };
  table["refuses"] = [](const nlohmann::json&) { return CommandResult::refused("no, gracias"); };
  // A system message in the ANSI code page (Spanish Windows): "Operación" in Windows-1252.
  table["throws-ansi"] = [](const nlohmann::json&) -> CommandResult {
    throw std::runtime_error("No se pudo iniciar el instalador: Operaci\xF3n cancelada");
  };
  table["refuses-ansi"] = [](const nlohmann::json&) {
    return CommandResult::refused("Operaci\xF3n cancelada");
  };
  table["answers-ansi"] = [](const nlohmann::json&) {
    return CommandResult::answered("C:\\Datos\\Operaci\xF3n");
  };
  table["fatal"] = [](const nlohmann::json&) -> CommandResult {
    throw FatalError("failed to spawn Velmo Hub sidecar: gone");
  };
  table["throws-other"] = [](const nlohmann::json&) -> CommandResult { throw 7; };

  using Kind = BridgeAnswer::Kind;
  const struct {
    std::string document;
    std::string text;
    Kind kind;
    std::string answer;
  } cases[] = {
      {"velmo://localhost/index.html", message("ok"), Kind::value, R"({"n":1})"},
      {"velmo://localhost/", message("refuses"), Kind::refusal, "no, gracias"},
      {"velmo://localhost/index.html", message("throws-ansi"), Kind::refusal,
       "No se pudo iniciar el instalador: Operaci\xEF\xBF\xBDn cancelada"},
      {"velmo://localhost/index.html", message("refuses-ansi"), Kind::refusal,
       "Operaci\xEF\xBF\xBDn cancelada"},
      {"velmo://localhost/index.html", message("answers-ansi"), Kind::refusal,
       "la respuesta tiene texto que no se puede leer"},
      {"velmo://localhost/index.html", message("fatal"), Kind::fatal,
       "failed to spawn Velmo Hub sidecar: gone"},
      {"velmo://localhost/index.html", message("throws-other"), Kind::refusal, "error interno"},
      {"velmo://localhost/index.html", message("missing"), Kind::refusal, ""},
      // Another document (a frame of another origin, the page navigated away) or no secret.
      {"https://example.com/frame.html", message("ok"), Kind::refusal, "acceso denegado"},
      {"about:blank", message("ok"), Kind::refusal, "acceso denegado"},
      {"velmo://localhost/index.html", R"({"cmd":"ok"})", Kind::refusal, "acceso denegado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document + " " + c.text);
    BridgeAnswer answer = answer_bridge_message(table, kSecret, c.document, c.text);
    EXPECT_EQ(answer.kind, c.kind);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.text, c.answer);
    }
    // Whatever happened, the text can go to the page's JSON as it is.
    EXPECT_NO_THROW((void)nlohmann::json(answer.text).dump());
  }
}

// Each byte of an invalid sequence becomes its own replacement sequence. That covers a cut-short
// lead byte, each byte of an overlong form, a surrogate and a code point above U+10FFFF. Valid
// multibyte text, including a four-byte character, passes unchanged.
TEST(PageHostCore, ReadableTextReplacesOnlyInvalidSequences) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Operación", "Operación"},
      {"\xF0\x9F\x8D\xB2 sopa", "\xF0\x9F\x8D\xB2 sopa"},
      {"a\xF3z", "a\xEF\xBF\xBDz"},
      {"\xC3", "\xEF\xBF\xBD"},                                                  // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(readable_text(c.in), c.out) << c.in;
}

TEST(PageHostCore, ThePageStaysAtItsOrigin) {
  const struct {
    const char* uri;
    bool page;
    bool may_navigate;
  } cases[] = {
      {"velmo://localhost/index.html", true, true},
      {"velmo://localhost/", true, true},
      {"velmo://localhost/assets/a.js?x#y", true, true},
      {"about:blank", false, true},
      {"about:srcdoc", false, true},
      {"about:blank#x", false, false},
      {"velmo://elsewhere/index.html", false, false},
      {"https://localhost/index.html", false, false},
      {"file:///C:/x.html", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_page_uri(c.uri), c.page) << c.uri;
    EXPECT_EQ(is_page_or_own_document(c.uri), c.may_navigate) << c.uri;
  }
}

// Two requests for the same file get different policies, because each draws a new 32-hex-digit
// nonce that appears both in the policy and as the style's nonce attribute.
TEST(PageHostCore, PageFilesCarryTheirPolicyAndAFreshNonce) {
  const std::array<PageFile, 1> files{
      PageFile{"/index.html", "<html><head><style>a{}</style></head></html>"}};
  const PageBundle bundle{files, {}};
  PageResponse first = answer_page_request(bundle, "velmo://localhost/index.html");
  PageResponse second = answer_page_request(bundle, "velmo://localhost/index.html");
  ASSERT_EQ(first.status, 200);
  std::smatch nonce;
  ASSERT_TRUE(std::regex_search(first.content_policy, nonce, std::regex("'nonce-([0-9a-f]{32})'")));
  EXPECT_NE(first.body.find("nonce=\"" + nonce[1].str() + "\""), std::string::npos);
  EXPECT_NE(first.content_policy, second.content_policy);

  // The headers come in a fixed order, and the policy header carries the response's own policy.
  const auto headers = page_response_headers(first);
  const std::vector<std::pair<std::string, std::string>> want{
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy", first.content_policy},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"}};
  EXPECT_EQ(headers, want);
  EXPECT_EQ(answer_page_request(bundle, "velmo://localhost/nope.js").status, 404);
}

// Thrown by the end step so the test can stop run_fatal_sequence at the point where the process
// would end.
struct Ended {
  int code;
};

TEST(PageHostCore, FatalSequenceEndsTheTreeBeforeTheMessage) {
  // Whether or not ending the tree throws, the tray step, the report of the given text and the end
  // with code 1 still follow in that order.
  for (bool tree_step_fails : {false, true}) {
    std::vector<std::string> steps;
    FatalSteps fatal{[&] {
                       steps.push_back("tree");
                       if (tree_step_fails) throw std::runtime_error("taskkill missing");
                     },
                     [&] { steps.push_back("tray"); },
                     [&](const std::string& text) { steps.push_back("report: " + text); },
                     [&](int code) {
                       steps.push_back("end " + std::to_string(code));
                       throw Ended{code};
                     }};
    EXPECT_THROW(run_fatal_sequence(fatal, "failed to write hub.env: disk full"), Ended);
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "tree", "tray", "report: failed to write hub.env: disk full", "end 1"}));
  }
}

}  // namespace
