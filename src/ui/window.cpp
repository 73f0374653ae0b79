#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ui/page.hpp"
#include "ui/page_host.hpp"
#include "ui/ui.hpp"
#include "util/log.hpp"

namespace riruza::ui {

namespace {

// Assets live in <prefix>/lib/QxBridge/assets for an executable in <prefix>/bin.
std::filesystem::path assets_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::filesystem::path exe = n > 0 ? std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)))
                                    : std::filesystem::current_path() / "de-riruza";
  return exe.parent_path().parent_path() / "lib" / "QxBridge" / "assets";
}

// The theme script runs once, after the first load of the page.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), nullptr);
  webkit_web_view_evaluate_javascript(view, kThemeScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The window's destroy signal comes before its children are destroyed: the view is still whole.
void release_page_view(PageHost* host) { host->release_view(); }

}  // namespace

void launch(SharedState shared, CommandSender command_sender, HubConfig hub_config,
            std::optional<std::string> initial_token) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    log::error(log::target::kMain, "Failed to open the window: no display could be opened",
               {log::str("display", display != nullptr ? display : "")});
    flush_standard_output(std::chrono::seconds(1));
    std::fflush(nullptr);
    std::_Exit(1);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "DE Riruza");
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 640);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebView* page_view = new_page_view();
  GtkWidget* view = GTK_WIDGET(page_view);
  gtk_container_add(GTK_CONTAINER(window), view);
  // A page that closes itself (an automation session ending) closes the window.
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  PageHost host(page_view, AppContext{std::move(hub_config), std::move(initial_token), std::move(shared),
                                      std::move(command_sender), default_config_dir()});
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(release_page_view), &host);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  // Relative links of the page (icon, style sheets) resolve inside the assets folder.
  gchar* base = g_filename_to_uri((assets_dir() / "").c_str(), nullptr, nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page_html().c_str(), base);
  g_free(base);

  gtk_widget_show_all(window);
  gtk_main();
}

}  // namespace riruza::ui
