#include "serve/resources.hpp"

#include <array>
#include <cstddef>

// Defined in the file that the build generates from resources/.
namespace tarnwick::embedded {
extern const unsigned char styles_css[];
extern const std::size_t styles_css_size;
extern const unsigned char logo_png[];
extern const std::size_t logo_png_size;
extern const unsigned char manual_html[];
extern const std::size_t manual_html_size;
}  // namespace tarnwick::embedded

namespace tarnwick {

namespace {

struct Resource {
    std::string_view name;
    const unsigned char* data;
    const std::size_t* size;
};

constexpr std::array<Resource, 3> resources{{
    {"resources/styles.css", embedded::styles_css, &embedded::styles_css_size},
    {"resources/logo.png", embedded::logo_png, &embedded::logo_png_size},
    {"resources/manual.html", embedded::manual_html, &embedded::manual_html_size},
}};

}  // namespace

std::optional<std::string_view> builtin_resource(std::string_view name) {
    for (const Resource& resource : resources) {
        if (resource.name == name) {
            // Bytes may be viewed through char; the arrays are unsigned only so
            // that the generated initialisers need no casts.
            return std::string_view(reinterpret_cast<const char*>(resource.data), *resource.size);
        }
    }
    return std::nullopt;
}

}  // namespace tarnwick
