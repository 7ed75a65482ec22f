// Any bytes as a settings file: either a record or one cause line, never a
// crash; an accepted record reads back the same from its own JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "process/config.hpp"

namespace {

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
}

std::string to_json(const tarnwick::Config& c) {
    std::string out = "{\"basePath\":";
    append_json_string(out, c.basePath);
    out += ",\"bindAddress\":";
    append_json_string(out, c.bindAddress);
    out += ",\"debug\":";
    out += c.debug ? "true" : "false";
    out += ",\"shortSizeUnits\":";
    out += c.shortSizeUnits ? "true" : "false";
    out += ",\"showServerSignature\":" + std::to_string(c.showServerSignature);
    out += ",\"showLastModified\":";
    out += c.showLastModified ? "true" : "false";
    out += ",\"proxyProtocol\":";
    out += c.proxyProtocol ? "true" : "false";
    out += "}";
    return out;
}

bool same(const tarnwick::Config& a, const tarnwick::Config& b) {
    return a.basePath == b.basePath && a.bindAddress == b.bindAddress && a.debug == b.debug &&
           a.shortSizeUnits == b.shortSizeUnits && a.showServerSignature == b.showServerSignature &&
           a.showLastModified == b.showLastModified && a.proxyProtocol == b.proxyProtocol;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    auto parsed = tarnwick::parse_config(content);
    if (!parsed) {
        // The cause is written on the report line: it must be one line.
        const std::string& cause = parsed.error();
        if (cause.empty() || cause.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    auto again = tarnwick::parse_config(to_json(*parsed));
    if (!again || !same(*parsed, *again)) std::abort();
    return 0;
}
