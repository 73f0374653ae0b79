#pragma once
// A small X client for the end-to-end tests: finds a program's top-level window and closes it the
// way a window manager does. Xlib's macros stay inside screen.cpp.
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace riruza::test {

class Screen {
 public:
  using WindowId = unsigned long;

  Screen();  // the display of $DISPLAY
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool open() const;

  // The viewable top-level window that carries the process id, if there is one yet.
  std::optional<WindowId> window_of(int pid);
  std::string title(WindowId window);
  std::pair<int, int> size(WindowId window);
  // Sends WM_DELETE_WINDOW, as a window manager does when the user clicks the close button.
  void close(WindowId window);

 private:
  struct Display;
  std::unique_ptr<Display> display_;
};

}  // namespace riruza::test
