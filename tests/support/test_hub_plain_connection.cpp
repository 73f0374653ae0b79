// The test hub's WebSocket connections over plain TCP.
#include "test_hub_accept.hpp"
#include "test_hub_connection.hpp"

template class riruza::test::hub_detail::Connection<boost::beast::tcp_stream>;
