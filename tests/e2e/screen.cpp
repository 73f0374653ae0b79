/*
 * Finds, measures and closes another program's window through Xlib. The constructor opens one
 * connection, which the other methods share and the destructor closes. Call open() first: the
 * remaining methods pass the connection to Xlib without testing it for null. window_of then gives
 * the id that title, size and close take.
 */
#include "screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace riruza::test {

struct Screen::Display {
  ::Display* x = nullptr;
};

namespace {
// The program creates and destroys windows of its own while the tests look at the tree: a window
// that vanished between two requests is not an error of the test. (Xlib's default handler exits.)
int ignore_x_errors(::Display*, XErrorEvent*) { return 0; }
}  // namespace

Screen::Screen() : display_(std::make_unique<Display>()) {
  // The handler belongs to the whole process, not to one connection, and outlives this object.
  XSetErrorHandler(ignore_x_errors);
  display_->x = XOpenDisplay(nullptr);
}

Screen::~Screen() {
  if (display_->x != nullptr) XCloseDisplay(display_->x);
}

bool Screen::open() const { return display_->x != nullptr; }

std::optional<Screen::WindowId> Screen::window_of(int pid) {
  ::Display* d = display_->x;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<WindowId> found;
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // A window without the property also returns Success, with data left null, so both are tested.
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success ||
        data == nullptr) {
      continue;
    }
    // Xlib hands 32-bit property items over as longs, 8 bytes each on 64-bit Linux, hence the
    // cast.
    bool ours = items == 1 && static_cast<long>(*reinterpret_cast<unsigned long*>(data)) == pid;
    XFree(data);
    XWindowAttributes attrs{};
    // A window that exists but is not yet mapped is passed over, so a caller can ask again later.
    if (ours && XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::string Screen::title(WindowId window) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(display_->x, window, &name) && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

std::pair<int, int> Screen::size(WindowId window) {
  XWindowAttributes attrs{};
  XGetWindowAttributes(display_->x, window, &attrs);
  return {attrs.width, attrs.height};
}

void Screen::close(WindowId window) {
  ::Display* d = display_->x;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  // XSendEvent only queues the request, and nothing after it here would push it out.
  XFlush(d);
}

}  // namespace riruza::test
