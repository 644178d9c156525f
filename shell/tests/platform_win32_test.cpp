// The Win32 folders, the logon start entry in the registry, and the executable's resources
// (version information, manifest, icon group), read back under Wine.

#include <windows.h>
// windows.h first: these rely on its types.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "helpers/test_support.h"
#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;

// read_value and the logon-start test open both keys under HKEY_CURRENT_USER. Each key holds a
// value under the same name: a string in the Run key and a binary mark in the StartupApproved key.
constexpr const wchar_t* kRunKey = LR"(SOFTWARE\Microsoft\Windows\CurrentVersion\Run)";
constexpr const wchar_t* kApprovedKey =
    LR"(SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run)";

// Sets or removes a variable of the process environment for the life of the object.
class ScopedWideEnv {
 public:
  // A null buffer makes GetEnvironmentVariableW return the size including the terminator. The
  // second call returns the length without it, so the resize trims the terminator before the value
  // is saved. had_ records that a value existed, so the destructor knows to restore it rather than
  // delete it.
  ScopedWideEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      old_.resize(n);
      old_.resize(GetEnvironmentVariableW(name, old_.data(), n));
      had_ = true;
    }
    SetEnvironmentVariableW(name, value);
  }
  // A null value deletes the variable, so a name that was unset before the object is unset again
  // afterwards.
  ~ScopedWideEnv() { SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }
  // Copying is deleted so that exactly one object restores a given variable.
  ScopedWideEnv(const ScopedWideEnv&) = delete;
  ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

 private:
  std::wstring name_;
  std::wstring old_;
  bool had_ = false;
};

TEST(Win32Paths, ProgramDataFromTheEnvironmentElseTheFixedFolder) {
  struct Case {
    const wchar_t* value;  // nullptr: unset
    std::wstring expected;
  };
  // 0xD800 is a high surrogate with no low surrogate after it, so the value is not valid UTF-16.
  // The case expects program_data_dir to fall back to the fixed folder instead of using the value.
  const wchar_t lone_surrogate[] = {L'D', L':', L'\\', 0xD800, L'x', 0};
  const std::vector<Case> cases = {
      {LR"(D:\Datos)", LR"(D:\Datos)"},
      {nullptr, LR"(C:\ProgramData)"},
      {lone_surrogate, LR"(C:\ProgramData)"},
  };
  for (const Case& c : cases) {
    // A null value unsets the variable for this iteration only; the destructor at the end of the
    // loop body restores it.
    ScopedWideEnv env(L"ProgramData", c.value);
    EXPECT_EQ(platform::program_data_dir().wstring(), c.expected)
        << (c.value != nullptr ? "set" : "unset");
  }
}

TEST(Win32Paths, ExecutableResourceAndTemporaryFolders) {
  wchar_t module[MAX_PATH];
  // n is the length without the terminator, so the built wstring holds exactly the module path.
  const DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
  EXPECT_EQ(platform::executable_path().wstring(), std::wstring(module, n));
  EXPECT_EQ(platform::resource_dir().wstring(), fs::path(module).parent_path().wstring());
  EXPECT_STREQ(platform::exe_suffix(), ".exe");

  wchar_t temp[MAX_PATH + 1];
  // GetTempPathW returns the length without the terminator, and its path ends in a backslash.
  // temp_dir must therefore keep that trailing separator to compare equal.
  const DWORD t = GetTempPathW(MAX_PATH + 1, temp);
  EXPECT_EQ(platform::temp_dir().wstring(), std::wstring(temp, t));
}

// The first query has a null buffer and only learns the size and type; the second fills the
// buffer. A key that fails to open yields an empty vector and leaves type unchanged. The final
// resize keeps only the bytes that the second call reported.
std::vector<BYTE> read_value(const wchar_t* key_path, DWORD& type) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key_path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return {};
  }
  DWORD size = 0;
  RegQueryValueExW(key, L"Velmo Hub", nullptr, &type, nullptr, &size);
  std::vector<BYTE> data(size);
  RegQueryValueExW(key, L"Velmo Hub", nullptr, &type, data.data(), &size);
  RegCloseKey(key);
  data.resize(size);
  return data;
}

// Builds REG_SZ data the way the registry stores it: the UTF-16 units plus a terminating null. A
// 3-character string therefore gives 8 bytes.
std::vector<BYTE> bytes_of(const std::wstring& text) {
  std::vector<BYTE> bytes((text.size() + 1) * sizeof(wchar_t));
  std::memcpy(bytes.data(), text.c_str(), bytes.size());
  return bytes;
}

TEST(Win32LogonStart, WritesTheRunValueAndTheEnabledMarkByteForByte) {
  const fs::path executable = LR"(C:\Program Files\Velmo Hub\Velmo Hub.exe)";
  const std::vector<BYTE> enabled = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

  // A fresh user hive has no StartupApproved\Run key at all: it must be created.
  RegDeleteKeyW(HKEY_CURRENT_USER, kApprovedKey);
  platform::register_logon_start(executable);
  DWORD type = 0;
  // The Run value is the executable path unquoted and followed by one space, stored byte for byte,
  // including the terminator.
  EXPECT_EQ(read_value(kRunKey, type), bytes_of(LR"(C:\Program Files\Velmo Hub\Velmo Hub.exe )"));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(read_value(kApprovedKey, type), enabled);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));

  // Switched off in the system's settings and pointed elsewhere: the next start restores both.
  HKEY key = nullptr;
  // Puts foreign data into both values: a different 12-byte binary mark, and a REG_EXPAND_SZ
  // command with quotes and an argument.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kApprovedKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  const BYTE disabled[12] = {3, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01};
  RegSetValueExW(key, L"Velmo Hub", 0, REG_BINARY, disabled, sizeof disabled);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  const std::vector<BYTE> other = bytes_of(LR"("C:\old\Velmo Hub.exe" --minimized)");
  RegSetValueExW(key, L"Velmo Hub", 0, REG_EXPAND_SZ, other.data(),
                 static_cast<DWORD>(other.size()));
  RegCloseKey(key);

  // A second registration must overwrite both values and the Run value's type, not only create
  // them when they are absent.
  platform::register_logon_start(executable);
  EXPECT_EQ(read_value(kRunKey, type), bytes_of(LR"(C:\Program Files\Velmo Hub\Velmo Hub.exe )"));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(read_value(kApprovedKey, type), enabled);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
}

// The string table key embeds the same language and code page pair that the translation check at
// the end of the version test expects. VerQueryValueW counts the length in characters including
// the terminator, so length - 1 drops it. A missing or empty entry gives an empty string.
std::wstring version_string(const std::vector<BYTE>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = std::wstring(LR"(\StringFileInfo\000004b0\)") + name;
  if (!VerQueryValueW(info.data(), query.c_str(), &value, &length) || length == 0) return L"";
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(Win32Resources, VersionInformation) {
  wchar_t module[MAX_PATH];
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(module, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(module, 0, size, info.data()));

  EXPECT_EQ(version_string(info, L"ProductName"), L"Velmo Hub");
  EXPECT_EQ(version_string(info, L"FileDescription"), L"Velmo Hub");
  EXPECT_EQ(version_string(info, L"CompanyName"), L"ostrel");
  EXPECT_EQ(version_string(info, L"FileVersion"), L"0.1.0");
  EXPECT_EQ(version_string(info, L"ProductVersion"), L"0.1.0");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root query "\\" returns the fixed block that holds the numeric versions.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // MAKELONG takes the low word first, so MAKELONG(1, 0) puts 0 in the high word and 1 in the low
  // word.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 0));  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 0));  // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(1, 0));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 0));

  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), LR"(\VarFileInfo\Translation)",
                             reinterpret_cast<void**>(&translation), &length));
  // A translation entry is two WORDs, a language then a code page, so 4 bytes means exactly one
  // translation.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(translation[0], 0x0000);
  EXPECT_EQ(translation[1], 0x04b0);
}

// A null module means the test executable itself. A resource that is not found gives an empty
// string, which the tests use as the "absent" signal.
std::string resource_bytes(LPCWSTR type, LPCWSTR name) {
  HRSRC found = FindResourceW(nullptr, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  return std::string(static_cast<const char*>(LockResource(loaded)),
                     SizeofResource(nullptr, found));
}

TEST(Win32Resources, ManifestDependsOnCommonControlsSixAndNothingElse) {
  const std::string manifest = resource_bytes(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty());
  // Only raw substring searches are used, not XML parsing, so the attribute spelling and the
  // double quotes must match exactly.
  EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls")"), std::string::npos);
  EXPECT_NE(manifest.find(R"(version="6.0.0.0")"), std::string::npos);
  std::size_t dependencies = 0;
  // ++at after each match starts the next search one byte further on, so the same element is not
  // counted twice.
  for (std::size_t at = 0; (at = manifest.find("<dependentAssembly>", at)) != std::string::npos;
       ++at) {
    ++dependencies;
  }
  EXPECT_EQ(dependencies, 1u);
  // Each name must be absent anywhere in the raw text, including as part of a longer word.
  for (const char* absent :
       {"trustInfo", "requestedExecutionLevel", "compatibility", "dpiAware", "application"}) {
    EXPECT_EQ(manifest.find(absent), std::string::npos) << absent;
  }
}

#pragma pack(push, 2)
// Mirrors one entry of an icon group as it sits in the resource. pack(2) removes padding, so the
// struct is 14 bytes: four BYTEs, two WORDs, a DWORD and a WORD.
struct IconGroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(Win32Resources, IconGroupHoldsSixSizesInFullColour) {
  const std::string group = resource_bytes(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), 6u);
  WORD count = 0;
  // The entry count is the third WORD of the 6-byte header, at offset 4. The size check then
  // proves the data holds exactly that many entries; for example, six entries need 6 + 6 * 14 = 90
  // bytes.
  std::memcpy(&count, group.data() + 4, sizeof count);
  ASSERT_EQ(group.size(), 6 + count * sizeof(IconGroupEntry));
  std::vector<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    IconGroupEntry entry{};
    std::memcpy(&entry, group.data() + 6 + i * sizeof entry, sizeof entry);
    EXPECT_EQ(entry.width, entry.height);
    EXPECT_EQ(entry.bit_count, 32) << "entry " << i;
    // A width byte of 0 is read as 256, so the largest image is recorded as 256.
    sizes.push_back(entry.width == 0 ? 256 : entry.width);
    // Each entry's id must name an existing image resource of type 3 in the executable.
    EXPECT_FALSE(resource_bytes(MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(entry.id)).empty());
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

// Whether the list blocks inheritance from the parent folder, plus the SIDs of its allowing
// entries as strings.
struct Dacl {
  bool is_protected = false;
  std::vector<std::wstring> sids;  // of the allowing entries, in order
};

// If the query fails, the result is unprotected with no SIDs. Entries of any type other than
// access-allowed are skipped, so deny entries never appear in sids. The ACL points into the
// descriptor, which is freed once at the end. A SID that fails to convert is recorded as "?".
Dacl dacl_of(const fs::path& path) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  Dacl result;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return result;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  result.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(acl, i, reinterpret_cast<void**>(&ace))) continue;
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(&ace->SidStart, &text);
    result.sids.emplace_back(text != nullptr ? text : L"?");
    LocalFree(text);
  }
  LocalFree(descriptor);
  return result;
}

// Reads the user SID from the process's own access token and returns its string form; the result
// is compared against the private file's allowing entries.
std::wstring current_user() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  BYTE buffer[256];
  DWORD size = sizeof buffer;
  GetTokenInformation(token, TokenUser, buffer, size, &size);
  CloseHandle(token);
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::wstring sid = text;
  LocalFree(text);
  return sid;
}

// True if any allowing entry names one of the three listed SIDs; position and other entries do not
// matter.
bool readable_by_everyone_or_users(const Dacl& dacl) {
  return std::any_of(dacl.sids.begin(), dacl.sids.end(), [](const std::wstring& sid) {
    return sid == L"S-1-1-0" || sid == L"S-1-5-32-545" || sid == L"S-1-5-11";
  });
}

TEST(Win32Files, NewPrivateFileIsNotReadableByOtherUsersOfTheMachine) {
  // Under ProgramData an ordinary new file inherits read access for every local user.
  const fs::path folder =
      fs::path(LR"(C:\ProgramData)") / ("velmo-test-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder);
  const fs::path plain = folder / "plain.txt";
  // The plain file is the control. It is written the ordinary way and must show the broad access,
  // otherwise a false result for the private file would prove nothing.
  test_support::write_file(plain, "x");
  const fs::path created = folder / "hub.env";
  platform::write_private_file(created, "A=1\n");
  EXPECT_EQ(test_support::read_file(created), "A=1\n");
  EXPECT_TRUE(readable_by_everyone_or_users(dacl_of(plain)))
      << "the check cannot see what an ordinary file allows";
  const Dacl own = dacl_of(created);
  EXPECT_FALSE(readable_by_everyone_or_users(own));
  // The private file must still allow the current user.
  EXPECT_NE(std::find(own.sids.begin(), own.sids.end(), current_user()), own.sids.end());

  // An existing file is rewritten in place and keeps the access list it had.
  platform::write_private_file(plain, "B=2\n");
  EXPECT_EQ(test_support::read_file(plain), "B=2\n");
  // The plain file still allows the broad entries after write_private_file rewrote it.
  EXPECT_TRUE(readable_by_everyone_or_users(dacl_of(plain)));
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing at the end of the test.
  fs::remove_all(folder, ec);
}

}  // namespace

namespace {

// Windows refuses to open a file that its writer holds without sharing (as a move into place
// does for a moment): the tests' reader waits for the writer instead of reading nothing.
TEST(Win32TestSupport, ReadingAFileItsWriterStillHoldsWaitsForIt) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "written.txt";
  test_support::write_file(file, "A=1\n");
  // A share mode of 0 opens the file exclusively, so any other open is refused until this handle
  // is closed.
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The writer lets go once the reader has been refused at least once (or has given up).
  std::atomic<bool> read_done{false};
  std::thread writer([&] {
    while (!test_support::read_refused_once && !read_done) std::this_thread::yield();
    CloseHandle(held);
  });
  const std::string text = test_support::read_file(file);
  // Set after the read so the writer thread cannot spin forever when the reader was never refused.
  read_done = true;
  writer.join();
  EXPECT_EQ(text, "A=1\n");
  // A file that is not there is not waited for.
  EXPECT_EQ(test_support::read_file(dir.path() / "missing.txt"), "");
}

}  // namespace
