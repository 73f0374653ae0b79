// The test hub over plain TCP.
#include "test_hub_serve.hpp"

namespace riruza::test {

boost::asio::awaitable<void> TestHub::Impl::serve_plain(boost::asio::ip::tcp::socket socket) {
  co_await serve_http(boost::beast::tcp_stream(std::move(socket)));
}

}  // namespace riruza::test
