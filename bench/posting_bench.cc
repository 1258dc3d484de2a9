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
  db.Add("BSB0A01", {{"KVyk", "1"}});
  db.Add("BC00A02", {{"Ucto", "A"}, {"UzelFyz", "001"}, {"KODP", "1"}, {"Objekt99", "0"}});
  db.Add("BC06W01", {{"Kod", "1"}});
  db.Add("BS1206", {{"DP", "100"},
                    {"Příj_výdej", "P"},
                    {"AutPřev", " "},
                    {"PřevDP", "100"},
                    {"Nákup", "0"},
                    {"KD", " "}});
  db.Add("BS1201", {{"MatSkup", "01"}, {"SuAuRid", "112100"}, {"Druh_MS", "01"}});
  db.Add("BS1202P", {{"DP", "100"},
                     {"MatSkup", "01"},
                     {"VykonOd", "0000"},
                     {"SuAuSvz", "321000"},
                     {"SuAuRidIIUc", "000000"},
                     {"SuAuSvzIIUc", "000000"},
                     {"VykonB", "0000"},
                     {"SuAuNatur", "000000"},
                     {"Priz1211", "0"},
                     {"DanSP", "0"}});
  db.Add("BS1203",
         {{"ZavStrSkl", "S1"}, {"ZavStrHosp", "10001"}, {"VykonB", "0000"}, {"TypSklad", "M"}});
  db.Add("BS1006", {{"SuAu", "112100"}, {"CHARSUAU", "1"}});
  db.Add("BS1006", {{"SuAu", "321000"}, {"CHARSUAU", "1"}});
  db.Add("BC03N05", {{"ZavStr", "S1"}, {"SklPol", "000000000000123"}});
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
