// Verifies one file as the updater does, for whole-run timing beside
// `minisign -V` (update_verify_timing.sh):
//
//   update_verify_tool FILE SIGNATURE_FILE PUBLIC_KEY_FILE [VERSION]
//
// The file is read whole into memory first, as the updater holds a download.
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "release_format.h"
#include "text/base64.h"
#include "update/minisign_signature.h"

namespace {

// One buffer of the file's size, as the updater fills one from the announced length.
std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string data(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fputs("usage: update_verify_tool FILE SIGNATURE_FILE PUBLIC_KEY_FILE [VERSION]\n", stderr);
    return 2;
  }
  if (sodium_init() < 0) return 2;
  std::string data = read_all(argv[1]);
  auto ok = tw::update::verify_release(data, tw::text::encode_base64(read_all(argv[3])),
                                       tw::text::encode_base64(read_all(argv[2])), argc == 5 ? argv[4] : "", false);
  if (!ok) {
    std::fprintf(stderr, "refused: %s\n", ok.error().message.c_str());
    return 1;
  }
  std::puts("verified");
  return 0;
}
