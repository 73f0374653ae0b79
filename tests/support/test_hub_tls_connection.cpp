// The test hub's WebSocket connections over TLS, but their handshake (test_hub_tls_accept.cpp).
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_hub_connection.hpp"

template class riruza::test::hub_detail::Connection<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
