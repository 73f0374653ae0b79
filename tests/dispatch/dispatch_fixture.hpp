#pragma once
// A data source over a temporary folder, granted and under a device policy, and the means to run
// the router, the request task and the browse handler on it without a network.
#include <chrono>
#include <filesystem>
#include <future>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "dispatch/router.hpp"
#include "dispatch/request_task.hpp"
#include "../support/test_support.hpp"
#include "util/json_wire.hpp"

namespace riruza {
// Readable failure messages in assertions.
inline void PrintTo(const DispatchError& e, std::ostream* os) { *os << "{" << e.code << ", \"" << e.message << "\"}"; }
}  // namespace riruza

namespace riruza::test {

namespace asio = boost::asio;
using Json = nlohmann::json;

inline const std::vector<std::string> kAllCapabilities = {"read", "list", "write", "delete", "move",
                                                          "search", "edit", "execute"};

// Runs one coroutine to its end on a private io_context.
inline void run_task(asio::awaitable<void> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  done.get();
}

template <class T>
T run_task(asio::awaitable<T> task) {
  std::optional<T> value;
  run_task([](asio::awaitable<T> t, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(t));
  }(std::move(task), value));
  return std::move(*value);
}

// dsConnectionId "ds1" rooted at <tmp>/root; the policy's one root is <tmp>.
class DatasourceTest : public ::testing::Test {
 protected:
  DatasourceTest() {
    std::filesystem::create_directories(root());
    grant(kAllCapabilities);
    policy.root_paths = {RootPathOption{tmp.path().string(), false, false}};
    policy.capabilities = kAllCapabilities;
  }

  std::filesystem::path root() const { return tmp / "root"; }
  std::filesystem::path at(const std::string& rel) const { return root() / rel; }

  void grant(std::vector<std::string> capabilities, std::vector<std::string> commands = {}) {
    DatasourceEntry entry;
    entry.root_path = root();
    entry.capabilities = std::move(capabilities);
    entry.allowed_commands = std::move(commands);
    for (const auto& c : entry.allowed_commands) entry.resolved_commands[c] = std::nullopt;
    allow_list.entries["ds1"] = std::move(entry);
  }

  // Grants and allows a command, as the policy's owner and the hub would.
  void allow_command(const std::string& command) {
    auto& entry = allow_list.entries["ds1"];
    entry.allowed_commands.push_back(command);
    entry.resolved_commands[command] = std::nullopt;
    policy.allowed_commands.push_back(command);
  }

  DispatchResult dispatch(const std::string& method, const Json& params) {
    return run_task(dispatch_inner(pool, allow_list, policy, "ds1", method, params));
  }

  // The result of a call that must succeed.
  Json ok(const std::string& method, const Json& params) {
    auto r = dispatch(method, params);
    EXPECT_TRUE(r.ok()) << method << " " << params.dump() << ": " << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->document() : Json();
  }

  // The error of a call that must fail.
  DispatchError err(const std::string& method, const Json& params) {
    auto r = dispatch(method, params);
    EXPECT_FALSE(r.ok()) << method << " " << params.dump() << " succeeded: " << (r.ok() ? r->document().dump() : "");
    return r.ok() ? DispatchError{} : r.error();
  }

  TempDir tmp;
  AllowList allow_list;
  DevicePolicy policy;
  asio::thread_pool pool{2};
};

// A SharedState over the fixture's table and policy, with a memory-only activity log.
inline SharedState shared_state_for(const AllowList& allow_list, const DevicePolicy& policy,
                                    std::optional<std::filesystem::path> activity_path = std::nullopt) {
  return SharedState::create(new_log_buffer(), allow_list, policy, std::move(activity_path));
}

inline Json request(const std::string& method, const Json& params, const Json& id = 1,
                    const std::string& ds = "ds1") {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params},
              {"envelope", {{"dsConnectionId", ds}}}};
}

// Waits (up to a generous bound, never as an assertion on speed) for the next queued text.
inline std::optional<std::string> next_reply(Queue<std::string>::Receiver& receiver,
                                             std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto item = receiver.try_receive()) return item;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

}  // namespace riruza::test
