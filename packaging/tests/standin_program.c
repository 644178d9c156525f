/* A stand-in for the installed velmo-hub.exe in the installer tests. It records each start in
   C:\velmo-test\starts.log, keeps running until C:\velmo-test\release exists (at most two
   minutes), and records in C:\velmo-test\replaced.log if payload-id.txt beside it changed while it
   ran: an update must wait for the program to end before it replaces the program files. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static void read_payload(const wchar_t* path, char* out, size_t size) {
  out[0] = '\0';
  FILE* f = _wfopen(path, L"rb");
  if (!f) return;
  size_t n = fread(out, 1, size - 1, f);
  out[n] = '\0';
  fclose(f);
}

static void append_line(const wchar_t* path, const char* line) {
  FILE* f = _wfopen(path, L"ab");
  if (!f) return;
  fprintf(f, "%s\r\n", line);
  fclose(f);
}

int main(void) {
  wchar_t exe[MAX_PATH];
  DWORD len = GetModuleFileNameW(NULL, exe, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return 2;
  wchar_t* slash = wcsrchr(exe, L'\\');
  if (!slash) return 2;
  wcscpy(slash + 1, L"payload-id.txt");

  CreateDirectoryW(L"C:\\velmo-test", NULL);
  char first[64], now[64], line[160];
  read_payload(exe, first, sizeof first);
  snprintf(line, sizeof line, "started %lu %s", (unsigned long)GetCurrentProcessId(), first);
  append_line(L"C:\\velmo-test\\starts.log", line);

  for (int i = 0; i < 2400; ++i) {
    if (GetFileAttributesW(L"C:\\velmo-test\\release") != INVALID_FILE_ATTRIBUTES) break;
    read_payload(exe, now, sizeof now);
    if (strcmp(first, now) != 0) {
      snprintf(line, sizeof line, "replaced while running: %s -> %s", first, now);
      append_line(L"C:\\velmo-test\\replaced.log", line);
      break;
    }
    Sleep(50);
  }
  return 0;
}
