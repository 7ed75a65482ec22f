#include "serve/links.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "base/text.hpp"
#include "serve/routes.hpp"

namespace tarnwick {
namespace {

// What becomes of an ASCII byte in an href.
enum class Ascii : std::uint8_t { keep, encode, amp, apos };

// A path segment keeps the unreserved characters, the sub-delimiters, ":"
// and "@" as they are (RFC 3986 section 3.3); "&" and "'" are kept too, but
// as character references, for the attribute. Everything else is encoded:
// "%", "?" and "#", because the server decodes them or cuts the path there;
// the controls, space and "\", which browsers drop, trim or turn into "/";
// and the other delimiters and unsafe marks, which clients treat unevenly.
constexpr std::array<Ascii, 128> ascii_table = [] {
    std::array<Ascii, 128> table{};
    for (int c = 0; c < 128; ++c) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        bool keep = alnum;
        for (char mark : std::string_view("-._~!$()*+,;=:@/")) keep = keep || c == mark;
        table[static_cast<std::size_t>(c)] = keep ? Ascii::keep : Ascii::encode;
    }
    table['&'] = Ascii::amp;
    table['\''] = Ascii::apos;
    return table;
}();

void append_percent_encoded(std::string& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
}

// Well-formed UTF-8 stays readable in the page source; browsers and wget
// encode it themselves when they send it. The controls among it (C1, and
// the line and paragraph separators) are encoded here, as the console
// escapes them.
bool keeps_as_text(std::string_view sequence) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (sequence.size() == 2) return !(b(0) == 0xC2 && b(1) < 0xA0);
    if (sequence.size() == 3)
        return !(b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9));
    return true;
}

// Appends `bytes` (a name, or a relative path whose "/" separate its names)
// as a part of an href. Unchanged runs are copied in one piece.
void append_path(std::string& out, std::string_view bytes) {
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 1;
        if (c < 0x80) {
            const Ascii kind = ascii_table[c];
            if (kind == Ascii::keep) {
                ++i;
                continue;
            }
            out.append(bytes.substr(run, i - run));
            switch (kind) {
                case Ascii::amp: out += "&amp;"; break;
                case Ascii::apos: out += "&#39;"; break;
                default: append_percent_encoded(out, bytes.substr(i, 1)); break;
            }
        } else {
            const int n = utf8_sequence_length(bytes.substr(i));
            length = static_cast<std::size_t>(n > 0 ? n : -n);
            const std::string_view sequence = bytes.substr(i, length);
            if (n > 0 && keeps_as_text(sequence)) {
                i += length;
                continue;
            }
            out.append(bytes.substr(run, i - run));
            append_percent_encoded(out, sequence);
        }
        i += length;
        run = i;
    }
    out.append(bytes.substr(run));
}

// The names of the folder listed under `relative_path` as a browser resolves
// the page's address (RFC 3986 section 5.2.4): "." dropped, ".." taking back
// the name before it (above the root is the root), and empty names dropped
// too. Lexical, as in the browser: under a folder reached through a symbolic
// link, the names keep going through the link.
std::vector<std::string_view> folder_names(std::string_view relative_path) {
    std::vector<std::string_view> names;
    while (!relative_path.empty()) {
        const std::size_t slash = relative_path.find('/');
        const std::string_view name = relative_path.substr(0, slash);
        relative_path.remove_prefix(slash == std::string_view::npos ? relative_path.size()
                                                                    : slash + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        names.push_back(name);
    }
    return names;
}

}  // namespace

std::string entry_href_prefix(std::string_view relative_path) {
    // From the folder's names, not the path as the request spelled it: a
    // page's size depends on the folder alone, however many "./" a request
    // adds, and every client asks for the same targets either way.
    std::string prefix = "/";
    for (const std::string_view name : folder_names(relative_path)) {
        append_path(prefix, name);
        prefix += '/';
    }
    return prefix;
}

void append_entry_href_after(std::string& out, std::string_view prefix, std::string_view name,
                             bool folder, bool debug) {
    const std::size_t start = out.size();
    out.append(prefix);
    append_path(out, name);
    if (folder) {
        out += '/';
        return;
    }
    // The fixed routes match the path as it arrives, before decoding, and
    // every one of them has a "." to spare. Only the root's prefix is "/".
    if (prefix.size() == 1 && fixed_route_file(std::string_view(out).substr(start), debug)) {
        const std::size_t dot = out.find('.', start);
        if (dot != std::string::npos) out.replace(dot, 1, "%2E");
    }
}

void append_entry_href(std::string& out, std::string_view relative_path, std::string_view name,
                       bool folder, bool debug) {
    append_entry_href_after(out, entry_href_prefix(relative_path), name, folder, debug);
}

void append_parent_href(std::string& out, std::string_view relative_path) {
    const std::vector<std::string_view> names = folder_names(relative_path);
    out += '/';
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        append_path(out, names[i]);
        out += '/';
    }
}

}  // namespace tarnwick
