#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <filesystem>
#include <string>

#include "ui/page.hpp"
#include "ui/ui.hpp"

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

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  static bool theme_applied = false;
  if (event != WEBKIT_LOAD_FINISHED || theme_applied) return;
  theme_applied = true;
  webkit_web_view_evaluate_javascript(view, kThemeScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void launch(SharedState shared, CommandSender command_sender, HubConfig hub_config,
            std::optional<std::string> initial_token) {
  (void)shared;
  (void)command_sender;
  (void)hub_config;
  (void)initial_token;
  gtk_init(nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "DE Riruza");
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 640);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  std::string base = "file://" + assets_dir().string() + "/";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page_html().c_str(), base.c_str());

  gtk_widget_show_all(window);
  gtk_main();
}

}  // namespace riruza::ui
