// Posting runs over N receipt movements. The in-process run measures the engine and
// the programs; the run under fandhost adds the process channel, one round trip per
// host operation. Items per second are movements per second.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "stockpost/stockpost.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand::testing {
namespace {

void Installation(HostDb& db, int movements) {
  db.AddReceiptCodeLists();
  std::string sql = "BEGIN;";
  for (int i = 1; i <= movements; ++i) {
    sql +=
        "INSERT INTO BQ1121 (SklPolA, SklPolB, ZavStrA, ZavStrB, Doklad, DP, CenaU, MnozMatA,"
        " MnozMatB, Zakazka, Stroj, VykonB, SpecVyk, Pozemek, MS, MSB, ZnakV, Znak, Tecka, poradi)"
        " VALUES ('000000000000123', '000000000000123', 'S1', 'S1', '000042', '100', 100.5, 4, 4,"
        " '0000000000', '000000', '0000', '00', '00000', '01', '01', '0', '1', '', " +
        std::to_string(i) + ");";
  }
  db.Exec(sql + "COMMIT;");
}

void Run(benchmark::State& state, bool through_host) {
  int movements = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<HostDb>();
    Installation(*db, movements);
    state.ResumeTiming();
    RunResult r = through_host
                      ? RunThroughHost(*db, "stockpost")
                      : RunInProcess(*db, [](Dml& d, Console& c) { StockPost(d, c).Run(); });
    state.PauseTiming();
    if (r.exit_code != 0) state.SkipWithError("the run failed");
    db.reset();  // removing the database is not part of the run
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * movements);
}

void BM_StockPostInProcess(benchmark::State& state) { Run(state, false); }
void BM_StockPostThroughHost(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_StockPostInProcess)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StockPostThroughHost)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace fand::testing

BENCHMARK_MAIN();
