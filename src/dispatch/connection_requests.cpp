#include "dispatch/connection_requests.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "access/containment.hpp"
#include "access/safe_path.hpp"
#include "ops/io_error.hpp"
#include "ops/fs_ops.hpp"
#include "wire/params.hpp"
#include "wire/records.hpp"
#include "util/detached_job.hpp"
#include "util/lifo_pool.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::mutex g_browse_read_hook_mutex;
std::function<void()> g_browse_read_hook;

void run_browse_read_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_browse_read_hook_mutex);
    hook = g_browse_read_hook;
  }
  if (hook) hook();
}

DispatchError outside_ceiling() {
  return {"rootPath is outside the device's rootPaths ceiling", dispatch_code::kNotAllowed};
}

DispatchError escapes_selected_root() { return {"path escapes the selected rootPath", dispatch_code::kNotAllowed}; }

Json policy_roots(const DevicePolicy& policy) {
  Json items = Json::array();
  for (const auto& root : policy.root_paths) {
    items.push_back({{"name", root.path}, {"path", root.path}, {"isDirectory", true}});
  }
  return items;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The entries of an open folder, in the order the file system gives them; entries whose own
// metadata cannot be read are left out.
Json folder_items(int dirfd, const fs::path& display_base) {
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(dirfd));
  Json items = Json::array();
  if (!dir) {
    ::close(dirfd);
    return items;
  }
  while (dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DeviceBrowseEntry item;
    item.name = utf8::lossy(name);
    item.path = utf8::lossy((display_base / fs::path(std::string(name))).native());
    item.is_directory = S_ISDIR(st.st_mode);
    if (!item.is_directory) item.size = static_cast<std::uint64_t>(st.st_size);
    item.modified_at = fs_ops::modified_time_text(st);
    items.push_back(item);
  }
  return items;
}

}  // namespace

void set_browse_read_hook(std::function<void()> hook) {
  std::lock_guard lock(g_browse_read_hook_mutex);
  g_browse_read_hook = std::move(hook);
}

DispatchResult device_browse(const DevicePolicy& policy, const nlohmann::json& params) {
  auto root_text = params::text(params, "rootPath");
  if (!root_text) return Json{{"items", policy_roots(policy)}};
  fs::path root_path(*root_text);
  if (!root_path.is_absolute()) return fail(DispatchError{"rootPath must be an absolute path", dispatch_code::kNotAllowed});

  auto ceiling = ceiling_root_for(policy, root_path);
  if (!ceiling) return fail(outside_ceiling());
  fs::path ceiling_form = root_form(ceiling->path);
  auto selected = containment_path(root_path);
  if (!selected || !path_starts_with(*selected, ceiling_form)) return fail(outside_ceiling());

  auto sub_text = params::text(params, "path");
  fs::path target = *selected / fs::path(sub_text.value_or("."));
  auto target_form = containment_path(target);
  if (!target_form || !path_starts_with(*target_form, *selected)) return fail(escapes_selected_root());

  auto below = path_below(*target_form, *selected);
  fs::path display_base = root_path;
  if (below && !below->empty()) display_base /= *below;

  run_browse_read_hook();
  // Read through the pinned use step, so a folder swapped for a link meanwhile is not followed out.
  RootedPath folder(*selected, *target_form);
  auto dirfd = folder.open_dir();
  if (!dirfd) {
    if (dirfd.error() == SafePathErrc::escapes_root) return fail(escapes_selected_root());
    IoError error = IoError::from(dirfd.error());
    log::warn(log::target::kDispatch, "device.browse: read_dir failed",
              {log::display("path", utf8::lossy(target_form->native())), log::display("error", error.standard_text())});
    std::string named = sub_text && !sub_text->empty() && *sub_text != "." ? *sub_text : *root_text;
    return fail(DispatchError{named + " could not be listed: " + plain_io_error(error), dispatch_code::kReadFailed});
  }
  Json items = folder_items(dirfd->release(), display_base);
  return Json{{"items", std::move(items)}};
}

namespace {

// The browse reads the folder where it runs: on the pool, as a task of its own.
asio::awaitable<void> serve_connection_scoped_message(ServingState serving, nlohmann::json message,
                                                      ReplySender sender) {
  InboundRequest request = read_inbound_request(std::move(message));
  DevicePolicy policy = serving.device_policy->get();
  RouteStep route = [&](const InboundRequest& inbound) -> asio::awaitable<DispatchResult> {
    if (inbound.method != "device.browse") {
      co_return fail(DispatchError{"Unknown method: " + inbound.method, dispatch_code::kUnknownMethod});
    }
    // The folder may never answer (a hung mount): requests queued meanwhile get another thread.
    DispatchResult browsed = [&] {
      LifoPool::MayBlock blocking;
      return device_browse(policy, inbound.params);
    }();
    co_return browsed;
  };
  // The session reads on only once the browse is answered: the line is left to the log's runner.
  co_await answer_request(serving, sender, request, std::string(kConnectionScopedId), route,
                          ActivityLog::Appender::Runner);
}

}  // namespace

asio::awaitable<void> handle_connection_scoped_message(asio::any_io_executor executor, ServingState serving,
                                                       nlohmann::json message, ReplySender sender) {
  // Named first: g++ 12 destroys a temporary owning resources in a co_await expression twice.
  auto serve = serve_connection_scoped_message(std::move(serving), std::move(message), std::move(sender));
  auto served = co_await await_spawned(std::move(executor), std::move(serve));
  // What escaped the handler ends the session, as it would have on the session's own task.
  if (!served) throw std::runtime_error(served.error());
}

}  // namespace riruza
