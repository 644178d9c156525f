#pragma once
// Small COM objects of our own that WebView2 calls back: completion and event handlers made from
// a lambda. The SDK's own helpers are built on WRL, which mingw-w64 lacks.

#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

#include "WebView2.h"

namespace gui::com {

template <typename Interface>
const IID& iid_of();

#define VELMO_WEBVIEW2_IID(Interface)     \
  template <>                             \
  inline const IID& iid_of<Interface>() { \
    return IID_##Interface;               \
  }

VELMO_WEBVIEW2_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
VELMO_WEBVIEW2_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
VELMO_WEBVIEW2_IID(ICoreWebView2WebResourceRequestedEventHandler)
VELMO_WEBVIEW2_IID(ICoreWebView2NavigationStartingEventHandler)
VELMO_WEBVIEW2_IID(ICoreWebView2NewWindowRequestedEventHandler)
VELMO_WEBVIEW2_IID(ICoreWebView2WebMessageReceivedEventHandler)
VELMO_WEBVIEW2_IID(ICoreWebView2ContentLoadingEventHandler)
VELMO_WEBVIEW2_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler)
VELMO_WEBVIEW2_IID(ICoreWebView2PermissionRequestedEventHandler)
VELMO_WEBVIEW2_IID(ICoreWebView2ProcessFailedEventHandler)
#undef VELMO_WEBVIEW2_IID

// The argument types of an interface's Invoke.
template <typename Method>
struct InvokeOf;
template <typename Class, typename... Args>
struct InvokeOf<HRESULT (Class::*)(Args...)> {
  template <typename Interface>
  class Handler final : public Interface {
   public:
    explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
      if (out == nullptr) return E_POINTER;
      if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_of<Interface>())) {
        *out = static_cast<Interface*>(this);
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
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_ ? fn_(args...) : S_OK; }

   private:
    std::function<HRESULT(Args...)> fn_;
    std::atomic<ULONG> refs_{1};
  };
};

// A new handler (one reference, which the caller hands on and then releases).
template <typename Interface, typename Fn>
Interface* callback(Fn&& fn) {
  using Handler = typename InvokeOf<decltype(&Interface::Invoke)>::template Handler<Interface>;
  return new Handler(std::forward<Fn>(fn));
}

// Releases a COM pointer when it goes out of scope.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p != nullptr) p->Release();
    p = nullptr;
  }
  T** put() {
    reset();
    return &p;
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// A string that WebView2 allocated for us.
struct CoString {
  LPWSTR p = nullptr;
  CoString() = default;
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  ~CoString() { CoTaskMemFree(p); }
  LPWSTR* put() { return &p; }
};

// A copy for WebView2 to own and free.
inline LPWSTR co_copy(const wchar_t* text) {
  std::size_t n = wcslen(text) + 1;
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(wchar_t)));
  if (copy != nullptr) std::copy(text, text + n, copy);
  return copy;
}

}  // namespace gui::com
