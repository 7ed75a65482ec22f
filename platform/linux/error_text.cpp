#include "platform/error_text.hpp"

#include <string.h>

#include <cerrno>

namespace tarnwick::platform {

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

void append_description(std::string& out, int code) {
    // The program never switches from the "C" locale, where strerror's text
    // is the untranslated description; reading that directly skips a
    // message-catalogue lookup for every error.
    const char* description = ::strerrordesc_np(code);
    if (description != nullptr)
        out += description;
    else
        out += std::system_category().message(code);  // "Unknown error <code>"
}

int portable_code(int code) noexcept { return code; }

}  // namespace tarnwick::platform
