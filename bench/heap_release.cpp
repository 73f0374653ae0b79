// The heap release after large replies, without the agent around it: eight replies shaped like the
// listing of a 100,000-entry folder are built at once on a pool of eight threads, each thread leaving
// one small block behind (as a request's leftovers do), in rounds. Prints the resident size (VmRSS)
// at the start and once each round's replies are freed and the release has had its second.
//
//   heap_release [off]     ("off": without the release, as the agent was before it)
//
// The figures mean something only in a build without sanitizers (they bring their own allocator).
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "util/heap.hpp"

namespace {

constexpr int kEntries = 100'000;
constexpr int kReplies = 8;
constexpr int kRounds = 3;

double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

std::string listing_reply(int id) {
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%06d.txt", i);
    entries.push_back({{"name", name},
                       {"path", std::string("big/") + name},
                       {"type", "file"},
                       {"size", 0},
                       {"lastModified", "2026-12-17T16:00:00Z"},
                       {"mimeType", "text/plain"}});
  }
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"entries", entries}, {"totalCount", kEntries}}}}
      .dump();
}

}  // namespace

int main(int argc, char** argv) {
  const bool release = !(argc > 1 && std::strcmp(argv[1], "off") == 0);
  if (release) riruza::heap::configure();
  boost::asio::thread_pool pool(kReplies);
  // Allocated on the pool's threads, after the reply's blocks: each pins its thread's arena.
  std::vector<std::unique_ptr<std::string>> leftovers(kRounds * kReplies);
  std::printf("%-34s %8.1f MiB\n", release ? "start (with the release)" : "start (without the release)",
              resident_mib());
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<std::future<std::size_t>> replies;
    for (int i = 0; i < kReplies; ++i) {
      auto task = std::make_shared<std::packaged_task<std::size_t()>>([i, &leftovers, round] {
        const std::size_t size = listing_reply(i).size();
        leftovers[static_cast<std::size_t>((round - 1) * kReplies + i)] = std::make_unique<std::string>(100, 'k');
        return size;
      });
      replies.push_back(task->get_future());
      boost::asio::post(pool, [task] { (*task)(); });
    }
    std::size_t bytes = 0;
    for (auto& r : replies) bytes = r.get();
    if (release) {
      for (int i = 0; i < kReplies; ++i) riruza::heap::release_after_reply(pool, bytes);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::printf("round %d: %-25s %8.1f MiB (replies of %.1f MiB)\n", round, "1.5 s after 8 replies", resident_mib(),
                bytes / 1048576.0);
  }
  pool.stop();
  pool.join();
  return 0;
}
