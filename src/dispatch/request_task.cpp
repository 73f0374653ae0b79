#include "dispatch/request_task.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "dispatch/router.hpp"
#include "wire/params.hpp"
#include "util/heap.hpp"
#include "util/json_strict.hpp"
#include "util/json_wire.hpp"
#include "util/no_wait.hpp"
#include "util/pool_job.hpp"

namespace riruza {

namespace {

using Json = nlohmann::json;

// How long a request served under NoWait holds the activity log's turn before handing the lines
// recorded by then to the log's thread.
constexpr std::chrono::milliseconds kHandOverDelay{5};

}  // namespace

InboundRequest read_inbound_request(nlohmann::json&& message) {
  // The members are taken over rather than copied: the params may hold a whole file to write.
  InboundRequest request;
  if (message.is_object()) {
    for (auto [key, into] : {std::pair{"id", &request.id}, std::pair{"params", &request.params},
                             std::pair{"envelope", &request.envelope}}) {
      if (auto member = message.find(key); member != message.end()) *into = std::move(*member);
    }
  }
  request.method = params::text_or(message, "method", "");
  request.ds_connection_id = params::text_or(request.envelope, "dsConnectionId", "");
  if (const Json* user = params::member(request.envelope, "actingUser")) {
    auto read = read_acting_user(json::from_document(*user));
    if (read) request.acting_user = std::move(*read);
  }
  return request;
}

InboundRequest read_inbound_request(const nlohmann::json& message) { return read_inbound_request(Json(message)); }

std::string reply_text(const nlohmann::json& envelope, const nlohmann::json& id, const DispatchResult& outcome) {
  // Measured first and written once into a buffer of its size, members in ascending order: a large
  // result is neither copied into a new document nor grown by doubling.
  static constexpr std::string_view kHead = "{\"envelope\":";
  static constexpr std::string_view kError = ",\"error\":";
  static constexpr std::string_view kId = ",\"id\":";
  static constexpr std::string_view kVersion = ",\"jsonrpc\":\"2.0\"";
  static constexpr std::string_view kResult = ",\"result\":";
  Json error;
  std::size_t size = kHead.size() + json::dumped_size(envelope) + kId.size() + json::dumped_size(id) + kVersion.size() + 1;
  if (outcome) {
    size += kResult.size() + outcome->wire_size();
  } else {
    error = Json{{"code", outcome.error().code}, {"message", outcome.error().message}};
    size += kError.size() + json::dumped_size(error);
  }
  std::string reply;
  reply.reserve(size);
  heap::prefer_huge_pages(reply.data(), reply.capacity());
  reply += kHead;
  json::dump_append(reply, envelope);
  if (!outcome) {
    reply += kError;
    json::dump_append(reply, error);
  }
  reply += kId;
  json::dump_append(reply, id);
  reply += kVersion;
  if (outcome) {
    reply += kResult;
    outcome->append_wire(reply);
  }
  reply += '}';
  return reply;
}

std::optional<std::string> extract_target_path(const nlohmann::json& params) {
  if (params::member(params, "path") != nullptr) return params::text(params, "path");
  return params::text(params, "sourcePath");
}

nlohmann::json build_logged_params(std::string_view method, const nlohmann::json& params) {
  if (method != "fs.edit") return params;
  Json edit_types = Json::array();
  std::uint64_t count = 0;
  if (const Json* operations = params::member(params, "operations"); operations != nullptr && operations->is_array()) {
    for (const Json& operation : *operations) {
      edit_types.push_back(params::text_or(operation, "editType", "searchReplace"));
    }
    count = operations->size();
  }
  const Json* path = params::member(params, "path");
  return {{"editTypes", std::move(edit_types)}, {"operationCount", count}, {"path", path ? *path : Json()}};
}

ActivityLog::AppendTurn log_outcome(ActivityLog* activity_log, ActivityLog::Appender appender,
                                    std::string method, std::string ds_connection_id,
                                    std::optional<std::string> target_path, const DispatchError* error,
                                    NorlActingUser acting_user, timefmt::Nanos started, std::uint64_t duration_ms,
                                    std::optional<nlohmann::json> params) {
  if (activity_log == nullptr) return {};
  ActivityLogEntry entry;
  entry.timestamp = timefmt::rfc3339(started);
  entry.method = std::move(method);
  entry.ds_connection_id = std::move(ds_connection_id);
  entry.target_path = std::move(target_path);
  entry.outcome = error ? ActivityOutcome::error(error->code, error->message) : ActivityOutcome::ok();
  entry.acting_user = std::move(acting_user);
  entry.duration_ms = duration_ms;
  entry.params = std::move(params);
  return activity_log->record(std::move(entry), appender);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto elapsed = std::chrono::steady_clock::now() - since;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

asio::awaitable<std::size_t> answer_request(const ServingState& serving, const ReplySender& sender,
                                            const InboundRequest& request, std::string logged_id,
                                            const RouteStep& route, ActivityLog::Appender appender) {
  auto target_path = extract_target_path(request.params);
  auto logged_params = build_logged_params(request.method, request.params);
  auto started = timefmt::Nanos(timefmt::Clock::now());
  auto clock_start = std::chrono::steady_clock::now();

  std::string reply;
  ActivityLog::AppendTurn append;
  {
    DispatchResult outcome = co_await route(request);
    auto duration_ms = elapsed_ms(clock_start);
    append = log_outcome(serving.activity_log.get(), appender, request.method, std::move(logged_id),
                         std::move(target_path), outcome.ok() ? nullptr : &outcome.error(), request.acting_user,
                         started, duration_ms, std::move(logged_params));
    reply = reply_text(request.envelope, request.id, outcome);
  }  // the result is freed before the caller trims the heap
  const std::size_t reply_bytes = reply.size();
  if (serving.publish) serving.publish();
  sender.send(std::move(reply));
  // Written once the reply is on its way: the disk then adds nothing to the request's latency.
  if (!NoWait::active()) {
    append.write();
  } else if (append) {
    // Not here, and a little later, with the lines of the requests served meanwhile: handing each
    // line over at once would wake the log's thread for every request.
    struct Held {
      std::shared_ptr<ActivityLog> log;  // outlives the turn, which writes at its end if not handed over
      ActivityLog::AppendTurn turn;
    };
    auto held = std::make_shared<Held>(Held{serving.activity_log, std::move(append)});
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, kHandOverDelay);
    timer->async_wait([timer, held](const boost::system::error_code&) { held->turn.hand_over(); });
  }
  co_return reply_bytes;
}

asio::awaitable<void> handle_datasource_request(asio::thread_pool& pool, ServingState serving, ReplySender sender,
                                                std::optional<nlohmann::json> message) {
  if (!message) co_return;
  InboundRequest request = read_inbound_request(std::move(*message));
  message.reset();

  // One lock after the other, each only to take the current copy: a grant push or a policy change
  // that arrives meanwhile does not reach this request.
  const std::shared_ptr<const AllowList> shared_allow_list = serving.allow_list->share();
  const std::shared_ptr<const DevicePolicy> shared_policy = serving.device_policy->share();
  const AllowList& allow_list = *shared_allow_list;
  const DevicePolicy& policy = *shared_policy;

  // Only whether the data source is granted at all; whether its grant allows the method is the router's.
  RouteStep route = [&](const InboundRequest& inbound) -> asio::awaitable<DispatchResult> {
    if (!allow_list.get(inbound.ds_connection_id)) {
      co_return fail(DispatchError{"Unknown dsConnectionId: " + inbound.ds_connection_id,
                                   dispatch_code::kUnknownDatasource});
    }
    co_return co_await dispatch_inner(pool, allow_list, policy, inbound.ds_connection_id, inbound.method,
                                      inbound.params);
  };
  // Where blocking work may run (where the runtime runs request tasks) the task writes its line
  // itself, sparing a wake-up of the log's worker; anywhere else it must not wait for the disk.
  // Under NoWait the task takes the turn too, and hands it to the log's worker a little later.
  const auto appender =
      may_block_here(pool) || NoWait::active() ? ActivityLog::Appender::Caller : ActivityLog::Appender::Runner;
  const std::size_t reply_bytes =
      co_await answer_request(serving, sender, request, request.ds_connection_id, route, appender);
  heap::release_after_reply(pool, reply_bytes);
}

bool answers_without_waiting(std::string_view method) { return method == "fs.read"; }

}  // namespace riruza
