/*
 * Asks the desktop portal for a folder over D-Bus and reports one outcome through the caller's
 * callback. choose_folder gets the session bus, on_bus subscribes to the Response signal and then
 * sends OpenFile, on_called takes the reply to that call, and on_response reads the choice. All
 * steps share one Request, and every path to an outcome goes through finish, which drops the
 * subscription and lets only the first outcome reach the callback.
 */
#include "ui/folder_chooser.hpp"

#include <gio/gio.h>

#include <atomic>
#include <memory>

namespace riruza::ui {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// One pending choice. Every GLib callback holds a reference; the first outcome wins.
struct Request {
  FolderChosen done;
  GDBusConnection* bus = nullptr;
  // 0 means that nothing is subscribed.
  guint subscription = 0;
  std::string handle;  // object path of the portal's request, where its Response arrives
  bool finished = false;

  ~Request() {
    if (bus != nullptr) g_object_unref(bus);
  }
};
using RequestRef = std::shared_ptr<Request>;

// GLib carries a bare pointer, so each callback gets its own shared_ptr on the heap. Each hold
// needs exactly one release: the async callbacks do it themselves, and the subscription does it
// through its destroy function.
gpointer hold(const RequestRef& request) { return new RequestRef(request); }
RequestRef& held(gpointer data) { return *static_cast<RequestRef*>(data); }
void release(gpointer data) { delete static_cast<RequestRef*>(data); }

// Takes ownership of the error and frees it, so the text is copied out first. The strip removes
// the D-Bus error name that GLib puts in front of a remote message.
std::string error_text(GError* error) {
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

void finish(const RequestRef& request, Result<std::optional<std::filesystem::path>, std::string> outcome) {
  if (request->finished) return;
  request->finished = true;
  // The subscription holds a reference to the request, and the request holds the bus;
  // unsubscribing breaks that chain so that the request can be freed.
  if (request->subscription != 0) {
    g_dbus_connection_signal_unsubscribe(request->bus, request->subscription);
    request->subscription = 0;
  }
  // Moved out first, so that whatever the callback captured goes away when this call returns, not
  // when the last reference to the request does.
  FolderChosen done = std::move(request->done);
  done(std::move(outcome));
}

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  // A copy, not a reference: finish unsubscribes, which gives up the subscription's own reference.
  RequestRef request = held(data);
  guint32 response = 1;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  if (response == 2) {
    // Not the user's cancel (that is 1): the chooser failed, and the page says so.
    g_variant_unref(results);
    finish(request, fail(std::string("the folder chooser ended without a choice")));
    return;
  }
  std::optional<std::filesystem::path> chosen;
  // 0 is a choice; 1 (cancelled) leaves nothing chosen.
  const gchar** uris = nullptr;
  // "^a&s" allocates only the array; its strings belong to results. So the array alone is freed,
  // and results must outlive the use of uris[0].
  if (response == 0 && g_variant_lookup(results, "uris", "^a&s", &uris) && uris != nullptr && uris[0] != nullptr) {
    if (gchar* file = g_filename_from_uri(uris[0], nullptr, nullptr); file != nullptr) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  g_free(uris);
  g_variant_unref(results);
  finish(request, std::move(chosen));
}

void subscribe(const RequestRef& request, const std::string& handle) {
  if (request->subscription != 0) g_dbus_connection_signal_unsubscribe(request->bus, request->subscription);
  request->handle = handle;
  request->subscription = g_dbus_connection_signal_subscribe(
      request->bus, kPortal, "org.freedesktop.portal.Request", "Response", handle.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, hold(request), release);
}

void on_called(GObject* source, GAsyncResult* result, gpointer data) {
  RequestRef request = held(data);
  // The local copy keeps the request alive from here on; data must not be used again.
  release(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    finish(request, fail(error_text(error)));
    return;
  }
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  // Portals older than version 0.9 choose the request path themselves.
  if (!request->finished && request->handle != handle) subscribe(request, handle);
  g_variant_unref(reply);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  RequestRef request = held(data);
  release(data);
  GError* error = nullptr;
  request->bus = g_bus_get_finish(result, &error);
  if (request->bus == nullptr) {
    finish(request, fail(error_text(error)));
    return;
  }
  static std::atomic<unsigned> counter{0};
  std::string token = "riruza" + std::to_string(++counter);
  std::string sender = g_dbus_connection_get_unique_name(request->bus);
  // The portal builds the request path from the caller's bus name and the token. For ":1.42" and
  // the first token, the path ends in "/request/1_42/riruza1".
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  // Listen before asking, so that an answer cannot arrive unheard.
  subscribe(request, std::string(kPortalPath) + "/request/" + sender + "/" + token);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  g_dbus_connection_call(request->bus, kPortal, kPortalPath, "org.freedesktop.portal.FileChooser", "OpenFile",
                         g_variant_new("(ssa{sv})", "", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                         -1, nullptr, on_called, hold(request));
}

}  // namespace

void choose_folder(FolderChosen done) {
  auto request = std::make_shared<Request>();
  request->done = std::move(done);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, hold(request));
}

}  // namespace riruza::ui
