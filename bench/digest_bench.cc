// The digest of a host file (run_log_store.h) as `fandhost run` takes it of the run's input:
// FileDigest of BQ1121 on a generated installation of N movements (items per second
// are records per second), on one connection and with readers on threads of their own,
// with and without the digest of each record; the digest of appended records from their
// images (AppendedDigest); and SHA-256 alone over a text in memory.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/installation.h"
#include "host/runs/sha256.h"
#include "host/storage/records.h"
#include "host/storage/run_log_store.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"
#include "host/transfer/transfer.h"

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

// A line of /proc/self/status in kB ("VmRSS", "VmHWM"); 0 where there is none.
long StatusKb(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return 0;
}

// Starts the peak resident size afresh at the current one (Linux).
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Arguments: the movements, the readers on threads of their own (0: the file is read
// on the one connection), and 1 for the digest of each record too (as a run takes it). The counter
// rss_growth_mb is how far the peak resident size of the process rose above the size before the
// digests (MB): flat when the buffers are bounded.
void BM_FileDigest(benchmark::State& state) {
  auto movements = static_cast<std::size_t>(state.range(0));
  const std::string& path = installations.Path(movements);
  host::Connection db(path, host::Connection::Mode::kExisting);
  // As `fandhost run` keeps the database, so that readers of their own may read it.
  db.UseWriteAheadLog();
  host::FileSchema movement_file;
  for (host::FileSchema& f : host::ReadSchema(db)) {
    if (f.name == "BQ1121") movement_file = std::move(f);
  }
  host::DigestReaders readers{.path = path, .threads = static_cast<std::size_t>(state.range(1))};
  const host::DigestReaders* parallel = state.range(1) > 0 ? &readers : nullptr;
  std::string digest;
  std::vector<host::RecordDigest> records;
  host::RecordDigests into = [&](std::size_t rec, const host::RecordDigest& d) {
    if (rec == 0) records.clear();
    records.push_back(d);
  };
  const host::RecordDigests* per_record = state.range(2) ? &into : nullptr;
  ResetPeakRss();
  long rss_before = StatusKb("VmRSS");
  for (auto _ : state) {
    records.clear();
    digest = host::FileDigest(db, movement_file, std::nullopt, parallel, per_record);
    benchmark::DoNotOptimize(digest);
  }
  if (per_record && records.size() != movements) state.SkipWithError("a record digest is missing");
  state.counters["rss_growth_mb"] = static_cast<double>(StatusKb("VmHWM") - rss_before) / 1024;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * movements));
  if (parallel && readers.used == 0) state.SkipWithError("the readers were not used");
  if (parallel && digest != host::FileDigest(db, movement_file)) {
    state.SkipWithError("the readers' digest is not the one connection's");
  }
}

// The digest of what a run appends (AppendedDigest), fed with record images as the
// host's append path feeds it: here the images of the movements of BQ1121, read
// beforehand, so that only the digest is timed (items per second are records).
void BM_AppendedDigest(benchmark::State& state) {
  auto movements = static_cast<std::size_t>(state.range(0));
  const std::string& path = installations.Path(movements);
  host::Connection db(path, host::Connection::Mode::kExisting);
  host::FileSchema movement_file;
  for (host::FileSchema& f : host::ReadSchema(db)) {
    if (f.name == "BQ1121") movement_file = std::move(f);
  }
  std::vector<char> images(movements * movement_file.record_size);
  {
    host::StoredFile stored(db, movement_file);
    stored.Check();
    for (std::size_t n = 0; n < movements; ++n) {
      stored.Read(n, images.data() + n * movement_file.record_size);
    }
  }
  std::string digest;
  for (auto _ : state) {
    host::AppendedDigest d(movement_file);
    for (std::size_t n = 0; n < movements; ++n)
      d.Add(images.data() + n * movement_file.record_size);
    digest = d.Hex();
    benchmark::DoNotOptimize(digest);
  }
  // The same records as stored give the same digest.
  if (digest != host::FileDigest(db, movement_file)) state.SkipWithError("not the file's digest");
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

BENCHMARK(BM_FileDigest)
    ->Args({10000, 0, 0})
    ->Args({100000, 0, 0})
    ->Args({100000, 0, 1})
    ->Args({100000, 4, 0})
    ->Args({100000, 4, 1})
    ->Args({1000000, 0, 0})
    ->Args({1000000, 4, 0})
    ->Args({1000000, 4, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendedDigest)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace fand::bench
BENCHMARK_MAIN();
