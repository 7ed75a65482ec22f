#include "serve/standard_http.hpp"

#include <cerrno>
#include <set>

#include <gtest/gtest.h>

#include "serve/resources.hpp"

namespace tarnwick {
namespace {

struct stat sample_stat() {
    struct stat st {};
    st.st_dev = 2049;
    st.st_ino = 131077;
    st.st_size = 1073741824;
    st.st_mtim.tv_sec = 1765987200;
    st.st_mtim.tv_nsec = 123456789;
    return st;
}

// The tag changes with every piece of metadata that a change of the file
// shows, and with the key; it is a strong tag of 16 hexadecimal digits.
TEST(FileEtag, ChangesWithEachPieceOfMetadataAndTheKey) {
    SipKey key{};
    key[0] = 7;
    const struct stat base = sample_stat();
    const std::string tag = file_etag(key, base);
    ASSERT_EQ(tag.size(), 18u);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 1), 17u) << tag;
    EXPECT_EQ(file_etag(key, base), tag) << "the same file, the same tag";

    std::set<std::string> tags{tag};
    auto changed = [&](auto change) {
        struct stat st = base;
        change(st);
        return tags.insert(file_etag(key, st)).second;
    };
    EXPECT_TRUE(changed([](struct stat& st) { st.st_dev += 1; }));
    EXPECT_TRUE(changed([](struct stat& st) { st.st_ino += 1; }));
    EXPECT_TRUE(changed([](struct stat& st) { st.st_size -= 1; }));
    EXPECT_TRUE(changed([](struct stat& st) { st.st_mtim.tv_sec += 1; }));
    EXPECT_TRUE(changed([](struct stat& st) { st.st_mtim.tv_nsec += 1; }));
    // Other metadata, such as the access time, is no change of the content.
    EXPECT_FALSE(changed([](struct stat& st) { st.st_atim.tv_sec += 1; }));

    SipKey other = key;
    other[15] = 1;
    EXPECT_NE(file_etag(other, base), tag);
}

TEST(StandardHttp, BuiltinTagsFollowTheBytes) {
    SipKey key{};
    const StandardHttp standard = make_standard_http(http::MediaTypes::parse(""), key, false);
    const char* names[] = {"resources/styles.css", "resources/logo.png", "resources/manual.html"};
    std::set<std::string_view> tags;
    for (const char* name : names) {
        ASSERT_TRUE(builtin_resource(name));
        std::string_view tag = standard.builtin_etag(name);
        EXPECT_EQ(tag.size(), 18u) << name;
        tags.insert(tag);
    }
    EXPECT_EQ(tags.size(), 3u);
    EXPECT_EQ(standard.builtin_etag("styles.css"), "");
    SipKey other{};
    other[3] = 1;
    EXPECT_NE(make_standard_http(http::MediaTypes::parse(""), other, false).builtin_etag(names[0]),
              standard.builtin_etag(names[0]));
}

TEST(StandardHttp, MissingTableIsAnError) {
    auto types = load_media_types("/nonexistent/mime.types");
    ASSERT_FALSE(types);
    EXPECT_EQ(types.error().value(), ENOENT);
}

TEST(StandardHttp, KeysAreDrawnAfresh) {
    auto a = random_sip_key();
    auto b = random_sip_key();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tarnwick
