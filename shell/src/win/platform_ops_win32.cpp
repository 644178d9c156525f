// The platform operations granted to the page, beside its four commands: the opener through the
// shell's "open" verb, the Common Item Dialog, the process exit and event subscriptions.

#include "desktop.h"
// desktop.h brings windows.h, which the other Windows headers need first.
#include <shellapi.h>
#include <shobjidl.h>

#include <vector>

#include "platform_commands.h"
#include "wide_text.h"
#include "window_rules.h"

namespace gui {
namespace {

using platform::win32::narrow;
using platform::win32::widen;

// The chosen item's file-system path, or nothing when the dialog was cancelled or closed by an
// exit request.
nlohmann::json pick(App& app, bool folder, const std::string& title,
                    const nlohmann::json* filters) {
  // An exit request already granted: no new picker opens for a shell on its way out.
  if (app.exit_requested) return nullptr;
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&dialog)))) {
    throw std::runtime_error("no se pudo abrir el selector");
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
  if (folder) options |= FOS_PICKFOLDERS;
  if (!folder) options |= FOS_FILEMUSTEXIST;
  dialog->SetOptions(options);
  if (!title.empty()) dialog->SetTitle(widen(title).c_str());

  // Kept alive until the dialog has shown them.
  std::vector<std::wstring> texts;
  std::vector<COMDLG_FILTERSPEC> specs;
  if (!folder && filters != nullptr) {
    for (const auto& f : *filters) {
      const nlohmann::json* name = command_arg(f, "name");
      const nlohmann::json* extensions = command_arg(f, "extensions");
      if (extensions == nullptr || !extensions->is_array()) continue;
      std::wstring pattern;
      for (const auto& ext : *extensions) {
        if (!ext.is_string()) continue;
        if (!pattern.empty()) pattern += L';';
        pattern += L"*." + widen(ext.get<std::string>());
      }
      if (pattern.empty()) continue;
      texts.push_back(name != nullptr && name->is_string() ? widen(name->get<std::string>())
                                                           : pattern);
      texts.push_back(pattern);
    }
    texts.shrink_to_fit();
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
      specs.push_back(COMDLG_FILTERSPEC{texts[i].c_str(), texts[i + 1].c_str()});
    }
    if (!specs.empty()) dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
  }

  nlohmann::json answer = nullptr;
  app.open_picker = dialog;
  HRESULT shown = dialog->Show(app.main_window);
  app.open_picker = nullptr;
  if (SUCCEEDED(shown) && !app.exit_requested) {
    IShellItem* item = nullptr;
    if (SUCCEEDED(dialog->GetResult(&item))) {
      PWSTR path = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path != nullptr) {
        answer = narrow(path);
        CoTaskMemFree(path);
      }
      item->Release();
    }
  }
  dialog->Release();
  return answer;
}

}  // namespace

void close_open_picker(App& app) {
  if (app.open_picker == nullptr) return;
  IFileDialog* dialog = nullptr;
  if (SUCCEEDED(app.open_picker->QueryInterface(IID_PPV_ARGS(&dialog)))) {
    dialog->Close(HRESULT_FROM_WIN32(ERROR_CANCELLED));
    dialog->Release();
  }
}

void enable_opener(App& app) {
  app.table["plugin:opener|open_url"] =
      open_url_command([&app](const std::string& url) -> std::optional<std::string> {
        std::optional<ShellOpen> open = shell_open_for(url);
        if (!open) return "dirección no permitida: " + url;
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = open->mask;
        info.hwnd = app.main_window;
        info.lpVerb = open->verb.c_str();
        info.lpFile = open->file.c_str();
        info.nShow = open->show;
        if (ShellExecuteExW(&info)) return std::nullopt;
        return "no se pudo abrir: error " + std::to_string(GetLastError());
      });
}

void enable_dialogs(App& app) {
  app.table["plugin:dialog|open"] = pick_command([&app](const PickRequest& request) {
    return CommandResult::answered(pick(app, request.folder, request.title, request.filters));
  });
}

void enable_process(App& app) {
  app.table["plugin:process|exit"] = exit_command(app.handle);
}

void enable_events(App& app) {
  add_event_commands(app.table, app.subscriptions);
}

}  // namespace gui
