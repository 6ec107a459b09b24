// Looks at top-level windows on the X display for the smoke test:
//   x11_probe screenshot <file.png>
//   x11_probe wait-mapped <title> <1|0>   (up to 60 s; exit 0 when the state was reached)
//   x11_probe close <title>               (sends WM_DELETE_WINDOW, as a window manager would)
//   x11_probe painted <title>             (up to 60 s; exit 0 once the window shows more than
//                                          one flat colour, i.e. its page rendered something)
//   x11_probe click <title> <x> <y>       (a left click at x, y of the window; a negative y
//                                          counts from its bottom edge)
//   x11_probe type <title> <text>         (types lower-case letters, digits and spaces, then
//                                          Return, into what has the keyboard focus)
//   x11_probe point <title> <x> <y>       (moves the pointer there, as click places it)
//   x11_probe scroll <title> <x> <y> <n>  (turns the wheel there n notches, down when n > 0)
//   x11_probe region <title> <x> <y> <w> <h>
//                                         (prints a digest of that part of the window, to
//                                          tell whether it shows the same as before; exit 3
//                                          while it is one flat colour, i.e. not drawn yet)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#ifdef QM_HAVE_XTST
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

// Share of the window's pixels that differ from its most common colour.
double varied_share(Display* d, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs) || attrs.width <= 0 || attrs.height <= 0) return 0;
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (!image) return 0;
  std::map<unsigned long, long> counts;
  for (int y = 0; y < attrs.height; y += 2) {
    for (int x = 0; x < attrs.width; x += 2) ++counts[XGetPixel(image, x, y)];
  }
  XDestroyImage(image);
  long total = 0, most = 0;
  for (const auto& [pixel, n] : counts) {
    total += n;
    most = std::max(most, n);
  }
  return total == 0 ? 0 : 1.0 - static_cast<double>(most) / static_cast<double>(total);
}

// FNV-1a over the pixels of a part of the window; nothing when it cannot be read, 0 when it
// is one flat colour.
std::optional<unsigned long long> region_digest(Display* d, Window w, int x, int y, int width,
                                                int height) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs) || width <= 0 || height <= 0 || x + width > attrs.width ||
      y + height > attrs.height) {
    return std::nullopt;
  }
  XImage* image = XGetImage(d, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  unsigned long long hash = 14695981039346656037ull;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool flat = true;
  for (int j = 0; j < height; ++j) {
    for (int i = 0; i < width; ++i) {
      const unsigned long pixel = XGetPixel(image, i, j);
      flat = flat && pixel == first;
      hash = (hash ^ pixel) * 1099511628211ull;
    }
  }
  XDestroyImage(image);
  return flat ? 0 : hash;
}

// Window coordinates to the screen's; a negative y counts from the window's bottom edge.
void to_root(Display* d, Window w, int x, int y, int& rx, int& ry) {
  XWindowAttributes attrs;
  XGetWindowAttributes(d, w, &attrs);
  if (y < 0) y += attrs.height;
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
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
  // A window that goes away between the lookup and a read is retried, not fatal.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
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
  } else if (cmd == "painted") {
    // Looked at often: the benchmark times a show by it.
    for (int i = 0; i < 2400 && rc != 0; ++i) {
      auto windows = find_windows(d, title);
      // A blank page is one flat colour; a rendered one has text, a logo and panels.
      if (!windows.empty() && is_mapped(d, windows.front()) &&
          varied_share(d, windows.front()) > 0.01) {
        rc = 0;
      }
      if (rc != 0) usleep(25000);
    }
#ifdef QM_HAVE_XTST
  } else if (cmd == "click" && argc >= 5) {
    if (auto windows = find_windows(d, title); !windows.empty()) {
      int rx = 0, ry = 0;
      to_root(d, windows.front(), std::atoi(argv[3]), std::atoi(argv[4]), rx, ry);
      XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
      XTestFakeButtonEvent(d, 1, True, CurrentTime);
      XTestFakeButtonEvent(d, 1, False, CurrentTime);
      XFlush(d);
      rc = 0;
    }
  } else if (cmd == "point" && argc >= 5) {
    if (auto windows = find_windows(d, title); !windows.empty()) {
      int rx = 0, ry = 0;
      to_root(d, windows.front(), std::atoi(argv[3]), std::atoi(argv[4]), rx, ry);
      XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
      XFlush(d);
      rc = 0;
    }
  } else if (cmd == "scroll" && argc >= 6) {
    if (auto windows = find_windows(d, title); !windows.empty()) {
      int rx = 0, ry = 0;
      to_root(d, windows.front(), std::atoi(argv[3]), std::atoi(argv[4]), rx, ry);
      XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
      const int n = std::atoi(argv[5]);
      const unsigned button = n > 0 ? 5 : 4;
      for (int i = 0; i < std::abs(n); ++i) {
        XTestFakeButtonEvent(d, button, True, CurrentTime);
        XTestFakeButtonEvent(d, button, False, CurrentTime);
      }
      XFlush(d);
      rc = 0;
    }
  } else if (cmd == "type" && argc >= 4) {
    auto press = [d](KeySym sym) {
      KeyCode code = XKeysymToKeycode(d, sym);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      XFlush(d);
      usleep(20000);
    };
    rc = 0;
    for (const char* c = argv[3]; *c; ++c) {
      bool plain = (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == ' ';
      if (!plain) rc = 64;
      if (plain) press(*c == ' ' ? XK_space : static_cast<KeySym>(*c));
    }
    press(XK_Return);
#endif
  } else if (cmd == "region" && argc >= 7) {
    if (auto windows = find_windows(d, title); !windows.empty() && is_mapped(d, windows.front())) {
      if (auto digest = region_digest(d, windows.front(), std::atoi(argv[3]), std::atoi(argv[4]),
                                      std::atoi(argv[5]), std::atoi(argv[6]))) {
        if (*digest == 0) {
          rc = 3;
        } else {
          std::printf("%016llx\n", *digest);
          rc = 0;
        }
      }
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
