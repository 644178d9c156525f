/*
 * Creates, keeps and replaces the local administrator's password, storing only an argon2id hash
 * with the email, an acknowledged flag and the time of change. The constructor loads the file and,
 * unless the first-run password was acknowledged, makes a fresh one and keeps its clear text in
 * memory. first_run hands that text out until acknowledge drops it. reset replaces the password at
 * any time, and every write goes through store.
 */
#include "admin_credentials.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "atomic_file.h"
#include "hub_log.h"

namespace fs = std::filesystem;

std::string generate_admin_password() {
  // 31 characters with no i, l, o, 0 or 1; sizeof minus one leaves out the terminating NUL, so
  // randombytes_uniform(31) draws an index 0..30 without modulo bias.
  static constexpr char kAlphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
  static constexpr char kUpper[] = "ABCDEFGHJKMNPQRSTUVWXYZ";
  std::string out;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) out.push_back('-');
    for (int i = 0; i < 5; ++i) {
      out.push_back(kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)]);
    }
    // Overwrites one of the five characters just written: after the second group out holds 11
    // characters, so the index is 6 plus 0..4.
    out[out.size() - 5 + randombytes_uniform(5)] = kUpper[randombytes_uniform(sizeof kUpper - 1)];
  }
  return out;
}

std::string hash_admin_password(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  // A nonzero result means hashing failed; the message puts that down to memory.
  if (crypto_pwhash_str_alg(out, password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("out of memory while hashing the administrator's password");
  }
  return out;
}

bool verify_admin_password(const std::string& hash, const std::string& password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

AdminCredentials::AdminCredentials(fs::path file, std::string default_email)
    : file_(std::move(file)), email_(std::move(default_email)) {
  bool acknowledged = false;
  // Locking is not needed here: no other thread can reach the object before its constructor
  // returns.
  std::ifstream in(file_);
  if (in) {
    auto stored = nlohmann::json::parse(in, nullptr, false);
    if (stored.is_object()) {
      acknowledged = stored.value("acknowledged", false);
      email_ = stored.value("email", email_);
    }
  }
  // A missing file, unreadable JSON or "acknowledged": false all fall through to a fresh password.
  if (acknowledged) return;
  // The clear password of an earlier run is gone with that run: make a new one.
  std::string password = generate_admin_password();
  // store writes the email just loaded, so a stored email survives the rewrite.
  store(hash_admin_password(password), false);
  first_run_password_ = password;
  hub_log("made the local administrator's first-run password");
}

Credentials AdminCredentials::first_run() const {
  std::lock_guard lock(mutex_);
  return {email_, first_run_password_};
}

void AdminCredentials::acknowledge() {
  std::lock_guard lock(mutex_);
  if (!first_run_password_) return;
  std::ifstream in(file_);
  auto stored = nlohmann::json::parse(in, nullptr, false);
  in.close();
  if (!stored.is_object() || !stored.contains("passwordHash")) return;
  // The hash is read back from the file, the only place it is kept. Storing it with acknowledged
  // true stops the next start from replacing the password.
  store(stored["passwordHash"].get<std::string>(), true);
  first_run_password_.reset();
  hub_log("the first-run password was acknowledged");
}

Credentials AdminCredentials::reset() {
  std::string password = generate_admin_password();
  // The slow hash is computed before mutex_ is taken, so first_run and acknowledge are not held up
  // by it.
  std::string hash = hash_admin_password(password);
  std::lock_guard lock(mutex_);
  // The new temporary password replaces the first-run one, which no longer works.
  store(hash, true);
  first_run_password_.reset();
  hub_log("reset the local administrator's password");
  return {email_, password};
}

void AdminCredentials::store(const std::string& hash, bool acknowledged) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // passwordChangedAt lets the web application close logins made before a reset.
  nlohmann::json body = {{"email", email_},
                         {"passwordHash", hash},
                         {"acknowledged", acknowledged},
                         {"passwordChangedAt", now}};
  std::string error = write_file_atomically(file_, body.dump(2) + "\n");
  if (!error.empty()) throw std::runtime_error(error);
}
