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

}  // namespace tw::webview
