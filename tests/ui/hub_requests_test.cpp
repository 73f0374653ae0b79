// The window's two requests to a hub, against a loopback server that answers with fixed bytes:
// what the hub test shows and what pairing reports when an answer breaks off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>

#include "core/pairing.hpp"
#include "ui/hub_test.hpp"

namespace riruza::ui {
namespace {

namespace asio = boost::asio;

// Accepts one connection, reads the request head (and a body of Content-Length bytes), writes
// `answer` and closes.
class CannedServer {
 public:
  // Binds to loopback with port 0, so the kernel picks a free port, and getsockname() then writes
  // that choice back into `addr`. Listening starts before the thread does, so a client may connect
  // as soon as the constructor returns, even if accept4() has not been reached yet.
  explicit CannedServer(std::string answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char buf[4096];
      // npos means the length of the request is still unknown. Once the blank line is found,
      // `want` becomes the head, its four closing bytes and the body: a head of 60 bytes with a
      // body of 16 gives 60 + 4 + 16 = 80.
      std::size_t want = std::string::npos;
      while (want == std::string::npos || request_.size() < want) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
        std::size_t head = request_.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        std::size_t length = 0;
        if (auto at = request_.find("Content-Length: "); at != std::string::npos && at < head) {
          // 16 is the length of "Content-Length: ", and stoul stops at the first character that is
          // not a digit, so the rest of the request does no harm.
          length = std::stoul(request_.substr(at + 16));
        }
        want = head + 4 + length;
      }
      // A write may take only part of the answer, so the loop goes on from `sent`. The close after
      // it ends the stream, which is what cuts short an answer that announced more bytes than it
      // holds.
      for (std::size_t sent = 0; sent < answer.size();) {
        ssize_t n = ::write(fd, answer.data() + sent, answer.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  // Shutting the listener down wakes a thread still waiting in accept4(), so join() returns even
  // if no client ever came. The descriptor is closed only after the join, while nothing else can
  // be using it.
  ~CannedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // What the client sent; read after the exchange has ended.
  const std::string& request() const { return request_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// Runs one coroutine to its end on an io_context of its own. io.run() returns when no work is
// left, so the future is ready by then, and get() rethrows whatever the coroutine threw.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

TEST(HubTestRequest, MessageForEachKindOfAnswer) {
  struct Case {
    std::string answer;
    std::string message;
  };
  // The first body is exactly the 15 bytes announced; the broken ones announce 100 and stop early.
  // The 503 answer says "Busy" on the wire while the expected message says "Service Unavailable",
  // so the text must follow from the code, not from the reason sent.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}", "Connected \u2014 hub available"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "Hub responded, but did not report status OK"},
      // The body breaks off, or its chunks cannot be read: the status is there, the body is not.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\":",
       "Hub responded, but its status could not be read"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "Hub responded, but its status could not be read"},
      // A failing status is reported whatever happens to its body.
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nno", "Hub returned HTTP 404 Not Found"},
      {"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", "Hub returned HTTP 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // A server accepts a single connection, so each case needs a new one.
    CannedServer server(c.answer);
    EXPECT_EQ(run(hub_test("http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/status")), c.message);
    EXPECT_EQ(server.request().rfind("GET /api/v1/status HTTP/1.1\r\n", 0), 0u) << server.request();
    // The first blank line must also be the last four bytes received, which leaves no room for a
    // body.
    EXPECT_EQ(server.request().find("\r\n\r\n"), server.request().size() - 4) << "a request without a body";
  }
}

TEST(HubTestRequest, AnswersWithoutAStatusLineAreUnreachable) {
  for (std::string answer : {"", "hello\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Le"}) {
    SCOPED_TRACE(answer);
    CannedServer server(answer);
    std::string message = run(hub_test("http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/status"));
    // Only the prefix is compared; the error text after it is left open.
    EXPECT_EQ(message.rfind("Could not reach hub: ", 0), 0u) << message;
  }
  // An empty hostname, as a custom hub may have.
  std::string message = run(hub_test("http://:3162/api/v1/status"));
  EXPECT_EQ(message.rfind("Could not reach hub: ", 0), 0u) << message;
}

TEST(PairingRequest, BodyThatBreaksOffIsReportedAsUnreadable) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"connectionId\":");
  HubConfig hub{ConnectionMode::Remote, "127.0.0.1", server.port(), false, "Local"};
  // The lambda spells out its return type because a coroutine cannot have a deduced one. `hub` is
  // a parameter, so it is kept in the coroutine frame and not in the closure.
  auto outcome = run(
      [](HubConfig hub) -> asio::awaitable<std::optional<Result<PairingExchangeResponse, std::string>>> {
        co_return co_await pair_with_hub(std::move(hub), "12-34");
      }(hub));
  // Both layers are asserted in turn: first that there is an outcome at all, then that it holds an
  // error, since error() is read right after.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().rfind("Failed to read pairing response body: ", 0), 0u) << outcome->error();
  EXPECT_NE(server.request().find("\r\n\r\n{\"code\":\"12-34\"}"), std::string::npos) << server.request();
}

}  // namespace
}  // namespace riruza::ui
