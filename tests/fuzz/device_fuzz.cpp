// The device identifier's text functions: any registry value (type and bytes)
// or machine-id file. Input: the first byte picks the value type, the rest is
// the data.
#include "device/device_id.h"
#include "fuzz_support.h"

#include <sodium.h>

using namespace tw;

namespace {

void check_identifier(const std::optional<std::string>& id) {
  if (!id) return;
  fuzz::check(id->size() == 68 && id->starts_with("app-"), "an identifier is app- and 64 digits");
  for (char c : id->substr(4)) fuzz::check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "lower-case hex");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return sodium_init() < 0 ? 1 : 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t type = data[0] % 8;
  const std::span<const std::uint8_t> value(data + 1, size - 1);
  const auto text = device::registry_value_text(type, value);
  const auto from_registry = device::device_id_from_registry_value(type, value, "prefix");
  fuzz::check(text.has_value() == from_registry.has_value(), "an identifier exactly when there is text");
  check_identifier(from_registry);
  const auto from_text = device::device_id_from_text(fuzz::text_of(data + 1, size - 1), "prefix");
  check_identifier(from_text);
  (void)device::device_script(from_text, "site.example");
  return 0;
}
