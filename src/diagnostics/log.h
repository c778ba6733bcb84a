// The program's diagnostics: one line per event, for whoever watches the
// process (standard error by default; the Windows back end sends lines to the
// debugger's output, where a windowed program's standard error goes nowhere).
// Nothing logged may hold a secret or the device identifier: addresses are
// logged as their origin only (scheme, host, port), never path or query.
#pragma once

#include <functional>
#include <string_view>

namespace tw::diagnostics {

// Writes one line. Never throws; a sink that fails loses the line.
void log_line(std::string_view text) noexcept;

// Replaces where lines go (set once at start-up, before any other thread runs).
void set_log_sink(std::function<void(std::string_view line)> sink);

}  // namespace tw::diagnostics
