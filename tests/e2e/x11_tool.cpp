// What the end-to-end tests need from the X server: find a top-level window by
// title, ask it to close as a window manager would, and take a screenshot.
//
//   x11_tool find TITLE TIMEOUT_MS     prints "WIDTH HEIGHT X Y" of the window
//   x11_tool close TITLE               sends WM_DELETE_WINDOW
//   x11_tool screenshot FILE.png       the whole screen
//   x11_tool pixel X Y                 prints the colour at a screen point as RRGGBB
//   x11_tool others X Y W H RRGGBB     prints how many pixels of the rectangle have another colour
//   x11_tool windows                   prints the titles of the viewable top-level windows, one a line
//   x11_tool key TITLE KEYS            focuses the window and types KEYS ("ctrl+r", "alt+Left", "F5")
//   x11_tool wheel TITLE up|down MODS  turns the wheel once over the window's middle ("ctrl" or "none")
//   x11_tool first X Y W H RRGGBB[,..] prints "X Y" of the first pixel of the rectangle (row by row) in
//                                      one of the colours; exits 1 when there is none
//   x11_tool click X Y                 moves the pointer there and clicks the first button (XTest)
//   x11_tool count TITLE               prints how many viewable windows have the title
//   x11_tool cover TITLE MS            maps a window over it for MS ms (prints "covered" once mapped)
//   x11_tool top TITLE                 prints "top" when no viewable window overlaps it from above, else "below"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

Window find_window(Display* display, Window root, const std::string& title) {
  Window parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      XWindowAttributes attributes;
      if (title == name && XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable)
        found = children[i];
      XFree(name);
    }
    if (!found) found = find_window(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

// Windows come and go while the tree is walked; such errors are expected.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

int count_windows(Display* display, Window root, const std::string& title) {
  Window parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  int found = 0;
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      XWindowAttributes attributes;
      if (title == name && XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable)
        ++found;
      XFree(name);
    }
    found += count_windows(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

// The child of the root window that holds `w`.
Window top_level_of(Display* display, Window w) {
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, w, &root, &parent, &children, &count)) return w;
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

int usage() {
  std::fputs(
      "usage: x11_tool find TITLE TIMEOUT_MS | close TITLE | screenshot FILE.png | pixel X Y | others X Y W H RRGGBB"
      " | windows | key TITLE KEYS | wheel TITLE up|down MODS | first X Y W H RRGGBB[,RRGGBB...] | click X Y"
      " | count TITLE | cover TITLE MS | top TITLE\n",
      stderr);
  return 2;
}

// Keycodes of "ctrl+shift+r" and the like: modifiers first, the key last.
std::vector<KeyCode> keycodes_of(Display* display, const std::string& keys) {
  std::vector<KeyCode> codes;
  std::size_t start = 0;
  while (start <= keys.size()) {
    const std::size_t end = keys.find('+', start + 1);
    const std::string name = keys.substr(start, end == std::string::npos ? std::string::npos : end - start);
    KeySym sym = NoSymbol;
    if (name == "ctrl")
      sym = XK_Control_L;
    else if (name == "alt")
      sym = XK_Alt_L;
    else if (name == "shift")
      sym = XK_Shift_L;
    else
      sym = XStringToKeysym(name.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) return {};
    codes.push_back(code);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return codes;
}

void focus(Display* display, Window w) {
  XRaiseWindow(display, w);
  XSetInputFocus(display, w, RevertToParent, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  gdk_set_allowed_backends("x11");
  if (!gdk_init_check(&argc, &argv)) {
    std::fputs("x11_tool: cannot open the display\n", stderr);
    return 1;
  }
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window root = DefaultRootWindow(display);
  XSetErrorHandler(ignore_x_error);
  std::string command = argv[1];

  if (command == "find" && argc == 4) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[3]));
    do {
      if (Window w = find_window(display, root, argv[2])) {
        XWindowAttributes a;
        XGetWindowAttributes(display, w, &a);
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(display, w, root, 0, 0, &x, &y, &child);
        std::printf("%d %d %d %d\n", a.width, a.height, x, y);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return 1;
  }
  if (command == "close" && argc == 3) {
    Window w = find_window(display, root, argv[2]);
    if (!w) return 1;
    // A close request that reaches a window in its first moments can be
    // dropped by the toolkit; ask again until the window is gone (10 s at most).
    for (int attempt = 0; attempt < 20; ++attempt) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = w;
      event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, w, False, NoEventMask, &event);
      XFlush(display);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (find_window(display, root, argv[2]) != w) return 0;
    }
    return 1;
  }
  if (command == "screenshot" && argc == 3) {
    GdkWindow* screen = gdk_get_default_root_window();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(screen, 0, 0, gdk_window_get_width(screen), gdk_window_get_height(screen));
    if (!shot || !gdk_pixbuf_save(shot, argv[2], "png", nullptr, nullptr)) return 1;
    g_object_unref(shot);
    return 0;
  }
  if (command == "pixel" && argc == 4) {
    GdkPixbuf* dot =
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), std::atoi(argv[2]), std::atoi(argv[3]), 1, 1);
    if (!dot) return 1;
    const guint8* p = gdk_pixbuf_read_pixels(dot);
    std::printf("%02X%02X%02X\n", p[0], p[1], p[2]);
    g_object_unref(dot);
    return 0;
  }
  if (command == "others" && argc == 7) {
    const int width = std::atoi(argv[4]), height = std::atoi(argv[5]);
    GdkPixbuf* area = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), std::atoi(argv[2]), std::atoi(argv[3]),
                                                 width, height);
    if (!area) return 1;
    const unsigned long colour = std::strtoul(argv[6], nullptr, 16);
    const guint8* pixels = gdk_pixbuf_read_pixels(area);
    const int stride = gdk_pixbuf_get_rowstride(area), channels = gdk_pixbuf_get_n_channels(area);
    long others = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const guint8* p = pixels + y * stride + x * channels;
        const unsigned long seen =
            static_cast<unsigned long>(p[0]) << 16 | static_cast<unsigned long>(p[1]) << 8 | p[2];
        if (seen != colour) ++others;
      }
    std::printf("%ld\n", others);
    g_object_unref(area);
    return 0;
  }
  if (command == "windows" && argc == 2) {
    Window parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 1;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable || a.override_redirect) continue;
      char* name = nullptr;
      const bool named = XFetchName(display, children[i], &name) && name;
      std::printf("%s\n", named ? name : "");
      if (named) XFree(name);
    }
    if (children) XFree(children);
    return 0;
  }
  if (command == "key" && argc == 4) {
    Window w = find_window(display, root, argv[2]);
    const std::vector<KeyCode> codes = keycodes_of(display, argv[3]);
    if (!w || codes.empty()) return 1;
    focus(display, w);
    for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
    return 0;
  }
  if (command == "wheel" && argc == 5) {
    Window w = find_window(display, root, argv[2]);
    if (!w) return 1;
    const std::string direction = argv[3], mods = argv[4];
    XWindowAttributes a;
    XGetWindowAttributes(display, w, &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, w, root, a.width / 2, a.height / 2, &x, &y, &child);
    focus(display, w);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    if (mods == "ctrl") XTestFakeKeyEvent(display, control, True, CurrentTime);
    const unsigned button = direction == "up" ? 4 : 5;
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    if (mods == "ctrl") XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
    return 0;
  }
  if (command == "first" && argc == 7) {
    const int left = std::atoi(argv[2]), top = std::atoi(argv[3]);
    const int width = std::atoi(argv[4]), height = std::atoi(argv[5]);
    std::vector<unsigned long> colours;
    for (const char* c = argv[6]; *c;) {
      char* end = nullptr;
      colours.push_back(std::strtoul(c, &end, 16));
      c = *end == ',' ? end + 1 : end;
      if (end == c && *c) return usage();
    }
    GdkPixbuf* area = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), left, top, width, height);
    if (!area) return 1;
    const guint8* pixels = gdk_pixbuf_read_pixels(area);
    const int stride = gdk_pixbuf_get_rowstride(area), channels = gdk_pixbuf_get_n_channels(area);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const guint8* p = pixels + y * stride + x * channels;
        const unsigned long seen =
            static_cast<unsigned long>(p[0]) << 16 | static_cast<unsigned long>(p[1]) << 8 | p[2];
        for (unsigned long colour : colours)
          if (seen == colour) {
            std::printf("%d %d\n", left + x, top + y);
            g_object_unref(area);
            return 0;
          }
      }
    g_object_unref(area);
    return 1;
  }
  if (command == "click" && argc == 4) {
    XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, 50);
    XSync(display, False);
    return 0;
  }
  if (command == "count" && argc == 3) {
    std::printf("%d\n", count_windows(display, root, argv[2]));
    return 0;
  }
  if (command == "cover" && argc == 4) {
    Window w = find_window(display, root, argv[2]);
    if (!w) return 1;
    XWindowAttributes a;
    XGetWindowAttributes(display, w, &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, w, root, 0, 0, &x, &y, &child);
    XSetWindowAttributes set{};
    set.override_redirect = True;
    set.background_pixel = BlackPixel(display, DefaultScreen(display));
    Window cover =
        XCreateWindow(display, root, x, y, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &set);
    XMapRaised(display, cover);
    XSync(display, False);
    std::printf("covered\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[3])));
    return 0;
  }
  if (command == "top" && argc == 3) {
    Window w = find_window(display, root, argv[2]);
    if (!w) return 1;
    Window mine = top_level_of(display, w);
    XWindowAttributes a;
    XGetWindowAttributes(display, mine, &a);
    Window parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 1;
    // Children come bottom first: any viewable one after ours that overlaps it covers it.
    bool seen = false, covered = false;
    for (unsigned i = 0; i < count; ++i) {
      if (children[i] == mine) {
        seen = true;
        continue;
      }
      XWindowAttributes b;
      if (!seen || !XGetWindowAttributes(display, children[i], &b) || b.map_state != IsViewable) continue;
      if (b.x < a.x + a.width && a.x < b.x + b.width && b.y < a.y + a.height && a.y < b.y + b.height) covered = true;
    }
    if (children) XFree(children);
    std::printf("%s\n", covered ? "below" : "top");
    return 0;
  }
  return usage();
}
