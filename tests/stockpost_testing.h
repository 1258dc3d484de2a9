// What the stockpost tests share: a small installation on which one issue posts
// cleanly (Installation), a run of stockpost over it (Post), and an access class
// through which a test drives one procedure of the program with values of its own.

#ifndef FAND_TESTS_STOCKPOST_TESTING_H_
#define FAND_TESTS_STOCKPOST_TESTING_H_

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "stockpost/stockpost.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand {

using TestRow = std::map<std::string, std::string>;
using TestRows = std::vector<TestRow>;

// The row with some fields replaced or added.
inline TestRow With(TestRow row, const TestRow& changes) {
  for (const auto& [k, v] : changes) row[k] = v;
  return row;
}

// One store 10100 (economic cost centre 50100) holding item 100200300400500 of
// material group 01 (material account 112100). Movement types: 201 issue, 101
// receipt, 110 purchase, 001 opening balance, 301 transfer. KVyk "1", so no line
// needs a performance code unless a test says so.
struct Installation {
  TestRow bsb0a01{{"KVyk", "1"}};
  TestRow bc00a02{{"Ucto", "A"}, {"UzelFyz", "001"}, {"KODP", "1"}, {"Objekt99", "0"}};
  TestRow bc06w01{{"Kod", "1"}};
  TestRows bs1206{
      Type("201", "V"),
      Type("101", "P"),
      With(Type("110", "P"), {{"Nákup", "1"}}),
      With(Type("001", "P"), {{"PočStav", "1"}}),
      With(Type("301", "V"), {{"AutPřev", "S"}, {"PřevDP", "302"}}),
  };
  TestRows bs1201{{{"MatSkup", "01"}, {"SuAuRid", "112100"}, {"Druh_MS", "01"}}};
  TestRows bs1202p{Rule("201", "0100", "501100"), Rule("101", "0000", "321000"),
                   Rule("110", "0000", "321000"), Rule("301", "0100", "112200")};
  TestRows bs1203{Store("10100", "50100"), Store("10200", "50200")};
  TestRows bs1204p{{{"DP", "201"},
                    {"MatSkup", "01"},
                    {"ZaStrSklOd", "10100"},
                    {"ZaStrSklDo", "10100"},
                    {"ZavStrHosp", "XXXXX"},
                    {"VykDodav", "0000"},
                    {"VykOdber", "0000"},
                    {"SpecVykDodav", "00"},
                    {"SpecVykOdb", "00"},
                    {"SuAuNakl", "548100"},
                    {"SuAuVyn", "648100"}}};
  // Accounts of BS1006 with their CHARSUAU.
  std::map<std::string, std::string> accounts{{"111900", "1"}, {"112100", "1"}, {"112200", "1"},
                                              {"321000", "1"}, {"501100", "2"}, {"548100", "2"},
                                              {"648100", "2"}};
  TestRows bs1012;
  TestRows bs1261;
  TestRows bc03n05{{{"ZavStr", "10100"}, {"SklPol", kItem}}};
  TestRows bc00w01;
  TestRows bc00d01;
  TestRows movements{Issue()};

  static constexpr const char* kItem = "100200300400500";

  static TestRow Type(const std::string& dp, const std::string& prij_vydej) {
    return {{"DP", dp},       {"Příj_výdej", prij_vydej},
            {"PočStav", "0"}, {"AutPřev", ""},
            {"RucPrev", "0"}, {"PřevDP", "000"},
            {"Nákup", "0"},   {"DoúčtCeny", "0"},
            {"Prodej", "N"},  {"OBJ", "N"},
            {"VlVyr", "0"},   {"ProcRozvrNP", "0"},
            {"KD", ""}};
  }
  static TestRow Rule(const std::string& dp, const std::string& vykon, const std::string& counter) {
    return {{"DP", dp},
            {"MatSkup", "01"},
            {"VykonOd", vykon},
            {"VykonDo", vykon},
            {"SuAuSvz", counter},
            {"SuAuRidIIUc", "000000"},
            {"SuAuSvzIIUc", "000000"},
            {"VykonB", "0000"},
            {"SuAuNatur", "000000"},
            {"Priz1211", "0"},
            {"DanSP", "0"}};
  }
  static TestRow Store(const std::string& code, const std::string& economic) {
    return {{"ZavStrSkl", code},  {"ZavStrHosp", economic},  {"VykonB", "0000"}, {"SuAu", "112000"},
            {"ProcRozvrNP", "0"}, {"UcetRozvrNP", "111900"}, {"TypSklad", "M"}};
  }
  // An issue of 10 units at 10.00 from store 10100 to cost centre 20100, poradi 17.
  static TestRow Issue() {
    return {{"SklPolA", kItem},
            {"SklPolB", ""},
            {"ZavStrA", "10100"},
            {"ZavStrB", "20100"},
            {"Doklad", "000042"},
            {"DatumIII", "739000.75"},
            {"DP", "201"},
            {"FaktDod", "F-7"},
            {"CenaU", "100"},
            {"Zakazka", "0000000000"},
            {"Stroj", "T00001"},
            {"VykonB", "0100"},
            {"SpecVyk", "01"},
            {"Pozemek", "00000"},
            {"MnozMatA", "10"},
            {"MnozMatB", "0"},
            {"CenaJed", "10"},
            {"C_Prod", "0"},
            {"CenaJedB", "0"},
            {"Znak", "1"},
            {"ZnakV", "0"},
            {"Tecka", ""},
            {"poradi", "17"},
            {"KodFA", "PF"},
            {"KodAlg", "01"},
            {"ICODODO", "12345678"},
            {"DOPLICODODO", "CZ12345678"},
            {"MS", "01"},
            {"MSB", ""}};
  }
  // A receipt of the same item into store 10100, poradi 18.
  static TestRow Receipt() {
    return With(Issue(), {{"DP", "101"},
                          {"ZavStrB", "00000"},
                          {"VykonB", "0000"},
                          {"SpecVyk", "00"},
                          {"poradi", "18"}});
  }

  // Store or cost centre `centre` lies in physical node 002, not the own node 001: a
  // transfer into it gets no receiving side and no natural-unit line of side B.
  void PutInOtherNode(const std::string& centre) {
    bc00w01.push_back({{"ZavStr", centre}, {"UzelFyz", "002"}});
  }

  void Fill(testing::HostDb& db) const {
    db.Add("BSB0A01", bsb0a01);
    db.Add("BC00A02", bc00a02);
    db.Add("BC06W01", bc06w01);
    for (const auto& r : bs1206) db.Add("BS1206", r);
    for (const auto& r : bs1201) db.Add("BS1201", r);
    for (const auto& r : bs1202p) db.Add("BS1202P", r);
    for (const auto& r : bs1203) db.Add("BS1203", r);
    for (const auto& r : bs1204p) db.Add("BS1204P", r);
    for (const auto& [a, c] : accounts) db.Add("BS1006", TestRow{{"SuAu", a}, {"CHARSUAU", c}});
    for (const auto& r : bs1012) db.Add("BS1012", r);
    for (const auto& r : bs1261) db.Add("BS1261", r);
    for (const auto& r : bc03n05) db.Add("BC03N05", r);
    for (const auto& r : bc00w01) db.Add("BC00W01", r);
    for (const auto& r : bc00d01) db.Add("BC00D01", r);
    for (const auto& r : movements) db.Add("BQ1121", r);
  }
};

struct Outcome {
  testing::RunResult run;
  TestRows journal;      // BC00S06W
  TestRows differences;  // BC06W06
  TestRows errors;       // KodChyba
};

inline Outcome Post(const Installation& inst) {
  testing::HostDb db;
  inst.Fill(db);
  Outcome out;
  out.run = testing::RunInProcess(db, [](Dml& d, Console& c) { StockPost(d, c).Run(); });
  out.journal = db.Rows("BC00S06W");
  out.differences = db.Rows("BC06W06");
  out.errors = db.Rows("KodChyba");
  return out;
}

// The amount of a row as a number; amounts are compared to a millionth, which tells
// any two hundredths apart.
inline double Amount(const TestRow& row, const std::string& field) {
  auto it = row.find(field);
  if (it == row.end() || it->second.empty()) return 0;
  return std::strtod(it->second.c_str(), nullptr);
}

#define EXPECT_AMOUNT(row, field, expected) \
  EXPECT_NEAR(::fand::Amount((row), (field)), (expected), 1e-6) << (field)

namespace {
// Table cases print as their name.
template <typename Case>
requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace

// Drives single procedures of a StockPost whose set-up has run and whose files are
// open, with the first BQ1121 record and a chosen BS1206 record current.
class StockPostTestAccess {
 public:
  explicit StockPostTestAccess(StockPost& program) : p(program) {}

  // Setup, opening, the first movement read and movement type `dp` current.
  void Start(std::string_view dp) {
    p.Setup();
    p.OpenFiles();
    p.dml_.ReadRecord(p.file_.BQ1121);
    if (p.Search(p.file_.BS1206, {dp})) p.dml_.ReadRecord(p.file_.BS1206);
  }

  void WriteJournalLine() { p.WriteJournalLine(); }
  void WriteDifferenceRecord() { p.WriteDifferenceRecord(); }
  Text<1> AccountKind(std::string_view account) { return p.AccountKind(account); }
  bool IsOwnNode() { return p.IsOwnNode(); }
  void PostSecondPosting() { p.PostSecondPosting(); }
  void PostRuleNineAndOverhead() { p.PostRuleNineAndOverhead(); }

  // Makes the record of `file` found by `parts` current, as a code-list lookup does;
  // false when there is none.
  bool Read(std::string_view file, std::initializer_list<std::string_view> parts) {
    FileHandle f = p.dml_.FileByName(file);
    if (!p.Search(f, parts)) return false;
    p.dml_.ReadRecord(f);
    return true;
  }

  StockPost& p;
  // The line variables and the movement values that the writers read.
  Text<5>& ZavStr() { return p.ZavStr; }
  Text<5>& Pozemek() { return p.Pozemek; }
  Text<4>& Vykon() { return p.Vykon; }
  Text<2>& SpecVyk() { return p.SpecVyk; }
  Text<6>& Stroj() { return p.Stroj; }
  Text<10>& Zakazka() { return p.Zakazka; }
  Text<15>& SklPol() { return p.SklPol; }
  Text<6>& SuAuRid() { return p.SuAuRid; }
  Text<6>& SuAuSvz() { return p.SuAuSvz; }
  Real& MnozMat() { return p.MnozMat; }
  Real& KcsMD() { return p.KcsMD; }
  Real& KcsDal() { return p.KcsDal; }
  bool& Spec09() { return p.Spec09; }
  Text<3>& DP() { return p.DP; }
  Text<3>& SavDP() { return p.SavDP; }
  Text<6>& Doklad() { return p.Doklad; }
  Text<10>& FaktDod() { return p.FaktDod; }
  Real& DatumIII() { return p.DatumIII; }
  bool& InBS1261() { return p.InBS1261; }
  Real& RecPoradi() { return p.RecPoradi; }
  Text<5>& ZavStrA() { return p.ZavStrA; }
  Text<5>& ZavStrB() { return p.ZavStrB; }
  Real& MnozMatA() { return p.MnozMatA; }
  Real& CenaU() { return p.CenaU; }
  Real& C_Prod() { return p.C_Prod; }
  Real& Rozdil() { return p.Rozdil; }
  Text<1>& Priznak() { return p.Priznak; }

  // Natural units and what their lines read.
  void PostNaturalUnitsA() { p.PostNaturalUnitsA(); }
  void PostNaturalUnitsB() { p.PostNaturalUnitsB(); }
  Text<1>& Priz1211() { return p.Priz1211; }
  Text<6>& SuAuNatur() { return p.SuAuNatur; }
  Text<15>& SklPolA() { return p.SklPolA; }
  Text<15>& SklPolB() { return p.SklPolB; }
  Text<15>& SklPolTech() { return p.SklPolTech; }
  Real& MnozMatB() { return p.MnozMatB; }
  Text<4>& RecVykon() { return p.RecVykon; }
  Text<2>& RecSpecVyk() { return p.RecSpecVyk; }
};

// Runs `body` on a started StockPost over the installation (movement type `dp`
// current) and returns what the run left. `body` ends normally or by an error stop.
inline Outcome Drive(const Installation& inst, std::string_view dp,
                     const std::function<void(StockPostTestAccess&)>& body) {
  testing::HostDb db;
  inst.Fill(db);
  Outcome out;
  std::string type(dp);
  out.run = testing::RunInProcess(db, [&](Dml& d, Console& c) {
    StockPost p(d, c);
    StockPostTestAccess a(p);
    a.Start(type);
    body(a);
  });
  out.journal = db.Rows("BC00S06W");
  out.differences = db.Rows("BC06W06");
  out.errors = db.Rows("KodChyba");
  return out;
}

}  // namespace fand

#endif  // FAND_TESTS_STOCKPOST_TESTING_H_
