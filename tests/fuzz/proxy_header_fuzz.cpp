// Any bytes as the start of a connection that must open with a PROXY header:
// a decision that the bytes after the header cannot change, a header that
// fits the read buffer, and "need more" only while a header can still come.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/proxy_header.hpp"

namespace {

using tarnwick::ProxyHeaderParse;
using Status = ProxyHeaderParse::Status;

bool same_source(const tarnwick::ProxyHeader& a, const tarnwick::ProxyHeader& b) {
    if (a.source.has_value() != b.source.has_value()) return false;
    if (!a.source) return true;
    return a.source->is_unix == b.source->is_unix && a.source->is_v6 == b.source->is_v6 &&
           a.source->bytes == b.source->bytes && a.source->port == b.source->port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ProxyHeaderParse parsed = tarnwick::parse_proxy_header(bytes);
    switch (parsed.status) {
        case Status::complete: {
            std::size_t length = parsed.header.length;
            if (length == 0 || length > size || length > tarnwick::max_proxy_header_size)
                std::abort();
            // The header alone says the same; one byte less is not yet a header.
            ProxyHeaderParse alone = tarnwick::parse_proxy_header(bytes.substr(0, length));
            if (alone.status != Status::complete || alone.header.length != length ||
                !same_source(alone.header, parsed.header))
                std::abort();
            if (tarnwick::parse_proxy_header(bytes.substr(0, length - 1)).status !=
                Status::need_more)
                std::abort();
            break;
        }
        case Status::need_more:
            // A full read buffer is always decided.
            if (size >= tarnwick::max_proxy_header_size) std::abort();
            break;
        case Status::invalid: {
            if (tarnwick::describe(parsed.error).empty()) std::abort();
            // Nothing that follows makes it valid again.
            std::string more(bytes);
            more += "\r\n";
            if (tarnwick::parse_proxy_header(more).status != Status::invalid) std::abort();
            break;
        }
    }
    return 0;
}
