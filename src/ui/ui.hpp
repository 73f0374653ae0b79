#pragma once
#include <optional>
#include <string>

#include "core/agent_command.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"

namespace riruza::ui {

// Runs the window on the calling thread; returns when it has closed.
void launch(SharedState shared, CommandSender command_sender, HubConfig hub_config,
            std::optional<std::string> initial_token);

}  // namespace riruza::ui
