// The program's diagnostics: one line per event, for whoever watches the
// process (standard error by default; the Windows back end sends lines to the
// debugger's output, where a windowed program's standard error goes nowhere).
// Nothing logged may hold a secret or the device identifier: the window's
// addresses are logged as their origin only (scheme, host, port), never path
// or query; update addresses, which name built-in and published files, keep
// their path but lose query and fragment (a download address may carry a
// signed token there).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tw::diagnostics {

// Writes one line. Never throws; a sink that fails loses the line.
void log_line(std::string_view text) noexcept;

// `text` with the query and fragment of every web address in it cut off
// (an address runs from its scheme to the next blank, quote or ": ").
[[nodiscard]] std::string without_queries(std::string_view text);

// Replaces where lines go (set once at start-up, before any other thread runs).
void set_log_sink(std::function<void(std::string_view line)> sink);

}  // namespace tw::diagnostics
