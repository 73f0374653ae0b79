#include "core/net_client.hpp"

#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>

namespace riruza {

namespace ssl = boost::asio::ssl;

ssl::context make_client_tls_context() {
  ssl::context context(ssl::context::tls_client);
  boost::system::error_code ec;
  context.set_default_verify_paths(ec);  // without roots every handshake fails its check, which is reported there
  context.set_verify_mode(ssl::verify_peer, ec);
  return context;
}

Status<std::string> prepare_client_tls(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  bool is_ip_literal = !ec;
  // Server name indication carries host names only, never address literals.
  if (!is_ip_literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return fail(std::string("cannot set the TLS server name for ") + host);
  }
  if (SSL_set1_host(ssl, host.c_str()) != 1) return fail(std::string("cannot set the TLS host check for ") + host);
  return Unit{};
}

std::string tls_error_text(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(verify);
  }
  return text;
}

}  // namespace riruza
