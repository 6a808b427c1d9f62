#include "xscreen.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "dbus/dbus.h"
#include "util/fd.h"
#include "util/glib_ptr.h"
#include "util/syserr.h"

namespace brumeau::x11shell {
namespace {

// Xlib replies with protocol errors asynchronously; GDK's trap turns them into a return value
// instead of its default of ending the process.
class ErrorTrap {
 public:
  // GDK's traps nest and must be popped in reverse order of their pushes; a trap living on the
  // stack keeps that order.
  explicit ErrorTrap(GdkDisplay* display) : display_(display) {
    gdk_x11_display_error_trap_push(display_);
  }
  // Pops anyway when pop() was never called, so an early return still balances the push.
  ~ErrorTrap() {
    if (!popped_) gdk_x11_display_error_trap_pop_ignored(display_);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // The X error code of the first failed request since the push, 0 for none.
  int pop() {
    popped_ = true;
    return gdk_x11_display_error_trap_pop(display_);
  }

 private:
  GdkDisplay* display_;
  bool popped_ = false;
};

// Property data, tree children and fetched names are allocated by Xlib and must go back through
// XFree.
struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

struct ImageDeleter {
  void operator()(XImage* image) const {
    if (image != nullptr) XDestroyImage(image);
  }
};

// Channel value of `pixel` under `mask`, scaled to 8 bits.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  // Example: the 5-bit red mask 0xF800 gives shift 11 and bits 5, so a full value of 31 becomes 31
  // * 255 / 31 = 255 and 16 becomes 131; an 8-bit mask such as 0xFF0000 is returned unscaled.
  int shift = std::countr_zero(mask);
  int bits = std::popcount(mask);
  unsigned long value = (pixel & mask) >> shift;
  if (bits == 8) return static_cast<std::uint8_t>(value);
  unsigned long top = (1UL << bits) - 1;
  return static_cast<std::uint8_t>(value * 255 / top);
}

// Writes `data` to a new file in `folder` and moves it over `name` in one step, so that a reader
// holding an earlier capture of the same name keeps a whole image.
std::expected<std::filesystem::path, std::string> write_replacing(
    const std::filesystem::path& folder, const std::string& name, const char* data,
    std::size_t size) {
  // mkstemp replaces the six X in place, hence the mutable buffer; the temporary file lives in the
  // same folder so that the rename below stays on one file system.
  std::string temp = (folder / "brumeau-capture-XXXXXX").string();
  UniqueFd fd(mkstemp(temp.data()));  // mode 0600: a screenshot is nobody else's business
  if (fd.get() < 0) return std::unexpected(system_error_text(errno));
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so this loops until all are written; EINTR is
  // retried, and a write of zero bytes counts as EIO.
  while (done < size) {
    ssize_t n = ::write(fd.get(), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::unlink(temp.c_str());
      return std::unexpected(system_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // release() gives the descriptor up so UniqueFd does not close it a second time; close is
  // checked because a deferred write error can surface only there.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(system_error_text(err));
  }
  auto final_path = folder / name;
  // rename replaces an existing file of the same name in one step.
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(system_error_text(err));
  }
  return final_path;
}

// How many capture files take turns: enough that a capture is never rewritten while the program
// still reads it, few enough that the runtime folder does not fill up.
constexpr unsigned int CAPTURE_SLOTS = 8;

}  // namespace

// Atoms are interned with only_if_exists False, so each one has a value even before any window
// manager has used it.
XScreen::XScreen(GdkDisplay* display)
    : gdk_display_(display),
      display_(GDK_DISPLAY_XDISPLAY(display)),
      root_(DefaultRootWindow(display_)),
      net_active_window_(XInternAtom(display_, "_NET_ACTIVE_WINDOW", False)),
      net_wm_state_(XInternAtom(display_, "_NET_WM_STATE", False)),
      net_wm_state_fullscreen_(XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False)),
      net_wm_name_(XInternAtom(display_, "_NET_WM_NAME", False)),
      utf8_string_(XInternAtom(display_, "UTF8_STRING", False)) {
  // Lock keys must not keep the shortcuts from working.
  unsigned int num_lock = 0;
  // Looks for Num_Lock's keycode in the eight modifier rows; the row holding it gives the mask,
  // e.g. row 4 gives 1 << 4 = Mod2Mask. Without a keycode for Num_Lock nothing matches and only
  // LockMask is ignored.
  if (XModifierKeymap* map = XGetModifierMapping(display_)) {
    KeyCode num = XKeysymToKeycode(display_, XK_Num_Lock);
    for (int mod = 0; mod < 8; ++mod)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (num != 0 && map->modifiermap[mod * map->max_keypermod + k] == num) num_lock = 1U << mod;
    XFreeModifiermap(map);
  }
  ignored_modifiers_ = LockMask | num_lock;
}

XScreen::~XScreen() {
  if (filtering_) gdk_window_remove_filter(nullptr, &XScreen::filter, this);
  // Each shortcut is ungrabbed in every lock variant, and errors are discarded.
  for (auto& s : shortcuts_) {
    ErrorTrap trap(gdk_display_);
    for (unsigned int extra : lock_variants())
      XUngrabKey(display_, static_cast<int>(s.keycode), s.modifiers | extra, root_);
    trap.pop();
  }
}

// The four masks are none, Caps Lock alone, Num Lock alone and both. When Num Lock has no
// modifier, the last two repeat 0 and LockMask.
std::array<unsigned int, 4> XScreen::lock_variants() const {
  return {0U, static_cast<unsigned int>(LockMask),
          ignored_modifiers_ & ~static_cast<unsigned int>(LockMask), ignored_modifiers_};
}

std::expected<Point, std::string> XScreen::pointer() {
  Window root_return = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  // XQueryPointer returns False when the pointer is on another screen of the display; the root
  // coordinates are used.
  if (!XQueryPointer(display_, root_, &root_return, &child, &root_x, &root_y, &win_x, &win_y,
                     &mask))
    return std::unexpected("le pointeur est sur un autre écran X");
  return Point{root_x, root_y};
}

std::vector<Rect> XScreen::monitors() {
  std::vector<Rect> result;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // XRRGetMonitors needs RandR 1.5. Only active monitors are asked for, and entries with no area
  // are dropped.
  if (XRRQueryExtension(display_, &event_base, &error_base) &&
      XRRQueryVersion(display_, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display_, root_, True, &count);
    for (int i = 0; i < count; ++i)
      if (info[i].width > 0 && info[i].height > 0)
        result.push_back({info[i].x, info[i].y, info[i].width, info[i].height});
    if (info != nullptr) XRRFreeMonitors(info);
  }
  // This fallback means the result is never empty, which monitor_near relies on.
  if (result.empty()) {
    int screen = DefaultScreen(display_);
    result.push_back({0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)});
  }
  return result;
}

std::optional<Rect> XScreen::monitor_at(int x, int y) {
  // Overlapping monitors, such as mirrored outputs, yield the first one listed.
  for (const Rect& m : monitors())
    if (m.contains(x, y)) return m;
  return std::nullopt;
}

Rect XScreen::monitor_near(int x, int y) {
  auto all = monitors();
  // Squared distance to the nearest pixel of the monitor, 0 inside it. Example: with
  // (0,0,1920,1080) and (1920,0,1280,1024), the point (2000,1050) is 81² = 6561 from the first and
  // 27² = 729 from the second, so the second is chosen; ties keep the earlier monitor.
  auto distance = [x, y](const Rect& m) {
    long dx = x < m.x ? m.x - x : (x >= m.x + m.width ? x - (m.x + m.width - 1) : 0);
    long dy = y < m.y ? m.y - y : (y >= m.y + m.height ? y - (m.y + m.height - 1) : 0);
    return dx * dx + dy * dy;
  };
  return *std::min_element(all.begin(), all.end(),
                           [&](const Rect& a, const Rect& b) { return distance(a) < distance(b); });
}

std::optional<std::string> XScreen::title_of(Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // _NET_WM_NAME in UTF-8 comes first, up to 1024 32-bit units (4096 bytes). Otherwise the legacy
  // WM_NAME is read through XFetchName.
  if (XGetWindowProperty(display_, window, net_wm_name_, 0, 1024, False, utf8_string_, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    XPtr<unsigned char> owned(data);
    if (type == utf8_string_ && format == 8)
      return std::string(reinterpret_cast<char*>(data), count);
  }
  char* name = nullptr;
  if (XFetchName(display_, window, &name) && name != nullptr) {
    XPtr<char> owned(name);
    return std::string(name);
  }
  return std::nullopt;
}

std::optional<Window> XScreen::find_titled(Window window, const std::string& title, int depth) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // XQueryTree lists children from bottom to top of the stacking order. The whole level is
  // searched before descending, so a shallower match beats a deeper one. A depth of 2 from the
  // root covers three levels below it.
  if (!XQueryTree(display_, window, &root_return, &parent, &children, &count)) return std::nullopt;
  XPtr<Window> owned(children);
  // Top-most first: should two windows carry the title, the visible one wins.
  for (unsigned int i = count; i-- > 0;) {
    auto title_here = title_of(children[i]);
    if (title_here && *title_here == title) return children[i];
  }
  if (depth > 0)
    for (unsigned int i = count; i-- > 0;)
      if (auto found = find_titled(children[i], title, depth - 1)) return found;
  return std::nullopt;
}

std::expected<void, std::string> XScreen::place(const std::string& title, int x, int y) {
  {
    // Windows may vanish while we look: errors of the search are not errors of the move.
    ErrorTrap search(gdk_display_);
    // The window found last time is checked again: it may have been closed, or renamed.
    if (overlay_) {
      auto current = title_of(*overlay_);
      if (!current || *current != title) overlay_.reset();
    }
    // Window managers put a frame around each client, so the client sits one or two levels down.
    if (!overlay_) overlay_ = find_titled(root_, title, 2);
    // XSync makes errors from the search requests arrive before the trap is popped, so they do not
    // leak into the move's trap.
    XSync(display_, False);
    search.pop();
  }
  if (!overlay_) return std::unexpected("aucune fenêtre « " + title + " » à déplacer");
  ErrorTrap move(gdk_display_);
  XMoveWindow(display_, *overlay_, x, y);
  XSync(display_, False);
  // An error on the move clears the cached window, so the next call searches again.
  if (move.pop() != 0) {
    overlay_.reset();
    return std::unexpected("la fenêtre « " + title + " » a disparu");
  }
  return {};
}

std::expected<Capture, std::string> XScreen::capture(const std::filesystem::path& folder) {
  auto where = pointer();
  if (!where) return std::unexpected(where.error());
  Rect monitor = monitor_near(where->x, where->y);
  // A monitor reaching past the screen's edge cannot be read there; keep what exists.
  int screen = DefaultScreen(display_);
  // Example: monitor (-100,0,1920,1080) on a 3000×1080 screen is clipped to left 0 and right 1820,
  // giving width 1820.
  int left = std::max(monitor.x, 0), top = std::max(monitor.y, 0);
  int right = std::min(monitor.x + monitor.width, DisplayWidth(display_, screen));
  int bottom = std::min(monitor.y + monitor.height, DisplayHeight(display_, screen));
  if (right <= left || bottom <= top) return std::unexpected("l'écran sous le pointeur est vide");
  int width = right - left, height = bottom - top;

  ErrorTrap trap(gdk_display_);
  std::unique_ptr<XImage, ImageDeleter> image(
      XGetImage(display_, root_, left, top, static_cast<unsigned>(width),
                static_cast<unsigned>(height), AllPlanes, ZPixmap));
  // The trap is popped before the image is used; a failed XGetImage can return null or raise an
  // error.
  if (trap.pop() != 0 || !image)
    return std::unexpected("le serveur X n'a pas rendu l'image de l'écran");

  util::GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
  if (!pixbuf) return std::unexpected("mémoire insuffisante pour la capture");
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  unsigned long rm = image->red_mask, gm = image->green_mask, bm = image->blue_mask;
  // The usual 32-bit little-endian layout is read straight from memory, which is much faster than
  // asking Xlib pixel by pixel; any other layout goes through XGetPixel.
  bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                std::endian::native == std::endian::little;
  for (int row = 0; row < height; ++row) {
    // Both rows may be padded, so they are reached through rowstride and bytes_per_line rather
    // than width.
    guchar* out = pixels + static_cast<std::ptrdiff_t>(row) * stride;
    const char* in = image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line;
    for (int col = 0; col < width; ++col, out += 3) {
      unsigned long p = 0;
      if (direct) {
        std::uint32_t word = 0;
        // memcpy reads the 32-bit word without assuming the row data is aligned.
        std::memcpy(&word, in + static_cast<std::ptrdiff_t>(col) * 4, sizeof word);
        p = word;
      } else {
        p = XGetPixel(image.get(), col, row);
      }
      out[0] = channel(p, rm);
      out[1] = channel(p, gm);
      out[2] = channel(p, bm);
    }
  }

  gchar* buffer = nullptr;
  gsize size = 0;
  GError* raw_error = nullptr;
  // Saved as JPEG at quality 90; on failure the GError, when one was set, supplies the message.
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "jpeg", &raw_error, "quality", "90",
                                 nullptr)) {
    dbus::ErrorPtr error(raw_error);
    return std::unexpected(std::string("encodage JPEG impossible : ") +
                           (error ? error->message : "erreur inconnue"));
  }
  util::GPtr<gchar> owned(buffer);
  // The file names cycle through slots 0 to 7; the ninth capture (counter 8) reuses slot 0. The
  // counter's wrap at 2^32 is a multiple of 8, so the cycle continues unbroken.
  std::string name =
      "brumeau-capture-" + std::to_string(capture_counter_++ % CAPTURE_SLOTS) + ".jpg";
  auto path = write_replacing(folder, name, buffer, size);
  if (!path) return std::unexpected("écriture de la capture impossible : " + path.error());
  // The monitor reported is the clipped rectangle actually captured, not the full RandR one.
  return Capture{*path, {left, top, width, height}, width, height};
}

bool XScreen::active_fullscreen() {
  ErrorTrap trap(gdk_display_);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window active = 0;
  // _NET_ACTIVE_WINDOW is one 32-bit item on the root. Xlib returns format-32 data as longs, which
  // is why it is read as a Window.
  if (XGetWindowProperty(display_, root_, net_active_window_, 0, 1, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    XPtr<unsigned char> owned(data);
    if (type == XA_WINDOW && format == 32 && count == 1) active = *reinterpret_cast<Window*>(data);
  }
  bool fullscreen = false;
  if (active != 0) {
    data = nullptr;
    // Up to 64 state atoms are scanned. Any failure, or no active window, counts as not full
    // screen.
    if (XGetWindowProperty(display_, active, net_wm_state_, 0, 64, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      XPtr<unsigned char> owned(data);
      if (type == XA_ATOM && format == 32) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        fullscreen = std::find(atoms, atoms + count, net_wm_state_fullscreen_) != atoms + count;
      }
    }
  }
  trap.pop();
  return fullscreen;
}

void XScreen::follow_active_window() {
  ErrorTrap trap(gdk_display_);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window active = 0;
  if (XGetWindowProperty(display_, root_, net_active_window_, 0, 1, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    XPtr<unsigned char> owned(data);
    if (type == XA_WINDOW && format == 32 && count == 1) active = *reinterpret_cast<Window*>(data);
  }
  // PropertyChangeMask is added on a newly active window so that its _NET_WM_STATE changes reach
  // the filter.
  if (active != 0 && active != active_) {
    // Our own event mask on that window, widened: GDK may be listening there already.
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, active, &attributes))
      XSelectInput(display_, active, attributes.your_event_mask | PropertyChangeMask);
  }
  // Stored even when 0, so that no window's state changes count until a new active window is
  // known.
  active_ = active;
  trap.pop();
}

void XScreen::watch_fullscreen(std::function<void(bool)> changed) {
  fullscreen_changed_ = std::move(changed);
  GdkWindow* root = gdk_get_default_root_window();
  // The root needs property-change events for _NET_ACTIVE_WINDOW changes to reach the filter.
  gdk_window_set_events(
      root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  if (!filtering_) {
    gdk_window_add_filter(nullptr, &XScreen::filter, this);
    filtering_ = true;
  }
  follow_active_window();
  // The starting state is recorded without calling `changed`; only later differences are reported.
  fullscreen_ = active_fullscreen();
}

std::expected<void, std::string> XScreen::grab_shortcut(unsigned long keysym,
                                                        std::function<void()> pressed) {
  KeyCode keycode = XKeysymToKeycode(display_, keysym);
  if (keycode == 0) return std::unexpected("touche absente du clavier");
  unsigned int modifiers = ShiftMask | Mod4Mask;
  ErrorTrap trap(gdk_display_);
  for (unsigned int extra : lock_variants())
    XGrabKey(display_, keycode, modifiers | extra, root_, False, GrabModeAsync, GrabModeAsync);
  // XSync makes a BadAccess from another client's grab arrive before the pop. Any such error
  // ungrabs every variant, including those that succeeded, and no shortcut is stored.
  XSync(display_, False);
  if (trap.pop() != 0) {
    ErrorTrap undo(gdk_display_);
    for (unsigned int extra : lock_variants())
      XUngrabKey(display_, keycode, modifiers | extra, root_);
    undo.pop();
    return std::unexpected("raccourci déjà pris par une autre application");
  }
  shortcuts_.push_back({keycode, modifiers, false, std::move(pressed)});
  if (!filtering_) {
    gdk_window_add_filter(nullptr, &XScreen::filter, this);
    filtering_ = true;
  }
  return {};
}

GdkFilterReturn XScreen::filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  return static_cast<XScreen*>(self)->handle(static_cast<XEvent*>(xevent));
}

GdkFilterReturn XScreen::handle(XEvent* event) {
  if (event->type == KeyPress || event->type == KeyRelease) {
    if (event->xkey.window != root_) return GDK_FILTER_CONTINUE;
    // Lock keys fall outside this mask, so Caps Lock or Num Lock do not stop a match. Ctrl or Alt
    // held along with the combination does stop it.
    unsigned int relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    for (auto& s : shortcuts_) {
      if (event->xkey.keycode != s.keycode) continue;
      // The modifiers may go up before the key does: any release of the key ends the press.
      if (event->type == KeyRelease) {
        s.down = false;
        return GDK_FILTER_REMOVE;
      }
      if ((event->xkey.state & relevant) != s.modifiers) continue;
      if (!s.down) {
        // Held down, the key repeats; one press is one action.
        s.down = true;
        if (s.pressed) s.pressed();
      }
      // Removing the event keeps GDK from handling the grabbed key.
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }
  if (event->type == PropertyNotify && fullscreen_changed_) {
    const XPropertyEvent& p = event->xproperty;
    // A change of the active window on the root re-targets the watch first; a change of that
    // window's state only re-reads it. `changed` runs only when the value really differs.
    bool relevant = (p.window == root_ && p.atom == net_active_window_) ||
                    (p.window == active_ && p.atom == net_wm_state_);
    if (relevant) {
      if (p.window == root_) follow_active_window();
      bool now = active_fullscreen();
      if (now != fullscreen_) {
        fullscreen_ = now;
        fullscreen_changed_(now);
      }
    }
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace brumeau::x11shell
