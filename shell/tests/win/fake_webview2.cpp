// A stand-in WebView2Loader.dll for the Windows tests: Wine has no WebView2 runtime. It exports
// the loader's entry point and implements the interfaces that the shell's page host calls with
// recording fakes; every other method answers E_NOTIMPL (the bases are generated from the SDK's
// header). A test drives it over a TCP connection to 127.0.0.1:$VELMO_FAKE_WEBVIEW2_PORT, one
// JSON object a line each way: the fake reports what the host did ("kind") and carries out the
// test's commands ("cmd") on the UI thread, as the real runtime raises its events there.
//
// Being loaded into the shell's process, it also stands in for the notification area where Wine
// cannot fail as Windows does at logon: it takes over the shell's import of Shell_NotifyIconW
// and refuses as many adds as the test asks ($VELMO_FAKE_TRAY_REFUSALS, -1 for all until the
// test lets them through). And when the process ends it reports, while the process is still
// there, how many processes of the hub server's tree are left: a tree that only goes because
// the process ended (its job closing) is seen as still there.

#include <winsock2.h>
// winsock2.h must come before windows.h.
#include <windows.h>
// windows.h first.
#include <shellapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview2_stubs.h"

namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Text and the connection to the test.

std::string narrow(const wchar_t* text) {
  // Null gives an empty string, so optional strings from COM calls can be passed straight in.
  if (text == nullptr) return {};
  // With length -1 the first call counts the terminator, so the string is sized n - 1; a failed
  // call (n of 0) gives an empty string, and the second call writes the terminator into the
  // string's own end slot.
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// With an explicit length no terminator is counted, so n is the exact wide length and empty text
// gives an empty result.
std::wstring widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// COM getters hand out strings the caller frees with CoTaskMemFree, so the copy is made with
// CoTaskMemAlloc, terminator included.
LPWSTR co_copy(const std::string& text) {
  std::wstring wide = widen(text);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, copy);
  return copy;
}

// Standard base64 with '=' padding: whole groups of three bytes give four characters, and a
// remainder of one or two bytes gives two or three characters plus padding, so for example 4 bytes
// give 8 characters ending in "==".
std::string base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v =
        static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

// Set once by connect_to_test; while it is INVALID_SOCKET, report drops every record.
SOCKET g_socket = INVALID_SOCKET;
// How many tray adds fake_notify still refuses; a negative value refuses every add until
// "taskbar-created" sets it to 0.
std::atomic<int> g_tray_refusals{0};
// Serialises whole lines from report, which runs on the UI thread and in DllMain at process end,
// so records never interleave on the socket.
std::mutex g_send_lock;
HWND g_window = nullptr;  // the fake's own child window, on the UI thread
// Posted to g_window to wake the UI thread once a command has been queued.
constexpr UINT kCommandMessage = WM_APP + 50;
std::mutex g_commands_lock;
// Filled by the reader thread and drained by fake_window_proc on the UI thread, always under
// g_commands_lock.
std::deque<json> g_commands;

void report(const json& record) {
  // The replace handler keeps invalid UTF-8 from the host from throwing, and dump without
  // indenting keeps each record on one line.
  std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard lock(g_send_lock);
  if (g_socket == INVALID_SOCKET) return;
  // send may take only part of the line, so it loops; on an error it gives up quietly, and the
  // test sees a broken line or none.
  for (std::size_t sent = 0; sent < line.size();) {
    int n = send(g_socket, line.data() + sent, static_cast<int>(line.size() - sent), 0);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Runs on its own detached thread until the connection closes or fails; bytes wait in pending
// until a '\n' completes a command, and lines that are not JSON are skipped.
void read_commands() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    int n = recv(g_socket, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      json command = json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      if (command.is_discarded()) continue;
      {
        std::lock_guard lock(g_commands_lock);
        g_commands.push_back(std::move(command));
      }
      // One post per command; the window procedure takes the whole queue at once, so later posts
      // may find it empty, which does no harm.
      PostMessageW(g_window, kCommandMessage, 0, 0);
    }
  }
}

// Declared ahead because connect_to_test registers it before its definition.
LRESULT CALLBACK fake_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// Without $VELMO_FAKE_WEBVIEW2_PORT the fake still works but reports nothing; a second call finds
// the socket set and returns at once.
void connect_to_test() {
  const char* port = std::getenv("VELMO_FAKE_WEBVIEW2_PORT");
  if (port == nullptr || g_socket != INVALID_SOCKET) return;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return;
  }
  g_socket = s;
  // The test's commands reach the UI thread through a window of the fake's own.
  WNDCLASSW fake{};
  fake.lpfnWndProc = fake_window_proc;
  fake.hInstance = GetModuleHandleW(nullptr);
  fake.lpszClassName = L"VelmoFakeWebView";
  RegisterClassW(&fake);
  // A message-only window on the calling thread, the one that creates the environment, so commands
  // run on that thread as the runtime's events would; it exists before the reader thread starts,
  // so every post has a target.
  g_window = CreateWindowExW(0, L"VelmoFakeWebView", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             fake.hInstance, nullptr);
  std::thread(read_commands).detach();
}

// ---------------------------------------------------------------------------------------------
// IUnknown for the fakes.

template <typename Stub, const IID* Iid>
struct Com : Stub {
  // Starts at 1, so whoever calls new holds the first reference, and the last Release deletes the
  // object through the virtual destructor.
  std::atomic<ULONG> refs{1};
  virtual ~Com() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // Only IUnknown and the one interface of the template argument are answered; any other query
    // gets E_NOINTERFACE and a null pointer.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, *Iid)) {
      *out = static_cast<Stub*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }
};

template <typename Handler>
struct Handlers {
  // The list only grows: each handler keeps a reference taken on add, and the token handed back is
  // its 1-based position.
  std::vector<Handler*> list;
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    handler->AddRef();
    list.push_back(handler);
    if (token != nullptr) token->value = static_cast<INT64>(list.size());
    return S_OK;
  }
};

struct FakeResponse
    : Com<Stub_ICoreWebView2WebResourceResponse, &IID_ICoreWebView2WebResourceResponse> {
  // Filled by CreateWebResourceResponse and read back by run_command through the args' response.
  int status = 0;
  std::string reason, headers, body;
};

struct FakeRequest
    : Com<Stub_ICoreWebView2WebResourceRequest, &IID_ICoreWebView2WebResourceRequest> {
  std::string uri;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_copy(uri);
    return S_OK;
  }
};

struct FakeResourceArgs : Com<Stub_ICoreWebView2WebResourceRequestedEventArgs,
                              &IID_ICoreWebView2WebResourceRequestedEventArgs> {
  // Holds the one reference made by new, released in the destructor together with any response the
  // host put.
  FakeRequest* request = new FakeRequest;
  ICoreWebView2WebResourceResponse* response = nullptr;
  ~FakeResourceArgs() override {
    request->Release();
    if (response != nullptr) response->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request->AddRef();
    *out = request;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    // The new value gets its reference before the old one is released, so putting the same
    // response twice never frees it halfway.
    if (value != nullptr) value->AddRef();
    if (response != nullptr) response->Release();
    response = value;
    return S_OK;
  }
};

struct FakeNavigationArgs : Com<Stub_ICoreWebView2NavigationStartingEventArgs,
                                &IID_ICoreWebView2NavigationStartingEventArgs> {
  std::string uri;
  BOOL cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_copy(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
};

struct FakeNewWindowArgs : Com<Stub_ICoreWebView2NewWindowRequestedEventArgs,
                               &IID_ICoreWebView2NewWindowRequestedEventArgs> {
  std::string uri;
  BOOL handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_copy(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
};

struct FakeMessageArgs : Com<Stub_ICoreWebView2WebMessageReceivedEventArgs,
                             &IID_ICoreWebView2WebMessageReceivedEventArgs> {
  std::string source, message;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = co_copy(source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    *out = co_copy(message);
    return S_OK;
  }
};

// Settings as the host leaves them; reported on the test's "settings" command.
struct FakeSettings : Stub_ICoreWebView2Settings3 {
  // Not built on Com, since it answers three settings interfaces; the same reference counting
  // applies.
  std::atomic<ULONG> refs{1};
  virtual ~FakeSettings() = default;
  // Keyed by short names, filled only by the setters the host calls, so an untouched setting is
  // absent from the "settings" report.
  json values = json::object();
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICoreWebView2Settings) ||
        IsEqualIID(iid, IID_ICoreWebView2Settings2) ||
        IsEqualIID(iid, IID_ICoreWebView2Settings3)) {
      *out = static_cast<ICoreWebView2Settings3*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return set("devTools", v); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
    return set("contextMenus", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return set("zoom", v); }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return set("statusBar", v); }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override {
    return set("acceleratorKeys", v);
  }
  HRESULT set(const char* name, BOOL v) {
    values[name] = v != FALSE;
    return S_OK;
  }
};

struct FakePermissionArgs : Com<Stub_ICoreWebView2PermissionRequestedEventArgs,
                                &IID_ICoreWebView2PermissionRequestedEventArgs> {
  std::string uri;
  int kind = 0;
  // -1 lets the test tell a host that never decided apart from any real permission state.
  int state = -1;  // never set
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_copy(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* out) override {
    *out = static_cast<COREWEBVIEW2_PERMISSION_KIND>(kind);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
    state = static_cast<int>(value);
    return S_OK;
  }
};

struct FakeProcessFailedArgs
    : Com<Stub_ICoreWebView2ProcessFailedEventArgs, &IID_ICoreWebView2ProcessFailedEventArgs> {
  int kind = 0;
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    *out = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind);
    return S_OK;
  }
};

// Declared ahead because FakeView and run_command use them before their definitions below.
void run_later_work(std::function<void()> work);
void complete_controller(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler,
                         HRESULT hr);
extern ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* g_held;

struct FakeView : Com<Stub_ICoreWebView2, &IID_ICoreWebView2> {
  // Owned by the view: one reference from new, released with the view; the host gets its own
  // through get_Settings.
  FakeSettings* settings = new FakeSettings;
  ~FakeView() override { settings->Release(); }
  Handlers<ICoreWebView2PermissionRequestedEventHandler> permission;
  Handlers<ICoreWebView2ProcessFailedEventHandler> failed;
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    settings->AddRef();
    *out = settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    return permission.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    return failed.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    report({{"kind", "reload"}});
    return S_OK;
  }
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> message;
  Handlers<ICoreWebView2ContentLoadingEventHandler> content;

  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    report({{"kind", "filter"}, {"uri", narrow(uri)}, {"context", static_cast<int>(context)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* t) override {
    return resource.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return navigation.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return new_window.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return message.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                               EventRegistrationToken* t) override {
    return content.add(h, t);
  }
  // As the runtime does: the registration completes later, from the message loop, and only
  // documents created after that run the script.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    // The script is reported at once and "script-added" only when the completion runs, so the test
    // can see whether a navigation came before the script took effect.
    report({{"kind", "script"}, {"source", narrow(script)}});
    if (handler != nullptr) {
      // The reference keeps the handler alive until the queued work has invoked and released it.
      handler->AddRef();
      run_later_work([handler] {
        report({{"kind", "script-added"}});
        handler->Invoke(S_OK, L"1");
        handler->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    report({{"kind", "navigate"}, {"uri", narrow(uri)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message_json) override {
    // Parsing without exceptions turns text that is not JSON into a discarded value instead of
    // throwing inside the host's call.
    report({{"kind", "posted"}, {"message", json::parse(narrow(message_json), nullptr, false)}});
    return S_OK;
  }
};

struct FakeController : Com<Stub_ICoreWebView2Controller, &IID_ICoreWebView2Controller> {
  // Owned by the controller and released in its destructor; get_CoreWebView2 hands out a further
  // reference each time.
  FakeView* view = new FakeView;
  ~FakeController() override { view->Release(); }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    view->AddRef();
    *out = view;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    // Only the size is reported; the position is left out.
    report({{"kind", "bounds"},
            {"width", bounds.right - bounds.left},
            {"height", bounds.bottom - bounds.top}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    report({{"kind", "visible"}, {"visible", visible != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    report({{"kind", "focus"}, {"reason", static_cast<int>(reason)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    report({{"kind", "closed"}});
    return S_OK;
  }
};

// The last controller created; run_command reaches the view through it, and commands that need a
// view are ignored while it is null.
FakeController* g_controller = nullptr;
// The parent the host gave for the controller; main_window climbs from it to the top-level window.
HWND g_parent = nullptr;

struct FakeEnvironment : Com<Stub_ICoreWebView2Environment, &IID_ICoreWebView2Environment> {
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    // Made with one reference, which goes to the caller through out.
    auto* response = new FakeResponse;
    response->status = status;
    response->reason = narrow(reason);
    response->headers = narrow(headers);
    if (content != nullptr) {
      char buffer[8192];
      ULONG got = 0;
      // Reads in 8 KiB pieces until the stream fails or gives 0 bytes, so the whole body is kept
      // for the base64 report.
      while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0) {
        response->body.append(buffer, got);
      }
    }
    *out = response;
    return S_OK;
  }
};

// ---------------------------------------------------------------------------------------------
// The test's commands, on the UI thread.

HWND main_window() {
  // Null until the host asks for a controller, so window commands before that act on no window.
  return g_parent != nullptr ? GetAncestor(g_parent, GA_ROOT) : nullptr;
}

json window_facts() {
  HWND hwnd = main_window();
  wchar_t title[256] = {};
  GetWindowTextW(hwnd, title, 256);
  RECT client{}, outer{};
  GetClientRect(hwnd, &client);
  GetWindowRect(hwnd, &outer);
  MINMAXINFO limits{};
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
  // The frame is the outer size less the client size, used to turn the minimum track size, an
  // outer size, into a client size: an outer width of 816 with a client of 800 gives a frame of
  // 16, so a minimum track width of 656 reports 640.
  int frame_w = (outer.right - outer.left) - client.right;
  int frame_h = (outer.bottom - outer.top) - client.bottom;
  return {{"kind", "window"},
          {"title", narrow(title)},
          {"visible", IsWindowVisible(hwnd) != FALSE},
          {"iconic", IsIconic(hwnd) != FALSE},
          {"client", {client.right, client.bottom}},
          {"outer", {outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top}},
          {"minClient", {limits.ptMinTrackSize.x - frame_w, limits.ptMinTrackSize.y - frame_h}},
          {"monitor",
           {monitor.rcMonitor.left, monitor.rcMonitor.top,
            monitor.rcMonitor.right - monitor.rcMonitor.left,
            monitor.rcMonitor.bottom - monitor.rcMonitor.top}},
          {"dpi", GetDpiForWindow(hwnd)}};
}

HWND find_host_window() {
  DWORD self = GetCurrentProcessId();
  HWND found = nullptr;
  // Goes through every top-level window of the host's class and keeps only those of this process,
  // so another running instance is never targeted; with several, the last one found wins.
  for (HWND w = FindWindowExW(nullptr, nullptr, L"VelmoHubHost", nullptr); w != nullptr;
       w = FindWindowExW(nullptr, w, L"VelmoHubHost", nullptr)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == self) found = w;
  }
  return found;
}

// The open popup menu of this thread: its window and its items' texts.
json menu_facts() {
  json items = json::array();
  // #32768 is the class of the system's popup menus; MN_GETHMENU asks that window for the menu it
  // shows, so the item texts can be read.
  HWND menu_window = FindWindowW(L"#32768", nullptr);
  if (menu_window != nullptr) {
    auto menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, 0x01E1 /* MN_GETHMENU */, 0, 0));
    int count = menu != nullptr ? GetMenuItemCount(menu) : 0;
    for (int i = 0; i < count; ++i) {
      wchar_t text[128] = {};
      GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
      items.push_back(narrow(text));
    }
  }
  return {{"kind", "menu"}, {"open", menu_window != nullptr}, {"items", items}};
}

// The Common Item Dialogs this process shows: Wine's own implementation, driven as a person
// would drive it.
std::vector<HWND> dialogs() {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND w, LPARAM list) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        wchar_t name[64] = {};
        GetClassNameW(w, name, 64);
        // #32770 is the dialog class; only visible dialogs of this process are listed.
        if (pid == GetCurrentProcessId() && IsWindowVisible(w) && std::wstring(name) == L"#32770") {
          reinterpret_cast<std::vector<HWND>*>(list)->push_back(w);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

json dialog_titles() {
  json titles = json::array();
  for (HWND w : dialogs()) {
    wchar_t title[256] = {};
    GetWindowTextW(w, title, 256);
    titles.push_back(narrow(title));
  }
  return titles;
}

// Types the path into the dialog's file name box and presses its default button.
bool choose_in_dialog(const std::string& path) {
  // Acts on the first dialog found and its first visible Edit box; returning FALSE from the
  // callback ends the search there.
  std::vector<HWND> open = dialogs();
  if (open.empty()) return false;
  HWND dialog = open.front();
  HWND edit = nullptr;
  EnumChildWindows(
      dialog,
      [](HWND w, LPARAM out) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(w, name, 64);
        if (std::wstring(name) == L"Edit" && IsWindowVisible(w)) {
          *reinterpret_cast<HWND*>(out) = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&edit));
  if (edit == nullptr) return false;
  // Sent, not posted, so the text is in place before the click; the temporary from widen lives
  // until the call returns.
  SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(widen(path).c_str()));
  // The click is posted, so the dialog handles it after this command returns; true only says the
  // path was typed, not that the dialog accepted it.
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
  return true;
}

void run_command(const json& command) {
  // A missing "cmd" gives an empty name that matches no branch, and a missing "id" is echoed as 0.
  const std::string cmd = command.value("cmd", "");
  FakeView* view = g_controller != nullptr ? g_controller->view : nullptr;
  if (cmd == "request" && view != nullptr) {
    auto* args = new FakeResourceArgs;
    args->request->uri = command.value("uri", "");
    // Every handler runs with the same args, so the response read afterwards is the one the last
    // handler to put one left.
    for (auto* h : view->resource.list) h->Invoke(view, args);
    json record = {{"kind", "response"}, {"id", command.value("id", 0)}};
    if (args->response != nullptr) {
      auto* response = static_cast<FakeResponse*>(args->response);
      record["status"] = response->status;
      record["reason"] = response->reason;
      record["headers"] = response->headers;
      record["body"] = base64(response->body);
    } else {
      // A null status tells the test that no handler answered the request.
      record["status"] = nullptr;
    }
    args->Release();
    report(record);
  } else if (cmd == "message" && view != nullptr) {
    auto* args = new FakeMessageArgs;
    args->source = command.value("source", "");
    // The message goes back to JSON text, since get_WebMessageAsJson hands the host JSON.
    args->message = command["message"].dump();
    for (auto* h : view->message.list) h->Invoke(view, args);
    args->Release();
    report({{"kind", "delivered"}, {"id", command.value("id", 0)}});
  } else if (cmd == "navigate" && view != nullptr) {
    auto* args = new FakeNavigationArgs;
    args->uri = command.value("uri", "");
    for (auto* h : view->navigation.list) h->Invoke(view, args);
    // Reported before Release, since the report reads the args.
    report({{"kind", "navigation"},
            {"id", command.value("id", 0)},
            {"cancelled", args->cancel != FALSE}});
    args->Release();
  } else if (cmd == "new-window" && view != nullptr) {
    auto* args = new FakeNewWindowArgs;
    args->uri = command.value("uri", "");
    for (auto* h : view->new_window.list) h->Invoke(view, args);
    report({{"kind", "new-window"},
            {"id", command.value("id", 0)},
            {"handled", args->handled != FALSE}});
    args->Release();
  } else if (cmd == "content-loading" && view != nullptr) {
    // Handlers get null args; they must not read them.
    for (auto* h : view->content.list) h->Invoke(view, nullptr);
    report({{"kind", "content-loaded"}});
  } else if (cmd == "window") {
    json facts = window_facts();
    facts["id"] = command.value("id", 0);
    report(facts);
  } else if (cmd == "minimize") {
    ShowWindow(main_window(), SW_MINIMIZE);
    report({{"kind", "minimized"}, {"id", command.value("id", 0)}});
  } else if (cmd == "end-session") {
    // What Windows sends every top-level window at logoff: the question, then the end. The
    // process does not outlive the second.
    LRESULT allowed = SendMessageW(main_window(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    report({{"kind", "query-end-session"}, {"allowed", allowed != 0}});
    SendMessageW(main_window(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  } else if (cmd == "close") {
    // As the title-bar button does.
    PostMessageW(main_window(), WM_SYSCOMMAND, SC_CLOSE, 0);
  } else if (cmd == "tray-click") {
    // What the notification area sends the icon's window for a click, by mouse message.
    PostMessageW(find_host_window(), WM_APP + 3, 1, command.value("message", 0));
  } else if (cmd == "menu") {
    json facts = menu_facts();
    facts["id"] = command.value("id", 0);
    report(facts);
  } else if (cmd == "complete-controller" && g_held != nullptr) {
    // The window closed first (as its title-bar button does), if the test asks.
    if (command.value("closeFirst", false)) {
      SendMessageW(main_window(), WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    auto* handler = g_held;
    // Cleared first, so a repeated command finds nothing to complete.
    g_held = nullptr;
    // A missing hr completes with S_OK; a failing one hands the host a null controller.
    complete_controller(handler, static_cast<HRESULT>(command.value("hr", 0L)));
  } else if (cmd == "settings" && view != nullptr) {
    report(
        {{"kind", "settings"}, {"id", command.value("id", 0)}, {"values", view->settings->values}});
  } else if (cmd == "permission" && view != nullptr) {
    auto* args = new FakePermissionArgs;
    args->uri = command.value("uri", "");
    args->kind = command.value("permission", 0);
    for (auto* h : view->permission.list) h->Invoke(view, args);
    report({{"kind", "permission"}, {"id", command.value("id", 0)}, {"state", args->state}});
    args->Release();
  } else if (cmd == "process-failed" && view != nullptr) {
    auto* args = new FakeProcessFailedArgs;
    args->kind = command.value("failure", 0);
    for (auto* h : view->failed.list) h->Invoke(view, args);
    args->Release();
    report({{"kind", "process-failed"}, {"id", command.value("id", 0)}});
  } else if (cmd == "activate") {
    // What Windows sends a window that the person brings back with Alt+Tab.
    SendMessageW(main_window(), WM_ACTIVATE, WA_ACTIVE, 0);
    report({{"kind", "activated"}, {"id", command.value("id", 0)}});
  } else if (cmd == "exit-request") {
    // What the tray's "Salir" and every other exit request hand to the loop.
    PostMessageW(find_host_window(), WM_APP + 1, static_cast<WPARAM>(command.value("code", 0)), 0);
  } else if (cmd == "dialogs") {
    report({{"kind", "dialogs"}, {"id", command.value("id", 0)}, {"titles", dialog_titles()}});
  } else if (cmd == "dialog-choose") {
    report({{"kind", "dialog-chosen"},
            {"id", command.value("id", 0)},
            {"typed", choose_in_dialog(command.value("path", ""))}});
  } else if (cmd == "taskbar-created") {
    // Explorer (re)started: its notification area takes icons again and says so.
    g_tray_refusals = 0;
    // RegisterWindowMessageW gives the same number the host got for the name, so this reaches its
    // handler for a restarted taskbar.
    SendMessageW(find_host_window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    report({{"kind", "taskbar-announced"}, {"id", command.value("id", 0)}});
  } else if (cmd == "lower") {
    // Another program's window comes to the front; the shell's window stays as it is.
    HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100,
                                 nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetForegroundWindow(other);
    report({{"kind", "lowered"},
            {"id", command.value("id", 0)},
            {"foreground", GetForegroundWindow() == main_window()}});
  } else if (cmd == "foreground") {
    report({{"kind", "foreground"},
            {"id", command.value("id", 0)},
            {"foreground", GetForegroundWindow() == main_window()},
            {"iconic", IsIconic(main_window()) != FALSE}});
  } else if (cmd == "menu-key") {
    HWND menu_window = FindWindowW(L"#32768", nullptr);
    // Posted to the open menu, and nothing is reported; the test looks again through "menu".
    PostMessageW(menu_window, WM_KEYDOWN, command.value("key", 0), 0);
  }
}

LRESULT CALLBACK fake_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kCommandMessage) {
    // The queue is taken whole under the lock and run outside it, so the reader can keep queueing
    // while commands run, and a command whose messages lead back here cannot block on the lock.
    std::deque<json> batch;
    {
      std::lock_guard lock(g_commands_lock);
      batch.swap(g_commands);
    }
    for (const json& command : batch) run_command(command);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Completion handlers are called later, from the message loop, as the runtime does.
std::deque<std::function<void()>> g_later;
// Each timer runs one queued piece of work, oldest first, and is killed before running it so it
// fires once; the empty check covers a tick with nothing queued.
void CALLBACK run_later(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  if (g_later.empty()) return;
  auto work = std::move(g_later.front());
  g_later.pop_front();
  work();
}
void later(std::function<void()> work) {
  g_later.push_back(std::move(work));
  // A thread timer fires on the thread that set it, and only when its message loop dispatches
  // WM_TIMER, which gives the later-from-the-loop behaviour.
  SetTimer(nullptr, 0, 1, run_later);
}

void run_later_work(std::function<void()> work) {
  later(std::move(work));
}

// With $VELMO_FAKE_WEBVIEW2_HOLD set, the controller is made only when the test says so, with
// the result it gives.
ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* g_held = nullptr;

void complete_controller(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler,
                         HRESULT hr) {
  // Reported before Invoke, so the test sees "controller" ahead of whatever the host does in its
  // handler.
  report({{"kind", "controller"}, {"hr", static_cast<long>(hr)}});
  handler->Invoke(hr, SUCCEEDED(hr) ? g_controller : nullptr);
  // Drops the reference taken in CreateCoreWebView2Controller.
  handler->Release();
}

HRESULT FakeEnvironment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  g_parent = parent;
  // Every request makes a new controller, which replaces the one commands reach.
  g_controller = new FakeController;
  handler->AddRef();
  // In hold mode the handler and its reference wait in g_held until the test's
  // "complete-controller".
  if (std::getenv("VELMO_FAKE_WEBVIEW2_HOLD") != nullptr) {
    g_held = handler;
    report({{"kind", "controller-requested"}});
    return S_OK;
  }
  later([handler] { complete_controller(handler, S_OK); });
  return S_OK;
}

json scheme_facts(ICoreWebView2EnvironmentOptions* options) {
  json schemes = json::array();
  ICoreWebView2EnvironmentOptions4* options4 = nullptr;
  // Without options, or with options lacking the fourth interface, the report carries an empty
  // list.
  if (options == nullptr || FAILED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions4,
                                                           reinterpret_cast<void**>(&options4)))) {
    return schemes;
  }
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** list = nullptr;
  if (SUCCEEDED(options4->GetCustomSchemeRegistrations(&count, &list))) {
    for (UINT32 i = 0; i < count; ++i) {
      LPWSTR name = nullptr;
      BOOL secure = FALSE, authority = FALSE;
      UINT32 n = 0;
      LPWSTR* origins = nullptr;
      list[i]->get_SchemeName(&name);
      list[i]->get_TreatAsSecure(&secure);
      list[i]->get_HasAuthorityComponent(&authority);
      // Each name and origin string and the array itself come from CoTaskMemAlloc and are freed
      // here after copying; each registration is released.
      list[i]->GetAllowedOrigins(&n, &origins);
      json allowed = json::array();
      for (UINT32 j = 0; j < n; ++j) {
        allowed.push_back(narrow(origins[j]));
        CoTaskMemFree(origins[j]);
      }
      CoTaskMemFree(origins);
      schemes.push_back({{"name", narrow(name)},
                         {"secure", secure != FALSE},
                         {"authority", authority != FALSE},
                         {"allowedOrigins", allowed}});
      CoTaskMemFree(name);
      list[i]->Release();
    }
    CoTaskMemFree(list);
  }
  options4->Release();
  return schemes;
}

}  // namespace

// Exported without C++ name mangling, so the host finds the loader's entry point by name.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Connects first, so this call's own "environment" record already reaches the test.
  connect_to_test();
  LPWSTR target = nullptr;
  // The version may stay null; narrow gives an empty string for it, and CoTaskMemFree does nothing
  // with null.
  if (options != nullptr) options->get_TargetCompatibleBrowserVersion(&target);
  report({{"kind", "environment"},
          {"browserFolder", browser_folder != nullptr ? json(narrow(browser_folder)) : json()},
          {"userDataFolder", narrow(user_data_folder)},
          {"targetVersion", narrow(target)},
          {"schemes", scheme_facts(options)}});
  CoTaskMemFree(target);
  handler->AddRef();
  later([handler] {
    auto* environment = new FakeEnvironment;
    handler->Invoke(S_OK, environment);
    // The fake's own reference goes once the host has its, so the host's references alone decide
    // the environment's life.
    environment->Release();
    handler->Release();
  });
  return S_OK;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The notification area, seen through the shell's own import of Shell_NotifyIconW.

using NotifyIcon = BOOL(WINAPI*)(DWORD, PNOTIFYICONDATAW);
// Set by hook_import to the executable's original import, so calls that are not refused still
// reach the notification area.
NotifyIcon g_real_notify = nullptr;

BOOL WINAPI fake_notify(DWORD message, PNOTIFYICONDATAW data) {
  bool refuse = false;
  if (message == NIM_ADD) {
    // Only adds are counted: a positive count is used up one add at a time (2 refuses the first
    // two adds and lets the third through), while a negative one refuses without counting down.
    int left = g_tray_refusals.load();
    refuse = left != 0;
    if (left > 0) --g_tray_refusals;
  }
  BOOL ok = refuse ? FALSE : g_real_notify(message, data);
  const char* op = message == NIM_ADD      ? "add"
                   : message == NIM_DELETE ? "delete"
                   : message == NIM_MODIFY ? "modify"
                                           : "other";
  // Every call is reported with its result, refused ones as failed adds.
  report({{"kind", "tray"}, {"op", op}, {"ok", ok != FALSE}});
  return ok;
}

// Replaces one imported function of the executable in its import address table.
void hook_import(const char* dll, const char* name, void* replacement, void** original) {
  // Only the main executable's import table is changed, so only its own calls through that table
  // are redirected; if the name is not found, original is left as it was.
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
    // Names are read from the original thunks when there are any and from the patched table
    // otherwise; ordinal imports have no name and are skipped.
    DWORD names_at = entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + names_at);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (lstrcmpA(reinterpret_cast<const char*>(by_name->Name), name) != 0) continue;
      DWORD old = 0;
      // The slot is made writable just for the swap and its old protection put back.
      VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &old);
      *original = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof(void*), old, &old);
    }
  }
}

// The processes still running from the installation's hub folder (the hub server's tree).
int hub_processes_left() {
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring folder(exe);
  // The hub folder is app-image beside the executable; both paths are lowercased, so the prefix
  // test ignores letter case.
  folder = folder.substr(0, folder.find_last_of(L'\\') + 1) + L"app-image\\";
  CharLowerBuffW(folder.data(), static_cast<DWORD>(folder.size()));
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // -1 lets the test tell a failed snapshot from no processes left.
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int left = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    wchar_t image[MAX_PATH * 2] = {};
    DWORD size = MAX_PATH * 2;
    // A zero-timeout wait that times out means the process still runs; an ended process that some
    // handle still keeps open does not count.
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    if (running && QueryFullProcessImageNameW(process, 0, image, &size)) {
      // size now holds the length written, so the path has no trailing zeros.
      std::wstring path(image, size);
      CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
      if (path.rfind(folder, 0) == 0) ++left;
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return left;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    // Read once at load, before the hook is put in, so the first add already sees the count.
    if (const char* refusals = std::getenv("VELMO_FAKE_TRAY_REFUSALS")) {
      g_tray_refusals = std::atoi(refusals);
    }
    hook_import("shell32.dll", "Shell_NotifyIconW", reinterpret_cast<void*>(fake_notify),
                reinterpret_cast<void**>(&g_real_notify));
  }
  // The process is ending (not a FreeLibrary): its handles, and the job of the hub server's
  // tree with them, are still open.
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    // A non-null reserved means the process is ending rather than unloading the library, so the
    // tree's processes and their job are still open and can be counted.
    report({{"kind", "exit-check"}, {"hubProcesses", hub_processes_left()}});
  }
  return TRUE;
}
