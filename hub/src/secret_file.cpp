/*
 * Loads the hub's secret, 64 lowercase hexadecimal digits, from its file, or makes a new one from
 * 32 random libsodium bytes and writes it atomically. A kept file that group or others could read
 * is narrowed to owner read and write.
 */
#include "secret_file.h"

#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <fstream>

#include "atomic_file.h"
#include "hex.h"

namespace fs = std::filesystem;

std::optional<std::string> load_or_make_secret(const fs::path& file, std::string& error) {
  {
    std::ifstream in(file);
    std::string secret;
    if (in >> secret && is_lower_hex(secret, 64)) {
      // A copy of the data folder may have widened the file's mode; only the hub reads it.
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
          ::chmod(file.c_str(), S_IRUSR | S_IWUSR) != 0) {
        error = "cannot make " + file.string() + " private";
        return std::nullopt;
      }
      return secret;
    }
  }
  if (sodium_init() < 0) {
    error = "cannot initialise libsodium";
    return std::nullopt;
  }
  std::array<unsigned char, 32> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  std::string secret = to_hex(bytes.data(), bytes.size());
  // The raw random bytes are wiped once their hex form has been made.
  sodium_memzero(bytes.data(), bytes.size());
  error = write_file_atomically(file, secret + "\n");
  if (!error.empty()) return std::nullopt;
  return secret;
}
