#pragma once
// Runs the page component inside a web view: renders its trees into the page, takes the page's
// actions, follows the core's two watch channels and carries out the page's tasks. Everything runs
// on the GTK main thread; what happens elsewhere (watch publications, HTTP answers) hops over to it.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/app.hpp"

namespace riruza::ui {

// A web view for the page; when the environment variable RIRUZA_AUTOMATION is "1" it is the view a
// WebDriver session drives (tests).
WebKitWebView* new_page_view();

class PageHost final : public PageTasks {
 public:
  PageHost(WebKitWebView* view, AppContext context);
  ~PageHost() override;
  // Lets go of the view and of the core's watch channels; called while the view is still alive
  // (when its window is destroyed), since GTK has destroyed it by the time the host goes.
  void release_view();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  void test_hub(std::string url, std::function<void(std::string)> done) override;
  void pair(HubConfig config, std::string code,
            std::function<void(Result<PairingExchangeResponse, std::string>)> done) override;
  void choose_folder(std::function<void(Result<std::optional<std::filesystem::path>, std::string>)> done) override;
  void run_script(std::string script) override;

 private:
  struct Shared;
  struct Runtime;
  struct Sent;

  static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* message, gpointer self);
  static void on_applied(GObject* view, GAsyncResult* result, gpointer sent);
  void receive(std::string_view text);
  void schedule_render();
  void render();
  void evaluate(const std::string& script);

  WebKitWebView* view_;
  std::shared_ptr<Shared> shared_;  // what callbacks from other threads reach; outlives the host
  std::unique_ptr<Runtime> runtime_;
  App app_;
  bool page_ready_ = false;
  std::optional<Node> shown_;  // the tree the page holds
  std::uint64_t acknowledged_ = 0;
  std::uint64_t acknowledged_shown_ = 0;
  bool render_scheduled_ = false;
  std::vector<std::string> pending_scripts_;
  std::uint64_t scripts_sent_ = 0;
  gint64 applying_since_us_ = 0;  // when the last script, still running in the page, was sent; 0: none
  bool render_after_apply_ = false;
  std::uint64_t status_subscription_ = 0;
  std::uint64_t snapshot_subscription_ = 0;
};

}  // namespace riruza::ui
