#include <windows.h>
// windows.h first: sddl.h relies on its types.
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "wide_text.h"

namespace platform {
namespace {

std::system_error last_error() {
  return std::system_error(static_cast<int>(GetLastError()), win32::system_category());
}

struct LocalDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The current user's SID in its text form ("S-1-5-21-...").
std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw last_error();
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
  const BOOL ok = GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
  CloseHandle(token);
  if (!ok) throw last_error();
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
    throw last_error();
  }
  std::unique_ptr<wchar_t, LocalDeleter> owned(text);
  return std::wstring(text);
}

std::atomic<unsigned> next_draft{0};

}  // namespace

// A new file gets an access list of its own instead of the folder's: under ProgramData every
// local user could otherwise read it. Only its owner, the system and the administrators may use
// it, as with mode 0600 elsewhere. An existing file is truncated and keeps its access list.
void write_private_file(const std::filesystem::path& path, std::string_view content) {
  const std::wstring sddl = L"D:P(A;;FA;;;" + current_user_sid() + L")(A;;FA;;;SY)(A;;FA;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    throw last_error();
  }
  std::unique_ptr<void, LocalDeleter> owned(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};

  // CREATE_ALWAYS applies the descriptor only when it creates the file.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw last_error();
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, content.data(), chunk, &written, nullptr) || written == 0) {
      const std::system_error error = last_error();
      CloseHandle(file);
      throw error;
    }
    content.remove_prefix(written);
  }
  if (!CloseHandle(file)) throw last_error();
}

// The draft beside the file gets its access list when it is created and keeps it when it is
// moved; a move without MOVEFILE_REPLACE_EXISTING never replaces an existing file, so of two
// processes creating the same file exactly one succeeds.
bool create_private_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path draft = path;
  draft += L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(next_draft++) +
           L".new";
  DeleteFileW(draft.c_str());  // a draft left by a process that ended half way
  try {
    write_private_file(draft, content);
  } catch (...) {
    DeleteFileW(draft.c_str());
    throw;
  }
  if (MoveFileExW(draft.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD error = GetLastError();
  DeleteFileW(draft.c_str());
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  throw std::system_error(static_cast<int>(error), win32::system_category());
}

namespace {

// Opens the file, waiting a moment while Windows answers a sharing violation. That is what a
// second shell starting at the same time meets in the instant after the first one moved a new
// hub.env into place (the move's handle, open for deletion, is closed just after), and what a
// virus scanner looking at the file causes; both pass within milliseconds. A file that stays
// refused for a second is reported.
HANDLE open_patiently(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  for (int attempt = 0;; ++attempt) {
    HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    const DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) || attempt >= 50) {
      throw std::system_error(static_cast<int>(error), win32::system_category());
    }
    Sleep(20);
  }
}

struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() { CloseHandle(handle); }
};

}  // namespace

std::string read_small_file(const std::filesystem::path& path, std::size_t limit) {
  HANDLE file = open_patiently(path, GENERIC_READ, OPEN_EXISTING);
  const HandleCloser closer{file};
  // A folder cannot be opened this way; a device or a pipe can, and is no file to read whole.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    throw std::system_error(ERROR_INVALID_FUNCTION, win32::system_category());
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) throw last_error();
    if (got == 0) return content;
    if (content.size() + got > limit) {
      throw std::system_error(ERROR_FILE_TOO_LARGE, win32::system_category());
    }
    content.append(buffer, got);
  }
}

void append_to_file(const std::filesystem::path& path, std::string_view tail) {
  HANDLE file = open_patiently(path, FILE_APPEND_DATA, OPEN_EXISTING);
  const HandleCloser closer{file};
  while (!tail.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(tail.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, tail.data(), chunk, &written, nullptr) || written == 0) {
      throw last_error();
    }
    tail.remove_prefix(written);
  }
}

FileLock::FileLock(const std::filesystem::path& path) : handle_(0) {
  // Every holder opens the file with full sharing; the lock on its first byte is what excludes.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw last_error();
  OVERLAPPED at{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    const std::system_error error = last_error();
    CloseHandle(file);
    throw error;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

FileLock::~FileLock() {
  // Closing the handle releases the lock.
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace platform
