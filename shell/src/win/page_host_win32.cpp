// The page host on WebView2: the engine's plumbing around the shared page-host core. The page's
// files under the shell's own origin, the bridge over web messages with request ids (answered
// later from the loop), and the rules that keep the page where it belongs.

#include "desktop.h"
// desktop.h brings windows.h, which the other Windows headers need first.
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "com_callback.h"
#include "page_host_core.h"
#include "platform/paths.h"
#include "platform_commands.h"
#include "random_hex.h"
#include "shell_config.h"
#include "wide_text.h"

namespace gui {

struct PageHost {
  HMODULE loader = nullptr;
  com::Ref<ICoreWebView2Environment> environment;
  com::Ref<ICoreWebView2Controller> controller;
  com::Ref<ICoreWebView2> view;
};

namespace {

using platform::win32::narrow;
using platform::win32::widen;

// What the person sees when the runtime is not there at all.
std::string runtime_failure(const std::string& cause) {
  return "the Microsoft Edge WebView2 Runtime is missing or could not start (" + cause +
         "); install the WebView2 Runtime from Microsoft and start Velmo Hub again";
}

std::string hresult_text(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
}

// A runtime that is not installed is one thing; a profile folder that cannot be written, or
// memory that ran out, is another, and reinstalling the runtime would not help.
std::string start_failure(HRESULT hr) {
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
      hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
    return runtime_failure(hresult_text(hr));
  }
  return "the page host could not start: " +
         platform::win32::system_message(static_cast<unsigned long>(hr)) + " (" + hresult_text(hr) +
         ")";
}

void start_environment(App& app);

// A fatal failure inside a WebView2 handler: the message box is shown from the loop, since
// WebView2 allows no modal UI inside its handlers.
void die_later(App& app, const std::string& message) {
  auto* text = new std::string(message);
  if (!PostMessageW(app.host, kFatalMessage, 0, reinterpret_cast<LPARAM>(text))) {
    std::unique_ptr<std::string> owned(text);
    die(app, *owned);
  }
}

// The custom scheme of the page's origin, registered before the environment exists. The object
// is of our own making: the SDK's helper needs WRL.
class SchemeRegistration final : public ICoreWebView2CustomSchemeRegistration {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) ||
        IsEqualIID(iid, IID_ICoreWebView2CustomSchemeRegistration)) {
      *out = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    *name = com::co_copy(widen(kPageScheme).c_str());
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // A secure context, as on the other platform: the page may then reach http://127.0.0.1.
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
    *secure = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  // Only the page itself may ask for the scheme's resources.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
    if (*origins == nullptr) return E_OUTOFMEMORY;
    (*origins)[0] = com::co_copy(widen(kPageOrigin).c_str());
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  // "velmo://localhost": the host is the authority, so the origin is the same on both platforms.
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* authority) override {
    *authority = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

 private:
  std::atomic<ULONG> refs_{1};
};

class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                 public ICoreWebView2EnvironmentOptions4 {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions4)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return text(L"", value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return text(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  // The runtime version the SDK of this build was made for; older runtimes are refused.
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return text(VELMO_WEBVIEW2_TARGET_VERSION, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
    *registrations = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (*registrations == nullptr) return E_OUTOFMEMORY;
    (*registrations)[0] = new SchemeRegistration;  // the caller owns this reference
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  static HRESULT text(const wchar_t* value, LPWSTR* out) {
    *out = com::co_copy(value);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  std::atomic<ULONG> refs_{1};
};

// WebView2 keeps its profile under the user's local application data; the program's own folder
// (Program Files) is not writable.
std::wstring user_data_folder() {
  PWSTR local = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) {
    CoTaskMemFree(local);
    throw std::runtime_error(
        "the page host has no folder for its profile: no local application "
        "data folder");
  }
  std::filesystem::path folder = std::filesystem::path(local) / kIdentifier / L"WebView2";
  CoTaskMemFree(local);
  return folder.wstring();
}

// The loader comes from the program's own folder only, never from wherever the DLL search
// would find one of that name.
HMODULE load_loader() {
  std::filesystem::path path = platform::executable_path().parent_path() / L"WebView2Loader.dll";
  HMODULE loader = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (loader == nullptr) {
    throw std::runtime_error(
        runtime_failure("WebView2Loader.dll: error " + std::to_string(GetLastError())));
  }
  return loader;
}

void post_text(App& app, const std::string& json_text) {
  if (app.page_host == nullptr || !app.page_host->view) return;
  app.page_host->view->PostWebMessageAsJson(widen(json_text).c_str());
}

void post_refusal(App& app, const nlohmann::json& id, const std::string& why) {
  // `why` is readable UTF-8 (the core made it so): the writer cannot throw on it.
  post_text(app, nlohmann::json{{"id", id}, {"ok", false}, {"error", why}}.dump());
}

HRESULT serve(App& app, ICoreWebView2WebResourceRequestedEventArgs* args) {
  com::Ref<ICoreWebView2WebResourceRequest> request;
  com::CoString uri;
  if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(uri.put()))) {
    return S_OK;
  }
  std::string address = narrow(uri.p);
  // Only the page's own origin is answered here; everything else goes its normal way.
  if (!is_page_uri(address)) return S_OK;
  PageResponse answer = answer_page_request(*app.page, address);
  IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                      static_cast<UINT>(answer.body.size()));
  if (stream == nullptr) return E_OUTOFMEMORY;
  std::string headers;
  for (const auto& [name, value] : page_response_headers(answer)) {
    if (!headers.empty()) headers += "\r\n";
    headers += name + ": " + value;
  }
  com::Ref<ICoreWebView2WebResourceResponse> response;
  HRESULT hr = app.page_host->environment->CreateWebResourceResponse(
      stream, answer.status, answer.status == 200 ? L"OK" : L"Not Found", widen(headers).c_str(),
      response.put());
  stream->Release();
  if (FAILED(hr)) return hr;
  return args->put_Response(response.p);
}

HRESULT navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  com::CoString uri;
  if (FAILED(args->get_Uri(uri.put()))) return args->put_Cancel(TRUE);
  if (is_page_or_own_document(narrow(uri.p))) return S_OK;
  return args->put_Cancel(TRUE);
}

// No window of the page's ever opens. A link the person follows to an address the opener rule
// admits opens in the default browser instead.
HRESULT new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args) {
  args->put_Handled(TRUE);
  com::CoString uri;
  BOOL by_person = FALSE;
  if (FAILED(args->get_Uri(uri.put())) || FAILED(args->get_IsUserInitiated(&by_person))) {
    return S_OK;
  }
  std::string address = narrow(uri.p);
  if (by_person && is_openable_url(address)) {
    ShellExecuteW(nullptr, L"open", uri.p, nullptr, nullptr, SW_SHOWNORMAL);
  }
  return S_OK;
}

// Inside WebView2's handler only what needs no UI: which document sent it, its id and secret.
// The command itself runs later, from the loop.
void take_message(App& app, const std::string& source, const std::string& text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  auto id = message.find("id");
  // Without an id there is no request to answer.
  if (id == message.end() || !id->is_number_integer()) return;
  // Only the top frame of the shell's own page reaches this handler; its document must still be
  // the page.
  if (!is_page_uri(source)) return post_refusal(app, *id, "acceso denegado");
  auto parsed = parse_bridge_message(text, app.bridge_secret);
  if (const auto* why = std::get_if<std::string>(&parsed)) return post_refusal(app, *id, *why);
  app.pending.push_back({*id, std::move(std::get<BridgeRequest>(parsed))});
  PostMessageW(app.host, kRequestsMessage, 0, 0);
}

HRESULT message_received(App& app, ICoreWebView2WebMessageReceivedEventArgs* args) {
  com::CoString source;
  com::CoString json;
  if (FAILED(args->get_Source(source.put())) || FAILED(args->get_WebMessageAsJson(json.put()))) {
    return S_OK;
  }
  take_message(app, narrow(source.p), narrow(json.p));
  return S_OK;
}

// The permission kinds this SDK names end here. A newer runtime asks for access to the local
// network and to this machine's own services (loopback) under kinds beyond it, or as an unknown
// kind to a host built with an SDK that does not name them.
constexpr int kLastKindOfThisSdk = COREWEBVIEW2_PERMISSION_KIND_WINDOW_MANAGEMENT;

// The page calls its hub server at http://127.0.0.1: a runtime that asks whether the page (whose
// origin has no IP address) may reach the loopback address gets yes, for the page's own origin
// only. Every kind this SDK names (camera, microphone, location, clipboard...) and every other
// origin is refused without a prompt.
bool page_may(COREWEBVIEW2_PERMISSION_KIND kind, const std::string& uri) {
  if (!is_page_uri(uri)) return false;
  int value = static_cast<int>(kind);
  return value == COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION || value > kLastKindOfThisSdk;
}

HRESULT permission_requested(ICoreWebView2PermissionRequestedEventArgs* args) {
  com::CoString uri;
  COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  bool allow = SUCCEEDED(args->get_Uri(uri.put())) && SUCCEEDED(args->get_PermissionKind(&kind)) &&
               page_may(kind, narrow(uri.p));
  args->put_State(allow ? COREWEBVIEW2_PERMISSION_STATE_ALLOW : COREWEBVIEW2_PERMISSION_STATE_DENY);
  com::Ref<ICoreWebView2PermissionRequestedEventArgs2> handled;
  if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2PermissionRequestedEventArgs2,
                                     reinterpret_cast<void**>(handled.put())))) {
    // Settled here: no frame's event and no prompt decides it again.
    handled->put_Handled(TRUE);
  }
  return S_OK;
}

// A renderer that crashed takes the page with it: load it again. A browser process that ended
// takes the controller: make a new one.
HRESULT process_failed(App& app, ICoreWebView2* view, ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      view->Reload();
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // Not from inside this handler: the old controller is closed and a new environment made
      // from the loop.
      PostMessageW(app.host, kRestartPageMessage, 0, 0);
      break;
    default:
      break;
  }
  return S_OK;
}

// DevTools, the default context menu and the browser's own keys (print, find, zoom, reload)
// belong to a browser, not to the hub's control panel.
void restrict_settings(ICoreWebView2* view) {
  com::Ref<ICoreWebView2Settings> settings;
  if (FAILED(view->get_Settings(settings.put())) || !settings) return;
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  com::Ref<ICoreWebView2Settings3> keys;
  if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3,
                                         reinterpret_cast<void**>(keys.put())))) {
    keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  }
}

// The page is shown and loaded only once the secret's script is registered: a document created
// before that would run without it, and the bridge would refuse the page.
HRESULT script_registered(App& app, HRESULT result) {
  if (app.page_host == nullptr || !app.page_host->view) return S_OK;
  if (FAILED(result)) {
    die_later(app, "Failed to setup app: the page's bridge could not be set up (" +
                       hresult_text(result) + ")");
    return S_OK;
  }
  PageHost& host = *app.page_host;
  host.controller->put_IsVisible(TRUE);
  host.view->Navigate(widen(kStartPage).c_str());
  focus_page(app);
  return S_OK;
}

void configure_view(App& app) {
  ICoreWebView2* view = app.page_host->view.p;
  App* self = &app;
  EventRegistrationToken token{};

  restrict_settings(view);

  std::wstring filter = widen(std::string(kPageOrigin) + "/*");
  view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  com::Ref<ICoreWebView2WebResourceRequestedEventHandler> on_resource;
  on_resource.p = com::callback<ICoreWebView2WebResourceRequestedEventHandler>(
      [self](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        return serve(*self, args);
      });
  view->add_WebResourceRequested(on_resource.p, &token);

  com::Ref<ICoreWebView2NavigationStartingEventHandler> on_navigation;
  on_navigation.p = com::callback<ICoreWebView2NavigationStartingEventHandler>(
      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        return navigation_starting(args);
      });
  view->add_NavigationStarting(on_navigation.p, &token);

  com::Ref<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
  on_new_window.p = com::callback<ICoreWebView2NewWindowRequestedEventHandler>(
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        return new_window_requested(args);
      });
  view->add_NewWindowRequested(on_new_window.p, &token);

  com::Ref<ICoreWebView2WebMessageReceivedEventHandler> on_message;
  on_message.p = com::callback<ICoreWebView2WebMessageReceivedEventHandler>(
      [self](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        return message_received(*self, args);
      });
  view->add_WebMessageReceived(on_message.p, &token);

  com::Ref<ICoreWebView2PermissionRequestedEventHandler> on_permission;
  on_permission.p = com::callback<ICoreWebView2PermissionRequestedEventHandler>(
      [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
        return permission_requested(args);
      });
  view->add_PermissionRequested(on_permission.p, &token);

  com::Ref<ICoreWebView2ProcessFailedEventHandler> on_failure;
  on_failure.p = com::callback<ICoreWebView2ProcessFailedEventHandler>(
      [self](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
        return process_failed(*self, sender, args);
      });
  view->add_ProcessFailed(on_failure.p, &token);

  // A new document has none of the old one's listeners.
  com::Ref<ICoreWebView2ContentLoadingEventHandler> on_content;
  on_content.p = com::callback<ICoreWebView2ContentLoadingEventHandler>(
      [self](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
        self->subscriptions.clear();
        return S_OK;
      });
  view->add_ContentLoading(on_content.p, &token);

  // WebView2 runs this in every frame; the secret stays in the top frame of the page's own
  // origin, so a frame inside the page never learns it.
  std::string script = "if (window === window.top && window.location.origin === " +
                       nlohmann::json(kPageOrigin).dump() + ") { window.__velmoBridgeSecret = " +
                       nlohmann::json(app.bridge_secret).dump() + "; }";
  auto* registered =
      com::callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          [self](HRESULT hr, LPCWSTR) { return script_registered(*self, hr); });
  HRESULT hr = view->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), registered);
  registered->Release();
  if (FAILED(hr)) script_registered(app, hr);
}

HRESULT controller_created(App& app, HRESULT result, ICoreWebView2Controller* controller) {
  // The window was closed while the controller was being made: the shell is on its way out,
  // as the person asked, and has nothing to report.
  if (app.main_window == nullptr || app.exit_requested) {
    if (SUCCEEDED(result) && controller != nullptr) controller->Close();
    return S_OK;
  }
  if (FAILED(result) || controller == nullptr) {
    die_later(app, "Failed to setup app: " + start_failure(result));
    return S_OK;
  }
  PageHost& host = *app.page_host;
  controller->AddRef();
  host.controller.p = controller;
  if (FAILED(controller->get_CoreWebView2(host.view.put())) || !host.view) {
    die_later(app, "Failed to setup app: " + start_failure(E_NOINTERFACE));
    return S_OK;
  }
  configure_view(app);
  resize_page_host(app);
  return S_OK;
}

HRESULT environment_created(App& app, HRESULT result, ICoreWebView2Environment* environment) {
  // The window was closed while the runtime started: nothing left to show the page in.
  if (app.main_window == nullptr || app.exit_requested) return S_OK;
  if (FAILED(result) || environment == nullptr) {
    die_later(app, "Failed to setup app: " + start_failure(result));
    return S_OK;
  }
  environment->AddRef();
  app.page_host->environment.p = environment;
  App* self = &app;
  auto* handler = com::callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [self](HRESULT hr, ICoreWebView2Controller* controller) {
        return controller_created(*self, hr, controller);
      });
  HRESULT hr = environment->CreateCoreWebView2Controller(app.main_window, handler);
  handler->Release();
  if (FAILED(hr)) die_later(app, "Failed to setup app: " + start_failure(hr));
  return S_OK;
}

void start_environment(App& app) {
  using CreateEnvironment =
      HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  auto create = reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(
      GetProcAddress(app.page_host->loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr) {
    throw std::runtime_error(runtime_failure("WebView2Loader.dll has no environment entry"));
  }
  std::wstring data = user_data_folder();
  auto* options = new EnvironmentOptions;
  App* self = &app;
  auto* handler = com::callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [self](HRESULT hr, ICoreWebView2Environment* environment) {
        return environment_created(*self, hr, environment);
      });
  HRESULT hr = create(nullptr, data.c_str(), static_cast<ICoreWebView2EnvironmentOptions*>(options),
                      handler);
  handler->Release();
  options->Release();
  if (FAILED(hr)) throw std::runtime_error(start_failure(hr));
}

}  // namespace

bool build_application(App& app, const PageBundle& page, std::string& error) {
  app.page = &page;
  try {
    app.bridge_secret = random_hex(32);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

void start_page_host(App& app) {
  app.page_host = new PageHost;
  app.page_host->loader = load_loader();
  start_environment(app);
}

void restart_page_host(App& app) {
  if (app.page_host == nullptr || app.main_window == nullptr || app.exit_requested) return;
  close_page_host(app);
  app.page_host->environment.reset();
  try {
    start_environment(app);
  } catch (const std::exception& e) {
    die(app, std::string("Failed to setup app: ") + e.what());
  }
}

void resize_page_host(App& app) {
  if (app.page_host == nullptr || !app.page_host->controller || app.main_window == nullptr) return;
  RECT bounds{};
  GetClientRect(app.main_window, &bounds);
  app.page_host->controller->put_Bounds(bounds);
}

void focus_page(App& app) {
  if (app.page_host == nullptr || !app.page_host->controller) return;
  app.page_host->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void deliver_events(App& app) {
  for (const auto& [event, payload] : app.events.take()) {
    if (!has_subscription(app.subscriptions, event)) continue;
    // The payload is JSON text the native half wrote; the event name goes through the writer.
    post_text(app, "{\"event\":" + nlohmann::json(event).dump() + ",\"payload\":" + payload + "}");
  }
}

void answer_pending_requests(App& app) {
  // One at a time and in order: a picker's own loop must not start the next request's picker.
  static bool answering = false;
  if (answering) return;
  answering = true;
  while (!app.pending.empty() && !app.exit_handled) {
    PendingRequest next = std::move(app.pending.front());
    app.pending.pop_front();
    BridgeAnswer answer = answer_bridge_request(app.table, next.request);
    switch (answer.kind) {
      case BridgeAnswer::Kind::fatal:
        die(app, answer.text);
      case BridgeAnswer::Kind::refusal:
        post_refusal(app, next.id, answer.text);
        break;
      case BridgeAnswer::Kind::value:
        post_text(app, "{\"id\":" + next.id.dump() + ",\"ok\":true,\"value\":" + answer.text + "}");
        break;
    }
  }
  answering = false;
}

void close_page_host(App& app) {
  if (app.page_host == nullptr) return;
  PageHost& host = *app.page_host;
  if (host.controller) host.controller->Close();
  host.view.reset();
  host.controller.reset();
}

}  // namespace gui
