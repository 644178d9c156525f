// The fatal sequence on GTK: the hub server's tree first, the window out of sight, then the
// message, then the end of the process.

#include <cstdlib>

#include "desktop.h"
#include "page_host_core.h"

namespace gui {

void die(App& app, const std::string& message) {
  run_fatal_sequence(
      {[&app] {
         if (app.agent) end_agent_on_exit(*app.agent);
       },
       [&app] {
         if (app.main_window != nullptr) gtk_widget_hide(app.main_window);
       },
       [](const std::string& text) { report_fatal(text); }, [](int code) { std::exit(code); }},
      message);
}

}  // namespace gui
