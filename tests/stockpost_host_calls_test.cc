// stockpost seen from the host: the order in which it resolves its handles, and which
// searches and reads a run makes on a code list, where the journal contents cannot
// tell them apart.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/exit_codes.h"
#include "common/wire.h"
#include "tests/stockpost_testing.h"
#include "tests/support/program_run.h"

namespace fand {
namespace {

// The host operations of a run over the installation, in order.
struct Traced {
  int exit_code = -1;
  std::vector<std::string> trace;
};

Traced PostTraced(const Installation& inst) {
  testing::HostDb db;
  inst.Fill(db);
  testing::RunResult r = testing::RunInProcess(
      db, [](Dml& d, Console& c) { StockPost(d, c).Run(); }, std::string("7"), /*trace=*/true);
  return {r.exit_code, r.trace};
}

// The searches and reads of one file, in order: "search <parts>" and "read".
std::vector<std::string> SearchesAndReads(const std::vector<std::string>& trace,
                                          const std::string& file) {
  std::vector<std::string> seen;
  for (const std::string& line : trace) {
    if (line.rfind("KeySearch " + file + " ", 0) == 0) {
      std::string parts = line.substr(("KeySearch " + file + " ").size());
      for (char& c : parts) c = c == '|' ? ' ' : c;
      seen.push_back("search " + parts);
    } else if (line == "ReadRecord " + file) {
      seen.push_back("read");
    }
  }
  return seen;
}

struct RuleReadCase {
  std::string name;
  std::function<void(Installation&)> change;
  std::vector<std::string> bs1202p;
};

class PostingRuleOfTheIntake : public ::testing::TestWithParam<RuleReadCase> {};

// The intake always searches the posting rule. It reads a found rule for an item with
// a number, posted by value or not; a blank or zero item leaves BS1202P unread.
TEST_P(PostingRuleOfTheIntake, IsSearchedAndReadOnlyForAnItem) {
  Installation inst;
  GetParam().change(inst);
  Traced out = PostTraced(inst);
  ASSERT_EQ(out.exit_code, kExitOk);
  EXPECT_EQ(SearchesAndReads(out.trace, "BS1202P"), GetParam().bs1202p);
}

const std::string kRuleSearch = "search 201 01 0100";

INSTANTIATE_TEST_SUITE_P(
    Stockpost, PostingRuleOfTheIntake,
    ::testing::Values(
        RuleReadCase{"PostedItem", [](Installation&) {}, {kRuleSearch, "read"}},
        RuleReadCase{"InventoryItem",
                     [](Installation& i) {
                       i.bs1261 = {{{"SklPol", "100200"}, {"IM", "I"}, {"MJ1", "01"}}};
                     },
                     {kRuleSearch, "read"}},
        RuleReadCase{"BlankItem",
                     [](Installation& i) { i.movements[0]["SklPolA"] = "               "; },
                     {kRuleSearch}},
        RuleReadCase{"ZeroItem",
                     [](Installation& i) { i.movements[0]["SklPolA"] = "000000000000000"; },
                     {kRuleSearch}}),
    [](const auto& param_info) { return param_info.param.name; });

// A field that the host does not know stops the run at its FieldByName: the trace
// shows the host's refusal there, and nothing taken from the error reply as a handle.
TEST(StockpostHostCalls, AFieldTheHostRefusesIsTracedAsRefused) {
  testing::HostDb db;
  Installation{}.Fill(db);
  db.Exec("ALTER TABLE BS1202P RENAME COLUMN SuAuSvz TO Elsewhere");
  testing::RunResult r = testing::RunInProcess(
      db, [](Dml& d, Console& c) { StockPost(d, c).Run(); }, std::string("7"), /*trace=*/true);
  EXPECT_NE(r.exit_code, kExitOk);
  std::vector<std::string> refused;
  for (const std::string& line : r.trace) {
    if (line.find(" -> ") != std::string::npos) refused.push_back(line);
  }
  EXPECT_EQ(refused, std::vector<std::string>{"FieldByName BS1202P.SuAuSvz -> host error " +
                                              std::to_string(wire::kErrUnknownField)});
}

// The handles of a run before its first movement: the two parameter files and their
// fields, then the fifteen files of the run and their fields, each in a fixed order.
TEST(StockpostHostCalls, SetupResolvesItsHandlesInOrder) {
  Traced out = PostTraced(Installation{});
  ASSERT_EQ(out.exit_code, kExitOk);
  std::vector<std::string> got;
  for (const std::string& line : out.trace) {
    if (line == "ReadRecord BQ1121") break;
    if (line.rfind("FileByName ", 0) == 0 || line.rfind("FieldByName ", 0) == 0) {
      got.push_back(line);
    }
  }

  std::vector<std::string> expected{"FileByName BSB0A01", "FileByName BC00A02"};
  const std::pair<const char*, std::vector<const char*>> parameters[] = {
      {"BC00A02", {"Ucto", "UzelFyz", "KODP"}},
      {"BSB0A01", {"KVyk"}},
      {"BC00A02", {"Objekt99"}},
  };
  const char* files[] = {"BC00S06W", "BQ1121", "BS1201",  "BS1202P", "BS1204P",
                         "BS1012",   "BS1006", "BC00D01", "BC00W01", "BC06W01",
                         "BS1206",   "BS1203", "BC06W06", "BS1261",  "BC03N05"};
  const std::pair<const char*, std::vector<const char*>> fields[] = {
      {"BC06W01", {"Kod"}},
      {"BS1202P", {"MatSkup", "DP", "VykonOd", "VykonDo", "SuAuSvz"}},
      {"BS1203",
       {"ZavStrSkl", "ZavStrHosp", "VykonB", "SUAU", "ProcRozvrNP", "UcetRozvrNP", "TypSklad"}},
      {"BS1202P", {"SuAuRidIIUc", "SuAuSvzIIUc", "VykonB", "SuAuNatur", "Priz1211", "DanSP"}},
      {"BS1261", {"IM", "MJ1"}},
      {"BC03N05", {"ZavStr", "SklPol"}},
      {"BS1204P",
       {"ZaStrSklOd", "ZaStrSklDo", "MatSkup", "DP", "ZavStrHosp", "VykDodav", "SpecVykDodav",
        "SuAuNakl", "SuAuVyn", "VykOdber", "SpecVykOdb"}},
      {"BC00S06W", {"ZavStr",   "Pozemek", "Vykon",  "SpecVyk", "Stroj",   "Zakazka", "Doklad",
                    "DatSplat", "FaktDod", "SklPol", "SuAuRid", "SuAuSvz", "MnozMat", "KcsMD",
                    "KcsDal",   "Datum",   "KodFA",  "KodAlg",  "IC",      "ICD"}},
      {"BS1012", {"TechOd", "TechDo", "OblZaj"}},
      {"BQ1121", {"SklPolA",  "SklPolB", "ZavStrA",     "ZavStrB",  "Doklad",  "DatumIII",
                  "DP",       "FaktDod", "CenaU",       "Zakazka",  "Stroj",   "VykonB",
                  "SpecVyk",  "Pozemek", "MnozMatA",    "MnozMatB", "CenaJed", "C_Prod",
                  "CenaJedB", "Znak",    "ZnakV",       "Tecka",    "poradi",  "KodFA",
                  "KodAlg",   "ICODODO", "DOPLICODODO", "MS",       "MSB"}},
      {"BS1201", {"MatSkup", "SuAuRid", "Druh_MS"}},
      {"BC06W06",
       {"DP", "CenaJed", "MnozMat", "Rozdil", "SuAuVyn", "SuAuNakl", "Vykon", "SpecVyk", "C_Prod",
        "Doklad", "ZavStrHosp", "Priznak", "ZavStrSkl"}},
      {"BS1006", {"CHARSUAU"}},
      {"BS1206",
       {"DP", "Příj_výdej", "PočStav", "AutPřev", "RucPrev", "PřevDP", "Nákup", "DoúčtCeny",
        "Prodej", "OBJ", "VlVyr", "ProcRozvrNP", "KD"}},
  };
  auto add_fields = [&](const auto& rows) {
    for (const auto& [file, names] : rows) {
      for (const char* n : names) expected.push_back(std::string("FieldByName ") + file + "." + n);
    }
  };
  add_fields(parameters);
  for (const char* f : files) expected.push_back(std::string("FileByName ") + f);
  add_fields(fields);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace fand
