#include "platform/file_sending.hpp"

#include <windows.h>

#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/file_handle.hpp"
#include "scratch_folder.hpp"

namespace tarnwick::platform {
namespace {

using asio::ip::tcp;
using Socket = asio::generic::stream_protocol::socket;

// A file of `size` bytes, each telling its place.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

FileHandle open_for_reading(const std::filesystem::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return FileHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// A connection on 127.0.0.1: the server's end as the adapter has it, and the
// client's.
struct Connection {
    Connection() {
        tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        server = Socket(acceptor.accept());
    }
    asio::io_context loop;
    tcp::socket client{loop};
    Socket server{loop};
};

FileSent send(Connection& c, NativeFile file, std::uint64_t offset, std::uint64_t count) {
    auto sent =
        asio::co_spawn(c.loop, send_file_part(c.server, file, offset, count), asio::use_future);
    c.loop.run();
    return sent.get();
}

TEST(FileSending, SendsThePartAskedForAndLeavesThePositionAlone) {
    const ScratchFolder scratch;
    const std::string content = pattern(300'000);
    scratch.file(L"f.bin", content);
    const FileHandle file = open_for_reading(scratch.path() / L"f.bin");
    ASSERT_TRUE(file);
    LARGE_INTEGER at{};
    at.QuadPart = 17;
    ASSERT_TRUE(::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN));

    struct Part {
        std::uint64_t offset;
        std::uint64_t count;
    };
    for (const Part part : {Part{0, 300'000}, Part{1000, 200'000}, Part{65'535, 65'537},
                            Part{299'999, 1}, Part{5, 0}}) {
        Connection c;
        const FileSent sent = send(c, file.get(), part.offset, part.count);
        EXPECT_EQ(sent.bytes, part.count) << part.offset;
        EXPECT_FALSE(sent.end_of_file);
        EXPECT_FALSE(sent.socket_error);
        EXPECT_FALSE(sent.file_error);
        std::string received(part.count, '\0');
        asio::read(c.client, asio::buffer(received));
        EXPECT_EQ(received, content.substr(part.offset, part.count)) << part.offset;
    }
    LARGE_INTEGER position{};
    ASSERT_TRUE(::SetFilePointerEx(file.get(), LARGE_INTEGER{}, &position, FILE_CURRENT));
    EXPECT_EQ(position.QuadPart, 17);
}

// A file shorter than the part asked for (it shrank after its size was
// taken) ends the part early and says so.
TEST(FileSending, AShorterFileEndsThePart) {
    const ScratchFolder scratch;
    const std::string content = pattern(100'000);
    scratch.file(L"f.bin", content);
    const FileHandle file = open_for_reading(scratch.path() / L"f.bin");
    Connection c;
    const FileSent sent = send(c, file.get(), 90'000, 50'000);
    EXPECT_EQ(sent.bytes, 10'000u);
    EXPECT_TRUE(sent.end_of_file);
    EXPECT_FALSE(sent.socket_error);
    EXPECT_FALSE(sent.file_error);
    std::string received(10'000, '\0');
    asio::read(c.client, asio::buffer(received));
    EXPECT_EQ(received, content.substr(90'000));
}

TEST(FileSending, AClientThatLeftEndsItWithASocketError) {
    const ScratchFolder scratch;
    scratch.file(L"f.bin", pattern(8 * 1024 * 1024));
    const FileHandle file = open_for_reading(scratch.path() / L"f.bin");
    Connection c;
    // Closed at once with a reset, not a graceful end.
    c.client.set_option(asio::socket_base::linger(true, 0));
    c.client.close();
    const FileSent sent = send(c, file.get(), 0, 8 * 1024 * 1024);
    EXPECT_TRUE(sent.socket_error);
    EXPECT_FALSE(sent.file_error);
    EXPECT_LT(sent.bytes, 8u * 1024 * 1024);
}

TEST(FileSending, AHandleThatIsNoFileIsAFileError) {
    Connection c;
    const FileSent sent = send(c, nullptr, 0, 10);
    EXPECT_TRUE(sent.file_error);
    EXPECT_EQ(sent.bytes, 0u);
}

TEST(FileReading, ReadsAtAnOffset) {
    const ScratchFolder scratch;
    const std::string content = pattern(10'000);
    scratch.file(L"f.bin", content);
    const FileHandle file = open_for_reading(scratch.path() / L"f.bin");
    char space[4096];
    struct Row {
        std::uint64_t offset;
        std::size_t bytes;
    };
    for (const Row row : {Row{0, 4096}, Row{8192, 1808}, Row{9999, 1}, Row{10'000, 0},
                          Row{std::uint64_t{1} << 40, 0}, Row{4096, 4096}}) {
        const FileRead read = read_file_at(file.get(), row.offset, space);
        EXPECT_FALSE(read.error) << row.offset;
        ASSERT_EQ(read.bytes, row.bytes) << row.offset;
        if (read.bytes > 0) {
            EXPECT_EQ(std::string(space, read.bytes),
                      content.substr(static_cast<std::size_t>(row.offset), read.bytes));
        }
    }
    EXPECT_TRUE(read_file_at(nullptr, 0, space).error);
}

}  // namespace
}  // namespace tarnwick::platform
