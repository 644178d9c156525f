// The page host on WebView2: the page's files under the shell's own origin, answered from the
// embedded bytes; the bridge between page and native half over web messages with request ids;
// and the rules that keep the page where it belongs.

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

#include "bridge_message.h"
#include "com_callback.h"
#include "gui/config.h"
#include "platform/paths.h"
#include "random_hex.h"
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

// What the person sees when the page cannot be shown at all.
std::string runtime_failure(const std::string& cause) {
  return "the Microsoft Edge WebView2 Runtime is missing or could not start (" + cause +
         "); install the WebView2 Runtime from Microsoft and start Velmo Hub again";
}

std::string hresult_text(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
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
    throw std::runtime_error(runtime_failure("no local application data folder"));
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

// Frames the page writes itself take the page's origin or an opaque one.
bool is_page_or_own_document(const std::string& uri) {
  return !page_path_of(uri).empty() || uri == "about:blank" || uri == "about:srcdoc";
}

void post_json(App& app, const nlohmann::json& message) {
  if (app.page_host == nullptr || !app.page_host->view) return;
  app.page_host->view->PostWebMessageAsJson(widen(message.dump()).c_str());
}

HRESULT serve(App& app, ICoreWebView2WebResourceRequestedEventArgs* args) {
  com::Ref<ICoreWebView2WebResourceRequest> request;
  com::CoString uri;
  if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(uri.put()))) {
    return S_OK;
  }
  std::string address = narrow(uri.p);
  // Only the page's own origin is answered here; everything else goes its normal way.
  if (page_path_of(address).empty()) return S_OK;
  std::string nonce;
  try {
    nonce = random_hex(16);
  } catch (const std::exception&) {
    // Without a nonce the page's inline style is refused; the page still works.
  }
  PageResponse answer = serve_page_file(*app.page, address, nonce);
  IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                      static_cast<UINT>(answer.body.size()));
  if (stream == nullptr) return E_OUTOFMEMORY;
  std::string headers = "Content-Type: " + answer.content_type +
                        "\r\nContent-Security-Policy: " + answer.content_policy +
                        "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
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

void answer_message(App& app, const std::string& source, const std::string& text) {
  nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
  if (!request.is_object()) return;
  auto id = request.find("id");
  // Without an id there is no request to answer.
  if (id == request.end() || !id->is_number_integer()) return;
  auto refuse = [&](const std::string& why) {
    post_json(app, {{"id", *id}, {"ok", false}, {"error", why}});
  };
  // Only the top frame of the shell's own page reaches this handler; its document must still be
  // the page.
  if (page_path_of(source).empty()) return refuse("acceso denegado");
  auto parsed = parse_bridge_message(text, app.bridge_secret);
  if (const auto* why = std::get_if<std::string>(&parsed)) return refuse(*why);
  const auto& asked = std::get<BridgeRequest>(parsed);
  CommandResult result;
  try {
    result = dispatch(app.table, asked.cmd, asked.args);
  } catch (const FatalError& e) {
    die(app, e.what());
  } catch (const std::exception& e) {
    result = CommandResult::refused(e.what());
  }
  if (!result.ok) return refuse(result.error);
  post_json(app, {{"id", *id}, {"ok", true}, {"value", result.answer}});
}

HRESULT message_received(App& app, ICoreWebView2WebMessageReceivedEventArgs* args) {
  com::CoString source;
  com::CoString json;
  if (FAILED(args->get_Source(source.put())) || FAILED(args->get_WebMessageAsJson(json.put()))) {
    return S_OK;
  }
  answer_message(app, narrow(source.p), narrow(json.p));
  return S_OK;
}

void configure_view(App& app) {
  ICoreWebView2* view = app.page_host->view.p;
  App* self = &app;
  EventRegistrationToken token{};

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
  view->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), nullptr);
}

HRESULT controller_created(App& app, HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || controller == nullptr) {
    die(app, "Failed to setup app: " + runtime_failure(hresult_text(result)));
  }
  PageHost& host = *app.page_host;
  controller->AddRef();
  host.controller.p = controller;
  if (FAILED(controller->get_CoreWebView2(host.view.put())) || !host.view) {
    die(app, "Failed to setup app: " + runtime_failure("no web view"));
  }
  configure_view(app);
  resize_page_host(app);
  host.controller->put_IsVisible(TRUE);
  host.view->Navigate(widen(kStartPage).c_str());
  return S_OK;
}

HRESULT environment_created(App& app, HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr) {
    die(app, "Failed to setup app: " + runtime_failure(hresult_text(result)));
  }
  environment->AddRef();
  app.page_host->environment.p = environment;
  // The window was closed while the runtime started: nothing left to show the page in.
  if (app.main_window == nullptr) return S_OK;
  App* self = &app;
  auto* handler = com::callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [self](HRESULT hr, ICoreWebView2Controller* controller) {
        return controller_created(*self, hr, controller);
      });
  HRESULT hr = environment->CreateCoreWebView2Controller(app.main_window, handler);
  handler->Release();
  if (FAILED(hr)) die(app, "Failed to setup app: " + runtime_failure(hresult_text(hr)));
  return S_OK;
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
  if (FAILED(hr)) throw std::runtime_error(runtime_failure(hresult_text(hr)));
}

void resize_page_host(App& app) {
  if (app.page_host == nullptr || !app.page_host->controller || app.main_window == nullptr) return;
  RECT bounds{};
  GetClientRect(app.main_window, &bounds);
  app.page_host->controller->put_Bounds(bounds);
}

void deliver_events(App& app) {
  for (const auto& [event, payload] : app.events.take()) {
    if (!has_subscription(app.subscriptions, event)) continue;
    post_json(app, {{"event", event}, {"payload", nlohmann::json::parse(payload)}});
  }
}

void close_page_host(App& app) {
  if (app.page_host == nullptr) return;
  PageHost& host = *app.page_host;
  if (host.controller) host.controller->Close();
  host.view.reset();
  host.controller.reset();
}

}  // namespace gui
