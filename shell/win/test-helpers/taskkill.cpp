// Stand-in for taskkill.exe in the Windows tests. Wine's own taskkill refuses "/T" and ends
// nothing, so the tests put this program beside their executable, where Windows looks first.
// It appends its arguments, joined by single spaces, as one line to the file named by
// VELMO_TEST_TASKKILL_LOG, then ends the process given after "/PID" and all its descendants by
// force, as "taskkill /F /T /PID {id}" does, and returns once they have ended. When
// VELMO_TEST_TASKKILL_CONSOLE names a file, it writes there "hidden" when it runs in a console of
// its own without a window (what CREATE_NO_WINDOW gives a console program), and "other"
// otherwise.

#include <windows.h>
// windows.h first: tlhelp32.h relies on its types.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

void record(int argc, wchar_t** argv) {
  const wchar_t* log = _wgetenv(L"VELMO_TEST_TASKKILL_LOG");
  if (log == nullptr) return;
  std::wstring line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += L' ';
    line += argv[i];
  }
  line += L'\n';
  FILE* file = _wfopen(log, L"ab");
  if (file == nullptr) return;
  const int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), bytes.data(), n,
                      nullptr, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// The process and its descendants, parents before children.
std::vector<DWORD> tree_of(DWORD root) {
  std::vector<PROCESSENTRY32W> all;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {root};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    all.push_back(entry);
  }
  CloseHandle(snapshot);
  std::vector<DWORD> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const PROCESSENTRY32W& p : all) {
      if (p.th32ParentProcessID == tree[i] && p.th32ProcessID != tree[i]) {
        tree.push_back(p.th32ProcessID);
      }
    }
  }
  return tree;
}

void record_console() {
  const wchar_t* path = _wgetenv(L"VELMO_TEST_TASKKILL_CONSOLE");
  if (path == nullptr) return;
  FILE* file = _wfopen(path, L"wb");
  if (file == nullptr) return;
  DWORD processes[4];
  const bool hidden = GetConsoleWindow() == nullptr && GetConsoleProcessList(processes, 4) == 1;
  std::fputs(hidden ? "hidden" : "other", file);
  std::fclose(file);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  record(argc, argv);
  record_console();
  DWORD pid = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (_wcsicmp(argv[i], L"/PID") == 0)
      pid = static_cast<DWORD>(std::wcstoul(argv[i + 1], nullptr, 10));
  }
  if (pid == 0) return 1;
  std::vector<HANDLE> ended;
  for (DWORD id : tree_of(pid)) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (process == nullptr) continue;
    TerminateProcess(process, 1);
    ended.push_back(process);
  }
  for (HANDLE process : ended) {
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
  }
  return ended.empty() ? 128 : 0;
}
