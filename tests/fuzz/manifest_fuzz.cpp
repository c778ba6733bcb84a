// The update manifest and the version parser: any answer body of the update
// endpoint.
#include "fuzz_support.h"
#include "update/manifest.h"
#include "version/version.h"

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and reused, since the keys do not depend on the fuzzed bytes.
  static const std::vector<std::string> keys = update::platform_keys("windows", "x86_64", "nsis");
  const std::string_view text = fuzz::text_of(data, size);
  if (auto manifest = update::parse_manifest(text)) {
    (void)update::select_release(*manifest, keys);
    // The round trip compares parsed versions, not texts, so the printed form may differ from what
    // the manifest held.
    auto again = version::parse_version(manifest->version.to_string());
    fuzz::check(again && version::compare_with_build(*again, manifest->version) == 0,
                "a manifest's version reads back as itself");
  }
  // The same bytes are also tried as a bare version, whether or not they parsed as a manifest, so
  // short inputs reach the version parser without valid JSON around them.
  if (auto version = version::parse_version(version::strip_leading_v(text))) {
    auto again = version::parse_version(version->to_string());
    fuzz::check(again.has_value(), "a version's text parses");
    fuzz::check(version::compare_with_build(*again, *version) == 0, "a version equals its own text");
    fuzz::check(version::compare_precedence(*version, *version) == 0, "precedence is reflexive");
  }
  return 0;
}
