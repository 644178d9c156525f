// A scriptable child for the Windows process tests. Its steps come from its arguments or, when
// it has none (as the hub server launcher is started), from the variable VELMO_TEST_CHILD, and
// run in order:
//   env-block        writes every entry of its environment block, in the block's order
//   env-file PATH    writes the same into the file PATH (UTF-8, one entry a line)
//   say TEXT         writes TEXT and a line end (CRLF: standard output is in text mode)
//   flush            flushes standard output
//   grandchild       starts a copy of itself that sleeps, and writes "GRANDCHILD={pid}"
//   orphan           starts a copy of itself that does "grandchild" (its line comes through this
//                    program's output) and ends, and waits for it: the sleeping copy's parent
//                    has then already ended
//   sleep MS         sleeps MS milliseconds
//   wait-file PATH   waits until the file PATH exists (the test's signal to go on)
//   set-event VALUE  sets the event whose handle value (decimal) the parent passed, and writes
//                    "SET-EVENT=ok" or "SET-EVENT=failed": it succeeds only when this program
//                    inherited that handle
//   exit CODE        ends with CODE
// Standard output is fully buffered when it is a pipe, so a test that waits for a line needs a
// "flush" after it.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::wstring> steps_from_environment() {
  std::vector<std::wstring> steps;
  const wchar_t* script = _wgetenv(L"VELMO_TEST_CHILD");
  if (script == nullptr) return steps;
  std::wistringstream in(script);
  for (std::wstring word; in >> word;) steps.push_back(word);
  return steps;
}

std::string utf8(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string env_block() {
  std::string text;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) text += utf8(p) + "\n";
  FreeEnvironmentStringsW(block);
  return text;
}

void env_file(const std::wstring& path) {
  const std::string text = env_block();
  if (FILE* file = _wfopen(path.c_str(), L"wb")) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
}

void grandchild() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 60000";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // Not inheriting handles: the grandchild must not hold the test's pipe open.
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    std::printf("GRANDCHILD=failed %lu\n", GetLastError());
    return;
  }
  std::printf("GRANDCHILD=%lu\n", info.dwProcessId);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

void orphan() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" grandchild exit 0";
  // The copy writes its "GRANDCHILD=" line into this program's standard output.
  std::fflush(stdout);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &info)) {
    std::printf("ORPHAN=failed %lu\n", GetLastError());
    return;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  std::printf("ORPHAN-PARENT=%lu\n", info.dwProcessId);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> steps(argv + 1, argv + argc);
  if (steps.empty()) steps = steps_from_environment();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::wstring& step = steps[i];
    const std::wstring operand = i + 1 < steps.size() ? steps[i + 1] : L"";
    if (step == L"env-block") {
      std::fputs(env_block().c_str(), stdout);
    } else if (step == L"env-file") {
      env_file(operand);
      ++i;
    } else if (step == L"say") {
      std::printf("%s\n", utf8(operand).c_str());
      ++i;
    } else if (step == L"flush") {
      std::fflush(stdout);
    } else if (step == L"grandchild") {
      grandchild();
    } else if (step == L"orphan") {
      orphan();
    } else if (step == L"sleep") {
      Sleep(static_cast<DWORD>(std::wcstoul(operand.c_str(), nullptr, 10)));
      ++i;
    } else if (step == L"wait-file") {
      while (GetFileAttributesW(operand.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(10);
      ++i;
    } else if (step == L"set-event") {
      const auto value = static_cast<std::uintptr_t>(std::wcstoull(operand.c_str(), nullptr, 10));
      const bool set = SetEvent(reinterpret_cast<HANDLE>(value)) != FALSE;
      std::printf("SET-EVENT=%s\n", set ? "ok" : "failed");
      ++i;
    } else if (step == L"exit") {
      std::fflush(stdout);
      return _wtoi(operand.c_str());
    }
  }
  return 0;
}
