#pragma once
// Backups this installation made can be told from any other: each manifest carries an HMAC
// (SHA-256) made with a key that the installation keeps in its data folder and never writes
// anywhere else. The manifest lists every member's size and checksum, so its signature vouches
// for the whole file. A file without a valid signature was made elsewhere (another machine, an
// older version, a person): it is reported, never refused, since a restaurant moving to a new
// machine restores the old machine's backups.

#include <nlohmann/json.hpp>
#include <string>

// "hmac-sha256:" and the hexadecimal HMAC of the manifest's content (everything but its
// "signature" field) under `key_hex` (64 hexadecimal digits).
std::string manifest_signature(const nlohmann::json& manifest, const std::string& key_hex);

// The SHA-256 of the manifest's content without its signature, in hexadecimal; what the
// signature covers.
std::string manifest_content_digest(const nlohmann::json& manifest);

// Whether `signature` is the signature under `key_hex` of a manifest whose content digest is
// `content_digest`. Compared in constant time.
bool signature_matches(const std::string& signature, const std::string& content_digest,
                       const std::string& key_hex);
