#pragma once
// What both window layers' page hosts do alike, whatever their engine: how the bridge answers a
// page message (under one guard), which documents count as the page, the headers of every page
// file, and the order of the fatal sequence. Each layer only makes its engine's calls around it.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge_message.h"
#include "commands.h"
#include "page_assets.h"

// The answer to one page message, ready for the engine: nothing in it throws on the way out.
struct BridgeAnswer {
  enum class Kind {
    value,    // `text` is the command's answer as JSON text
    refusal,  // `text` is the refusal the page sees, valid UTF-8
    fatal,    // `text` is the fatal message; the layer runs the fatal sequence
  };
  Kind kind = Kind::refusal;
  std::string text;

  static BridgeAnswer value(std::string json) { return {Kind::value, std::move(json)}; }
  static BridgeAnswer refusal(std::string why) { return {Kind::refusal, std::move(why)}; }
  static BridgeAnswer fatal(std::string message) { return {Kind::fatal, std::move(message)}; }
};

// Runs one command and serialises its answer under the guard: a command that throws, an answer
// with text that is not UTF-8, a refusal in another encoding all become a readable refusal; a
// FatalError becomes a fatal answer. Never throws.
BridgeAnswer answer_bridge_request(const CommandTable& table, const BridgeRequest& request);

// A whole page message: refused with "acceso denegado" unless it comes from the page's own
// document, then parsed against the secret and answered as above. Never throws.
BridgeAnswer answer_bridge_message(const CommandTable& table, std::string_view secret,
                                   std::string_view document_uri, std::string_view json_text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string readable_text(std::string_view text);

// A document of the shell's own origin.
bool is_page_uri(std::string_view uri);
// Where the page may navigate: its own origin, or the frames it writes itself ("about:blank",
// "about:srcdoc"), which take the page's origin or an opaque one.
bool is_page_or_own_document(std::string_view uri);

// The answer for a page URI with a fresh nonce for its inline style (none when the system has no
// randomness to give: the page still works, without its inline style).
PageResponse answer_page_request(const PageBundle& bundle, std::string_view uri);
// The headers every page file is served with, in order.
std::vector<std::pair<std::string, std::string>> page_response_headers(const PageResponse& answer);

// The fatal sequence's steps, which each layer supplies.
struct FatalSteps {
  // Ends the hub server's whole tree.
  std::function<void()> end_hub_tree;
  // What the layer tears down before the message (the tray icon, a blank window).
  std::function<void()> before_report;
  // Shows the message (standard error and a dialog); returns once the person closed it.
  std::function<void(const std::string&)> report;
  // Ends the process with that code; never returns.
  std::function<void(int)> end_process;
};

// The hub server's tree goes first, since the message may stay on screen for a long time; a step
// that fails does not stop the next. Ends the process with code 1.
[[noreturn]] void run_fatal_sequence(const FatalSteps& steps, const std::string& message);
