#pragma once
// The restaurant's local administrator. Only a slow hash of the password is stored (admin.json
// in the data folder); the clear password lives in memory only, for as long as the dashboard
// has to show it once.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

struct Credentials {
  std::string email;
  std::optional<std::string> password;
};

class AdminCredentials {
 public:
  // At first start, and at every start before the first-run password was acknowledged, makes a
  // new password and stores its hash. Throws std::runtime_error when the hash cannot be stored.
  AdminCredentials(std::filesystem::path file, std::string default_email);

  // The first-run password while it is not acknowledged; afterwards none.
  Credentials first_run() const;
  void acknowledge();
  // A new temporary password replaces the stored hash; the old password stops verifying.
  // Throws std::runtime_error when the hash cannot be stored.
  Credentials reset();

 private:
  void store(const std::string& hash, bool acknowledged);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::string email_;
  std::optional<std::string> first_run_password_;
};

// A readable password: four groups of five letters and digits without look-alikes, one of them
// upper case, joined by "-"; about 100 bits.
std::string generate_admin_password();
// argon2id, libsodium's interactive limits, in the encoded form that carries its parameters.
std::string hash_admin_password(const std::string& password);
bool verify_admin_password(const std::string& hash, const std::string& password);
