#include "access/activity_log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/json_wire.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

namespace target = log::target;
using json::Presence;
using json::Value;

// ---- writing ----

void put_string(std::string& out, std::string_view s) { json::string_append(out, s); }

void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;  // fixed ASCII keys
  out += "\":";
}

// Declaration order, absent members left out; written as text rather than through a document, whose
// every member would be allocated for each entry.
void put_acting_user(std::string& out, const NorlActingUser& user) {
  out += R"({"userId":)";
  put_string(out, user.user_id);
  out += R"(,"email":)";
  put_string(out, user.email);
  if (user.name) {
    out += R"(,"name":)";
    put_string(out, *user.name);
  }
  if (user.kind) {
    out += R"(,"kind":)";
    put_string(out, *user.kind);
  }
  if (user.on_behalf_of) {
    out += R"(,"onBehalfOf":{"userId":)";
    put_string(out, user.on_behalf_of->user_id);
    if (user.on_behalf_of->name) {
      out += R"(,"name":)";
      put_string(out, *user.on_behalf_of->name);
    }
    out += '}';
  }
  out += '}';
}

void put_outcome(std::string& out, const ActivityOutcome& outcome) {
  if (outcome.success) {
    out += R"({"status":"success"})";
    return;
  }
  out += R"({"status":"error","code":)";
  out += std::to_string(outcome.code);
  out += ',';
  put_key(out, "message");
  put_string(out, outcome.message);
  out += '}';
}

// ---- reading ----

std::optional<json::Error> read_i32(const Value& v, std::int32_t& out) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (v.kind == Value::Kind::Unsigned) {
    if (v.unsigned_value > static_cast<std::uint64_t>(kMax)) return json::invalid_value(v, "i32");
    out = static_cast<std::int32_t>(v.unsigned_value);
    return std::nullopt;
  }
  if (v.kind == Value::Kind::Signed) {
    if (v.signed_value < kMin) return json::invalid_value(v, "i32");
    out = static_cast<std::int32_t>(v.signed_value);
    return std::nullopt;
  }
  return json::invalid_type(v, "i32");
}

std::optional<json::Error> read_outcome(const Value& v, ActivityOutcome& out) {
  if (v.kind != Value::Kind::Object) return json::invalid_type(v, "internally tagged enum ActivityOutcome");
  // The status decides which members count: a success ignores whatever else the object holds.
  const json::Member* status = nullptr;
  for (const auto& m : v.members) {
    if (m.key != "status") continue;
    if (status) return json::Error{"duplicate field `status`", m.key_end};
    status = &m;
  }
  if (!status) return json::Error{"missing field `status`", v.end};
  std::size_t which = 0;
  if (auto err = json::read_variant(status->value, {"success", "error"}, which)) return err;
  if (which == 0) {
    out = ActivityOutcome::ok();
    return std::nullopt;
  }
  struct Failure {
    std::int32_t code = 0;
    std::string message;
  };
  auto failure = json::read_struct<Failure>(
      v, "variant ActivityOutcome::Error",
      {
          {"code", Presence::Required, [](const Value& c, Failure& f) { return read_i32(c, f.code); }},
          json::field("message", &Failure::message, Presence::Required),
      });
  if (!failure) return std::move(failure).error();
  out = ActivityOutcome::error(failure->code, std::move(failure->message));
  return std::nullopt;
}

void shrink(std::string& text) {
  if (text.size() > kMaxLoggedTextBytes) text = omitted_marker(text.size());
}

void shrink(std::optional<std::string>& text) {
  if (text) shrink(*text);
}

void shrink_json(nlohmann::json& root) {
  std::vector<nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    nlohmann::json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      shrink(v->get_ref<std::string&>());
    } else if (v->is_array()) {
      for (auto& item : *v) pending.push_back(&item);
    } else if (v->is_object()) {
      auto& members = v->get_ref<nlohmann::json::object_t&>();
      std::vector<std::string> long_keys;
      for (const auto& [key, value] : members) {
        if (key.size() > kMaxLoggedTextBytes) long_keys.push_back(key);
      }
      for (const auto& key : long_keys) {
        auto node = members.extract(key);
        node.key() = omitted_marker(key.size());
        members.insert(std::move(node));  // a clash with an existing member keeps that member
      }
      for (auto& [key, value] : members) pending.push_back(&value);
    }
  }
}

void append_or_warn(const std::filesystem::path& path, const ActivityLogEntry& entry) {
  try {
    if (auto appended = append_jsonl(path, entry); !appended) {
      log::warn(target::kActivityLog, "Failed to append activity log entry to disk",
                {log::display("error", appended.error())});
    }
  } catch (const std::exception& e) {
    log::warn(target::kActivityLog, "Activity log append task panicked/was cancelled", {log::display("error", e.what())});
  } catch (...) {
    log::warn(target::kActivityLog, "Activity log append task panicked/was cancelled",
              {log::display("error", "unknown exception")});
  }
}

log::Field flag(std::string_view name, bool value) { return {name, value ? "true" : "false"}; }

}  // namespace

NorlActingUser default_acting_user() { return NorlActingUser{"unknown", "", std::nullopt, std::nullopt, std::nullopt}; }

std::string omitted_marker(std::size_t bytes) { return "<omitted: " + std::to_string(bytes) + " bytes>"; }

void shrink_long_texts(ActivityLogEntry& entry) {
  shrink(entry.timestamp);
  shrink(entry.method);
  shrink(entry.ds_connection_id);
  shrink(entry.target_path);
  shrink(entry.outcome.message);
  shrink(entry.acting_user.user_id);
  shrink(entry.acting_user.email);
  shrink(entry.acting_user.name);
  shrink(entry.acting_user.kind);
  if (entry.acting_user.on_behalf_of) {
    shrink(entry.acting_user.on_behalf_of->user_id);
    shrink(entry.acting_user.on_behalf_of->name);
  }
  if (entry.params) shrink_json(*entry.params);
}

std::string activity_line(const ActivityLogEntry& entry) {
  std::string out;
  out.reserve(256);
  out += '{';
  put_key(out, "timestamp");
  put_string(out, entry.timestamp);
  out += ',';
  put_key(out, "method");
  put_string(out, entry.method);
  out += ',';
  put_key(out, "dsConnectionId");
  put_string(out, entry.ds_connection_id);
  if (entry.target_path) {
    out += ',';
    put_key(out, "targetPath");
    put_string(out, *entry.target_path);
  }
  out += ',';
  put_key(out, "outcome");
  put_outcome(out, entry.outcome);
  out += ',';
  put_key(out, "actingUser");
  put_acting_user(out, entry.acting_user);
  out += ',';
  put_key(out, "durationMs");
  out += std::to_string(entry.duration_ms);
  if (entry.params) {
    out += ',';
    put_key(out, "params");
    json::dump_append(out, *entry.params);
  }
  out += "}\n";
  return out;
}

NorlActingUser deserialize_acting_user_lenient(const Value& value) {
  auto user = read_acting_user(value);
  if (!user) return default_acting_user();
  return std::move(user).value();
}

json::Read<ActivityLogEntry> parse_activity_line(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return fail(std::move(doc).error());
  using E = ActivityLogEntry;
  ActivityLogEntry init;
  init.acting_user = default_acting_user();
  return json::read_struct<E>(
      *doc, "ActivityLogEntry",
      {
          json::field("timestamp", &E::timestamp, Presence::Required),
          json::field("method", &E::method, Presence::Required),
          json::field("dsConnectionId", &E::ds_connection_id, Presence::Required),
          json::field("targetPath", &E::target_path, Presence::Optional),
          {"outcome", Presence::Required, [](const Value& v, E& e) { return read_outcome(v, e.outcome); }},
          {"actingUser", Presence::Defaulted,
           [](const Value& v, E& e) -> std::optional<json::Error> {
             e.acting_user = deserialize_acting_user_lenient(v);
             return std::nullopt;
           }},
          json::field("durationMs", &E::duration_ms, Presence::Defaulted),
          {"params", Presence::Optional,
           [](const Value& v, E& e) -> std::optional<json::Error> {
             e.params = json::to_document(v);
             return std::nullopt;
           }},
      },
      std::move(init));
}

std::filesystem::path rotated_path(const std::filesystem::path& path) {
  auto rotated = path;
  rotated.replace_extension("jsonl.1");
  return rotated;
}

Status<std::string> append_jsonl(const std::filesystem::path& path, const ActivityLogEntry& entry) {
  const std::string line = activity_line(entry);
  // One lock for the size test, the rotation and the write: two appends that both saw a large
  // file would otherwise rotate twice and move the fresh file over the rotated history.
  static std::mutex file_mutex;
  std::lock_guard lock(file_mutex);
  // Opened by name for every entry: a file moved away (by the user, by a rotation tool) gets no
  // more lines, the next entry starts a new one.
  auto open_file = [&path] { return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)); };
  UniqueFd fd = open_file();
  if (!fd) {
    // The folders are made only once the open failed: when they cannot be, theirs is the error told.
    if (auto made = files::create_parent_dirs(path); !made) return made;
    fd = open_file();
    if (!fd) return fail(files::error_text(errno));
  }
  // Where the line starts. A write cut short (a full disk, a size limit) is cut back to it: a partial
  // line left at the end would swallow the next entry, and the restore would drop both.
  struct stat st;
  off_t start = ::fstat(fd.get(), &st) == 0 ? st.st_size : -1;
  if (start >= 0 && static_cast<std::uint64_t>(start) > ActivityLog::kRotateBytes) {
    fd.reset();
    auto rotated = rotated_path(path);
    ::unlink(rotated.c_str());
    if (::rename(path.c_str(), rotated.c_str()) != 0) return fail(files::error_text(errno));
    fd = open_file();
    if (!fd) return fail(files::error_text(errno));
    start = ::fstat(fd.get(), &st) == 0 ? st.st_size : -1;
  }
  std::size_t done = 0;
  if (int e = write_all(fd.get(), line, &done)) {
    if (done > 0 && start >= 0) {
      [[maybe_unused]] const int cut = ::ftruncate(fd.get(), start);  // the write's error is the one reported
    }
    return fail(files::error_text(e));
  }
  if (fd.close() != 0) {
    int e = errno;
    // The file system reports a failed write only now: what it kept of the line goes.
    if (start >= 0) {
      [[maybe_unused]] const int cut = ::truncate(path.c_str(), start);
    }
    return fail(files::error_text(e));
  }
  return Unit{};
}

// The entries recorded and not yet written, in recording order, and whether a writer has its turn:
// one writer at a time keeps the file in recording order. Jobs handed to the runner share it, so
// that they may outlive the log.
struct ActivityLog::Pending {
  using Batch = std::vector<std::shared_ptr<const ActivityLogEntry>>;

  explicit Pending(std::filesystem::path file) : path(std::move(file)) {}

  // Everything pending; nothing left ends the writer's turn.
  Batch take() {
    Batch batch;
    std::lock_guard lock(mutex);
    batch.swap(entries);
    if (batch.empty()) appending = false;
    return batch;
  }

  void write(const Batch& batch) const {
    for (const auto& entry : batch) append_or_warn(path, *entry);
  }

  void write_until_none_left() {
    for (Batch batch = take(); !batch.empty(); batch = take()) write(batch);
  }

  // True when nothing is left, the turn then ended; otherwise the turn is still the caller's.
  bool end_turn_if_idle() {
    std::lock_guard lock(mutex);
    if (entries.empty()) appending = false;
    return !appending;
  }

  void give_up_turn() {
    std::lock_guard lock(mutex);
    appending = false;
  }

  const std::filesystem::path path;
  std::mutex mutex;
  Batch entries;
  bool appending = false;
};

struct ActivityLog::Worker {
  // One thread: appends reach the file in the order they were handed over. A job must never wait
  // for a later append (it runs only after this one).
  boost::asio::thread_pool pool{1};
};

ActivityLog::AppendRunner ActivityLog::inline_appends() {
  return [](Job job) { job(); };
}

ActivityLog::ActivityLog(std::optional<std::filesystem::path> path, AppendRunner runner)
    : path_(std::move(path)), runner_(std::move(runner)) {
  if (path_) pending_ = std::make_shared<Pending>(*path_);
  if (!runner_) {
    worker_ = std::make_unique<Worker>();
    runner_ = [pool = &worker_->pool](Job job) { boost::asio::post(*pool, std::move(job)); };
  }
  restore();
}

ActivityLog::~ActivityLog() {
  if (worker_) worker_->pool.join();
}

ActivityLog::AppendTurn& ActivityLog::AppendTurn::operator=(AppendTurn&& other) noexcept {
  if (this != &other) {
    write();
    log_ = std::exchange(other.log_, nullptr);
  }
  return *this;
}

void ActivityLog::AppendTurn::write() {
  ActivityLog* log = std::exchange(log_, nullptr);
  if (!log) return;
  log->pending_->write(log->pending_->take());
  // What was recorded meanwhile goes to the runner: a request waits for no stream of other lines.
  if (!log->pending_->end_turn_if_idle()) log->hand_to_runner();
}

void ActivityLog::AppendTurn::hand_over() {
  if (ActivityLog* log = std::exchange(log_, nullptr)) log->hand_to_runner();
}

ActivityLog::AppendTurn ActivityLog::record(ActivityLogEntry entry, Appender appender) {
  shrink_long_texts(entry);
  auto shared = std::make_shared<const ActivityLogEntry>(std::move(entry));
  {
    // Queued under the history's lock: the file gets the entries in the history's order.
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.push_back(shared);
    if (!pending_) return {};
    std::lock_guard queue_lock(pending_->mutex);
    pending_->entries.push_back(std::move(shared));
    if (pending_->appending) return {};  // the writer whose turn it is writes this one too
    pending_->appending = true;
  }
  if (appender == Appender::Caller) return AppendTurn(this);
  hand_to_runner();
  return {};
}

void ActivityLog::hand_to_runner() {
  // A job dropped unrun (a runner whose pool stopped) gives the turn back, so that the next record
  // writes again instead of queueing for good.
  struct Handed {
    std::shared_ptr<Pending> pending;
    bool ran = false;
    ~Handed() {
      if (!ran) pending->give_up_turn();
    }
  };
  auto handed = std::make_shared<Handed>(pending_);
  try {
    runner_([handed] {
      handed->ran = true;
      handed->pending->write_until_none_left();
    });
  } catch (const std::exception& e) {
    log::warn(target::kActivityLog, "Activity log append task panicked/was cancelled", {log::display("error", e.what())});
  }
}

ActivityEntries ActivityLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void ActivityLog::restore() {
  if (!path_) {
    log::info(target::kActivityLog, "No activity log file path configured; starting with empty in-memory log");
    return;
  }
  const std::string shown = path_->string();
  struct stat st;
  const bool exists = ::stat(path_->c_str(), &st) == 0;
  log::info(target::kActivityLog, "Loading activity log from disk",
            {log::display("path", shown), flag("exists", exists)});

  std::vector<ActivityLogEntry> loaded;
  if (!exists) {
    log::info(target::kActivityLog, "Activity log file does not exist; treating as empty history",
              {log::display("path", shown)});
  } else {
    auto text = files::read_all(*path_);
    if (text && !utf8::is_valid(*text)) text = fail(std::string("stream did not contain valid UTF-8"));
    if (!text) {
      log::warn(target::kActivityLog, "Failed to load prior activity log entries from disk",
                {log::display("error", text.error())});
      return;
    }
    std::size_t total_lines = 0, skipped = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto line = text::trim_white_space(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) continue;
      ++total_lines;
      auto entry = parse_activity_line(line);
      if (!entry) {
        ++skipped;
        log::warn(target::kActivityLog, "Skipping corrupt activity log line on load",
                  {log::display("error", entry.error().to_string())});
        continue;
      }
      loaded.push_back(std::move(entry).value());
    }
    log::info(target::kActivityLog, "Finished reading activity log file",
              {log::display("path", shown), log::display("total_lines", total_lines),
               log::display("parsed", loaded.size()), log::display("skipped", skipped)});
  }

  const std::size_t first = loaded.size() > kCapacity ? loaded.size() - kCapacity : 0;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = first; i < loaded.size(); ++i) {
      shrink_long_texts(loaded[i]);
      entries_.push_back(std::make_shared<const ActivityLogEntry>(std::move(loaded[i])));
    }
  }
  log::info(target::kActivityLog, "Activity log restored into in-memory ring buffer",
            {log::display("parsed", loaded.size()), log::display("in_memory", loaded.size() - first),
             flag("capped", first > 0)});
}

}  // namespace riruza
