#pragma once
// Writes to a descriptor from a thread of its own, so that no caller ever waits for whoever reads
// the other end: a pipe nobody drains, a terminal on hold. Bytes are written whole and in the
// order given. At most `max_pending` bytes wait; what comes beyond is dropped, and the next write
// that fits is preceded by a line saying how many writes were dropped.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace riruza {

class BackgroundWriter {
 public:
  // `fd` stays the caller's; it must stay open while the writer lives. `name` names the thread.
  BackgroundWriter(int fd, std::size_t max_pending, const char* name);
  // Waits up to `flush`'s bound for the queue to be written, then leaves a stuck thread behind.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Never waits for the descriptor.
  void write(std::string_view bytes);
  // Waits until everything queued so far is written, at most `timeout`; false when it was not.
  bool flush(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive the writer
};

}  // namespace riruza
