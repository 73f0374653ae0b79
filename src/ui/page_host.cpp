#include "ui/page_host.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/pairing.hpp"
#include "ui/folder_chooser.hpp"
#include "ui/hub_test.hpp"
#include "ui/page_script.hpp"
#include "util/json_wire.hpp"

namespace riruza::ui {

namespace asio = boost::asio;

namespace {

constexpr const char* kChannel = "riruza";

bool automation_requested() {
  const char* value = std::getenv("RIRUZA_AUTOMATION");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "de-riruza");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), view);
}

// The page is text and form controls, redrawn whenever requests stream in: composited through GL
// (software GL on a machine without a graphics driver) each redraw cost the web process about twice
// the CPU of drawing it directly.
void draw_without_compositing(WebKitWebView* view) {
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace

WebKitWebView* new_page_view() {
  if (!automation_requested()) {
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    draw_without_compositing(view);
    return view;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_automation_allowed(context, TRUE);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation", TRUE, nullptr));
  draw_without_compositing(view);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  return view;
}

// What reaches the host from other threads. The host clears `host` when it goes (both on the main
// thread), so that a late callback finds nobody and does nothing.
struct PageHost::Shared : std::enable_shared_from_this<Shared> {
  PageHost* host = nullptr;
  std::atomic<bool> status_pending{false};
  std::atomic<bool> snapshot_pending{false};

  // Main-loop time of the last snapshot rebuild; only touched on the main thread.
  gint64 last_snapshot_us = 0;

  // Runs `work` on the main loop after `delay_ms` (0: when idle), if the host is still there then.
  // Callable from any thread.
  void post(std::function<void(PageHost&)> work, guint delay_ms = 0) {
    struct Call {
      std::shared_ptr<Shared> shared;
      std::function<void(PageHost&)> work;
    };
    auto run = [](gpointer data) -> gboolean {
      auto* call = static_cast<Call*>(data);
      if (call->shared->host != nullptr) call->work(*call->shared->host);
      return G_SOURCE_REMOVE;
    };
    auto* call = new Call{shared_from_this(), std::move(work)};
    auto drop = [](gpointer data) { delete static_cast<Call*>(data); };
    if (delay_ms == 0) {
      g_idle_add_full(G_PRIORITY_DEFAULT, run, call, drop);
    } else {
      g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run, call, drop);
    }
  }
};

// A hub that keeps the agent busy publishes a snapshot per request. Each rebuild costs the window
// and its web process a new frame whatever it shows, so while changes stream in the page is rebuilt
// at most once per gap, from the latest snapshot; a change after a quiet gap is shown at once.
constexpr gint64 kSnapshotGapUs = 500'000;

// The page's own small runtime for its HTTP requests.
struct PageHost::Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};

  ~Runtime() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

namespace {

// The window shows its one page: once it is there, nothing (a dropped file, a script) may take its
// place, or any document could reach the page's message channel.
constexpr const char* kPageShown = "riruza-page-shown";

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) g_object_set_data(G_OBJECT(view), kPageShown, GINT_TO_POINTER(1));
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  bool shown = g_object_get_data(G_OBJECT(view), kPageShown) != nullptr;
  bool leaving = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                 (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && shown);
  if (!leaving) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

PageHost::PageHost(WebKitWebView* view, AppContext context)
    : view_(view), shared_(std::make_shared<Shared>()), app_(std::move(context), *this, [this] { schedule_render(); }) {
  shared_->host = this;
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
  g_signal_connect(manager, (std::string("script-message-received::") + kChannel).c_str(), G_CALLBACK(on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler(manager, kChannel);
  std::string source(page_script());
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  // Watch publications happen on any thread; each hands one wake-up to the main loop at a time.
  auto shared = shared_;
  const AppContext& ctx = app_.context();
  status_subscription_ = ctx.shared.connection_status.subscribe([shared] {
    if (shared->status_pending.exchange(true)) return;
    shared->post([shared](PageHost& host) {
      shared->status_pending = false;
      host.app_.status_changed();
    });
  });
  snapshot_subscription_ = ctx.shared.ui_snapshot.subscribe([shared] {
    if (shared->snapshot_pending.exchange(true)) return;
    // Runs on the main loop: waits out the rest of the gap since the last rebuild, then rebuilds.
    shared->post([shared](PageHost&) {
      gint64 wait_us = shared->last_snapshot_us + kSnapshotGapUs - g_get_monotonic_time();
      auto rebuild = [shared](PageHost& host) {
        shared->snapshot_pending = false;
        shared->last_snapshot_us = g_get_monotonic_time();
        host.app_.snapshot_changed();
      };
      if (wait_us <= 0) {
        rebuild(*shared->host);
      } else {
        shared->post(rebuild, static_cast<guint>((wait_us + 999) / 1000));
      }
    });
  });
  // A change published before the subscriptions would otherwise go unseen.
  app_.status_changed();
  app_.snapshot_changed();
}

PageHost::~PageHost() {
  release_view();
  runtime_.reset();
}

void PageHost::release_view() {
  if (view_ == nullptr) return;
  const AppContext& ctx = app_.context();
  ctx.shared.connection_status.unsubscribe(status_subscription_);
  ctx.shared.ui_snapshot.unsubscribe(snapshot_subscription_);
  shared_->host = nullptr;
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
  g_signal_handlers_disconnect_by_data(manager, this);
  view_ = nullptr;
}

void PageHost::on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  static_cast<PageHost*>(self)->receive(text);
  g_free(text);
}

void PageHost::receive(std::string_view text) {
  auto message = json::parse_document(text);
  if (!message || !message->is_object()) return;
  if (message->contains("ready") || message->contains("resync")) {
    // A fresh page (or one that lost track): it holds nothing, so the next tree goes whole.
    page_ready_ = true;
    shown_.reset();
    acknowledged_ = 0;
    schedule_render();
    return;
  }
  auto text_of = [&](const char* key) {
    auto found = message->find(key);
    return found != message->end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  auto seq = message->find("seq");
  if (seq == message->end() || !seq->is_number_unsigned()) return;
  acknowledged_ = seq->get<std::uint64_t>();
  app_.handle(PageEvent{text_of("action"), text_of("arg"), text_of("value")});
  // The page holds back typed text until it hears that its actions arrived.
  schedule_render();
}

void PageHost::schedule_render() {
  if (render_scheduled_) return;
  render_scheduled_ = true;
  shared_->post([](PageHost& host) {
    host.render_scheduled_ = false;
    host.render();
  });
}

// An update the page has not finished applying holds back the next one, so that a web process slower
// than the changes never builds a queue of them; past this age it no longer does (its answer may have
// been lost with a page that went away).
constexpr gint64 kApplyingLimitUs = 1'000'000;

void PageHost::render() {
  if (!page_ready_) return;
  gint64 applying_us = applying_since_us_ == 0 ? kApplyingLimitUs : g_get_monotonic_time() - applying_since_us_;
  if (applying_us < kApplyingLimitUs) {
    if (!render_after_apply_) {
      render_after_apply_ = true;
      auto retry = [](PageHost& host) {
        if (!host.render_after_apply_) return;
        host.render_after_apply_ = false;
        host.render();
      };
      shared_->post(retry, static_cast<guint>((kApplyingLimitUs - applying_us + 999) / 1000));
    }
    return;
  }
  Node tree = app_.render();
  std::string script;
  if (!shown_ || !(*shown_ == tree) || acknowledged_shown_ != acknowledged_) {
    std::string update = "{\"ack\":" + std::to_string(acknowledged_) + ",\"tree\":";
    append_wire(update, tree, shown_ ? &*shown_ : nullptr);
    update += '}';
    // Handed over as a JSON text: the page parses data far faster than it compiles a script of it.
    script = "window.riruza.apply(JSON.parse(";
    json::string_append(script, update);
    script += "));";
    shown_ = std::move(tree);
    acknowledged_shown_ = acknowledged_;
  }
  // Each script in a block of its own: their top-level declarations must not meet.
  for (const auto& pending : pending_scripts_) script += "\n{\n" + pending + "\n}";
  pending_scripts_.clear();
  if (script.empty()) return;
  applying_since_us_ = g_get_monotonic_time();
  evaluate(script);
}

// An update on its way: the page's answer to the latest one lets the next go.
struct PageHost::Sent {
  std::shared_ptr<Shared> shared;
  std::uint64_t number;
};

void PageHost::on_applied(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(value);
  }
  PageHost* host = sent->shared->host;
  if (host == nullptr || sent->number != host->scripts_sent_) return;
  host->applying_since_us_ = 0;
  if (host->render_after_apply_) {
    host->render_after_apply_ = false;
    host->schedule_render();
  }
}

void PageHost::evaluate(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_applied, new Sent{shared_, ++scripts_sent_});
}

void PageHost::run_script(std::string script) {
  pending_scripts_.push_back(std::move(script));
  schedule_render();
}

void PageHost::test_hub(std::string url, std::function<void(std::string)> done) {
  if (!runtime_) runtime_ = std::make_unique<Runtime>();
  auto shared = shared_;
  asio::co_spawn(runtime_->io, hub_test(std::move(url)),
                 [shared, done = std::move(done)](std::exception_ptr failure, std::string message) mutable {
                   if (failure) message = "Could not reach hub: the request failed";
                   shared->post([done = std::move(done), message = std::move(message)](PageHost&) { done(message); });
                 });
}

void PageHost::pair(HubConfig config, std::string code,
                    std::function<void(Result<PairingExchangeResponse, std::string>)> done) {
  if (!runtime_) runtime_ = std::make_unique<Runtime>();
  auto shared = shared_;
  // co_spawn hands a default value to the handler when the task fails: a Result has none.
  using Outcome = std::optional<Result<PairingExchangeResponse, std::string>>;
  auto exchange = [](HubConfig config, std::string code) -> asio::awaitable<Outcome> {
    co_return co_await pair_with_hub(std::move(config), std::move(code));
  };
  asio::co_spawn(runtime_->io, exchange(std::move(config), std::move(code)),
                 [shared, done = std::move(done)](std::exception_ptr, Outcome outcome) mutable {
                   if (!outcome) outcome = fail(std::string("the pairing request failed"));
                   shared->post([done = std::move(done), outcome = std::move(*outcome)](PageHost&) { done(outcome); });
                 });
}

void PageHost::choose_folder(std::function<void(Result<std::optional<std::filesystem::path>, std::string>)> done) {
  auto shared = shared_;
  ui::choose_folder([shared, done = std::move(done)](Result<std::optional<std::filesystem::path>, std::string> picked) {
    if (shared->host != nullptr) done(std::move(picked));
  });
}

}  // namespace riruza::ui
