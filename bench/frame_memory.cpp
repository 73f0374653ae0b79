// The agent's resident memory and its answers to pings around one large hub frame: an fs.read with
// one extra param of about 10 MB of small values (an array of zeros, or an object of short keys),
// sent from a hub on loopback that pings the agent every 20 ms meanwhile.
//
//   frame_memory <agent-binary> <work-dir> [rounds]
//
// For each frame prints the resident size (VmRSS) before it, the memory added at the peak (VmHWM,
// reset before the frame), the longest wait for a pong from the frame's sending to 5 s after the
// reply, and the memory added 5 s after the reply. The agent opens its window: run it under a
// display (bench/frame_memory.sh does).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench_agent.hpp"

namespace {

using namespace bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string frame_with(const std::string& extra) {
  return R"({"envelope":{"dsConnectionId":"bench"},"id":1,"jsonrpc":"2.0","method":"fs.read",)"
         R"("params":{"path":"a.txt","extra":)" +
         extra + "}}";
}

std::string zeros(std::size_t count) {
  std::string text = "[";
  text.reserve(2 * count + 2);
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
  return text + "]";
}

std::string keys(std::size_t count) {
  std::string text = "{";
  char member[32];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(member, sizeof member, "%s\"k%07zu\":0", i == 0 ? "" : ",", i);
    text += member;
  }
  return text + "}";
}

// Sends one frame, pings every 20 ms from then on, and reads until the reply and 5 s past it.
class Round {
 public:
  Round(Socket& hub, pid_t agent) : hub_(hub), agent_(agent), timer_(hub.get_executor()) {}

  struct Figures {
    double longest_pong_ms = 0;
    double after_mib = 0;
    double peak_mib = 0;
    bool answered = false;
  };

  Figures run(asio::io_context& io, const std::string& frame) {
    hub_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind != ws::frame_type::pong) return;
      auto sent = pending_.find(std::string(payload));
      if (sent == pending_.end()) return;
      note_wait(Clock::now() - sent->second);
      pending_.erase(sent);
    });
    hub_.write(asio::buffer(frame));
    ping();
    read();
    io.restart();
    io.run();
    hub_.control_callback();
    return figures_;
  }

 private:
  void note_wait(Clock::duration waited) {
    figures_.longest_pong_ms =
        std::max(figures_.longest_pong_ms, std::chrono::duration<double, std::milli>(waited).count());
  }

  void ping() {
    if (stop_) return;
    std::string payload = std::to_string(next_ping_++);
    pending_[payload] = Clock::now();
    hub_.async_ping(ws::ping_data(payload.c_str()), [this](beast::error_code ec) {
      if (ec || stop_) return;
      timer_.expires_after(20ms);
      timer_.async_wait([this](beast::error_code ec) {
        if (!ec) ping();
      });
    });
  }

  void read() {
    buffer_.clear();
    hub_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      const std::string text = beast::buffers_to_string(buffer_.data());
      const bool reply = text.find("\"id\":1") != std::string::npos && text.find("\"method\"") == std::string::npos;
      if (reply && !figures_.answered) {
        figures_.answered = text.find("\"result\"") != std::string::npos;
        if (!figures_.answered) std::cerr << "the agent refused the frame: " << text.substr(0, 300) << "\n";
        finish_at(Clock::now() + 5s);
      }
      if (!stop_) read();
    });
  }

  void finish_at(Clock::time_point when) {
    auto done = std::make_shared<asio::steady_timer>(hub_.get_executor(), when);
    done->async_wait([this, done](beast::error_code) {
      figures_.after_mib = status_mib(agent_, "VmRSS");
      figures_.peak_mib = status_mib(agent_, "VmHWM");
      for (const auto& [payload, sent] : pending_) note_wait(Clock::now() - sent);
      stop_ = true;
      timer_.cancel();
      // Its answer ends the read under way, and the round with it; the stream stays usable.
      hub_.async_write(asio::buffer(kLast), [](beast::error_code, std::size_t) {});
    });
  }

  static constexpr std::string_view kLast =
      R"({"envelope":{"dsConnectionId":"bench"},"id":2,"jsonrpc":"2.0","method":"fs.read","params":{"path":"a.txt"}})";

  Socket& hub_;
  pid_t agent_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::map<std::string, Clock::time_point> pending_;
  std::uint64_t next_ping_ = 0;
  bool stop_ = false;
  Figures figures_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: frame_memory <agent-binary> <work-dir> [rounds]\n";
    return 2;
  }
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 2;
  std::signal(SIGPIPE, SIG_IGN);
  std::filesystem::path work = argv[2];
  std::filesystem::remove_all(work);
  auto data = work / "data";
  write_text(data / "a.txt", "hello");

  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto session = start_session(argv[1], work, data, "read", acceptor);
  if (session.agent < 0) {
    std::cerr << "cannot start " << argv[1] << "\n";
    return 1;
  }
  const pid_t agent = session.agent;
  auto& hub = *session.hub;
  std::this_thread::sleep_for(3s);
  std::printf("%-26s %8.1f MiB\n", "session up", status_mib(agent, "VmRSS"));

  struct Shape {
    const char* label;
    std::string frame;
  };
  const Shape shapes[] = {{"array of 5.25M zeros", frame_with(zeros(5'250'000))},
                          {"object of 874k keys", frame_with(keys(874'000))}};
  std::printf("%-22s %9s %11s %13s %14s %12s\n", "frame", "MB", "before MiB", "peak +MiB", "longest pong", "5 s after +MiB");
  for (int round = 0; round < rounds; ++round) {
    for (const auto& shape : shapes) {
      std::this_thread::sleep_for(2s);
      const double before = status_mib(agent, "VmRSS");
      reset_peak(agent);
      Round measured(hub, agent);
      auto figures = measured.run(io, shape.frame);
      if (!figures.answered) return 1;
      std::printf("%-22s %9.1f %11.1f %13.1f %11.0f ms %12.1f\n", shape.label, shape.frame.size() / 1e6, before,
                  figures.peak_mib - before, figures.longest_pong_ms, figures.after_mib - before);
    }
  }
  ::kill(agent, SIGTERM);
  ::waitpid(agent, nullptr, 0);
  return 0;
}
