// CSV import and export through `fandhost` over a BQ1121 file of N MB made of the
// example movements. Besides the time, each reports the peak resident memory of the
// fandhost process (counter peak_rss_MB): import and export stream their files, so
// it stays about the same whatever the size of the file.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand::testing {
namespace {

// Peak resident memory, in MB, of the one command it runs.
double PeakRssOf(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KB
}

std::string MakeCsv(const HostDb& db, std::size_t megabytes) {
  std::ifstream in(FAND_SOURCE_DIR "/examples/BQ1121.csv");
  std::string header, line;
  std::getline(in, header);
  std::vector<std::string> rows;
  while (std::getline(in, line)) rows.push_back(line);
  std::string path = db.path() + ".csv";
  std::ofstream out(path, std::ios::binary);
  out << header << '\n';
  std::size_t size = header.size() + 1;
  for (std::size_t i = 0; size < megabytes << 20; ++i) {
    const std::string& r = rows[i % rows.size()];
    out << r << '\n';
    size += r.size() + 1;
  }
  return path;
}

void BM_ImportCsv(benchmark::State& state) {
  auto mb = static_cast<std::size_t>(state.range(0));
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    HostDb db;
    std::string csv = MakeCsv(db, mb);
    state.ResumeTiming();
    peak = PeakRssOf({BinPath("fandhost"), "import", db.path(), "BQ1121", csv});
    state.PauseTiming();
    if (peak < 0) state.SkipWithError("the import failed");
    unlink(csv.c_str());
    state.ResumeTiming();
  }
  state.counters["peak_rss_MB"] = peak;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mb << 20)));
}

void BM_ExportCsv(benchmark::State& state) {
  auto mb = static_cast<std::size_t>(state.range(0));
  HostDb db;
  std::string csv = MakeCsv(db, mb);
  if (PeakRssOf({BinPath("fandhost"), "import", db.path(), "BQ1121", csv}) < 0) {
    state.SkipWithError("the import failed");
    return;
  }
  double peak = 0;
  for (auto _ : state) {
    peak = PeakRssOf({BinPath("fandhost"), "export", db.path(), "BQ1121", csv});
    if (peak < 0) state.SkipWithError("the export failed");
  }
  unlink(csv.c_str());
  state.counters["peak_rss_MB"] = peak;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mb << 20)));
}

BENCHMARK(BM_ImportCsv)
    ->Arg(5)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ExportCsv)
    ->Arg(5)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace fand::testing
BENCHMARK_MAIN();
