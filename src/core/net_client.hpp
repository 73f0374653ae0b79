#pragma once
// What the agent's network clients share: TLS towards a hub (the system's trusted roots, and the
// certificate must name the host) and how an aborted task leaves an operation.
#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <string>

#include "util/result.hpp"

namespace riruza {

// An operation that ended because its task was aborted ends the task, silently. An operation that
// the layer below aborted by itself (a write cut short by a closing WebSocket) is an ordinary error.
inline boost::asio::awaitable<void> end_if_aborted(const boost::system::error_code& ec) {
  if (ec != boost::asio::error::operation_aborted) co_return;
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) throw boost::system::system_error(ec);
}

// A fresh context each time, so that a changed SSL_CERT_FILE or system bundle is seen.
boost::asio::ssl::context make_client_tls_context();

// Sets the name the certificate must carry (a DNS name or an IP literal) and SNI for names.
Status<std::string> prepare_client_tls(SSL* ssl, const std::string& host);

// The handshake error, with the certificate check's own reason when that is what failed.
std::string tls_error_text(const boost::system::error_code& ec, SSL* ssl);

}  // namespace riruza
