#pragma once
// One open WebSocket connection to the hub, plain or TLS, seen as whole messages. The WebSocket
// layer itself answers pings and close frames; nothing here keeps a size limit of its own.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

namespace riruza {

struct InboundFrame {
  enum class Kind : unsigned char {
    Text,    // `data` holds the message
    Other,   // a binary message: nothing for the application
    Closed,  // a close frame or the end of the stream
    Error,   // a read error; `data` holds its text
  };
  Kind kind = Kind::Other;
  std::string data;
};

// At most one read and one write may be outstanding at a time, both started from the executor the
// socket was opened on.
class HubSocket {
 public:
  virtual ~HubSocket() = default;
  virtual boost::asio::awaitable<InboundFrame> read() = 0;
  // Sends the text messages in their order as one burst: the connection holds back part-filled segments
  // until the last is written, so that replies queued together leave together instead of costing
  // both ends a segment each. The error text of the first failure; the rest are not sent.
  virtual boost::asio::awaitable<std::optional<std::string>> write_texts(std::vector<std::string> texts) = 0;
  // Whether the peer has sent more than has been read: it is not waiting for an answer to go on.
  virtual bool input_waiting() = 0;
};

}  // namespace riruza
