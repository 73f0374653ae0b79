#pragma once
// A real hub for tests: a WebSocket and HTTP server on loopback, plain or TLS, run on a thread of
// its own. Tests accept the agent's connections, read the captured handshake request, exchange
// text frames, close or drop connections, and stop and restart the hub on the same port.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace riruza::test {

using namespace std::chrono_literals;

struct CapturedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they arrived
  std::string body;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// A CA and server certificates made with the openssl command at first use, in a folder removed at
// exit. The server certificate names localhost, 127.0.0.1 and ::1; the other one names
// elsewhere.invalid only.
struct TestPki {
  std::filesystem::path ca_file;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  std::filesystem::path other_cert;
  std::filesystem::path other_key;
};
const TestPki& test_pki();
// Makes the test CA the only trusted root of this process (SSL_CERT_FILE).
void trust_test_ca();

struct HubBehaviour {
  enum class Protocol : unsigned char {
    FirstOffered,  // answer with the first protocol the agent offered
    None,          // answer without a Sec-WebSocket-Protocol header
    Fixed,         // answer with `fixed_protocol`
  };
  Protocol protocol = Protocol::FirstOffered;
  std::string fixed_protocol;
  bool stall_after_connect = false;  // accept TCP (and TLS) and never answer the handshake
  unsigned http_status = 200;        // the answer to plain HTTP requests
};

struct HubOptions {
  bool tls = false;
  bool other_certificate = false;  // serve the certificate for elsewhere.invalid
  std::string address = "127.0.0.1";
  HubBehaviour behaviour;
};

// One WebSocket connection the hub accepted.
class HubConnection {
 public:
  virtual ~HubConnection() = default;
  virtual const CapturedRequest& request() const = 0;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string data) = 0;
  virtual void send_ping() = 0;
  virtual void close() = 0;  // a close frame
  virtual void drop() = 0;   // the TCP connection goes, without a close frame

  // The next text message from the agent; none when the connection ended or `timeout` passed.
  std::optional<std::string> next_text(std::chrono::milliseconds timeout = 10s);
  // Every text message received so far and not yet taken.
  std::vector<std::string> take_all();
  // True once the agent's side has ended.
  bool wait_closed(std::chrono::milliseconds timeout = 10s);

 protected:
  void push_text(std::string text);
  void mark_closed();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
};

class TestHub {
 public:
  explicit TestHub(HubOptions options = {});
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  std::uint16_t port() const;
  // ws[s]://<host>:<port>/api/v1/ws/norl
  std::string ws_url(const std::string& host = "127.0.0.1") const;
  void set_behaviour(HubBehaviour behaviour);

  // The next WebSocket connection whose handshake completed.
  std::shared_ptr<HubConnection> accept(std::chrono::milliseconds timeout = 10s);
  // Every request read so far (WebSocket handshakes and plain HTTP), oldest first.
  std::vector<CapturedRequest> requests() const;
  std::size_t tcp_connections() const;
  // Waits until `count` TCP connections have been accepted in all.
  bool wait_tcp_connections(std::size_t count, std::chrono::milliseconds timeout = 10s) const;

  // Closes the listener and every connection; restart() listens again on the same port.
  void stop();
  void restart();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback address and port whose connects never complete: a listener with a full backlog.
class UnansweringAddress {
 public:
  UnansweringAddress();
  ~UnansweringAddress();
  UnansweringAddress(const UnansweringAddress&) = delete;
  UnansweringAddress& operator=(const UnansweringAddress&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace riruza::test
