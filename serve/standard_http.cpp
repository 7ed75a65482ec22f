/*
 * Prepares the data behind entity-tags and content types. load_media_types and random_sip_key
 * fetch the two inputs that can fail, and make_standard_http joins them into the record. Each tag
 * is a SipHash of a message whose first byte tells files from built-in resources, printed by
 * quoted_hex.
 */
#include "serve/standard_http.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "serve/resources.hpp"

namespace tarnwick {
namespace {

// Position matters: the tag of the name at index i is stored at index i of builtin_etags, so this
// list and that array must keep the same length.
constexpr std::array<std::string_view, 3> builtin_names = {
    "resources/styles.css", "resources/logo.png", "resources/manual.html"};

std::string quoted_hex(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    // Starts as 18 quotes; the first and last stay, and the digits fill places 16 down to 1,
    // lowest first. Leading zeros are kept: 0x1f ends in 1f after fourteen zeros.
    std::string tag(18, '"');
    for (int i = 16; i >= 1; --i) {
        tag[static_cast<std::size_t>(i)] = digits[value & 0xf];
        value >>= 4;
    }
    return tag;
}

void append_le(std::string& out, std::uint64_t v) {
    // Every number takes eight bytes, lowest first, so 0x0102 becomes 02 01 and six zeros. The
    // fixed width keeps neighbouring fields from running into each other.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string_view StandardHttp::builtin_etag(std::string_view name) const {
    for (std::size_t i = 0; i < builtin_names.size(); ++i)
        if (builtin_names[i] == name) return builtin_etags[i];
    return {};
}

Result<http::MediaTypes, std::error_code> load_media_types(const char* path) {
    UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) return unexpected(last_os_error());
    std::string table;
    char buffer[16384];
    for (;;) {
        // A read may return less than the buffer holds, so only 0 means the end. An interrupted
        // read is tried again.
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n > 0) {
            table.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return unexpected(last_os_error());
        }
    }
    return http::MediaTypes::parse(table);
}

Result<SipKey, std::error_code> random_sip_key() {
    SipKey key{};
    std::size_t got = 0;
    while (got < key.size()) {
        // The kernel may hand over fewer bytes than asked, so each call continues where the last
        // one stopped; a partly filled key is never returned.
        ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return unexpected(last_os_error());
        }
    }
    return key;
}

StandardHttp make_standard_http(http::MediaTypes media_types, const SipKey& key,
                                bool show_last_modified) {
    StandardHttp standard;
    standard.media_types = std::move(media_types);
    standard.etag_key = key;
    standard.show_last_modified = show_last_modified;
    for (std::size_t i = 0; i < builtin_names.size(); ++i) {
        // The leading byte keeps these apart from the fixed-size messages
        // of file entity-tags.
        std::string message = "b";
        // A name without a resource is hashed as the leading byte alone.
        message += builtin_resource(builtin_names[i]).value_or(std::string_view());
        standard.builtin_etags[i] = quoted_hex(siphash24(key, message));
    }
    return standard;
}

std::string file_etag(const SipKey& key, const struct stat& st) {
    std::string message = "f";
    append_le(message, static_cast<std::uint64_t>(st.st_dev));
    append_le(message, static_cast<std::uint64_t>(st.st_ino));
    append_le(message, static_cast<std::uint64_t>(st.st_size));
    append_le(message, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    // Nanoseconds tell apart two writes of equal size within one second, where the file system
    // records them.
    append_le(message, static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
    return quoted_hex(siphash24(key, message));
}

}  // namespace tarnwick
