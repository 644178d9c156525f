#pragma once
// What the shell's entry asks of a window layer. The GTK layer (shell/src/gui/) and the Win32
// layer (shell/src/win/) each define gui::App on DesktopState and implement these for it.

#include <functional>
#include <string>

#include "page_assets.h"

namespace gui {

struct App;

// Creates the application: the toolkit and the application handle. Answers false with the cause
// when it cannot (on Linux, when there is no display to show the shell on).
bool create_application(App& app, std::string& error);

// Platform facilities the page is granted, enabled in the entry in this order.
void enable_logon_start(App& app);
void enable_opener(App& app);
void enable_dialogs(App& app);
void enable_process(App& app);
// Event subscription, which every page that listens needs.
void enable_events(App& app);

// Builds the page host from the configuration: the page's files, the bridge and its secret.
// Answers false with the cause when it cannot be built.
bool build_application(App& app, const PageBundle& page, std::string& error);

// Runs the event loop: creates the main window, runs the setup hook, serves events until an exit
// request, then runs `on_exit` (the final exit event) once. Answers the request's exit code.
int run_application(App& app, const std::function<void()>& on_exit);

// Window and tray steps of the setup hook.
void create_main_window(App& app);  // throws std::runtime_error
void fit_main_window(App& app);
void show_main_window(App& app);
void build_tray(App& app);  // throws std::runtime_error

// Reports a fatal start-up failure on standard error and, where a display is open, in a message
// dialog or box. Does not end the process.
void report_fatal(const std::string& message);

}  // namespace gui
