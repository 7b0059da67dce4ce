// App: the desktop sync app's entry point. merva_sync's main builds the
// window and the platform plug-ins and calls runApp, which prepares the
// window, starts the shell and runs the event loop until Quit.
#pragma once

#include "app/plugin_registry.hpp"

namespace merva::app {

// The window's fixed options: 520 by 640, centred, at least 420 by 500, out
// of the task bar, titled "MervaSync".
WindowOptions mainWindowOptions();

// Runs the app on the registry's plug-ins; returns the process's exit status.
int runApp(PluginRegistry& registry);

}  // namespace merva::app
