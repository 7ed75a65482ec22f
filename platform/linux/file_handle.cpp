#include "platform/file_handle.hpp"

#include "platform/linux/direct_call.hpp"

namespace tarnwick::platform {

void close_file(NativeFile file) noexcept { direct::close(file); }

}  // namespace tarnwick::platform
