#pragma once
// The page component: its state, the element tree built from it, and what each user action does.
// Everything here runs on the window's thread; slow work (HTTP requests, the folder chooser) goes
// through PageTasks, whose results come back on that thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/agent_command.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/credentials.hpp"
#include "ui/dom.hpp"
#include "ui/page_state.hpp"
#include "util/result.hpp"

namespace riruza::ui {

// What every handler and task of the page needs.
struct AppContext {
  HubConfig hub_config;  // chosen at start-up
  std::optional<std::string> initial_token;
  SharedState shared;
  CommandSender command_sender;
  std::filesystem::path config_dir;  // where Apply saves the hub configuration
};

// One event of the page: the handler's action and argument, and the form value as text
// ("true"/"false" for a checkbox).
struct PageEvent {
  std::string action;
  std::string arg;
  std::string value;
};

// Platform work the page starts and does not wait for. Each `done` runs later on the window's thread.
class PageTasks {
 public:
  virtual ~PageTasks() = default;
  // GET url; the message the hub test shows for the outcome.
  virtual void test_hub(std::string url, std::function<void(std::string message)> done) = 0;
  virtual void pair(HubConfig config, std::string code,
                    std::function<void(Result<PairingExchangeResponse, std::string>)> done) = 0;
  // The folder the user picked (none when cancelled), or why no chooser could be shown.
  virtual void choose_folder(std::function<void(Result<std::optional<std::filesystem::path>, std::string>)> done) = 0;
  // Evaluated in the page after the next render reaches it; its result is not read.
  virtual void run_script(std::string script) = 0;
};

class App {
 public:
  // `changed` is called after every change of the page state (the window then renders).
  App(AppContext context, PageTasks& tasks, std::function<void()> changed);

  const PageState& state() const { return state_; }
  const AppContext& context() const { return context_; }
  Node render() const;
  void handle(const PageEvent& event);

  // The core published a new status / snapshot.
  void status_changed();
  void snapshot_changed();

 private:
  void copy_snapshot();
  void changed() { changed_(); }

  // The actions that do more than set a value of the page state.
  void start();
  void stop();
  void test_hub();
  void apply_hub();
  void pair();
  void pairing_finished(const HubConfig& config, Result<PairingExchangeResponse, std::string> outcome);
  void browse();
  void add_command();
  void remove_command(std::size_t position);
  void save_policy();

  AppContext context_;
  PageTasks& tasks_;
  std::function<void()> changed_;
  PageState state_;
};

}  // namespace riruza::ui
