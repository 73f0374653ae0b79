// One large listing from a hub on loopback: fs.list at depth 4 of a tree of 501,111 entries (10 × 10 ×
// 10 folders of 500 empty files), built once under <work-dir>/list-tree and reused.
//
//   listing_bench <work-dir> [label=]<agent-binary>... [--rounds N]
//
// Several agent binaries (e.g. before=… after=…) take turns within every round, so that their figures
// are taken under the same load. For each: the time from the request to the whole reply, the reply's
// size, the CPU time of all the agent's threads meanwhile, the agent's resident memory (VmRSS) before,
// its peak (VmHWM) during the request, and its resident memory 3 s after the reply. Replies of
// different binaries are compared byte for byte.
// The agent opens its window: run it under a display (bench/listing.sh does).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_agent.hpp"
#include "window_cpu.hpp"

namespace {

using namespace bench;
using Json = nlohmann::json;
namespace fs = std::filesystem;

fs::path listing_tree(const fs::path& work) {
  const fs::path tree = work / "list-tree";
  const fs::path done = work / "list-tree.complete";  // outside the tree: it must not be listed
  if (fs::exists(done)) return tree;
  std::cerr << "building the listing tree under " << tree << " ...\n";
  fs::remove_all(tree);
  static constexpr const char* kExtensions[] = {".txt", ".rs", ".json"};
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 10; ++c) {
        const fs::path dir =
            tree / ("dir" + std::to_string(a)) / ("sub" + std::to_string(b)) / ("leaf" + std::to_string(c));
        fs::create_directories(dir);
        for (int f = 0; f < 500; ++f) {
          const fs::path file = dir / ("file-" + std::to_string(f) + kExtensions[f % 3]);
          const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (fd >= 0) ::close(fd);
        }
      }
    }
  }
  write_text(done, "");
  return tree;
}

struct Figures {
  double seconds = 0;
  double cpu_seconds = 0;  // of all the agent's threads
  std::size_t reply_bytes = 0;
  std::size_t reply_hash = 0;
  double rss_before = 0;
  double peak = 0;
  double rss_after = 0;
};

// The hub's receive buffer, large enough for the reply and touched once before any agent runs: the
// first touch of fresh memory is slow on virtual machines and would be counted against the agent.
beast::flat_buffer& receive_buffer() {
  static beast::flat_buffer buffer = [] {
    beast::flat_buffer b;
    auto space = b.prepare(std::size_t{512} << 20);
    std::memset(space.data(), 0, space.size());
    return b;
  }();
  return buffer;
}

Figures measure(const std::string& binary, const fs::path& run, const fs::path& tree, tcp::acceptor& acceptor) {
  fs::remove_all(run);
  auto session = start_session(binary, run, tree, "list", acceptor);
  if (session.agent < 0) {
    std::cerr << "cannot start " << binary << "\n";
    std::exit(1);
  }
  Figures f;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the window settles
  f.rss_before = status_mib(session.agent, "VmRSS");
  reset_peak(session.agent);
  const std::string request = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "fs.list"},
                                   {"params", {{"path", "."}, {"options", {{"depth", 4}}}}},
                                   {"envelope", {{"dsConnectionId", "bench"}}}}
                                  .dump();
  const std::uint64_t cpu_start = window_cpu::process_ns(session.agent);
  const auto start = std::chrono::steady_clock::now();
  session.hub->write(asio::buffer(request));
  beast::flat_buffer& buffer = receive_buffer();
  std::string_view reply;
  // Frames that carry a method (heartbeats, policy reports) are not the answer.
  do {
    buffer.clear();
    session.hub->read(buffer);
    reply = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
  } while (reply.find("\"result\"") == std::string_view::npos && reply.find("\"error\"") == std::string_view::npos);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpu_seconds = static_cast<double>(window_cpu::process_ns(session.agent) - cpu_start) / 1e9;
  f.peak = status_mib(session.agent, "VmHWM");
  f.reply_bytes = reply.size();
  f.reply_hash = std::hash<std::string_view>{}(reply);
  if (reply.find("\"result\"") == std::string_view::npos) {
    std::cerr << binary << " refused the listing: " << reply.substr(0, 300) << "\n";
  }
  buffer.clear();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  f.rss_after = status_mib(session.agent, "VmRSS");
  f.peak = std::max(f.peak, status_mib(session.agent, "VmHWM"));
  ::kill(session.agent, SIGTERM);
  ::waitpid(session.agent, nullptr, 0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> agents;  // label, binary
  int rounds = 3;
  fs::path work;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (work.empty()) {
      work = arg;
    } else if (auto eq = arg.find('='); eq != std::string::npos) {
      agents.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    } else {
      agents.emplace_back("agent", arg);
    }
  }
  if (work.empty() || agents.empty()) {
    std::cerr << "usage: listing_bench <work-dir> [label=]<agent-binary>... [--rounds N]\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const fs::path tree = listing_tree(work);
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});

  std::printf("fs.list depth 4 of 501,111 entries: seconds to the whole reply, the agent's CPU seconds meanwhile, "
              "reply MiB, agent MiB resident before / peak during / resident 3 s after\n");
  std::printf("%-6s %-10s %8s %8s %10s %9s %9s %9s\n", "round", "agent", "seconds", "cpu", "reply", "before", "peak",
              "after");
  std::size_t first_hash = 0;
  bool same = true;
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& [label, binary] : agents) {
      const Figures f = measure(binary, work / ("run-" + label), tree, acceptor);
      if (first_hash == 0) first_hash = f.reply_hash;
      same = same && f.reply_hash == first_hash;
      std::printf("%-6d %-10s %8.2f %8.2f %10.1f %9.1f %9.1f %9.1f\n", round, label.c_str(), f.seconds, f.cpu_seconds,
                  f.reply_bytes / 1048576.0, f.rss_before, f.peak, f.rss_after);
      std::fflush(stdout);
    }
  }
  std::printf("replies %s\n", same ? "identical" : "DIFFER");
  return same ? 0 : 1;
}
