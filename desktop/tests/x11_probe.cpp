// Looks at top-level windows on the X display for the smoke test:
//   x11_probe screenshot <file.png>
//   x11_probe wait-mapped <title> <1|0>   (up to 60 s; exit 0 when the state was reached)
//   x11_probe close <title>               (sends WM_DELETE_WINDOW, as a window manager would)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

bool is_mapped(Display* d, Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable;
}

// Top-level windows with this title; a mapped one first.
std::vector<Window> find_windows(Display* d, const std::string& title) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  std::vector<Window> found;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return found;
  for (unsigned int i = 0; i < n; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) found.push_back(children[i]);
      XFree(name);
    }
  }
  if (children) XFree(children);
  std::stable_partition(found.begin(), found.end(), [d](Window w) { return is_mapped(d, w); });
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  std::string cmd = argv[1];
  if (cmd == "screenshot") {
    gtk_init(&argc, &argv);
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
    bool ok = shot && gdk_pixbuf_save(shot, argv[2], "png", nullptr, nullptr);
    if (shot) g_object_unref(shot);
    return ok ? 0 : 1;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 77;
  std::string title = argv[2];
  int rc = 1;
  if (cmd == "wait-mapped" && argc >= 4) {
    bool want = std::strcmp(argv[3], "1") == 0;
    for (int i = 0; i < 600 && rc != 0; ++i) {
      auto windows = find_windows(d, title);
      bool mapped = !windows.empty() && is_mapped(d, windows.front());
      if (mapped == want) rc = 0;
      if (rc != 0) usleep(100000);
    }
  } else if (cmd == "close") {
    if (auto windows = find_windows(d, title); !windows.empty()) {
      Window* w = &windows.front();
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = *w;
      ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, *w, False, NoEventMask, &ev);
      XFlush(d);
      rc = 0;
    }
  }
  XCloseDisplay(d);
  return rc;
}
