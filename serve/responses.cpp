/*
 * Builds whole answers around a StaticBody, which refers to bytes kept elsewhere; string literals
 * qualify because they last as long as the process.
 */
#include "serve/responses.hpp"

namespace tarnwick {

http::Response not_found_response() {
    http::Response r;
    r.status = 404;
    r.body = http::StaticBody{"Not Found"};
    return r;
}

http::Response forbidden_response() {
    http::Response r;
    r.status = 403;
    r.body = http::StaticBody{"Forbidden"};
    return r;
}

http::Response bytes_response(std::string_view bytes) {
    // The status is left untouched, so the promised 200 rests on the default in http::Response.
    http::Response r;
    r.body = http::StaticBody{bytes};
    return r;
}

}  // namespace tarnwick
