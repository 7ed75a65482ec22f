#include "platform/socket_options.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "platform/process_setup.hpp"

namespace tarnwick::platform {
namespace {

using asio::ip::tcp;

// A listener that took its address options, bound to a port of 127.0.0.1.
tcp::acceptor listener_on(asio::io_context& loop, unsigned short port) {
    tcp::acceptor listener(loop);
    listener.open(tcp::v4());
    EXPECT_FALSE(set_listener_address_options(listener.native_handle()));
    listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    listener.listen();
    // Only Linux reports its input queue with each read.
#if defined(_WIN32)
    EXPECT_FALSE(set_listener_connection_options(listener.native_handle()));
#else
    EXPECT_TRUE(set_listener_connection_options(listener.native_handle()));
#endif
    return listener;
}

// No other socket may take the address of a listener, however it asks: on
// Windows a socket that sets SO_REUSEADDR could otherwise bind it too.
TEST(SocketOptions, NoSecondSocketSharesTheListenersAddress) {
    asio::io_context loop;
    const tcp::acceptor first = listener_on(loop, 0);
    const tcp::endpoint taken = first.local_endpoint();
    for (const bool reuse : {false, true}) {
        tcp::acceptor second(loop);
        second.open(tcp::v4());
        if (reuse) second.set_option(asio::socket_base::reuse_address(true));
        std::error_code ec;
        second.bind(taken, ec);
        // Windows refuses SO_REUSEADDR against SO_EXCLUSIVEADDRUSE as denied.
        EXPECT_TRUE(ec == asio::error::address_in_use ||
                    (reuse && ec == asio::error::access_denied))
            << reuse << " " << ec.message();
    }
}

// A listener closed with a connection still open, as a restarted server
// finds its address, can be bound again at once.
TEST(SocketOptions, ARestartedServerBindsItsAddressAgain) {
    asio::io_context loop;
    unsigned short port = 0;
    tcp::socket client(loop);
    tcp::socket accepted(loop);
    {
        tcp::acceptor first = listener_on(loop, 0);
        port = first.local_endpoint().port();
        client.connect(first.local_endpoint());
        accepted = first.accept();
        // The server's end closes first and lingers.
        accepted.close();
    }
    const tcp::acceptor again = listener_on(loop, port);
    EXPECT_EQ(again.local_endpoint().port(), port);
}

TEST(ProcessSetup, KnowsTheMachinesMemory) { EXPECT_GT(physical_memory(), 64u * 1024 * 1024); }

}  // namespace
}  // namespace tarnwick::platform
