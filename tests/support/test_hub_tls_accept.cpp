// The WebSocket handshake of the test hub's connections over TLS.
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_hub_accept.hpp"

template boost::asio::awaitable<bool>
riruza::test::hub_detail::Connection<boost::beast::ssl_stream<boost::beast::tcp_stream>>::accept(
    const boost::beast::http::request<boost::beast::http::string_body>&, std::optional<std::string>);
