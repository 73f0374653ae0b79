#pragma once
#include <optional>
#include <string>
#include <variant>

#include "wire/device_policy.hpp"
#include "core/config.hpp"
#include "util/sync.hpp"

namespace riruza {

struct ConnectCommand {
  HubConfig config;
  std::optional<std::string> token;
};
struct StopCommand {};
struct UpdateDevicePolicyCommand {
  DevicePolicy policy;
};

// Sent by the window and start-up to the command loop; nobody waits for an answer.
using AgentCommand = std::variant<ConnectCommand, StopCommand, UpdateDevicePolicyCommand>;
using CommandQueue = Queue<AgentCommand>;
using CommandSender = CommandQueue::Sender;
using CommandReceiver = CommandQueue::Receiver;

}  // namespace riruza
