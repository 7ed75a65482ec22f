#include "platform/file_handle.hpp"

#include <windows.h>

namespace tarnwick::platform {

void close_file(NativeFile file) noexcept { ::CloseHandle(file); }

}  // namespace tarnwick::platform
