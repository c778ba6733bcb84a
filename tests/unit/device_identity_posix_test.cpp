/*
 * Checks how the text of a machine id file becomes a device identifier: trimmed, hashed behind a
 * Linux prefix and returned behind "app-". A fixture gives each test real files in a folder that
 * is removed afterwards, and the expected digest comes from the sha256sum program. Paths that hold
 * no usable text must give no value, and the machine's own file must give the same identifier
 * twice.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "build_settings.h"
#include "device/device_id.h"
#include "platform/device_identity.h"
#include "platform/posix/device_identity_posix.h"

namespace tw::platform::posix {
namespace {

namespace fs = std::filesystem;

class MachineIdFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps two test processes running at once out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("tw-machine-id-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its path is handed out.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;
};

// SHA-256 of the text by coreutils, for a check against a peer that is not libsodium.
std::string sha256sum_of(const std::string& path) {
  const std::string command = "sha256sum '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::array<char, 65> hex{};
  // A digest is 64 hex digits; a shorter read means the tool failed, and the caller's size check
  // then stops the test.
  if (std::fread(hex.data(), 1, 64, pipe.get()) != 64) return {};
  return std::string(hex.data(), 64);
}

TEST_F(MachineIdFile, HashesTheTrimmedFileContentWithTheLinuxPrefix) {
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const auto path = write("machine-id", id + "\n");
  // This text ends without a newline, so the digests agree only if the newline was trimmed before
  // hashing.
  const auto expected = write("hashed", std::string(build::device_hash_prefix_linux) + id);
  const auto digest = sha256sum_of(expected);
  ASSERT_EQ(digest.size(), 64u) << "sha256sum is needed for this test";
  EXPECT_EQ(device_id_from_file(path), "app-" + digest);
}

TEST_F(MachineIdFile, NothingWhenTheFileIsNotAnIdentity) {
  EXPECT_EQ(device_id_from_file((dir_ / "missing").string()), std::nullopt);
  EXPECT_EQ(device_id_from_file(write("empty", "")), std::nullopt);
  EXPECT_EQ(device_id_from_file(write("blank", " \n\n")), std::nullopt);
  EXPECT_EQ(device_id_from_file(write("huge", std::string(1 << 20, 'a'))), std::nullopt);
  EXPECT_EQ(device_id_from_file(dir_.string()), std::nullopt);
  // Devices and pipes are not read at all: neither /dev/zero nor a FIFO without a writer can hang it.
  EXPECT_EQ(device_id_from_file("/dev/zero"), std::nullopt);
  const auto fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(device_id_from_file(fifo), std::nullopt);
}

TEST(MachineId, ThisMachineGetsAStableIdentifier) {
  if (!fs::exists(machine_id_path)) GTEST_SKIP() << "no " << machine_id_path << " here";
  const auto first = device_id();
  ASSERT_TRUE(first);
  // 4 characters of "app-" and 64 hex digits.
  EXPECT_EQ(first->size(), 68u);
  EXPECT_EQ(device_id(), first);
}

}  // namespace
}  // namespace tw::platform::posix
