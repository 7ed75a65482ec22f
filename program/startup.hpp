// The program's start-up: runtime, banner, settings, listener, accept loop,
// and every way the process ends.
#pragma once

namespace tarnwick {

/// Runs the server. Returns only with the process's failure exit status.
int run_server();

}  // namespace tarnwick
