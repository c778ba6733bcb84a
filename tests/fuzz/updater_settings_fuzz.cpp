// The updater's settings JSON, read as the configuration reads it, then
// checked as the update component checks it at start-up.
#include "config/updater_settings.h"
#include "fuzz_support.h"
#include "json/strict.h"
#include "update/updater.h"

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = strict_json::parse(fuzz::text_of(data, size));
  if (!json) return 0;
  auto settings = config::read_updater_settings(*json);
  if (settings) (void)update::check_settings(*settings);
  return 0;
}
