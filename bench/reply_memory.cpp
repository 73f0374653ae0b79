// The agent's resident memory around large replies: before, at the peak of, and after eight listings
// of a folder of 100,000 entries sent at once, from a hub on loopback.
//
//   reply_memory <agent-binary> <work-dir> [rounds]
//
// Prints the resident size (VmRSS) once the session is up, the peak (VmHWM) and the resident size
// once the agent has been idle for three seconds after each round of eight listings. The agent
// opens its window: run it under a display (bench/reply_memory.sh does).
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_agent.hpp"

namespace {

using namespace bench;
using Json = nlohmann::json;

constexpr int kEntries = 100'000;
constexpr int kListings = 8;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: reply_memory <agent-binary> <work-dir> [rounds]\n";
    return 2;
  }
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  std::signal(SIGPIPE, SIG_IGN);
  std::filesystem::path work = argv[2];
  std::filesystem::remove_all(work);
  auto data = work / "data";
  std::filesystem::create_directories(data / "big");
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%06d.txt", i);
    const int fd = ::open((data / "big" / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }

  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto session = start_session(argv[1], work, data, "list", acceptor);
  if (session.agent < 0) {
    std::cerr << "cannot start " << argv[1] << "\n";
    return 1;
  }
  const pid_t agent = session.agent;
  auto& hub = session.hub;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("%-26s %8.1f MiB\n", "session up", status_mib(agent, "VmRSS"));

  std::size_t reply_bytes = 0;
  for (int round = 1; round <= rounds; ++round) {
    for (int i = 0; i < kListings; ++i) {
      Json request = {{"jsonrpc", "2.0"}, {"id", i}, {"method", "fs.list"}, {"params", {{"path", "big"}}},
                      {"envelope", {{"dsConnectionId", "bench"}}}};
      hub->write(asio::buffer(request.dump()));
    }
    for (int answered = 0; answered < kListings;) {
      std::string frame = read_text(*hub);
      if (frame.find("\"result\"") == std::string::npos && frame.find("\"error\"") == std::string::npos) continue;
      if (frame.find("\"error\"") != std::string::npos) {
        std::cerr << "the agent refused the listing: " << frame.substr(0, 300) << "\n";
        return 1;
      }
      reply_bytes = frame.size();
      ++answered;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("round %d: %-17s %8.1f MiB (peak %.1f MiB)\n", round, "idle 3 s after", status_mib(agent, "VmRSS"),
                status_mib(agent, "VmHWM"));
  }
  std::printf("%-26s %8.1f MiB each\n", "reply size", reply_bytes / 1048576.0);
  ::kill(agent, SIGTERM);
  ::waitpid(agent, nullptr, 0);
  return 0;
}
