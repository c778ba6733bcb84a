// Extracting a release archive: any bytes that passed the signature check
// could be a hostile archive. Each input is extracted into a fresh folder
// inside a box; afterwards the box must hold that folder alone, and nothing
// in it may be a link or anything but a file or a folder.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "update/archive.h"

using namespace tw;
namespace fs = std::filesystem;

namespace {

// A bound far below the program's keeps the fuzzer's disk use small; the
// code that enforces it is the same.
constexpr std::uint64_t fuzz_extract_bound = 4 * 1024 * 1024;

fs::path make_box() {
  std::string name = (fs::temp_directory_path() / "tw-zip-fuzz-XXXXXX").string();
  if (!::mkdtemp(name.data())) fuzz::broken("cannot create the fuzzer's folder");
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path box = make_box();
  const fs::path folder = box / "Tide-Wise-1.0.3-updater-Ab3dE9";
  std::error_code ec;
  fs::create_directory(folder, ec);
  if (ec) fuzz::broken("cannot create the extraction folder");

  const auto extracted = update::extract_zip(fuzz::text_of(data, size), folder, fuzz_extract_bound);
  if (extracted) (void)update::find_installer(folder);

  std::size_t in_box = 0;
  for (const auto& entry : fs::directory_iterator(box)) {
    ++in_box;
    fuzz::check(entry.path() == folder, "nothing is written beside the extraction folder");
  }
  fuzz::check(in_box == 1, "the extraction folder stays");
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    fuzz::check(!fs::is_symlink(status), "no link is created");
    fuzz::check(fs::is_regular_file(status) || fs::is_directory(status), "only files and folders are created");
  }
  fs::remove_all(folder, ec);
  return 0;
}
