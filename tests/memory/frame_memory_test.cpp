// What one large hub frame costs the agent's heap, counted by this program's own operator new and
// delete (its only test, so that the count sees nothing else): the heap holds the frame's text and
// its document while the request is served, and afterwards keeps nothing of the size of either.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "core/connection_harness.hpp"
#include "dispatch/request_task.hpp"
#include "support/test_hub.hpp"
#include "support/test_support.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void count_in(void* p) {
  const std::size_t size = ::malloc_usable_size(p);
  const std::size_t now = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t n, std::size_t alignment = 0) {
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(n == 0 ? 1 : n);
  } else if (::posix_memalign(&p, alignment, n == 0 ? 1 : n) != 0) {
    p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  count_in(p);
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void* allocate_or_null(std::size_t n, std::size_t alignment = 0) noexcept {
  try {
    return allocate(n, alignment);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace riruza {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// An fs.read with one extra param holding `zeros` zeros, as a hub that sends too much would.
std::string read_with_zeros(std::size_t zeros) {
  std::string frame = R"({"envelope":{"dsConnectionId":"ds"},"id":1,"jsonrpc":"2.0","method":"fs.read",)"
                      R"("params":{"path":"a.txt","extra":[)";
  frame.reserve(frame.size() + 2 * zeros + 3);
  for (std::size_t i = 0; i < zeros; ++i) frame += i == 0 ? "0" : ",0";
  frame += "]}}";
  return frame;
}

// Whether `holds` comes true before a generous limit, which only guards against a hang.
template <class F>
bool eventually(F holds) {
  for (int i = 0; i < 2000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The agent's budget for a large frame of small values: 256 MiB for 10.5 MB of them.
constexpr std::size_t kPeakBytesPerFrameByte = 24;

TEST(FrameMemory, AFrameOfAMillionSmallValuesIsServedWithinItsBudgetAndNotKept) {
  test::TempDir root;
  test::write_file(root / "a.txt", "hello");
  DevicePolicy policy;
  policy.root_paths = {{root.path().string(), false, false}};
  policy.capabilities = {"read"};
  SharedState shared = test::make_test_state(policy);
  test::clear_logs();
  Runtime runtime{3};
  test::TestHub hub;
  ConnectOptions options;
  // As the agent runs: a lone fs.read is first tried on the session's own thread.
  options.session.hooks.answers_without_waiting = answers_without_waiting;
  test::ConnectTask task(runtime, hub.ws_url(), std::string("token"), shared, options);
  auto connection = hub.accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(test::parse_frame(connection->next_text())["method"], "device.policy");
  connection->send_text(R"({"jsonrpc":"2.0","method":"norl.grantsSync","params":[{"dsConnectionId":"ds","rootPath":")" +
                        root.path().string() + R"(","capabilities":["read"]}]})");
  ASSERT_TRUE(test::logs().wait_for("Applied norl.grantsSync: local grant table replaced"));

  const std::string frame = read_with_zeros(1'000'000);
  const std::size_t before = live_bytes.load();
  peak_bytes.store(before);
  connection->send_text(frame);
  auto reply = test::parse_frame(connection->next_text(60s));
  const std::size_t peak = peak_bytes.load();
  RecordProperty("peak_bytes_per_frame_byte", std::to_string((peak - before) / frame.size()));
  EXPECT_EQ(reply["result"]["content"], "hello") << reply.dump().substr(0, 300);
  EXPECT_LE(peak - before, kPeakBytesPerFrameByte * frame.size())
      << "peak " << (peak - before) / frame.size() << " bytes per frame byte";

  // What stays is the activity entry, which holds the size of the extra param, not its values.
  ASSERT_TRUE(eventually([&] { return shared.activity_log->snapshot().size() == 1; }));
  const auto entry = shared.activity_log->snapshot().at(0);
  ASSERT_TRUE(entry->params);
  EXPECT_EQ(*entry->params, omitted_marker(frame.find("]}}") + 2 - frame.find("{\"path\"")));
}

}  // namespace
}  // namespace riruza
