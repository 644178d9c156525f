// Stand-in for powershell.exe in the Windows tests (Wine's own does nothing and exits 0). It
// writes each of its arguments, one per line in UTF-8, to the file named by
// FAKE_POWERSHELL_LOG, and ends with the exit code in FAKE_POWERSHELL_EXIT (0 when
// unset). When VELMO_TEST_POWERSHELL_CONSOLE names a file, it writes there "hidden" when it runs
// in a console of its own without a window (what CREATE_NO_WINDOW gives a console program), and
// "other" otherwise.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (const wchar_t* log = _wgetenv(L"FAKE_POWERSHELL_LOG")) {
    if (FILE* file = _wfopen(log, L"wb")) {
      for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        const int n = WideCharToMultiByte(CP_UTF8, 0, arg.c_str(), static_cast<int>(arg.size()),
                                          nullptr, 0, nullptr, nullptr);
        std::string bytes(static_cast<std::size_t>(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, arg.c_str(), static_cast<int>(arg.size()), bytes.data(), n,
                            nullptr, nullptr);
        bytes += '\n';
        std::fwrite(bytes.data(), 1, bytes.size(), file);
      }
      std::fclose(file);
    }
  }
  if (const wchar_t* path = _wgetenv(L"VELMO_TEST_POWERSHELL_CONSOLE")) {
    if (FILE* file = _wfopen(path, L"wb")) {
      DWORD processes[4];
      const bool hidden = GetConsoleWindow() == nullptr && GetConsoleProcessList(processes, 4) == 1;
      std::fputs(hidden ? "hidden" : "other", file);
      std::fclose(file);
    }
  }
  const wchar_t* code = _wgetenv(L"FAKE_POWERSHELL_EXIT");
  return code != nullptr ? _wtoi(code) : 0;
}
