// libcurl's process-wide set-up, done once by whichever transfer comes first.
#pragma once

namespace tw::net {

// True when libcurl is ready for transfers; sets it up on the first call.
[[nodiscard]] bool curl_ready();

}  // namespace tw::net
