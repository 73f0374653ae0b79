#pragma once
// The real agent as a child process, with a home and configuration folder of its own, connected to
// the test hub; helpers to drive it with JSON-RPC requests and to read its log and activity file.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_hub.hpp"
#include "support/test_support.hpp"

namespace riruza::test {

using Json = nlohmann::json;

// Polls `ready` every 20 ms until it holds or `timeout` passes.
template <typename F>
bool eventually(F ready, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The agent's log so far (it writes to both streams), and the lines holding `needle`.
inline std::string agent_log(const BackgroundProcess& agent) { return agent.out() + agent.err(); }
inline std::vector<std::string> log_lines_with(const BackgroundProcess& agent, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream text(agent_log(agent));
  for (std::string line; std::getline(text, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// One agent with a temporary home, a device policy over `data()` and a hub configuration naming
// the test hub; `connect()` starts it and takes the first connection.
class AgentAgainstHub {
 public:
  static constexpr const char* kToken = "T0k-e2e";
  static constexpr const char* kDs = "ds-e2e";

  explicit AgentAgainstHub(HubOptions options = {}) : hub_(std::move(options)) {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(config_dir());
    std::filesystem::create_directories(data());
    Json policy = {{"rootPaths", {{{"path", data().string()}, {"followSymlinks", false}, {"readOnly", false}}}},
                   {"allowedCommands", {"sh", "echo"}},
                   {"capabilities", all_capabilities()}};
    write_file(config_dir() / "device-policy.json", policy.dump());
  }

  TestHub& hub() { return hub_; }
  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path config_dir() const { return tmp_ / "xdg" / "qx-bridge"; }
  std::filesystem::path data() const { return tmp_ / "data"; }
  std::filesystem::path activity_file() const { return config_dir() / "activity.jsonl"; }
  std::string log() const { return agent_log(*agent_); }
  std::vector<std::string> log_lines_with(const std::string& needle) const { return test::log_lines_with(*agent_, needle); }
  const std::shared_ptr<HubConnection>& conn() const { return conn_; }

  static Json all_capabilities() {
    return {"read", "list", "write", "delete", "move", "search", "edit", "execute"};
  }

  // Starts the agent, naming the hub as plain or TLS, with `trust_test_ca` deciding whether the agent
  // knows the test CA.
  void start(bool tls = false, const std::string& host = "127.0.0.1", bool trust_test_ca = true) {
    Json config = {{"mode", "local"}, {"hostname", host}, {"port", hub_.port()}, {"useTls", tls},
                   {"hubName", "E2E hub"}};
    write_file(tmp_ / "hub.json", config.dump());
    std::map<std::string, std::optional<std::string>> env = {{"HOME", home().string()},
                                              {"XDG_CONFIG_HOME", (tmp_ / "xdg").string()},
                                              {"XDG_DATA_HOME", (tmp_ / "xdg-data").string()},
                                              {"XDG_CACHE_HOME", (tmp_ / "xdg-cache").string()},
                                              {"NO_COLOR", "1"}};
    env["SSL_CERT_FILE"] = trust_test_ca ? std::optional(test_pki().ca_file.string()) : std::nullopt;
    agent_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{RIRUZA_BIN, "--config", (tmp_ / "hub.json").string(), "--agent-token", kToken},
        env);
  }

  // Starts the agent and takes its first connection and first frame.
  std::optional<std::string> connect(bool tls = false, const std::string& host = "127.0.0.1") {
    start(tls, host);
    conn_ = hub_.accept(std::chrono::seconds(60));
    if (!conn_) return std::nullopt;
    return conn_->next_text(std::chrono::seconds(30));
  }

  // Takes the next connection after the agent reconnected.
  bool reconnect() {
    conn_ = hub_.accept(std::chrono::seconds(30));
    return conn_ && conn_->next_text(std::chrono::seconds(30)).has_value();
  }

  void push_grants(Json capabilities = all_capabilities()) {
    Json grant = {{"dsConnectionId", kDs}, {"dsName", "E2E data"}, {"rootPath", data().string()},
                  {"allowedCommands", {"sh", "echo"}}, {"capabilities", std::move(capabilities)},
                  {"workspaceId", "w1"}, {"workspaceName", "W"}};
    conn_->send_text(Json{{"jsonrpc", "2.0"}, {"method", "norl.grantsSync"}, {"params", {grant}}}.dump());
  }

  // Sends a request and gives the raw text of the reply with the same id (heartbeats and other
  // frames of the agent are skipped).
  std::optional<std::string> call(const Json& id, const std::string& method, const Json& params,
                                  const std::string& ds = kDs,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params},
                    {"envelope", {{"dsConnectionId", ds}}}};
    conn_->send_text(request.dump());
    return reply_to(id, timeout);
  }
  std::optional<std::string> reply_to(const Json& id, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto text = conn_->next_text(left);
      if (!text) return std::nullopt;
      auto parsed = Json::parse(*text, nullptr, false);
      if (parsed.is_object() && !parsed.contains("method") && parsed.value("id", Json()) == id) return text;
    }
    return std::nullopt;
  }

  // The activity file's lines once it holds at least `count`.
  std::vector<std::string> activity_lines(std::size_t count) const {
    std::vector<std::string> lines;
    eventually([&] {
      lines.clear();
      if (!std::filesystem::exists(activity_file())) return false;
      std::string text = read_file(activity_file());
      std::size_t start = 0;
      while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) break;
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
      }
      return lines.size() >= count;
    });
    return lines;
  }

 private:
  TempDir tmp_;
  TestHub hub_;
  std::unique_ptr<BackgroundProcess> agent_;
  std::shared_ptr<HubConnection> conn_;
};

}  // namespace riruza::test
