#pragma once
// The test hub's server side, shared by its files. Asio only: Beast's templates are instantiated in
// a few files, each for one stream type and one part (test_hub_plain.cpp and test_hub_tls.cpp serve
// HTTP and the upgrade, test_hub_*_connection.cpp and test_hub_tls_accept.cpp the WebSocket
// connections), so that no single file costs more than a few minutes or 2 GB to compile.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "test_hub.hpp"

namespace riruza::test {

struct TestHub::Impl {
  explicit Impl(HubOptions o);
  // Connections handed to a test must not outlive their hub.
  ~Impl();

  void listen(std::uint16_t wanted);
  boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor* listener);

  // While alive, stop() closes what `closer` closes; only used on the hub's thread.
  class Tracked {
   public:
    Tracked(Impl& impl, std::function<void()> closer) : impl_(impl), id_(impl.next_closer++) {
      impl_.closers.emplace(id_, std::move(closer));
    }
    ~Tracked() { impl_.closers.erase(id_); }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

   private:
    Impl& impl_;
    std::uint64_t id_;
  };

  // One accepted TCP connection to its end (test_hub_plain.cpp, test_hub_tls.cpp).
  boost::asio::awaitable<void> serve_plain(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::socket socket);
  // Reads one HTTP request and answers it, or upgrades it to a WebSocket connection (test_hub_serve.hpp).
  template <class Stream>
  boost::asio::awaitable<void> serve_http(Stream stream);

  void stop_all();

  // Everything the hub's coroutines touch is declared before the io_context, which destroys them.
  HubOptions options;
  boost::asio::ssl::context tls_context;
  std::map<std::uint64_t, std::function<void()>> closers;
  std::uint64_t next_closer = 0;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<std::shared_ptr<HubConnection>> accepted;
  std::vector<CapturedRequest> requests_seen;
  std::size_t tcp_count = 0;

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::thread thread;
};

// The subprotocols the agent offered, in its order.
std::vector<std::string> offered_protocols(const CapturedRequest& req);

}  // namespace riruza::test
