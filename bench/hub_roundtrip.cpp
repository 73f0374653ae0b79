// Request round trips between a hub and the real agent on loopback, next to a bare WebSocket echo
// that answers with frames of the same sizes through the same hub-side client code.
//
//   hub_roundtrip <agent-binary> <work-dir>
//
// The agent opens its window: run it under a display (bench/hub_roundtrip.sh does).
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_agent.hpp"
#include "window_cpu.hpp"

namespace {

using namespace bench;
using Json = nlohmann::json;

std::string request_for(std::uint64_t id, const std::string& path) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "fs.read"}, {"params", {{"path", path}}},
              {"envelope", {{"dsConnectionId", "bench"}}}}
      .dump();
}

// `total` requests with `in_flight` outstanding, from one thread: the requests are small enough
// to sit in the socket buffers while the peer writes a large answer. Frames that carry a method
// (the agent's heartbeats) are not answers. A `pace` above 0 sends at most that many per second.
double requests_per_second(Socket& socket, const std::string& path, int total, int in_flight, int pace = 0) {
  std::uint64_t next = 1;
  int sent = 0;
  int answered = 0;
  auto start = std::chrono::steady_clock::now();
  for (; sent < in_flight && sent < total; ++sent) socket.write(asio::buffer(request_for(next++, path)));
  while (answered < total) {
    std::string frame = read_text(socket);
    if (frame.find("\"method\"") != std::string::npos && frame.find("\"result\"") == std::string::npos) continue;
    ++answered;
    if (pace > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * sent / pace));
    if (sent < total) {
      socket.write(asio::buffer(request_for(next++, path)));
      ++sent;
    }
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return total / took.count();
}

// The bare peer: every frame is answered at once with `reply_sizes[i]` bytes, i the current phase.
void run_echo(std::uint16_t port, const std::vector<std::size_t>* reply_size, const std::atomic<std::size_t>* phase) {
  asio::io_context io;
  Socket socket(io);
  socket.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  socket.next_layer().set_option(tcp::no_delay(true));
  socket.read_message_max(0);
  // Masked through the same 64 KiB buffer as the agent's hub socket: at Beast's 4 KiB default the
  // echo's large frames took dozens of system calls each, and the echo was the slower side.
  socket.write_buffer_bytes(64 * 1024);
  socket.handshake("127.0.0.1", "/api/v1/ws/norl");
  socket.text(true);
  std::vector<std::string> replies;
  for (auto n : *reply_size) replies.emplace_back(n, 'x');
  beast::error_code ec;
  for (;;) {
    beast::flat_buffer buffer;
    socket.read(buffer, ec);
    if (ec) return;
    socket.write(asio::buffer(replies[*phase]), ec);
    if (ec) return;
  }
}

}  // namespace

// Waits until the agent and its window have been all but idle for a while (at most 15 s): a row
// measures requests, not the page loading or the rebuilds that an earlier row left behind.
void settle(pid_t agent) {
  using namespace std::chrono_literals;
  constexpr auto kStep = 200ms;
  constexpr std::uint64_t kQuietNs = 10'000'000;  // CPU per step: 5% of one core
  auto busy = [agent] { return window_cpu::process_ns(agent) + window_cpu::web_process_ns(agent); };
  std::this_thread::sleep_for(1s);
  int quiet_steps = 0;
  for (int step = 0; step < 70 && quiet_steps < 3; ++step) {
    const auto before = busy();
    std::this_thread::sleep_for(kStep);
    quiet_steps = busy() - before < kQuietNs ? quiet_steps + 1 : 0;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: hub_roundtrip <agent-binary> <work-dir>\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::filesystem::path work = argv[2];
  std::filesystem::remove_all(work);
  auto data = work / "data";
  std::string small(727, 'a');
  for (std::size_t i = 80; i < small.size(); i += 81) small[i] = '\n';
  std::string big;
  while (big.size() < 294'000) big += "The quick brown fox jumps over the lazy dog; line " + std::to_string(big.size()) + "\n";
  big.resize(294'000);
  write_text(data / "small.txt", small);
  write_text(data / "big.txt", big);

  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto session = start_session(argv[1], work, data, "read", acceptor);
  if (session.agent < 0) {
    std::cerr << "cannot start " << argv[1] << "\n";
    return 1;
  }
  const pid_t agent = session.agent;
  auto& hub = session.hub;

  struct Case {
    const char* label;
    std::string path;
    int total;
    int in_flight;
    int pace = 0;
  };
  // A row lasts a couple of seconds, on the agent and on the echo alike: shorter ones swung with the
  // machine's moods.
  std::vector<Case> cases = {{"fs.read 727 B", "small.txt", 20000, 1},
                             {"727 B 1000/s", "small.txt", 5000, 1, 1000},
                             {"fs.read 727 B", "small.txt", 20000, 32},
                             {"fs.read 294 KB", "big.txt", 8000, 1},
                             {"fs.read 294 KB", "big.txt", 2000, 32},
                             // The window again, its history long full: the first paced row also pays
                             // for the scroll bars that appear while the history fills up.
                             {"727 B 1000/s", "small.txt", 5000, 1, 1000}};
  // HUB_ROUNDTRIP_ROWS=0,3 runs only those rows (for profiling one of them).
  if (const char* rows = std::getenv("HUB_ROUNDTRIP_ROWS")) {
    std::vector<Case> chosen;
    for (const char* p = rows; *p != '\0';) {
      char* end = nullptr;
      unsigned long row = std::strtoul(p, &end, 10);
      if (end == p) break;
      if (row < cases.size()) chosen.push_back(cases[row]);
      p = *end == ',' ? end + 1 : end;
    }
    cases = std::move(chosen);
  }
  // An agent that has served before starts with its activity history (500 entries) restored and
  // shown: the rows measure that steady window, not the one-off building of its first rows.
  requests_per_second(*hub, "small.txt", 500, 32);
  settle(agent);
  std::vector<std::size_t> reply_sizes;
  std::vector<double> agent_rate;
  std::vector<double> agent_us, gtk_us, web_us;  // CPU per request
  for (const auto& c : cases) {
    hub->write(asio::buffer(request_for(0, c.path)));  // warm-up, and the size of the answer
    std::string reply;
    do reply = read_text(*hub);
    while (reply.find("\"result\"") == std::string::npos && reply.find("\"error\"") == std::string::npos);
    if (reply.find("\"error\"") != std::string::npos) {
      std::cerr << "the agent refused the read: " << reply << "\n";
      return 1;
    }
    reply_sizes.push_back(reply.size());
    settle(agent);  // the window catches up with the warm-up (and, before the first row, loads its page)
    auto agent0 = window_cpu::process_ns(agent);
    auto gtk0 = window_cpu::gtk_thread_ns(agent), web0 = window_cpu::web_process_ns(agent);
    agent_rate.push_back(requests_per_second(*hub, c.path, c.total, c.in_flight, c.pace));
    settle(agent);  // and with the last requests
    agent_us.push_back((window_cpu::process_ns(agent) - agent0) / 1e3 / c.total);
    gtk_us.push_back((window_cpu::gtk_thread_ns(agent) - gtk0) / 1e3 / c.total);
    web_us.push_back((window_cpu::web_process_ns(agent) - web0) / 1e3 / c.total);
  }
  ::kill(agent, SIGTERM);
  ::waitpid(agent, nullptr, 0);

  std::atomic<std::size_t> phase = 0;
  std::thread echo(run_echo, acceptor.local_endpoint().port(), &reply_sizes, &phase);
  auto peer = accept_hub(acceptor);
  std::printf("%-16s %9s %11s %12s %12s %6s %10s %9s %9s\n", "request", "in flight", "reply bytes", "agent req/s",
              "echo req/s", "ratio", "agent us/r", "gtk us/r", "web us/r");
  for (; phase < cases.size(); ++phase) {
    const auto& c = cases[phase];
    double echo_rate = requests_per_second(*peer, c.path, c.total, c.in_flight, c.pace);
    std::printf("%-16s %9d %11zu %12.0f %12.0f %6.2f %10.1f %9.1f %9.1f\n", c.label, c.in_flight,
                reply_sizes[phase], agent_rate[phase], echo_rate, agent_rate[phase] / echo_rate, agent_us[phase],
                gtk_us[phase], web_us[phase]);
  }
  peer->next_layer().close();
  echo.join();
  return 0;
}
