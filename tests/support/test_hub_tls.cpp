// The test hub over TLS.
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_hub_serve.hpp"

namespace riruza::test {

boost::asio::awaitable<void> TestHub::Impl::serve_tls(boost::asio::ip::tcp::socket socket) {
  using namespace hub_detail;
  namespace ssl = asio::ssl;
  beast::ssl_stream<beast::tcp_stream> tls(beast::tcp_stream(std::move(socket)), tls_context);
  {
    // Lets stop() end a handshake in progress. The scope closes before the stream is moved,
    // because serve_http registers a closer for its own copy.
    Tracked tracked(*this, [&tls] { beast::get_lowest_layer(tls).close(); });
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, kTuple);
    // A client that rejects the certificate ends here, counted as a TCP connection but with no
    // request recorded.
    if (ec) co_return;
  }
  co_await serve_http(std::move(tls));
}

}  // namespace riruza::test
