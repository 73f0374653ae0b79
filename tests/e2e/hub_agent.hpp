#pragma once
// The real agent as a child process, with a home and configuration folder of its own, connected to
// the test hub; helpers to drive it with JSON-RPC requests and to read its log and activity file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_hub.hpp"
#include "support/test_support.hpp"

extern char** environ;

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

// The agent binary, its standard output and error going to `log_file`; killed when destroyed.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               std::filesystem::path log_file)
      : log_file_(std::move(log_file)) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{RIRUZA_BIN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  ~AgentProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return pid_ > 0; }
  std::string log() const { return std::filesystem::exists(log_file_) ? read_file(log_file_) : std::string(); }
  std::vector<std::string> log_lines_with(const std::string& needle) const {
    std::vector<std::string> out;
    std::string text = log();
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(start, nl - start);
      if (line.find(needle) != std::string::npos) out.push_back(line);
      start = nl + 1;
    }
    return out;
  }

 private:
  std::filesystem::path log_file_;
  pid_t pid_ = -1;
};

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
  AgentProcess& agent() { return *agent_; }
  const std::shared_ptr<HubConnection>& conn() const { return conn_; }

  static Json all_capabilities() {
    return {"read", "list", "write", "delete", "move", "search", "edit", "execute"};
  }

  // Starts the agent (plain or TLS as the hub is) and takes its first connection and first frame.
  std::optional<std::string> connect(bool tls = false, const std::string& host = "127.0.0.1") {
    Json config = {{"mode", "local"}, {"hostname", host}, {"port", hub_.port()}, {"useTls", tls},
                   {"hubName", "E2E hub"}};
    write_file(tmp_ / "hub.json", config.dump());
    std::map<std::string, std::string> env = {{"HOME", home().string()},
                                              {"XDG_CONFIG_HOME", (tmp_ / "xdg").string()},
                                              {"XDG_DATA_HOME", (tmp_ / "xdg-data").string()},
                                              {"XDG_CACHE_HOME", (tmp_ / "xdg-cache").string()},
                                              {"NO_COLOR", "1"}};
    if (tls) env["SSL_CERT_FILE"] = test_pki().ca_file.string();
    agent_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{"--config", (tmp_ / "hub.json").string(), "--agent-token", kToken}, env,
        tmp_ / "agent.log");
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
  std::unique_ptr<AgentProcess> agent_;
  std::shared_ptr<HubConnection> conn_;
};

}  // namespace riruza::test
