// The keys the window answers alike on every engine: reload, zoom and
// history moves. A back end translates its key events into KeyPress and
// carries out the command; every navigation a command causes passes the
// navigation policy like any other.
#pragma once

namespace tw::webview {

enum class Key {
  other,
  f5,
  r,
  plus,   // "+" or "=" on the main keys, "+" on the keypad
  minus,  // "-" on the main keys or the keypad
  zero,   // "0" on the main keys or the keypad
  left,
  right,
};

struct KeyPress {
  Key key = Key::other;
  bool control = false;
  bool alt = false;
  bool shift = false;
};

enum class WindowCommand { none, reload, zoom_in, zoom_out, zoom_reset, back, forward };

// F5 and Ctrl+R reload (with Shift too); Ctrl +, Ctrl − and Ctrl 0 zoom (Shift
// allowed: "+" is a shifted key on many layouts); Alt+Left and Alt+Right move
// back and forward in history. Everything else is left to the page.
[[nodiscard]] WindowCommand window_command(const KeyPress& key);

// The zoom after a command, from the steps 25 % to 500 %: the next step
// above or below `current`, or 100 % for zoom_reset; `current` for other commands.
[[nodiscard]] double zoom_after(WindowCommand command, double current);

// What each engine's view does for the commands of the window's keys.
class ViewCommands {
 public:
  virtual ~ViewCommands() = default;
  virtual void reload() = 0;
  virtual void go_back() = 0;  // nothing when there is no page to go back to
  virtual void go_forward() = 0;
  [[nodiscard]] virtual double zoom_factor() = 0;  // per view, for this run only
  virtual void set_zoom_factor(double factor) = 0;
};

// Carries out the command of a key: false when the key has none (it is the
// page's). Reloads and history moves are top-frame loads like any other.
bool carry_out(WindowCommand command, ViewCommands& view);

}  // namespace tw::webview
