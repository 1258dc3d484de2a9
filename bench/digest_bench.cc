// The digest of a host file (run_log.h) as `fandhost run` takes it of the run's input:
// FileDigest of BQ1121 on a generated installation of N movements (items per second
// are records per second), and SHA-256 alone over a text in memory.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/installation.h"
#include "host/run_log.h"
#include "host/schema.h"
#include "host/sha256.h"
#include "host/sql.h"
#include "host/transfer.h"

namespace fand::bench {
namespace {

// One generated installation per number of movements, made at first use and removed
// at exit.
class Installations {
 public:
  ~Installations() {
    for (const auto& [movements, path] : paths_) {
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((path + suffix).c_str());
    }
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  const std::string& Path(std::size_t movements) {
    auto it = paths_.find(movements);
    if (it != paths_.end()) return it->second;
    if (dir_.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/digestbench-XXXXXX";
      if (!mkdtemp(dir_.data())) throw std::runtime_error("cannot create " + dir_);
    }
    std::string path = dir_ + "/" + std::to_string(movements) + ".db";
    host::CreateDatabase(path);
    InstallationSize size;
    size.movements = movements;
    GenerateInstallation(path, size);
    return paths_[movements] = path;
  }

 private:
  std::string dir_;
  std::map<std::size_t, std::string> paths_;
};

Installations installations;

void BM_FileDigest(benchmark::State& state) {
  auto movements = static_cast<std::size_t>(state.range(0));
  host::Connection db(installations.Path(movements), host::Connection::Mode::kExisting);
  host::FileSchema movement_file;
  for (host::FileSchema& f : host::ReadSchema(db)) {
    if (f.name == "BQ1121") movement_file = std::move(f);
  }
  std::string digest;
  for (auto _ : state) {
    digest = host::FileDigest(db, movement_file);
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * movements));
}

void BM_Sha256(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 64);
  for (auto _ : state) {
    host::Sha256 h;
    // In lines of about the size of a record's.
    for (std::size_t at = 0; at < text.size(); at += 120)
      h.Add(std::string_view(text).substr(at, 120));
    std::string hex = h.Hex();
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_FileDigest)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace fand::bench
BENCHMARK_MAIN();
