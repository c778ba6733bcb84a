// The address parser and the navigation policy's decision, with every effect
// empty (no probe, no hand-off): any text a page or the engine reports.
#include "fuzz_support.h"
#include "navigation/policy.h"
#include "navigation/url.h"

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const navigation::NavigationPolicy policy =
      navigation::build_navigation_policy("tidewise", "tidewise.localhost");
  const std::string_view text = fuzz::text_of(data, size);
  const navigation::NavigationEffects none;
  const bool allowed = navigation::apply_navigation(navigation::decide_navigation(text, policy), none);
  if (auto url = navigation::parse_url(text)) {
    fuzz::check(url->text == text, "the parsed address keeps its text");
    (void)navigation::is_local_url(*url, policy.local);
    fuzz::check(navigation::apply_navigation(navigation::decide_navigation(*url, policy), none) == allowed,
                "text and parsed address decide alike");
  } else {
    fuzz::check(!allowed, "text that does not parse is refused");
  }
  return 0;
}
