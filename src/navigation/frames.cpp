/*
 * Decides navigations in stages by running the policy twice where needed: dry_run first learns the
 * outcome without touching the caller's effects, then allow_navigation runs again with the real
 * effects if this stage is the one that should cause them. Nothing is stored between the stages,
 * so each one parses and judges its address afresh.
 */
#include "navigation/frames.h"

namespace tw::navigation {
namespace {

// What the policy would do with an address, without any of its effects.
struct DryRun {
  bool allowed = false;
  bool handed_over = false;
};

DryRun dry_run(const Url& url, const NavigationPolicy& policy) {
  DryRun result;
  NavigationEffects none;
  // The two note functions stay empty and apply_navigation skips them, so a dry run records only
  // whether the address would be handed over.
  none.open_externally = [&result](std::string_view) { result.handed_over = true; };
  result.allowed = allow_navigation(url, policy, none);
  return result;
}

}  // namespace

ProposedNavigation decide_proposed_navigation(std::string_view text, const NavigationPolicy& policy,
                                              const NavigationEffects& effects) {
  auto url = parse_url(text);
  if (!url) return ProposedNavigation::refuse;
  DryRun run = dry_run(*url, policy);
  if (run.allowed) return ProposedNavigation::allow;
  if (!run.handed_over) return ProposedNavigation::refuse;
  if (url->scheme == "mailto") {
    (void)allow_navigation(*url, policy, effects);
    return ProposedNavigation::refuse;
  }
  return ProposedNavigation::decide_at_response;
}

bool decide_top_frame_response(std::string_view url, const NavigationPolicy& policy,
                               const NavigationEffects& effects) {
  return allow_navigation(url, policy, effects);
}

bool handle_top_frame_load_failure(std::string_view text, const NavigationPolicy& policy,
                                   const NavigationEffects& effects) {
  auto url = parse_url(text);
  if (!url) return false;
  DryRun run = dry_run(*url, policy);
  // Mail addresses are left out because the proposal stage already handed them over; allowed ones
  // get their notes from note_failed_top_frame_load.
  if (run.allowed || !run.handed_over || (url->scheme != "http" && url->scheme != "https")) return false;
  (void)allow_navigation(*url, policy, effects);
  return true;
}

void note_failed_top_frame_load(std::string_view text, const NavigationPolicy& policy,
                                const NavigationEffects& effects) {
  auto url = parse_url(text);
  if (url && dry_run(*url, policy).allowed) (void)allow_navigation(*url, policy, effects);
}

}  // namespace tw::navigation
