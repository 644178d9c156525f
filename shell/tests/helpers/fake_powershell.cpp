// A stand-in for powershell, put on PATH by the installer tests. It writes its arguments, one per
// line, to the file named by FAKE_POWERSHELL_LOG and exits with FAKE_POWERSHELL_EXIT (default 0).

#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  if (const char* log = std::getenv("FAKE_POWERSHELL_LOG")) {
    std::ofstream out(log, std::ios::binary);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  }
  const char* code = std::getenv("FAKE_POWERSHELL_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
