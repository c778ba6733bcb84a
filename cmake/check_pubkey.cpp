// Configure-time check of the update public key: parses it with the
// updater's own parser and explains a refusal.
#include <cstdio>

#include "update/minisign_key.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: check_pubkey BASE64\n", stderr);
    return 2;
  }
  auto key = tw::update::parse_public_key_setting(argv[1]);
  if (!key) {
    std::printf("%s\n", key.error().message.c_str());
    return 1;
  }
  return 0;
}
