#include "page_host_core.h"

#include <cstdlib>

#include "fatal.h"
#include "random_hex.h"

namespace {

constexpr const char* kUnreadableAnswer = "la respuesta tiene texto que no se puede leer";

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string readable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

BridgeAnswer answer_bridge_request(const CommandTable& table, const BridgeRequest& request) {
  try {
    CommandResult result = dispatch(table, request.cmd, request.args);
    if (!result.ok) return BridgeAnswer::refusal(readable_text(result.error));
    // Serialised here, under the guard: the JSON writer throws on text that is not UTF-8.
    return BridgeAnswer::value(result.answer.dump());
  } catch (const FatalError& e) {
    return BridgeAnswer::fatal(e.what());
  } catch (const nlohmann::json::type_error&) {
    return BridgeAnswer::refusal(kUnreadableAnswer);
  } catch (const std::exception& e) {
    // A cause from the system (a file name, a system message) may not be UTF-8.
    return BridgeAnswer::refusal(readable_text(e.what()));
  } catch (...) {
    return BridgeAnswer::refusal("error interno");
  }
}

BridgeAnswer answer_bridge_message(const CommandTable& table, std::string_view secret,
                                   std::string_view document_uri, std::string_view json_text) {
  if (!is_page_uri(document_uri)) return BridgeAnswer::refusal("acceso denegado");
  auto parsed = parse_bridge_message(json_text, secret);
  if (const auto* why = std::get_if<std::string>(&parsed)) return BridgeAnswer::refusal(*why);
  return answer_bridge_request(table, std::get<BridgeRequest>(parsed));
}

bool is_page_uri(std::string_view uri) {
  return !page_path_of(uri).empty();
}

bool is_page_or_own_document(std::string_view uri) {
  return is_page_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

PageResponse answer_page_request(const PageBundle& bundle, std::string_view uri) {
  std::string nonce;
  try {
    nonce = random_hex(16);
  } catch (const std::exception&) {
    // Without a nonce the page's inline style is refused; the page still works.
  }
  return serve_page_file(bundle, uri, nonce);
}

std::vector<std::pair<std::string, std::string>> page_response_headers(const PageResponse& answer) {
  return {{"Content-Type", answer.content_type},
          {"Content-Security-Policy", answer.content_policy},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"}};
}

void run_fatal_sequence(const FatalSteps& steps, const std::string& message) {
  const auto attempt = [](const std::function<void()>& step) {
    if (!step) return;
    try {
      step();
    } catch (...) {
      // The person must still be told, and the process must still end.
    }
  };
  attempt(steps.end_hub_tree);
  attempt(steps.before_report);
  attempt([&] {
    if (steps.report) steps.report(message);
  });
  if (steps.end_process) steps.end_process(1);
  std::exit(1);
}
