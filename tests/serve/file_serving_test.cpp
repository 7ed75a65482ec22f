#include "serve/file_serving.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(static_cast<unsigned>(n));
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Whether the first page of `path` is in the page cache.
bool first_page_cached(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return false;
    unsigned char resident = 0;
    bool ok = ::mincore(map, 4096, &resident) == 0 && (resident & 1);
    ::munmap(map, 4096);
    return ok;
}

class FileServing : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tw-file-serving-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Writes `content` and leaves it in the page cache.
    std::string cached_file(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        std::ifstream in(path, std::ios::binary);
        std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(back, content);
        return path;
    }

    // Drops the clean pages of `path` from the page cache; false when the
    // kernel kept them anyway.
    static bool evict(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
        return !first_page_cached(path);
    }

    // Runs `reply` to its response, on the pool when it has to wait.
    http::Response settle(http::Reply reply) {
        if (auto* ready = std::get_if<http::Response>(&reply)) return std::move(*ready);
        asio::io_context context;
        http::Response out;
        asio::co_spawn(context, std::move(std::get<1>(reply)),
                       [&out](std::exception_ptr e, http::Response r) {
                           ASSERT_FALSE(e);
                           out = std::move(r);
                       });
        context.run();
        return out;
    }

    // The whole body of a file response, read the way the connection does.
    static std::string body_of(http::Response& response) {
        if (auto* bytes = std::get_if<std::string>(&response.body)) return *bytes;
        auto* stream = std::get_if<std::unique_ptr<http::BodyStream>>(&response.body);
        if (stream == nullptr) return "<neither bytes nor a stream>";
        std::string all;
        if (auto first = (*stream)->take_ready()) all += first->data;
        for (;;) {
            auto chunk = (*stream)->read();
            if (chunk.error || chunk.data.empty()) break;
            all += chunk.data;
        }
        return all;
    }

    static std::string field_of(const http::Response& response, std::string_view field) {
        for (const auto& [name, value] : response.headers.entries())
            if (name == field) return value;
        return "<none>";
    }
    // The field as the head will show it: a length that leads comes from
    // the body, and then no field of that name is kept beside it.
    static std::string length_of(const http::Response& response) {
        std::string field = field_of(response, "content-length");
        if (!response.length_leads) return field;
        const auto* bytes = std::get_if<std::string>(&response.body);
        if (bytes == nullptr || field != "<none>") return "<leading length without bytes>";
        return std::to_string(bytes->size());
    }

    std::string dir_;
    BlockingPool pool_;
    FileSystems file_systems_;
};

// A cached file is answered without waiting; one that is not goes through
// the pool. Both give the same length and bytes, small or large.
TEST_F(FileServing, CachedAndUncachedFilesGiveTheSameResponse) {
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{16 * 1024},
          std::size_t{16 * 1024 + 1}, std::size_t{64 * 1024}, std::size_t{300 * 1000}}) {
        SCOPED_TRACE(size);
        const std::string content = random_bytes(size);
        const std::string path = cached_file("f" + std::to_string(size), content);

        http::Reply cached = serve_file(path, pool_, file_systems_);
        EXPECT_EQ(cached.index(), 0u) << "a cached file waited for the pool";
        http::Response a = settle(std::move(cached));
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(a.from_file) << "would be sent to a client that went away";
        EXPECT_EQ(length_of(a), std::to_string(size));
        EXPECT_EQ(body_of(a), content);

        if (size == 0 || !evict(path)) continue;
        // Whether a small file is read here or on the pool depends on how
        // fast the disk answers the read that a miss starts; the response
        // must not.
        http::Reply uncached = serve_file(path, pool_, file_systems_);
        http::Response b = settle(std::move(uncached));
        EXPECT_EQ(length_of(b), std::to_string(size));
        if (size > 16 * 1024) {
            // Sent from the file: the bytes are fetched on the pool when due.
            auto& stream = std::get<std::unique_ptr<http::BodyStream>>(b.body);
            EXPECT_FALSE(stream->file_bytes_cached(0, size));
        }
        EXPECT_EQ(body_of(b), content);
    }
}

// A file opened by the caller is served from that handle and never by its
// name again: another file put in its place or its removal changes nothing,
// whether its bytes are in memory or must come from a disk.
TEST_F(FileServing, OpenedFileIsServedFromItsHandle) {
    for (std::size_t size :
         {std::size_t{3000}, std::size_t{16 * 1024 + 1}, std::size_t{100 * 1000}}) {
        for (bool uncached : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (uncached ? " bytes, not in memory" : " bytes"));
            const std::string content = random_bytes(size);
            const std::string path = cached_file("opened", content);
            if (uncached && !evict(path)) continue;
            UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(file);
            const std::string other = cached_file("other", "another file, now under the name");
            ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0) << std::strerror(errno);

            struct stat st {};
            ASSERT_EQ(::fstat(file.get(), &st), 0);
            http::Response response = serve_open_file(std::move(file), st, file_systems_);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(length_of(response), std::to_string(size));
            ASSERT_EQ(::unlink(path.c_str()), 0);
            EXPECT_EQ(body_of(response), content);
        }
    }
}

// A file on tmpfs, already unlinked, open for reading; nothing when there
// is no tmpfs at /dev/shm.
UniqueFd file_on_tmpfs(const std::string& content) {
    struct statfs shm {};
    if (::statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC) return UniqueFd();
    std::string name = "/dev/shm/tw-file-serving-XXXXXX";
    const UniqueFd written(::mkstemp(name.data()));
    if (!written) return UniqueFd();
    UniqueFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    ::unlink(name.c_str());
    if (::write(written.get(), content.data(), content.size()) !=
        static_cast<ssize_t>(content.size()))
        return UniqueFd();
    return file;
}

// On a file system that cannot read without waiting (tmpfs), a small file
// whose bytes are in memory is still read whole with the opening, so that it
// leaves with the head rather than being sent from the file in a write of
// its own: the first time, when the device is found out, and every time
// after, when it is known.
TEST_F(FileServing, SmallFileOnTmpfsIsReadWithTheOpening) {
    const std::string content = random_bytes(3000);
    UniqueFd files[] = {file_on_tmpfs(content), file_on_tmpfs(content)};
    for (UniqueFd& file : files) {
        if (!file) GTEST_SKIP() << "no tmpfs at /dev/shm";
        struct stat st {};
        ASSERT_EQ(::fstat(file.get(), &st), 0);
        http::Response response = serve_open_file(std::move(file), st, file_systems_);
        EXPECT_TRUE(response.from_file);
        auto* bytes = std::get_if<std::string>(&response.body);
        ASSERT_NE(bytes, nullptr) << "not read with the opening";
        EXPECT_EQ(*bytes, content);
        EXPECT_TRUE(file_systems_.refuses_reads_without_waiting(st.st_dev));
    }
    // Its files are in memory, or in swap where there is some: only there
    // could a read wait. That is known by now, without a file to look at.
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    struct stat st {};
    ASSERT_EQ(::stat("/dev/shm", &st), 0);
    EXPECT_EQ(file_systems_.reads_never_wait(st.st_dev, -1, coarse_now_ms()), info.totalswap == 0);
}

// A large file on tmpfs is sent from the file. Without swap nothing there
// can wait, so no step of the send looks at the page cache, which would
// find no pages past the end; with swap every step still does.
TEST_F(FileServing, LargeFileOnTmpfsIsSentWithoutLookingAtThePageCacheWithoutSwap) {
    const std::string content = random_bytes(64 * 1024);
    UniqueFd file = file_on_tmpfs(content);
    if (!file) GTEST_SKIP() << "no tmpfs at /dev/shm";
    struct stat st {};
    ASSERT_EQ(::fstat(file.get(), &st), 0);
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);

    http::Response response = serve_open_file(std::move(file), st, file_systems_);
    auto& stream = std::get<std::unique_ptr<http::BodyStream>>(response.body);
    ASSERT_GE(stream->file_descriptor(), 0) << "not sent from the file";
    EXPECT_TRUE(stream->file_bytes_cached(0, content.size()));
    EXPECT_EQ(stream->file_bytes_cached(content.size(), 2 * 4096), info.totalswap == 0);
    EXPECT_EQ(body_of(response), content);
}

// Bytes that are not in memory are never taken for cached: sending them
// could wait for a disk.
TEST_F(FileServing, CachedRangeIsExact) {
    const std::string content = random_bytes(64 * 1024);
    const std::string path = cached_file("big", content);
    http::Response response = settle(serve_file(path, pool_, file_systems_));
    auto& stream = std::get<std::unique_ptr<http::BodyStream>>(response.body);
    ASSERT_GE(stream->file_descriptor(), 0) << "a large file is sent from the file";
    EXPECT_TRUE(stream->file_bytes_cached(0, 1));
    EXPECT_TRUE(stream->file_bytes_cached(0, content.size()));
    EXPECT_TRUE(stream->file_bytes_cached(content.size() - 1, 1));
    EXPECT_FALSE(stream->file_bytes_cached(content.size(), 1)) << "past the end";
    EXPECT_FALSE(stream->file_bytes_cached(0, content.size() + 4096 + 1));

    if (!evict(path)) GTEST_SKIP() << "the kernel kept the pages";
    EXPECT_FALSE(stream->file_bytes_cached(0, 1));
}

// With standard HTTP a Range field selects the bytes sent, whether they were
// read ahead with the opening (small files), are sent from the file from a
// moved position (large ones), or come after waiting for the pool.
TEST_F(FileServing, StandardAnswerSendsTheRangeAskedFor) {
    const StandardHttp standard =
        make_standard_http(http::MediaTypes::parse("text/plain txt\n"), SipKey{}, false);
    for (std::uint64_t size : {std::uint64_t{3000}, std::uint64_t{300 * 1000}}) {
        const std::string content = random_bytes(static_cast<std::size_t>(size));
        const std::string path = cached_file("r" + std::to_string(size) + ".txt", content);
        struct Case {
            const char* range;
            std::uint16_t status;
            std::uint64_t first;
            std::uint64_t length;
        } cases[] = {
            {"bytes=100-199", 206, 100, 100},
            {"bytes=-10", 206, size - 10, 10},
            {"bytes=0-", 206, 0, size},
            {"bytes=1-0", 200, 0, size},  // reversed: ignored
        };
        for (const Case& c : cases) {
            for (bool uncached : {false, true}) {
                SCOPED_TRACE(std::to_string(size) + " " + c.range + (uncached ? " uncached" : ""));
                if (uncached && !evict(path)) continue;
                std::vector<http::HeaderField> fields{{"range", c.range}};
                http::Request request{.method = "GET", .path = "/r", .fields = fields};
                http::Response r = settle(
                    serve_file(path, pool_, file_systems_, AnswerContext{&standard, &request}));
                EXPECT_EQ(r.status, c.status);
                EXPECT_EQ(length_of(r), std::to_string(c.length));
                EXPECT_EQ(field_of(r, "content-type"), "text/plain; charset=utf-8");
                if (c.status == 206) {
                    EXPECT_EQ(field_of(r, "content-range"),
                              "bytes " + std::to_string(c.first) + "-" +
                                  std::to_string(c.first + c.length - 1) + "/" +
                                  std::to_string(size));
                }
                auto& stream = std::get<std::unique_ptr<http::BodyStream>>(r.body);
                if (int fd = stream->file_descriptor(); fd >= 0) {
                    // What sendfile(2) would send starts at the file position.
                    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.first));
                }
                EXPECT_EQ(body_of(r), content.substr(c.first, c.length));
            }
        }
    }
}

// Conditions that end without content close the file and send nothing; a
// built-in resource answers ranges and conditions like a file.
TEST_F(FileServing, StandardAnswersWithoutContent) {
    const StandardHttp standard = make_standard_http(http::MediaTypes::parse(""), SipKey{}, false);
    const std::string path = cached_file("c.bin", random_bytes(5000));
    std::vector<http::HeaderField> none;
    http::Request plain{.method = "GET", .path = "/c", .fields = none};
    http::Response first =
        settle(serve_file(path, pool_, file_systems_, AnswerContext{&standard, &plain}));
    const std::string etag = field_of(first, "etag");
    ASSERT_EQ(etag.size(), 18u) << etag;
    EXPECT_EQ(field_of(first, "content-type"), "application/octet-stream");

    std::vector<http::HeaderField> revalidate{{"if-none-match", etag}};
    http::Request conditional{.method = "GET", .path = "/c", .fields = revalidate};
    http::Response not_modified =
        settle(serve_file(path, pool_, file_systems_, AnswerContext{&standard, &conditional}));
    EXPECT_EQ(not_modified.status, 304);
    EXPECT_TRUE(std::holds_alternative<http::EmptyBody>(not_modified.body));
    EXPECT_EQ(field_of(not_modified, "etag"), etag);
    EXPECT_EQ(length_of(not_modified), "<none>");

    std::vector<http::HeaderField> past_end{{"range", "bytes=5000-"}};
    http::Request unsatisfiable{.method = "GET", .path = "/c", .fields = past_end};
    http::Response refused =
        settle(serve_file(path, pool_, file_systems_, AnswerContext{&standard, &unsatisfiable}));
    EXPECT_EQ(refused.status, 416);
    EXPECT_EQ(field_of(refused, "content-range"), "bytes */5000");
    EXPECT_TRUE(std::holds_alternative<http::EmptyBody>(refused.body));

    // The logo, built in: no such file in the working directory.
    std::vector<http::HeaderField> part{{"range", "bytes=0-7"}};
    http::Request logo{.method = "GET", .path = "/logo.png", .fields = part};
    http::Response png = settle(
        serve_file("resources/logo.png", pool_, file_systems_, AnswerContext{&standard, &logo}));
    EXPECT_EQ(png.status, 206);
    EXPECT_EQ(field_of(png, "content-type"), "image/png");
    ASSERT_TRUE(std::holds_alternative<http::StaticBody>(png.body));
    EXPECT_EQ(std::get<http::StaticBody>(png.body).bytes, "\x89PNG\r\n\x1a\n");
}

}  // namespace
}  // namespace tarnwick
