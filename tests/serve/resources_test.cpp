#include "serve/resources.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace tarnwick {
namespace {

using namespace std::string_view_literals;

std::string read_source_file(std::string_view relative) {
    std::ifstream in(std::string(TW_SOURCE_DIR) + "/" + std::string(relative), std::ios::binary);
    EXPECT_TRUE(in.is_open()) << relative;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string_view resource(std::string_view name) {
    const auto bytes = builtin_resource(name);
    EXPECT_TRUE(bytes.has_value()) << name;
    return bytes.value_or(std::string_view{});
}

// Empty when every line ends in CRLF (including the last), otherwise a
// description of the first offence.
std::string crlf_fault(std::string_view text) {
    if (text.empty() || !text.ends_with("\r\n")) {
        return "does not end with CRLF";
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            return "bare LF at byte " + std::to_string(i);
        }
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
            return "bare CR at byte " + std::to_string(i);
        }
    }
    return {};
}

std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

// ---------------------------------------------------------------- look-up

TEST(BuiltinResource, EachNameYieldsExactlyTheBytesOfItsFile) {
    for (const auto name :
         {"resources/styles.css"sv, "resources/logo.png"sv, "resources/manual.html"sv}) {
        const std::string file = read_source_file(name);
        const std::string_view embedded = resource(name);
        EXPECT_EQ(embedded.size(), file.size()) << name;
        EXPECT_TRUE(embedded == file) << name << " differs from its file";
    }
}

TEST(BuiltinResource, RepeatedLookupsShareOneImmutableCopy) {
    const std::string_view first = resource("resources/logo.png");
    const std::string_view second = resource("resources/logo.png");
    EXPECT_EQ(first.data(), second.data());
    EXPECT_NE(first.data(), resource("resources/styles.css").data());
}

TEST(BuiltinResource, OnlyTheWholeNameMatches) {
    struct Case {
        const char* why;
        std::string_view name;
    };
    const Case cases[] = {
        {"empty", ""},
        {"URL path rather than resource name", "/styles.css"},
        {"favicon URL", "/favicon.ico"},
        {"leading slash", "/resources/styles.css"},
        {"dot prefix", "./resources/styles.css"},
        {"bare file name", "styles.css"},
        {"prefix of a name", "resources/styles.cs"},
        {"name plus suffix", "resources/logo.png.bak"},
        {"trailing space", "resources/manual.html "},
        {"trailing NUL", "resources/manual.html\0"sv},
        {"upper case", "Resources/styles.css"},
        {"upper-case extension", "resources/logo.PNG"},
        {"backslash separator", "resources\\styles.css"},
        {"folder only", "resources/"},
        {"no such resource", "resources/favicon.ico"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(builtin_resource(c.name).has_value()) << c.why;
    }
}

// ---------------------------------------------------------------- logo

struct Chunk {
    std::string type;
    std::string_view data;
};

std::uint32_t be32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return v;
}

// PNG (ISO/IEC 15948), Annex D.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        crc ^= static_cast<unsigned char>(ch);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

TEST(BuiltinResource, Crc32MatchesTheKnownCheckValue) {
    // The standard check value of CRC-32 for "123456789".
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

class LogoTest : public ::testing::Test {
protected:
    void SetUp() override {
        png_ = resource("resources/logo.png");
        ASSERT_GE(png_.size(), 8u);
        ASSERT_EQ(png_.substr(0, 8), "\x89PNG\r\n\x1a\n"sv);
        std::size_t at = 8;
        while (at < png_.size()) {
            ASSERT_LE(at + 12, png_.size()) << "truncated chunk header at " << at;
            const std::uint32_t length = be32(png_, at);
            ASSERT_LE(at + 12 + length, png_.size()) << "chunk overruns the file at " << at;
            const std::string_view typed = png_.substr(at + 4, 4 + length);
            EXPECT_EQ(crc32(typed), be32(png_, at + 8 + length))
                << "bad CRC on chunk " << typed.substr(0, 4);
            chunks_.push_back({std::string(typed.substr(0, 4)), typed.substr(4)});
            at += 12 + length;
        }
    }

    std::string_view png_;
    std::vector<Chunk> chunks_;
};

TEST_F(LogoTest, HoldsExactlyHeaderOneDataChunkAndEnd) {
    std::vector<std::string> types;
    for (const Chunk& c : chunks_) {
        types.push_back(c.type);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST_F(LogoTest, IsA256Square8BitRgbaImageWithoutInterlace) {
    ASSERT_FALSE(chunks_.empty());
    const std::string_view ihdr = chunks_.front().data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(be32(ihdr, 0), 256u) << "width";
    EXPECT_EQ(be32(ihdr, 4), 256u) << "height";
    EXPECT_EQ(static_cast<unsigned char>(ihdr[8]), 8) << "bit depth";
    EXPECT_EQ(static_cast<unsigned char>(ihdr[9]), 6) << "colour type RGBA";
    EXPECT_EQ(static_cast<unsigned char>(ihdr[10]), 0) << "compression";
    EXPECT_EQ(static_cast<unsigned char>(ihdr[11]), 0) << "filter method";
    EXPECT_EQ(static_cast<unsigned char>(ihdr[12]), 0) << "interlace";
}

TEST_F(LogoTest, DataChunkIsAZlibStreamAndEndIsEmpty) {
    ASSERT_EQ(chunks_.size(), 3u);
    const std::string_view idat = chunks_[1].data;
    ASSERT_GE(idat.size(), 2u);
    // RFC 1950 section 2.2: method 8 (deflate), header a multiple of 31.
    const auto cmf = static_cast<unsigned char>(idat[0]);
    const auto flg = static_cast<unsigned char>(idat[1]);
    EXPECT_EQ(cmf & 0x0F, 8);
    EXPECT_EQ((cmf * 256 + flg) % 31, 0);
    EXPECT_TRUE(chunks_[2].data.empty());
}

// ---------------------------------------------------------------- style sheet

struct CssRule {
    std::string selector;  // whitespace collapsed to single spaces
    std::string body;      // as written, trimmed
};

std::string collapse_space(std::string_view text) {
    std::string out;
    bool space = false;
    for (const char ch : text) {
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
            space = !out.empty();
        } else {
            if (space) {
                out += ' ';
            }
            space = false;
            out += ch;
        }
    }
    return out;
}

// Enough of CSS for a sheet without comments, at-rules or nested braces.
std::optional<std::vector<CssRule>> parse_css(std::string_view css) {
    std::vector<CssRule> rules;
    std::size_t at = 0;
    while (true) {
        const auto open = css.find('{', at);
        if (open == std::string_view::npos) {
            if (!collapse_space(css.substr(at)).empty()) {
                return std::nullopt;
            }
            return rules;
        }
        const auto close = css.find('}', open);
        if (close == std::string_view::npos || css.find('{', open + 1) < close ||
            css.substr(at, open - at).find('}') != std::string_view::npos) {
            return std::nullopt;
        }
        rules.push_back({collapse_space(css.substr(at, open - at)),
                         collapse_space(css.substr(open + 1, close - open - 1))});
        at = close + 1;
    }
}

TEST(StyleSheet, IsAsciiWithCrlfLineEnds) {
    const std::string_view css = resource("resources/styles.css");
    EXPECT_EQ(crlf_fault(css), "");
    for (std::size_t i = 0; i < css.size(); ++i) {
        const auto ch = static_cast<unsigned char>(css[i]);
        ASSERT_TRUE(ch == '\r' || ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << "byte " << i;
    }
}

TEST(StyleSheet, HasExactlyTheIconLinkAndHeadingRulesInOrder) {
    const auto rules = parse_css(resource("resources/styles.css"));
    ASSERT_TRUE(rules.has_value()) << "unbalanced braces";
    std::vector<std::string> selectors;
    for (const CssRule& rule : *rules) {
        selectors.push_back(rule.selector);
    }
    EXPECT_EQ(selectors, (std::vector<std::string>{
                             "*[class^='iconoir-']::before, *[class*=' iconoir-']::before",
                             "*[class^='iconoir-'], *[class*=' iconoir-']",
                             ".iconoir-arrow-up::before",
                             ".iconoir-folder::before",
                             ".iconoir-tools::before",
                             "a",
                             "a:visited",
                             "a:hover",
                             "h1",
                         }));
    ASSERT_FALSE(rules->empty());
    // The mask must be sized on both engines, or icons render as squares.
    const std::string& before = rules->front().body;
    EXPECT_NE(before.find("background: currentColor;"), std::string::npos);
    EXPECT_NE(before.find(" mask-size: cover;"), std::string::npos);
    EXPECT_NE(before.find("-webkit-mask-size: cover;"), std::string::npos);
}

TEST(StyleSheet, IconsAreSingleQuotedUnencodedSvgDataUrls) {
    const auto rules = parse_css(resource("resources/styles.css"));
    ASSERT_TRUE(rules.has_value());
    constexpr std::string_view head = "mask-image: url('data:image/svg+xml;charset=utf-8,<svg ";
    constexpr std::string_view tail = "</svg>');";
    int icons = 0;
    for (const CssRule& rule : *rules) {
        if (!rule.selector.starts_with(".iconoir-")) {
            continue;
        }
        ++icons;
        const std::string& body = rule.body;
        ASSERT_TRUE(body.starts_with(head)) << rule.selector;
        ASSERT_TRUE(body.ends_with(tail)) << rule.selector;
        const std::string_view svg =
            std::string_view(body).substr(head.size() - 5, body.size() - head.size() + 5 - 3);
        // A single quote would end the url() early; '#' and '%' would be read
        // as URL syntax because the SVG is not percent-encoded.
        EXPECT_EQ(svg.find_first_of("'#%"), std::string_view::npos) << rule.selector;
        for (const auto attribute :
             {R"(viewBox="0 0 24 24")"sv, R"(fill="none")"sv, R"(stroke-width="1.5")"sv,
              R"(stroke="currentColor")"sv, R"(stroke-linecap="round")"sv,
              R"(stroke-linejoin="round")"sv, R"(<path d=")"sv}) {
            EXPECT_NE(svg.find(attribute), std::string_view::npos)
                << rule.selector << " lacks " << attribute;
        }
    }
    EXPECT_EQ(icons, 3);
    EXPECT_EQ(resource("resources/styles.css").find("-webkit-mask-image"), std::string_view::npos);
}

// ---------------------------------------------------------------- manual

class ManualTest : public ::testing::Test {
protected:
    void SetUp() override { html_ = resource("resources/manual.html"); }

    // Values of every attribute with this name, in document order.
    std::vector<std::string_view> attribute_values(std::string_view name) const {
        std::vector<std::string_view> values;
        const std::string needle = " " + std::string(name) + "=\"";
        for (auto pos = html_.find(needle); pos != std::string_view::npos;
             pos = html_.find(needle, pos + 1)) {
            const auto start = pos + needle.size();
            const auto end = html_.find('"', start);
            if (end == std::string_view::npos) {
                ADD_FAILURE() << "unterminated " << name << " attribute";
                break;
            }
            values.push_back(html_.substr(start, end - start));
        }
        return values;
    }

    std::string_view html_;
};

TEST_F(ManualTest, IsUtf8WithCrlfLineEnds) {
    EXPECT_EQ(crlf_fault(html_), "");
    EXPECT_TRUE(is_valid_utf8(html_));
    EXPECT_FALSE(html_.starts_with("\xEF\xBB\xBF")) << "byte-order mark";
}

TEST_F(ManualTest, HeadIsFixed) {
    EXPECT_TRUE(html_.starts_with("<!DOCTYPE html>\r\n<html>\r\n<head>\r\n"));
    const auto head_end = html_.find("</head>");
    ASSERT_NE(head_end, std::string_view::npos);
    const std::string_view head = html_.substr(0, head_end);
    EXPECT_EQ(count(head, R"(<meta charset="utf-8">)"), 1u);
    EXPECT_EQ(count(head, "<title>Tarnwick user manual</title>"), 1u);
    EXPECT_EQ(count(head, R"(<link rel="stylesheet" href="/styles.css"/>)"), 1u);
    EXPECT_EQ(count(head, "<style>"), 1u);
    EXPECT_TRUE(html_.ends_with("</body>\r\n</html>\r\n"));
}

TEST_F(ManualTest, EveryRequiredIdIsPresentOnce) {
    for (const auto* const id : {"introduction", "started", "started-config", "started-run", "tor",
                                 "tor-download", "tor-config", "tor-run", "portforward", "credits",
                                 "footnote1", "logo", "toc-flex", "toc"}) {
        EXPECT_EQ(count(html_, " id=\"" + std::string(id) + "\""), 1u) << id;
    }
    std::vector<std::string_view> ids = attribute_values("id");
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "duplicate id";
}

TEST_F(ManualTest, SectionsFollowInOrderWithTheirHeadings) {
    const std::string_view sections[] = {
        R"(<div id="logo"><img src="logo.png" alt="Tarnwick logo"></div>)",
        "<h1>Tarnwick user manual</h1>",
        R"(<div id="toc-flex">)",
        R"(<div class="flex-side">)",
        R"(<div id="toc">)",
        "<h2>Table of Contents</h2>",
        R"(<div class="flex-main">)",
        R"(<p id="introduction">)",
        R"(<h2 id="started">Getting started</h2>)",
        R"(<h3 id="started-config">Configuration file</h3>)",
        R"(<h3 id="started-run">Running the server</h3>)",
        R"(<h2 id="tor">Configuring Tor</h2>)",
        R"(<h3 id="tor-download">Downloading Tor</h3>)",
        R"(<h3 id="tor-config">Creating the torrc configuration file</h3>)",
        R"(<h3 id="tor-run">Running Tor</h3>)",
        R"(<h2 id="portforward">Configuring port forwarding</h2>)",
        R"(<div class="draft" style="color: #777;">)",
        "<h3>Using UPnP</h3>",
        "<h3>In your router settings</h3>",
        R"(<h2 id="credits">Credits</h2>)",
        "<tr><th>Library</th><th>Description</th><th>License</th></tr>",
        R"(<div class="footnotes">)",
        R"(<p id="footnote1">)",
        "<footer>",
    };
    std::size_t at = html_.find("<body>");
    ASSERT_NE(at, std::string_view::npos);
    for (const std::string_view tag : sections) {
        const auto found = html_.find(tag, at);
        ASSERT_NE(found, std::string_view::npos) << tag << " missing or out of order";
        at = found + tag.size();
    }
}

TEST_F(ManualTest, DraftBlockHoldsTheThreeToolIcons) {
    constexpr std::string_view icon = R"(<i class="iconoir-tools"></i>)";
    EXPECT_EQ(count(html_, icon), 3u);
    const auto draft = html_.find(R"(<div class="draft")");
    const auto credits = html_.find(R"(<h2 id="credits">)");
    ASSERT_NE(draft, std::string_view::npos);
    ASSERT_NE(credits, std::string_view::npos);
    EXPECT_EQ(count(html_.substr(draft, credits - draft), icon), 3u);
}

TEST_F(ManualTest, ConfigurationTableAndCreditsHaveTheirRows) {
    EXPECT_NE(
        html_.find("<tr><th>Parameter</th><th>Type</th><th>Default</th><th>Description</th></tr>"),
        std::string_view::npos);
    for (const auto* const key :
         {"basePath", "bindAddress", "debug", "showLastModified", "showServerSignature"}) {
        EXPECT_EQ(count(html_, "<tr><td>" + std::string(key) + "</td>"), 1u) << key;
    }
    for (const auto* const library : {"Asio", "RapidJSON", "Iconoir icons"}) {
        EXPECT_EQ(count(html_, "<tr><td>" + std::string(library) + "</td>"), 1u) << library;
    }
}

TEST_F(ManualTest, ExampleConfigurationNamesEveryKeyButShortSizeUnits) {
    const auto start = html_.find("<pre>{");
    ASSERT_NE(start, std::string_view::npos);
    const auto end = html_.find("</pre>", start);
    ASSERT_NE(end, std::string_view::npos);
    const std::string_view example = html_.substr(start, end - start);
    for (const auto* const key : {R"("basePath": )", R"("bindAddress": )", R"("debug": )",
                                  R"("showLastModified": )", R"("showServerSignature": )"}) {
        EXPECT_EQ(count(example, key), 1u) << key;
    }
    EXPECT_EQ(example.find("shortSizeUnits"), std::string_view::npos);
}

TEST_F(ManualTest, LinksStayInsideTheDocumentOrTheServer) {
    std::vector<std::string_view> ids = attribute_values("id");
    for (const std::string_view href : attribute_values("href")) {
        if (href.starts_with("#")) {
            EXPECT_NE(std::find(ids.begin(), ids.end(), href.substr(1)), ids.end())
                << "dangling link " << href;
        } else {
            EXPECT_EQ(href, "/styles.css");
        }
    }
    EXPECT_EQ(attribute_values("src"), (std::vector<std::string_view>{"logo.png"}));
    // The table of contents links every section.
    for (const auto* const id :
         {"introduction", "started", "started-config", "started-run", "tor", "tor-download",
          "tor-config", "tor-run", "portforward", "credits"}) {
        EXPECT_EQ(count(html_, "<a href=\"#" + std::string(id) + "\">"), 1u) << id;
    }
    EXPECT_EQ(count(html_, R"(<a href="#footnote1">*</a>)"), 1u);
}

TEST_F(ManualTest, NeedsNoScriptOrOutsideResource) {
    std::string lower(html_);
    for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    for (const auto* const banned :
         {"<script", "javascript:", "<iframe", "<object", "<embed", "@import", "url("}) {
        EXPECT_EQ(lower.find(banned), std::string::npos) << banned;
    }
    for (const auto* const attribute : {"href", "src"}) {
        for (const std::string_view value : attribute_values(attribute)) {
            EXPECT_FALSE(value.starts_with("http:") || value.starts_with("https:") ||
                         value.starts_with("//"))
                << attribute << "=" << value;
        }
    }
}

TEST_F(ManualTest, ElementsNestProperly) {
    constexpr std::array<std::string_view, 5> void_elements{"meta", "link", "img", "br", "hr"};
    std::vector<std::string> open;
    std::size_t at = 0;
    while ((at = html_.find('<', at)) != std::string_view::npos) {
        const auto end = html_.find('>', at);
        ASSERT_NE(end, std::string_view::npos) << "unterminated tag at " << at;
        const std::string_view tag = html_.substr(at + 1, end - at - 1);
        at = end + 1;
        if (tag.starts_with("!")) {
            continue;
        }
        const bool closing = tag.starts_with("/");
        const std::string_view rest = closing ? tag.substr(1) : tag;
        const std::string name(rest.substr(0, rest.find_first_of(" /")));
        ASSERT_FALSE(name.empty()) << "stray '<' before byte " << at;
        if (closing) {
            ASSERT_FALSE(open.empty()) << "</" << name << "> closes nothing";
            ASSERT_EQ(open.back(), name) << "</" << name << "> closes <" << open.back() << ">";
            open.pop_back();
        } else if (!tag.ends_with("/") && std::find(void_elements.begin(), void_elements.end(),
                                                    name) == void_elements.end()) {
            open.push_back(name);
        }
    }
    EXPECT_TRUE(open.empty()) << open.size() << " elements left open, innermost <"
                              << (open.empty() ? "" : open.back()) << ">";
}

}  // namespace
}  // namespace tarnwick
