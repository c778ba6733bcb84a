#include "webview/shortcuts.h"

#include <array>

namespace tw::webview {
namespace {

constexpr std::array<double, 17> zoom_steps = {0.25, 0.33, 0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                               1.25, 1.5,  1.75, 2.0,  2.5,  3.0, 4.0, 5.0};
// A level within this of a step counts as that step (engines round what they are given).
constexpr double same_level = 0.005;

}  // namespace

WindowCommand window_command(const KeyPress& key) {
  if (key.alt && !key.control) {
    if (key.key == Key::left) return WindowCommand::back;
    if (key.key == Key::right) return WindowCommand::forward;
    return WindowCommand::none;
  }
  if (key.alt) return WindowCommand::none;
  if (key.key == Key::f5) return WindowCommand::reload;
  if (!key.control) return WindowCommand::none;
  switch (key.key) {
    case Key::r:
      return WindowCommand::reload;
    case Key::plus:
      return WindowCommand::zoom_in;
    case Key::minus:
      return WindowCommand::zoom_out;
    case Key::zero:
      return WindowCommand::zoom_reset;
    default:
      return WindowCommand::none;
  }
}

double zoom_after(WindowCommand command, double current) {
  switch (command) {
    case WindowCommand::zoom_reset:
      return 1.0;
    case WindowCommand::zoom_in:
      for (const double step : zoom_steps)
        if (step > current + same_level) return step;
      return zoom_steps.back();
    case WindowCommand::zoom_out:
      for (auto it = zoom_steps.rbegin(); it != zoom_steps.rend(); ++it)
        if (*it < current - same_level) return *it;
      return zoom_steps.front();
    default:
      return current;
  }
}

bool carry_out(WindowCommand command, ViewCommands& view) {
  switch (command) {
    case WindowCommand::none:
      return false;
    case WindowCommand::reload:
      view.reload();
      return true;
    case WindowCommand::back:
      view.go_back();
      return true;
    case WindowCommand::forward:
      view.go_forward();
      return true;
    case WindowCommand::zoom_in:
    case WindowCommand::zoom_out:
    case WindowCommand::zoom_reset:
      view.set_zoom_factor(zoom_after(command, view.zoom_factor()));
      return true;
  }
  return false;
}

}  // namespace tw::webview
