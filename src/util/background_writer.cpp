/*
 * Hands bytes from callers to one detached thread that does the blocking writes. Callers append to
 * a queue under a mutex, and the thread takes the whole queue and writes it with the mutex
 * released. A byte count covers both queued and in-flight data; it limits the queue and tells
 * flush when all is written.
 */
#include "util/background_writer.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "util/fd.hpp"

namespace riruza {

struct BackgroundWriter::State {
  explicit State(int fd, std::size_t max_pending) : fd(fd), max_pending(max_pending) {}

  const int fd;
  const std::size_t max_pending;
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable written;
  std::deque<std::string> queue;
  std::size_t pending = 0;  // bytes queued or being written
  std::size_t dropped = 0;  // writes dropped since the last one that fitted
  bool closing = false;

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      work.wait(lock, [&] { return !queue.empty() || closing; });
      // An empty queue here means closing is set. Data still queued is written first.
      if (queue.empty()) return;
      std::deque<std::string> batch;
      batch.swap(queue);
      lock.unlock();
      std::size_t bytes = 0;
      for (const std::string& piece : batch) {
        // A failure means the descriptor is gone for good; later writes fail the same way.
        [[maybe_unused]] const int gone = write_all(fd, piece);
        bytes += piece.size();
      }
      lock.lock();
      // Subtracted only after writing, and even when the write failed, so flush neither returns
      // early nor waits for bytes that can't go out.
      pending -= bytes;
      if (pending == 0) written.notify_all();
    }
  }
};

BackgroundWriter::BackgroundWriter(int fd, std::size_t max_pending, const char* name)
    : state_(std::make_shared<State>(fd, max_pending)) {
  // The captured copy of the pointer keeps the state alive if the thread outlasts the writer.
  std::thread thread([state = state_] { state->run(); });
  pthread_setname_np(thread.native_handle(), name);
  thread.detach();
}

BackgroundWriter::~BackgroundWriter() {
  // Must come before the lock below, because flush takes the same mutex.
  flush(std::chrono::seconds(1));
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->work.notify_one();
}

void BackgroundWriter::write(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  // With a limit of 100 and 90 pending, 20 bytes are dropped whole, while 10 still fit.
  if (s.pending + bytes.size() > s.max_pending) {
    ++s.dropped;
    return;
  }
  if (s.dropped != 0) {
    std::string note = "(" + std::to_string(s.dropped) + " writes dropped: nobody was reading)\n";
    s.pending += note.size();
    s.queue.push_back(std::move(note));
    s.dropped = 0;
  }
  s.pending += bytes.size();
  s.queue.emplace_back(bytes);
  s.work.notify_one();
}

bool BackgroundWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->written.wait_for(lock, timeout, [&] { return state_->pending == 0; });
}

}  // namespace riruza
