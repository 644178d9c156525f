// Child processes on Windows: CreateProcessW with a Unicode environment block, the child's
// standard output through an anonymous pipe, and `taskkill` for ending a whole tree.
//
// Beside taskkill, every child started with spawn() goes into a Job object of its own that ends
// all of the job's processes when its last handle closes. So the whole tree also goes when the
// shell itself is ended from Task Manager or crashes, and descendants whose parent has already
// ended (which taskkill /T cannot find by parent) go too.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "wide_text.h"

namespace platform {
namespace {

using win32::widen;

std::system_error last_error() {
  return std::system_error(static_cast<int>(GetLastError()), win32::system_category());
}

HANDLE as_handle(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}
std::intptr_t as_value(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

void close_if_open(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds
// blanks or quotes, with backslashes doubled only where they precede a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
  line.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring command_line(const SpawnSpec& spec) {
  // The program name follows the rule for the first word: quotes only group, since a file
  // name cannot hold a quote.
  std::wstring line = L"\"" + spec.program.wstring() + L"\"";
  for (const std::string& arg : spec.args) append_argument(line, widen(arg));
  return line;
}

struct EnvEntry {
  std::wstring name;
  std::wstring value;
};

bool same_name(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::vector<EnvEntry> own_environment() {
  std::vector<EnvEntry> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    const std::wstring_view entry(p);
    // The per-drive working folders are kept as hidden entries whose names begin with "="
    // ("=C:=C:\dir"), so the name ends at the first "=" after the first character.
    const std::size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    entries.push_back({std::wstring(entry.substr(0, eq)), std::wstring(entry.substr(eq + 1))});
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

// Windows treats variable names without regard to letter case, so a setting replaces any
// variable of the same name however it is written.
void apply_setting(std::vector<EnvEntry>& entries, const std::string& name,
                   const std::string& value) {
  // A name that is empty or holds "=" or NUL would corrupt the block (and Windows refuses such
  // names anyway); such a setting cannot be passed on.
  if (name.empty() || name.find_first_of(std::string("=\0", 2)) != std::string::npos) return;
  if (value.find('\0') != std::string::npos) return;
  EnvEntry setting{widen(name), widen(value)};
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const EnvEntry& e) { return same_name(e.name, setting.name); });
  if (it == entries.end()) {
    entries.push_back(std::move(setting));
  } else {
    *it = std::move(setting);
  }
}

// CreateProcessW wants the block sorted by name, without regard to case, in ordinal order.
std::vector<wchar_t> environment_block(
    const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<EnvEntry> entries = own_environment();
  for (const auto& [name, value] : env) apply_setting(entries, name, value);
  std::stable_sort(entries.begin(), entries.end(), [](const EnvEntry& a, const EnvEntry& b) {
    return CompareStringOrdinal(a.name.data(), static_cast<int>(a.name.size()), b.name.data(),
                                static_cast<int>(b.name.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::vector<wchar_t> block;
  for (const EnvEntry& e : entries) {
    block.insert(block.end(), e.name.begin(), e.name.end());
    block.push_back(L'=');
    block.insert(block.end(), e.value.begin(), e.value.end());
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// An inheritable copy of one of the shell's standard handles, or nothing when it has none.
HANDLE inheritable_copy(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring system_folder(UINT (*query)(wchar_t*, UINT)) {
  wchar_t buffer[MAX_PATH];
  const UINT n = query(buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

// Finds a program given by bare name ("taskkill") the way Windows does (the shell's own folder,
// the system folders, then PATH) but never in the working folder, where anyone who can write a
// file there could put a program of the same name. PATH entries that are not absolute would bring
// the working folder back, so they are skipped too.
std::wstring find_program(const std::filesystem::path& name) {
  std::filesystem::path file = name;
  if (!file.has_extension()) file += L".exe";
  std::vector<std::filesystem::path> folders;
  wchar_t own[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
  if (n > 0 && n < MAX_PATH) folders.push_back(std::filesystem::path(own).parent_path());
  folders.emplace_back(system_folder(GetSystemDirectoryW));
  folders.emplace_back(system_folder(GetWindowsDirectoryW));
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring entry = path.substr(start, end - start);
    std::erase(entry, L'"');
    folders.emplace_back(entry);
    start = end + 1;
  }
  for (const std::filesystem::path& folder : folders) {
    if (folder.empty() || !folder.is_absolute()) continue;
    const std::wstring candidate = (folder / file).wstring();
    if (is_file(candidate)) return candidate;
  }
  throw std::system_error(ERROR_FILE_NOT_FOUND, win32::system_category());
}

// Which standard handles the child gets. Null members are taken from the shell.
struct Streams {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
};

// Every inheritable handle of this process reaches every child created while it exists. Were two
// children started at once, one could inherit the other's pipe end and keep that pipe open after
// its own child ended, so the reader would never see the end. Creating the inheritable handles,
// the process, and closing them again is therefore done one child at a time.
std::mutex& creation_lock() {
  static std::mutex lock;
  return lock;
}

// Called with creation_lock held. `streams` holds inheritable handles owned by the caller.
PROCESS_INFORMATION create(const SpawnSpec& spec, const Streams& streams, HANDLE job = nullptr) {
  const std::wstring program =
      spec.program.has_parent_path() ? spec.program.wstring() : find_program(spec.program);
  std::wstring line = command_line(spec);
  std::vector<wchar_t> env;
  if (!spec.env.empty()) env = environment_block(spec.env);

  HANDLE in = streams.in != nullptr ? nullptr : inheritable_copy(GetStdHandle(STD_INPUT_HANDLE));
  HANDLE out = streams.out != nullptr ? nullptr : inheritable_copy(GetStdHandle(STD_OUTPUT_HANDLE));
  HANDLE err = streams.err != nullptr ? nullptr : inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.in != nullptr ? streams.in : in;
  startup.StartupInfo.hStdOutput = streams.out != nullptr ? streams.out : out;
  startup.StartupInfo.hStdError = streams.err != nullptr ? streams.err : err;

  // The child inherits its three standard handles and nothing else: a handle that a library of
  // the shell made inheritable (a log file, a socket) would otherwise stay open as long as the
  // hub server runs.
  std::vector<HANDLE> inherited;
  for (HANDLE h : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                   startup.StartupInfo.hStdError}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE &&
        std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  std::vector<char> attribute_storage;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  if (!inherited.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_storage.resize(size);
    attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
      attributes = nullptr;
    }
  }
  startup.lpAttributeList = attributes;

  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (attributes != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (spec.no_window) flags |= CREATE_NO_WINDOW;
  // Suspended until it is in its job, so that nothing it starts escapes the job.
  if (job != nullptr) flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION info{};
  const BOOL ok =
      CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                     env.empty() ? nullptr : env.data(), nullptr, &startup.StartupInfo, &info);
  if (attributes != nullptr) DeleteProcThreadAttributeList(attributes);
  const DWORD error = GetLastError();
  close_if_open(in);
  close_if_open(out);
  close_if_open(err);
  if (!ok) throw std::system_error(static_cast<int>(error), win32::system_category());
  if (job != nullptr) {
    // Without the job the child is still supervised through taskkill; it must not stay
    // suspended.
    AssignProcessToJobObject(job, info.hProcess);
    ResumeThread(info.hThread);
  }
  return info;
}

Child child_of(const PROCESS_INFORMATION& info) {
  Child child;
  child.pid = info.dwProcessId;
  child.process_handle = as_value(info.hProcess);
  child.thread_handle = as_value(info.hThread);
  return child;
}

// The job of each child started by spawn(), by its process handle.
std::mutex& jobs_lock() {
  static std::mutex lock;
  return lock;
}
std::map<std::intptr_t, HANDLE>& jobs() {
  static std::map<std::intptr_t, HANDLE> all;
  return all;
}

HANDLE take_job(const Child& child) {
  std::lock_guard guard(jobs_lock());
  auto it = jobs().find(child.process_handle);
  if (it == jobs().end()) return nullptr;
  HANDLE job = it->second;
  jobs().erase(it);
  return job;
}

HANDLE new_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

bool job_is_empty(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                 nullptr)) {
    return true;
  }
  return info.ActiveProcesses == 0;
}

// Ends what is left in the job and waits, a few seconds at most, until it is empty: a new hub
// server must not race the old one's processes for their ports.
void end_job(HANDLE job) {
  TerminateJobObject(job, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!job_is_empty(job) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  CloseHandle(job);
}

HANDLE open_null_device() {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

namespace {

Spawned spawn_child(const SpawnSpec& spec, bool own_job) {
  std::lock_guard guard(creation_lock());
  Streams streams;
  HANDLE read_end = nullptr;
  if (spec.pipe_stdout) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    if (!CreatePipe(&read_end, &streams.out, &inherit, 0)) throw last_error();
    // Only the write end goes to the child; the read end stays with the shell.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE job = own_job ? new_job() : nullptr;
  PROCESS_INFORMATION info{};
  try {
    info = create(spec, streams, job);
  } catch (...) {
    close_if_open(read_end);
    close_if_open(streams.out);
    close_if_open(job);
    throw;
  }
  if (job != nullptr) {
    std::lock_guard jobs_guard(jobs_lock());
    jobs()[as_value(info.hProcess)] = job;
  }
  // The shell's copy of the write end must go, or the pipe stays open after the child ends.
  close_if_open(streams.out);

  Spawned spawned;
  spawned.child = child_of(info);
  if (read_end != nullptr) spawned.stdout_pipe = ReadPipe{as_value(read_end)};
  return spawned;
}

}  // namespace

Spawned spawn(const SpawnSpec& spec) {
  return spawn_child(spec, true);
}

long read_pipe(ReadPipe pipe, char* buf, std::size_t n) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  for (;;) {
    DWORD got = 0;
    if (ReadFile(as_handle(pipe.fd), buf, want, &got, nullptr)) {
      // A zero-byte write by the child arrives as a zero-byte read; only a closed pipe is the
      // end of the stream.
      if (got == 0 && want > 0) continue;
      return static_cast<long>(got);
    }
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
}

void close_pipe(ReadPipe pipe) {
  if (pipe.fd != -1 && pipe.fd != 0) CloseHandle(as_handle(pipe.fd));
}

std::optional<bool> has_exited(Child& child) {
  if (child.process_handle == 0) return std::nullopt;
  switch (WaitForSingleObject(as_handle(child.process_handle), 0)) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      return std::nullopt;
  }
}

int wait_exit(Child& child) {
  const HANDLE process = as_handle(child.process_handle);
  if (process == nullptr || WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

void kill_tree(Child& child) {
  SpawnSpec spec;
  spec.program = "taskkill";
  spec.args = {"/F", "/T", "/PID", std::to_string(child.pid)};
  // No console window flashes up while the tree is ended.
  spec.no_window = true;
  try {
    PROCESS_INFORMATION info{};
    {
      std::lock_guard guard(creation_lock());
      // Empty input; what taskkill writes is of no interest.
      HANDLE null_device = open_null_device();
      if (null_device == INVALID_HANDLE_VALUE) return;
      try {
        info = create(spec, Streams{null_device, null_device, null_device});
      } catch (...) {
        CloseHandle(null_device);
        throw;
      }
      CloseHandle(null_device);
    }
    Child killer = child_of(info);
    wait_exit(killer);
    release(killer);
  } catch (const std::system_error&) {
    // Without taskkill the child may survive; the caller goes on regardless.
  }
  if (HANDLE job = take_job(child)) end_job(job);
}

void release(Child& child) {
  // Closing the job ends whatever the child left running in it.
  if (HANDLE job = take_job(child)) CloseHandle(job);
  HANDLE process = as_handle(child.process_handle);
  HANDLE thread = as_handle(child.thread_handle);
  close_if_open(process);
  close_if_open(thread);
  child.process_handle = 0;
  child.thread_handle = 0;
}

int run_and_wait(const SpawnSpec& spec) {
  SpawnSpec plain = spec;
  plain.pipe_stdout = false;
  // Not in a job: what it starts (an installer behind the elevation prompt) outlives it.
  Spawned spawned = spawn_child(plain, false);
  const int code = wait_exit(spawned.child);
  release(spawned.child);
  return code;
}

void end_run_leftovers() {
  // Each child's job ended its descendants when the child was released.
}

}  // namespace platform
