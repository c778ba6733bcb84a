/*
 * Checks an opened file's facts in turn and gives the first refusal; zero links fails just like
 * two.
 */
#include "platform/private_folder.h"

namespace tw::platform {

std::optional<std::string> file_refusal(const FileFacts& facts) {
  if (!facts.regular) return "not a regular file";
  if (!facts.owned_by_user) return "owned by another user";
  if (facts.links != 1) return "a file with " + std::to_string(facts.links) + " names";
  return std::nullopt;
}

}  // namespace tw::platform
