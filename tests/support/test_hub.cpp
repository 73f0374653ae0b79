/*
 * Runs the listener and its coroutines on one io_context thread and hands their results to the
 * test's threads through queues guarded by a mutex and a condition variable. The accept loop
 * counts a TCP connection, then starts a coroutine that serves it, and finished WebSocket
 * handshakes end up in `accepted`. Stop and restart post their work to the hub's thread and wait
 * for it, so calling them on that thread would block forever. The test certificates and an address
 * that leaves connects pending are made here too.
 */
#include "test_hub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "test_hub_server.hpp"
#include "test_support.hpp"
#include "util/text.hpp"

namespace riruza::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::optional<std::string> CapturedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::iequals_ascii(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t CapturedRequest::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += text::iequals_ascii(k, name) ? 1 : 0;
  return n;
}

namespace {

void run_or_throw(const std::string& command) {
  if (shell("(" + command + ") >/dev/null 2>&1") != 0) throw std::runtime_error("failed: " + command);
}

TestPki make_pki() {
  // The returned paths point into this folder, so it has to outlive the call.
  static TempDir dir;  // lives to the end of the process
  auto d = dir.path().string();
  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "other.pem", dir / "other.key"};
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run_or_throw("cd '" + d + "' && openssl req -x509" + key +
               " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Riruza Test CA'"
               " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  // Signs one server certificate with the CA above: `name` gives the file names and the CN, `san`
  // the hosts a client will accept it for. The CA must exist before the first call.
  auto leaf = [&](const std::string& name, const std::string& san) {
    write_file(dir / (name + ".ext"),
               "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
               "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                   san + "\n");
    run_or_throw("cd '" + d + "' && openssl req" + key + " -keyout " + name + ".key -out " + name +
                 ".csr -subj '/CN=" + name + "' && openssl x509 -req -in " + name +
                 ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name + ".pem -extfile " + name +
                 ".ext");
  };
  leaf("server", "DNS:localhost,IP:127.0.0.1,IP:::1");
  leaf("other", "DNS:elsewhere.invalid");
  return pki;
}

}  // namespace

const TestPki& test_pki() {
  // Built once, even when several threads ask at the same time; if make_pki throws, the next call
  // tries again.
  static const TestPki pki = make_pki();
  return pki;
}

// OpenSSL looks at this variable when default verify paths are loaded, so call this before the
// client's TLS context is set up. A value already in the environment is replaced.
void trust_test_ca() { ::setenv("SSL_CERT_FILE", test_pki().ca_file.c_str(), 1); }

std::optional<std::string> HubConnection::next_text(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A close wakes the waiter too, but messages that came before it are still handed out: with two
  // queued and the connection closed, two calls return text and the third returns none at once.
  changed_.wait_for(lock, timeout, [&] { return !inbox_.empty() || closed_; });
  if (inbox_.empty()) return std::nullopt;
  std::string text = std::move(inbox_.front());
  inbox_.pop_front();
  return text;
}

std::vector<std::string> HubConnection::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out(std::make_move_iterator(inbox_.begin()), std::make_move_iterator(inbox_.end()));
  inbox_.clear();
  return out;
}

bool HubConnection::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

void HubConnection::push_text(std::string text) {
  {
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(text));
  }
  // Notified after the lock is released, so a woken waiter need not block on the mutex again.
  changed_.notify_all();
}

void HubConnection::mark_closed() {
  {
    std::lock_guard lock(mutex_);
    // Nothing sets this back, so wait_closed stays true from here on.
    closed_ = true;
  }
  changed_.notify_all();
}

std::vector<std::string> offered_protocols(const CapturedRequest& req) {
  std::vector<std::string> out;
  auto value = req.header("Sec-WebSocket-Protocol");
  if (!value) return out;
  std::string_view rest = *value;
  // For "a, b" the first pass takes "a" and leaves " b", the second trims it to "b" and stops for
  // want of a comma. An empty item between two commas is kept as an empty string, while a trailing
  // comma adds nothing.
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

TestHub::Impl::Impl(HubOptions o) : options(std::move(o)), tls_context(ssl::context::tls_server) {
  if (options.tls) {
    const auto& pki = test_pki();
    tls_context.use_certificate_chain_file(options.other_certificate ? pki.other_cert : pki.server_cert);
    tls_context.use_private_key_file(options.other_certificate ? pki.other_key : pki.server_key, ssl::context::pem);
  }
  // Listening before the thread starts means the port is known when the constructor returns, and
  // no other thread is using the acceptor yet.
  listen(0);
  thread = std::thread([this] { io.run(); });
}

TestHub::Impl::~Impl() {
  // The order matters. stop_all waits for a handler, so the thread must still be running; stopping
  // the io_context then ends run() even if coroutines are still suspended, and the join makes sure
  // nothing else touches the members. Connections nobody accepted are released last, while the
  // io_context their sockets belong to still exists, because `accepted` is declared before `io`
  // and would otherwise outlive it.
  stop_all();
  work.reset();
  io.stop();
  thread.join();
  accepted.clear();
}

void TestHub::Impl::listen(std::uint16_t wanted) {
  acceptor = std::make_unique<tcp::acceptor>(io);
  tcp::endpoint endpoint(asio::ip::make_address(options.address), wanted);
  acceptor->open(endpoint.protocol());
  // Lets restart bind the same port while connections from before the stop linger in TIME_WAIT.
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen();
  // With 0 wanted the kernel picks a free port; it is read back here, and restart later asks for
  // that number.
  port = acceptor->local_endpoint().port();
  asio::co_spawn(io, accept_loop(acceptor.get()), asio::detached);
}

asio::awaitable<void> TestHub::Impl::accept_loop(tcp::acceptor* listener) {
  while (true) {
    auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor in stop_all ends the pending accept with an error, and so this loop.
    // The next listen starts a new one.
    if (ec) co_return;
    {
      std::lock_guard lock(mutex);
      // Counted before any TLS or HTTP exchange, so connections that fail their handshake are
      // included.
      ++tcp_count;
    }
    changed.notify_all();
    if (options.tls) {
      // An exception that ends one connection's coroutine is dropped here, and the hub goes on
      // serving the others.
      asio::co_spawn(io, serve_tls(std::move(socket)), [](std::exception_ptr) {});
    } else {
      asio::co_spawn(io, serve_plain(std::move(socket)), [](std::exception_ptr) {});
    }
  }
}

void TestHub::Impl::stop_all() {
  std::promise<void> done;
  asio::post(io, [this, &done] {
    if (acceptor) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
    // Works on a copy, because a Tracked erases its own entry when it goes away, which must not
    // disturb the iteration.
    auto now = closers;
    for (auto& [id, close] : now) close();
    done.set_value();
  });
  // The handler refers to `done` on this stack, so returning before it has run would leave it a
  // dangling reference.
  done.get_future().wait();
}

TestHub::TestHub(HubOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined where Impl is complete, as unique_ptr needs the full type to delete it.
TestHub::~TestHub() = default;

std::uint16_t TestHub::port() const { return impl_->port; }

std::string TestHub::ws_url(const std::string& host) const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://" + host + ":" + std::to_string(impl_->port) +
         "/api/v1/ws/norl";
}

void TestHub::set_behaviour(HubBehaviour behaviour) {
  std::lock_guard lock(impl_->mutex);
  // serve_http copies the behaviour under the same mutex after reading a request, so a change
  // applies to requests read from now on and not to those already being answered.
  impl_->options.behaviour = std::move(behaviour);
}

std::shared_ptr<HubConnection> TestHub::accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Waits for a completed handshake, not merely a TCP connection; null means the timeout passed
  // first.
  if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->accepted.empty(); })) return nullptr;
  auto connection = impl_->accepted.front();
  impl_->accepted.pop_front();
  return connection;
}

std::vector<CapturedRequest> TestHub::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests_seen;
}

std::size_t TestHub::tcp_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tcp_count;
}

bool TestHub::wait_tcp_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The count covers the hub's whole life and does not fall when connections end or the hub stops,
  // so tests must add to the earlier count after a restart.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->tcp_count >= count; });
}

void TestHub::stop() { impl_->stop_all(); }

void TestHub::restart() {
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    // Runs on the hub's thread, where the acceptor is used. The port is no longer 0, so the same
    // one is bound again.
    impl_->listen(impl_->port);
    done.set_value();
  });
  done.get_future().wait();
}

UnansweringAddress::UnansweringAddress() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address has port 0, so the kernel chooses one, and getsockname writes it back into `addr`
  // for the connects below. The backlog of 0 keeps the queue short, so few connects fill it.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot make a listener");
  }
  port_ = ntohs(addr.sin_port);
  // Connect until one connect stays pending: from then on the kernel drops new SYNs unanswered.
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so connect returns at once and poll shows whether it went through.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Kept open until the destructor, since these connections are what fills the queue.
    fillers_.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    pollfd p{fd, POLLOUT, 0};
    // A connect on loopback normally finishes at once, so 200 ms without an event means it is
    // pending and the queue is full.
    if (::poll(&p, 1, 200) == 0) return;
  }
  throw std::runtime_error("the listener's backlog never filled");
}

UnansweringAddress::~UnansweringAddress() {
  for (int fd : fillers_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace riruza::test
