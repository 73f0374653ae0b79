#pragma once
// What the hub benchmarks share: the agent started on a work folder of its own, and the hub's side of
// its WebSocket connection (blocking, one thread).
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Socket = ws::stream<tcp::socket>;

// "VmRSS" or "VmHWM" of a process, in MiB; -1 when it cannot be read.
inline double status_mib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

// The peak (VmHWM) starts again from the current resident size.
inline void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::unique_ptr<Socket> accept_hub(tcp::acceptor& acceptor) {
  auto socket = std::make_unique<Socket>(acceptor.accept());
  socket->next_layer().set_option(tcp::no_delay(true));
  socket->set_option(ws::stream_base::decorator(
      [](ws::response_type& res) { res.set(beast::http::field::sec_websocket_protocol, "qx-v1"); }));
  socket->read_message_max(0);
  socket->accept();
  socket->text(true);
  return socket;
}

inline std::string read_text(Socket& socket) {
  // Kept from frame to frame: a fresh buffer for each large frame cost the reading side a page
  // fault per 4 KiB, as much as the agent's whole work on some runs.
  thread_local beast::flat_buffer buffer;
  buffer.clear();
  socket.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

// The agent with `work` as its home and configuration folder, reading work/hub.json, its output in
// work/agent.log; -1 when it could not be started.
inline pid_t start_agent(const std::string& binary, const std::filesystem::path& work) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.rfind("HOME=", 0) != 0 && kv.rfind("XDG_CONFIG_HOME=", 0) != 0) env_text.push_back(kv);
  }
  env_text.push_back("HOME=" + (work / "home").string());
  env_text.push_back("XDG_CONFIG_HOME=" + (work / "xdg").string());
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {binary, "--config", (work / "hub.json").string(), "--agent-token", "bench"};
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto log_path = (work / "agent.log").string();
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // the hub's listener stays the bench's own
  pid_t agent = -1;
  if (posix_spawn(&agent, argp[0], &fa, nullptr, argp.data(), envp.data()) != 0) return -1;
  return agent;
}


struct AgentSession {
  pid_t agent = -1;  // -1 when it could not be started
  std::unique_ptr<Socket> hub;
};

// The agent with `data` as its one root and `capability` its one right, connected to the hub
// listening on `acceptor`, with the grant pushed.
inline AgentSession start_session(const std::string& binary, const std::filesystem::path& work,
                                  const std::filesystem::path& data, const std::string& capability,
                                  tcp::acceptor& acceptor) {
  using Json = nlohmann::json;
  Json policy = {{"rootPaths", {{{"path", data.string()}}}}, {"allowedCommands", Json::array()},
                 {"capabilities", {capability}}};
  write_text(work / "xdg/qx-bridge/device-policy.json", policy.dump());
  write_text(work / "hub.json", Json{{"mode", "local"},
                                     {"hostname", "127.0.0.1"},
                                     {"port", acceptor.local_endpoint().port()},
                                     {"useTls", false},
                                     {"hubName", "bench"}}
                                    .dump());
  AgentSession session;
  session.agent = start_agent(binary, work);
  if (session.agent < 0) return session;
  session.hub = accept_hub(acceptor);
  read_text(*session.hub);  // the policy report
  Json grant = {{"dsConnectionId", "bench"}, {"rootPath", data.string()}, {"capabilities", {capability}}};
  session.hub->write(
      asio::buffer(Json{{"jsonrpc", "2.0"}, {"method", "norl.grantsSync"}, {"params", {grant}}}.dump()));
  return session;
}

}  // namespace bench
