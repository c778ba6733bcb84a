// Verifying a 256 MiB release in memory, prehashed ("ED") and legacy ("Ed"),
// with signatures made by the minisign tool; and the two primitives apart.
//
//   update_bench [--benchmark_filter=...]
// Needs the minisign tool on PATH; the file and keys go to a scratch folder
// under the build tree (TW_BENCH_WORK_DIR).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "release_format.h"
#include "text/base64.h"
#include "update/minisign_signature.h"

namespace {

namespace fs = std::filesystem;
// Measures signature checks over one shared 256 MiB release (268,435,456 bytes). The first call to
// release() fills the buffer, writes it to disk, has minisign create a key pair and sign the file
// twice, and reads the results back; later calls return the same object. Both verify benchmarks
// and the plain hash run over that buffer, so their rates compare directly.
constexpr std::size_t file_bytes = std::size_t{256} << 20;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The command goes through the shell, and a non-zero status throws, so a missing tool or failed
// signing stops the set-up before stale files can be read.
void must(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct Release {
  std::string data;
  std::string key_setting;
  std::string signature_ed;      // prehashed, Base64 of the signature file
  std::string signature_legacy;  // legacy
};

const Release& release() {
  // Initialised once, on first use. If a step throws, the object stays uninitialised and the next
  // call starts again.
  static const Release r = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    fs::path dir = TW_BENCH_WORK_DIR;
    fs::create_directories(dir);
    fs::path file = dir / "release-256MiB.bin";
    Release out;
    out.data.resize(file_bytes);
    // A fixed seed gives the same content on every run, so timings do not vary with the data.
    randombytes_buf_deterministic(reinterpret_cast<unsigned char*>(out.data.data()), out.data.size(),
                                  std::array<unsigned char, randombytes_SEEDBYTES>{}.data());
    // The temporary stream closes at the end of this statement, which flushes the file before
    // minisign opens it.
    std::ofstream(file, std::ios::binary).write(out.data.data(), static_cast<std::streamsize>(out.data.size()));
    const std::string d = dir.string();
    // -W creates the key without a password, so nothing prompts, and -f overwrites the pair left
    // by an earlier run.
    must("minisign -G -W -f -p '" + d + "/bench.pub' -s '" + d + "/bench.key' >/dev/null");
    // The trusted comment carries the same version that verify() passes as "1.0.3"; change both
    // together.
    must("minisign -S -s '" + d + "/bench.key' -m '" + file.string() + "' -x '" + d +
         "/ED.minisig' -t 'version:1.0.3' >/dev/null");
    // -l selects the legacy form, which signs the file itself and not its hash.
    must("minisign -S -l -s '" + d + "/bench.key' -m '" + file.string() + "' -x '" + d +
         "/Ed.minisig' -t 'version:1.0.3' >/dev/null");
    out.key_setting = tw::text::encode_base64(read_all(dir / "bench.pub"));
    out.signature_ed = tw::text::encode_base64(read_all(dir / "ED.minisig"));
    out.signature_legacy = tw::text::encode_base64(read_all(dir / "Ed.minisig"));
    return out;
  }();
  return r;
}

void verify(benchmark::State& state, bool legacy) {
  // Fetched before the loop, so generating and signing the release is never timed.
  const Release& r = release();
  const std::string& signature = legacy ? r.signature_legacy : r.signature_ed;
  for (auto _ : state) {
    auto ok = tw::update::verify_release(r.data, r.key_setting, signature, "1.0.3", false);
    // A refused release is reported as an error, so a quick refusal cannot pass for a fast
    // verification.
    if (!ok) state.SkipWithError(ok.error().message.c_str());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.data.size()));
}

void BM_VerifyRelease_ED_prehashed(benchmark::State& state) { verify(state, false); }
void BM_VerifyRelease_Ed_legacy(benchmark::State& state) { verify(state, true); }

void BM_Blake2b512(benchmark::State& state) {
  const Release& r = release();
  unsigned char digest[64];
  for (auto _ : state) {
    // Unkeyed, with a 64-byte (512-bit) digest: the hash that minisign's prehashed form signs, so
    // this shows how much of that check is hashing.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(r.data.data()), r.data.size(),
                       nullptr, 0);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.data.size()));
}

// One pass over 256 MiB is slow, so each benchmark gets at least three seconds to average over
// more passes.
BENCHMARK(BM_VerifyRelease_ED_prehashed)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_VerifyRelease_Ed_legacy)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Blake2b512)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
