// Listening sockets passed by a service manager (systemd's socket
// activation): LISTEN_PID names the process they are meant for, LISTEN_FDS
// their number, and they are the descriptors from 3 on.
#pragma once

#include <string>

#include "base/result.hpp"

namespace tarnwick {

/// The first passed descriptor.
inline constexpr int first_passed_fd = 3;

/// Takes the passed sockets as sd_listen_fds(3) does when asked to unset the
/// environment: the number of descriptors from first_passed_fd on that are
/// meant for this process (0 when LISTEN_PID is missing or names another
/// process, or LISTEN_FDS is missing), each marked close-on-exec. The error
/// names a variable that is not a number or a count that is not positive.
/// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are removed from the
/// environment in every case, so that no child takes them for its own. Call
/// it before other threads exist: it changes the environment.
Result<int, std::string> take_passed_sockets();

}  // namespace tarnwick
