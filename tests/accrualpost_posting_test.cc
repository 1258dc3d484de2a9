// accrualpost over small databases: the driver and the intake, the journal writer,
// the account pairs, the price-difference pair and the natural-unit lines.
//
// Every test starts from one purchase that posts cleanly (Basis below) and changes
// the few values that make its point.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "accrualpost/accrualpost.h"
#include "common/exit_codes.h"
#include "common/kamenicky.h"
#include "common/startup.h"
#include "common/wire.h"
#include "host/engine/direct_channel.h"
#include "host/engine/session.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/recording_console.h"

namespace fand {
namespace {

using testing::HostDb;
using testing::RunInProcess;
using testing::RunResult;
using Row = std::map<std::string, std::string>;
using Rows = std::vector<Row>;

// One purchase of group 11 into store 00100 under movement type 310, posted by rule
// 310/11/0000 with pair 1 (material 112100 against 389000) only. The received amount
// equals the invoiced one and the rule has no natural-unit account, so the record
// gives exactly the two lines of pair 1.
struct Basis {
  Row bc00a02{{"Ucto", "B"}};
  Row bsb0a01{{"KVyk", "1"}};
  Row bc06w01{{"Kod", "2"}};
  std::vector<Row> bs1206{{{"DP", "310"}, {"Nákup", "3"}},
                          {{"DP", "311"}, {"Nákup", "5"}},
                          {{"DP", "320"}, {"Nákup", "1"}}};
  Row bs1201{{"MatSkup", "11"}, {"SuAuRid", "112100"}};
  Row bs1203{
      {"ZavStrSkl", "00100"}, {"ZavStrHosp", "52000"}, {"VykonB", "0150"}, {"SuAu", "131000"}};
  Row bs1202p{{"DP", "310"},
              {"MatSkup", "11"},
              {"VykonOd", "0000"},
              {"VykonDo", "9999"},
              {"SuAuSvz", "389000"},
              {"SuAuRidIIUc", "000000"},
              {"SuAuSvzIIUc", "000000"},
              {"VykonB", "0000"},
              {"SuAuNatur", "000000"},
              {"Priz1211", "0"}};
  // Accounts of BS1006 with their CHARSUAU.
  std::map<std::string, std::string> accounts{
      {"112100", "1"}, {"389000", "1"}, {"131000", "1"}, {"998000", "9"}};
  std::vector<Row> bs1012;
  std::vector<Row> purchases{Purchase()};
  // Leave the parameter files without records (the blank record is read then).
  bool omit_bsb0a01 = false;
  bool omit_bc00a02 = false;
  bool omit_bc06w01 = false;

  static Row Purchase() {
    return {{"DP", "310"},
            {"Znak", "0"},
            {"NovyMes", " "},
            {"SklPolA", "100200300400500"},
            {"FaktDodNova", "FN-2"},
            {"ZavStrA", "00100"},
            {"Doklad", "000123"},
            {"DatumIII", "731000.75"},
            {"FaktDod", "FD-1"},
            {"FaktCast", "100"},
            {"MnozMatA", "4"},
            {"Kc", "100"},
            {"MS", "11"}};
  }

  void Load(HostDb& db) const {
    if (!omit_bc00a02) db.Add("BC00A02", bc00a02);
    if (!omit_bsb0a01) db.Add("BSB0A01", bsb0a01);
    if (!omit_bc06w01) db.Add("BC06W01", bc06w01);
    for (const Row& r : bs1206) db.Add("BS1206", r);
    db.Add("BS1201", bs1201);
    db.Add("BS1203", bs1203);
    db.Add("BS1202P", bs1202p);
    for (const auto& [account, kind] : accounts) {
      db.Add("BS1006", Row{{"SuAu", account}, {"CHARSUAU", kind}});
    }
    for (const Row& r : bs1012) db.Add("BS1012", r);
    for (const Row& r : purchases) db.Add("BC04D02", r);
  }
};

struct Outcome {
  RunResult run;
  Rows journal;
  Rows errors;
};

Outcome Post(const Basis& basis) {
  HostDb db;
  basis.Load(db);
  Outcome out;
  out.run = RunInProcess(db, [](Dml& d, Console& c) { AccrualPost(d, c).Run(); });
  out.journal = db.Rows("BC00S06V");
  out.errors = db.Rows("KodChyba");
  return out;
}

double Num(const Row& row, const std::string& field) { return std::stod(row.at(field)); }

// The decimal value that an amount rounded to hundredths comes close to.
double Hundredths(double x) { return std::round(x * 100) / 100; }

// The journal lines posted to or against `account`, in journal order.
Rows LinesOf(const Rows& journal, const std::string& account) {
  Rows out;
  for (const Row& r : journal) {
    if (r.at("SuAuRid") == account || r.at("SuAuSvz") == account) out.push_back(r);
  }
  return out;
}

void ExpectErrorStop(const Outcome& out, const std::string& message, double poradi) {
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].at("Hlaseni"), message);
  EXPECT_DOUBLE_EQ(Num(out.errors[0], "Poradi"), poradi);
}

// ---------------------------------------------------------------- driver and intake

TEST(AccrualDriver, PostsTheBasisRecordAndEndsWithZero) {
  Outcome out = Post(Basis{});
  EXPECT_EQ(out.run.exit_code, kExitOk);
  EXPECT_TRUE(out.errors.empty());
  ASSERT_EQ(out.journal.size(), 2u);
  EXPECT_EQ(out.run.draws, (std::vector<std::string>{"►P 100 %◄"}));
}

TEST(AccrualDriver, EmptyPurchaseFileEndsAtOnce) {
  Basis b;
  b.purchases.clear();
  Outcome out = Post(b);
  EXPECT_EQ(out.run.exit_code, kExitOk);
  EXPECT_TRUE(out.journal.empty());
  EXPECT_TRUE(out.errors.empty());
  EXPECT_TRUE(out.run.draws.empty());
}

// A record passed over is counted but does not redraw; the next posted one shows the
// percentage reached by then.
TEST(AccrualDriver, ProgressCountsRecordsPassedOver) {
  Basis b;
  Row skipped = Basis::Purchase();
  skipped["Znak"] = "1";
  b.purchases = {Basis::Purchase(), skipped, Basis::Purchase(), Basis::Purchase()};
  Outcome out = Post(b);
  EXPECT_EQ(out.run.exit_code, kExitOk);
  EXPECT_EQ(out.run.draws, (std::vector<std::string>{"►P 25 %◄", "►P 75 %◄", "►P 100 %◄"}));
  EXPECT_EQ(out.journal.size(), 6u);
}

// The number of an error is the record's ordinal, records passed over counted; the
// lines of earlier records stay.
TEST(AccrualDriver, ErrorInFifthRecordWithSecondPassedOverGivesPoradiFive) {
  Basis b;
  b.purchases.clear();
  for (int i = 1; i <= 5; ++i) {
    Row p = Basis::Purchase();
    p["Doklad"] = "00000" + std::to_string(i);
    if (i == 2) p["Znak"] = "1";
    if (i == 5) p["MS"] = "99";
    b.purchases.push_back(p);
  }
  Outcome out = Post(b);
  ExpectErrorStop(out, "Veta neni v BS1201", 5);
  std::vector<std::string> documents;
  for (const Row& r : out.journal) documents.push_back(r.at("Doklad"));
  EXPECT_EQ(documents, (std::vector<std::string>{"2310000001", "2310000001", "2310000003",
                                                 "2310000003", "2310000004", "2310000004"}));
}

// A difference beyond the Real range stops the run like any inconsistency.
TEST(AccrualDriver, ValueBeyondTheRealRangeIsAnErrorStop) {
  Basis b;
  b.purchases[0]["FaktCast"] = "1e38";
  b.purchases[0]["Kc"] = "-1e38";
  Outcome out = Post(b);
  ExpectErrorStop(out, "Hodnota mimo rozsah Real", 1);
  EXPECT_EQ(out.journal.size(), 2u);  // pair 1 went out before the difference
}

struct EligibilityCase {
  const char* kod;
  const char* znak;
  const char* novy_mes;
  bool posted;
};

TEST(AccrualIntake, EligibilityByZnakKodAndNovyMes) {
  const EligibilityCase cases[] = {
      {"2", "1", " ", false},  // Znak other than 0 while Kod is not below 2
      {"3", "5", " ", false},
      {"2", "0", " ", true},  // a blank NovyMes lets it through
      {"2", "0", "5", true},
      {"2", "0", "6", false},  // NovyMes 6 to 9 passes over even with Znak 0
      {"2", "0", "9", false},
      {"0", "1", " ", true},  // with Kod 0 or 1 Znak does not matter
      {"1", "7", "5", true},
      {"1", "7", "6", false},
      {" ", "1", " ", true},  // a blank Kod counts as below 2
  };
  for (const EligibilityCase& c : cases) {
    SCOPED_TRACE(std::string("Kod '") + c.kod + "' Znak '" + c.znak + "' NovyMes '" + c.novy_mes +
                 "'");
    Basis b;
    b.bc06w01["Kod"] = c.kod;
    Row p = Basis::Purchase();
    p["Znak"] = c.znak;
    p["NovyMes"] = c.novy_mes;
    b.purchases = {p};
    Outcome out = Post(b);
    EXPECT_EQ(out.run.exit_code, kExitOk);
    EXPECT_EQ(out.journal.size(), c.posted ? 2u : 0u);
    EXPECT_EQ(out.run.draws.empty(), !c.posted);
  }
}

// A record passed over is not looked up: its missing group and store are no error.
TEST(AccrualIntake, RecordPassedOverIsNotLookedUp) {
  Basis b;
  Row p = Basis::Purchase();
  p["Znak"] = "1";
  p["MS"] = "99";
  p["ZavStrA"] = "00999";
  b.purchases = {p};
  Outcome out = Post(b);
  EXPECT_EQ(out.run.exit_code, kExitOk);
  EXPECT_TRUE(out.errors.empty());
}

struct TypeCase {
  const char* dp;
  const char* znak;
  const char* why;
};

// Not an estimated purchase: the host shows the message, the run ends with exit code
// 1 and no error record, also for a record that would be passed over.
TEST(AccrualIntake, MovementTypeNotAnEstimatedPurchaseEndsWithExitOne) {
  const TypeCase cases[] = {
      {"320", "0", "Nákup 1"},
      {"320", "1", "Nákup 1 on a record that would be passed over"},
      {"399", "0", "movement type missing from BS1206"},
      {"399", "1", "missing, on a record that would be passed over"},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.why);
    Basis b;
    Row bad = Basis::Purchase();
    bad["DP"] = c.dp;
    bad["Znak"] = c.znak;
    bad["MS"] = "99";  // the type check comes before every lookup
    b.purchases = {Basis::Purchase(), bad, Basis::Purchase()};
    Outcome out = Post(b);
    EXPECT_EQ(out.run.exit_code, kExitNotEstimated);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(out.journal.size(), 2u);  // the first record's lines stay
    EXPECT_EQ(out.run.host_messages,
              (std::vector<std::string>{std::string("V číselníku BS1206 neexistuje DP ") + c.dp +
                                        " pro dohadny nakup"}));
  }
}

TEST(AccrualIntake, MovementTypeWithNakupFiveIsAccepted) {
  Basis b;
  b.bs1202p["DP"] = "311";
  Row p = Basis::Purchase();
  p["DP"] = "311";
  b.purchases = {p};
  Outcome out = Post(b);
  EXPECT_EQ(out.run.exit_code, kExitOk);
  EXPECT_EQ(out.journal.size(), 2u);
}

struct LookupCase {
  const char* ms;
  const char* store;
  const char* rule_vykon_od;
  const char* message;
};

// The lookups stop in their order: material group, store, posting rule with "0000".
TEST(AccrualIntake, LookupStopsInTheirOrder) {
  const LookupCase cases[] = {
      {"99", "00999", "0001", "Veta neni v BS1201"},
      {"11", "00999", "0001", "## neni v BS1203"},
      {"11", "00100", "0001", "## neni v BS1202P"},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.message);
    Basis b;
    b.bs1202p["VykonOd"] = c.rule_vykon_od;
    Row p = Basis::Purchase();
    p["MS"] = c.ms;
    p["ZavStrA"] = c.store;
    b.purchases = {p};
    Outcome out = Post(b);
    ExpectErrorStop(out, c.message, 1);
    EXPECT_TRUE(out.journal.empty());
  }
}

struct ItemCase {
  const char* tech_od;
  const char* tech_do;
  const char* expected;
};

TEST(AccrualIntake, ItemInsideItsTechnologyRangeIsPostedElseZeros) {
  const char* item = "100200300400500";
  const ItemCase cases[] = {
      {"100000000000000", item, item},                            // the item is the range's end
      {item, item, item},                                         // and its start
      {"100200300400501", item, "000000000000000"},               // start after the item
      {"100000000000000", "100200300400499", "000000000000000"},  // no range ends there
      {nullptr, nullptr, "000000000000000"},                      // no range at all
  };
  for (const ItemCase& c : cases) {
    SCOPED_TRACE(c.tech_od ? std::string(c.tech_od) + ".." + c.tech_do : "no range");
    Basis b;
    if (c.tech_od) b.bs1012 = {{{"TechOd", c.tech_od}, {"TechDo", c.tech_do}}};
    Outcome out = Post(b);
    ASSERT_EQ(out.journal.size(), 2u);
    EXPECT_EQ(out.journal[0].at("SklPol"), c.expected);
    EXPECT_EQ(out.journal[1].at("SklPol"), c.expected);
  }
}

// ---------------------------------------------------------------- journal writer

TEST(AccrualWriter, LineOfThePairAsWritten) {
  Outcome out = Post(Basis{});
  ASSERT_EQ(out.journal.size(), 2u);
  const Row& first = out.journal[0];
  EXPECT_EQ(first.at("ZavStr"), "52000");  // the store's cost centre
  EXPECT_EQ(first.at("Pozemek"), "00000");
  EXPECT_EQ(first.at("Zakazka"), "00000");
  EXPECT_EQ(first.at("Vykon"), "0000");
  EXPECT_EQ(first.at("SpecVyk"), "00");
  EXPECT_EQ(first.at("Doklad"), "2310000123");  // "2", DP, Doklad: ten characters
  EXPECT_EQ(first.at("DatSplat"), "731000");    // without the fraction
  EXPECT_EQ(first.at("FaktDod"), "FD-1");
  EXPECT_EQ(first.at("SklPol"), "000000000000000");
  EXPECT_EQ(first.at("SuAuRid"), "112100");
  EXPECT_EQ(first.at("SuAuSvz"), "389000");
  EXPECT_EQ(first.at("MnozMat"), "4");
  EXPECT_EQ(first.at("KcsMD"), "100");
  EXPECT_EQ(first.at("KcsDal"), "0");
}

TEST(AccrualWriter, AccountMissingFromBS1006AlwaysStops) {
  for (const char* amount : {"100", "0"}) {
    SCOPED_TRACE(std::string("FaktCast ") + amount);
    Basis b;
    b.accounts.erase("389000");
    b.purchases[0]["FaktCast"] = amount;
    b.purchases[0]["Kc"] = amount;
    Outcome out = Post(b);
    ExpectErrorStop(out, "Neexistuje ucet 389000 v BS1006", 1);
    // The first line of the pair (to 112100) went out before the counter line stopped.
    EXPECT_EQ(out.journal.size(), std::string(amount) == "0" ? 0u : 1u);
  }
}

TEST(AccrualWriter, ZeroCostCentreStopsBeforeTheAccountIsLookedUp) {
  Basis b;
  b.bs1203["ZavStrHosp"] = "00000";
  b.accounts.erase("112100");
  Outcome out = Post(b);
  ExpectErrorStop(out, "ZavStr je 00000", 1);
}

struct ProfitLossCase {
  const char* account;
  const char* charsuau;
  const char* kvyk;
  bool stops;
};

// Pair 1 carries no performance code, so a profit-and-loss material account stops the
// run when KVyk asks for one.
TEST(AccrualWriter, ProfitAndLossAccountNeedsAPerformanceCodeByKVyk) {
  const ProfitLossCase cases[] = {
      {"512000", "1", "0", true},  {"512000", "1", "3", true},  {"612000", "1", "0", true},
      {"512000", "1", "1", false}, {"512000", "1", " ", false}, {"412000", "1", "0", false},
      {"112000", "2", "0", true},  {"312000", "2", "3", true},  {"112000", "3", "0", true},
      {"312000", "1", "0", false},
  };
  for (const ProfitLossCase& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " CHARSUAU " + c.charsuau + " KVyk '" + c.kvyk + "'");
    Basis b;
    b.bsb0a01["KVyk"] = c.kvyk;
    b.bs1201["SuAuRid"] = c.account;
    b.accounts[c.account] = c.charsuau;
    Outcome out = Post(b);
    if (c.stops) {
      ExpectErrorStop(
          out,
          std::string("Ucet ") + c.account + " je vysledkovy ucet musi byt u nich vyplnen vykon",
          1);
      EXPECT_TRUE(out.journal.empty());
    } else {
      EXPECT_EQ(out.run.exit_code, kExitOk);
      EXPECT_EQ(out.journal.size(), 2u);
    }
  }
}

TEST(AccrualWriter, BSB0A01WithoutRecordsReadsBlankKVyk) {
  Basis b;
  b.omit_bsb0a01 = true;
  b.bs1201["SuAuRid"] = "512000";
  b.accounts["512000"] = "1";
  Outcome out = Post(b);
  EXPECT_EQ(out.run.exit_code, kExitOk);
  EXPECT_EQ(out.journal.size(), 2u);
}

// A parameter file without records gives blank parameters: Ucto is not "C", and a
// blank Kod lies below "2", so a record whose Znak is not "0" is posted.
TEST(AccrualDriver, ParameterFilesWithoutRecordsReadAsBlank) {
  for (bool empty_bc00a02 : {false, true}) {
    SCOPED_TRACE(empty_bc00a02 ? "BC00A02 and BC06W01 empty" : "BC06W01 empty");
    Basis b;
    b.omit_bc00a02 = empty_bc00a02;
    b.omit_bc06w01 = true;
    b.bc00a02["Ucto"] = "C";
    b.purchases[0]["Znak"] = "1";
    Outcome out = Post(b);
    EXPECT_EQ(out.run.exit_code, kExitOk);
    EXPECT_TRUE(out.errors.empty());
    ASSERT_EQ(out.journal.size(), 2u);
    EXPECT_EQ(out.journal[1].at("SpecVyk"), empty_bc00a02 ? "00" : "09");
  }
}

// With Ucto "C" the counter lines carry "09", all others "00".
TEST(AccrualWriter, RuleCMarksCounterLines) {
  for (const char* ucto : {"C", "B"}) {
    SCOPED_TRACE(std::string("Ucto ") + ucto);
    Basis b;
    b.bc00a02["Ucto"] = ucto;
    b.purchases[0]["Kc"] = "90";  // a difference pair follows the account pair
    Outcome out = Post(b);
    ASSERT_EQ(out.journal.size(), 4u);
    bool c = std::string(ucto) == "C";
    EXPECT_EQ(out.journal[0].at("SpecVyk"), "00");
    EXPECT_EQ(out.journal[1].at("SpecVyk"), c ? "09" : "00");
    EXPECT_EQ(out.journal[2].at("SpecVyk"), "00");
    EXPECT_EQ(out.journal[3].at("SpecVyk"), "00");
  }
}

// A line whose amounts round to 0 is checked but not appended, and it clears the
// counter-line mark all the same: the difference line after it carries "00".
TEST(AccrualWriter, ZeroLineIsCheckedNotAppendedAndClearsTheMark) {
  Basis b;
  b.bc00a02["Ucto"] = "C";
  b.purchases[0]["FaktCast"] = "0.004";
  b.purchases[0]["Kc"] = "-10";
  Outcome out = Post(b);
  EXPECT_EQ(out.run.exit_code, kExitOk);
  ASSERT_EQ(out.journal.size(), 2u);  // the difference pair only
  EXPECT_EQ(out.journal[0].at("SuAuRid"), "112100");
  EXPECT_EQ(out.journal[0].at("KcsDal"), "10");
  EXPECT_EQ(out.journal[0].at("SpecVyk"), "00");

  b.accounts.erase("389000");
  ExpectErrorStop(Post(b), "Neexistuje ucet 389000 v BS1006", 1);
}

struct RoundingCase {
  const char* fakt_cast;
  double rounded;
};

TEST(AccrualWriter, AmountsRoundToHundredthsHalvesAwayFromZero) {
  const RoundingCase cases[] = {
      {"2.125", 2.13}, {"-2.125", -2.13}, {"7.375", 7.38}, {"12.371", 12.37}, {"-0.006", -0.01},
  };
  for (const RoundingCase& c : cases) {
    SCOPED_TRACE(c.fakt_cast);
    Basis b;
    b.purchases[0]["FaktCast"] = c.fakt_cast;
    b.purchases[0]["Kc"] = c.fakt_cast;
    Outcome out = Post(b);
    ASSERT_EQ(out.journal.size(), 2u);
    EXPECT_NEAR(Num(out.journal[0], "KcsMD"), c.rounded, 1e-9);
    // The counter line carries exactly what the first line carried.
    EXPECT_EQ(out.journal[1].at("KcsDal"), out.journal[0].at("KcsMD"));
    EXPECT_EQ(out.journal[1].at("KcsMD"), "0");
  }
}

// ---------------------------------------------------------------- account pairs

struct StrojCase {
  const char* material;
  const char* counter;
  const char* stroj_first;
  const char* stroj_counter;
};

TEST(AccrualPairs, FirstPairStrojByTheFirstCharacterOfTheLinesAccount) {
  const StrojCase cases[] = {
      {"112100", "389000", "0000", "000000"},
      {"312100", "712000", "000000", "000000"},
      {"712100", "121000", "000000", "0000"},
      {"112100", "221000", "0000", "0000"},
  };
  for (const StrojCase& c : cases) {
    SCOPED_TRACE(std::string(c.material) + " / " + c.counter);
    Basis b;
    b.bs1201["SuAuRid"] = c.material;
    b.bs1202p["SuAuSvz"] = c.counter;
    b.accounts = {{c.material, "1"}, {c.counter, "1"}};
    Outcome out = Post(b);
    ASSERT_EQ(out.journal.size(), 2u);
    const Row& first = out.journal[0];
    const Row& counter = out.journal[1];
    EXPECT_EQ(first.at("SuAuRid"), c.material);
    EXPECT_EQ(first.at("SuAuSvz"), c.counter);
    EXPECT_EQ(first.at("Stroj"), c.stroj_first);
    EXPECT_EQ(counter.at("SuAuRid"), c.counter);
    EXPECT_EQ(counter.at("SuAuSvz"), c.material);
    EXPECT_EQ(counter.at("Stroj"), c.stroj_counter);
    EXPECT_EQ(counter.at("FaktDod"), "FN-2");  // the new supplier document
    EXPECT_EQ(counter.at("Vykon"), "0000");
  }
}

struct SecondPairCase {
  const char* rid2;
  const char* svz2;
  const char* vykon_b;
  const char* vykon_first;
  const char* vykon_counter;
};

// The rule's performance code goes only onto a line whose own account starts with 3.
TEST(AccrualPairs, SecondPairVykonByItsOwnAccount) {
  const SecondPairCase cases[] = {
      {"312000", "399000", "0150", "0150", "0150"},
      {"312000", "112000", "0150", "0150", "0000"},
      {"112000", "312000", "0150", "0000", "0150"},
      {"312000", "399000", "0000", "0000", "0000"},
  };
  for (const SecondPairCase& c : cases) {
    SCOPED_TRACE(std::string(c.rid2) + " / " + c.svz2 + " VykonB " + c.vykon_b);
    Basis b;
    b.bs1202p["SuAuSvz"] = "000000";  // pair 2 only
    b.bs1202p["SuAuRidIIUc"] = c.rid2;
    b.bs1202p["SuAuSvzIIUc"] = c.svz2;
    b.bs1202p["VykonB"] = c.vykon_b;
    b.accounts = {{c.rid2, "1"}, {c.svz2, "1"}};
    Outcome out = Post(b);
    ASSERT_EQ(out.journal.size(), 2u);
    const Row& first = out.journal[0];
    const Row& counter = out.journal[1];
    EXPECT_EQ(first.at("SuAuRid"), c.rid2);
    EXPECT_EQ(first.at("SuAuSvz"), c.svz2);
    EXPECT_EQ(first.at("Vykon"), c.vykon_first);
    EXPECT_EQ(first.at("Stroj"), "000000");
    EXPECT_EQ(first.at("FaktDod"), "FD-1");
    EXPECT_EQ(first.at("KcsMD"), "100");
    EXPECT_EQ(counter.at("SuAuRid"), c.svz2);
    EXPECT_EQ(counter.at("SuAuSvz"), c.rid2);
    EXPECT_EQ(counter.at("Vykon"), c.vykon_counter);
    EXPECT_EQ(counter.at("Stroj"), "000000");
    EXPECT_EQ(counter.at("FaktDod"), "FN-2");
    EXPECT_EQ(counter.at("KcsDal"), "100");
  }
}

// A performance code on the line satisfies the profit-and-loss check.
TEST(AccrualPairs, SecondPairPerformanceCodeSatisfiesTheProfitAndLossCheck) {
  Basis b;
  b.bsb0a01["KVyk"] = "0";
  b.bs1202p["SuAuRidIIUc"] = "312000";
  b.bs1202p["SuAuSvzIIUc"] = "399000";
  b.bs1202p["VykonB"] = "0150";
  b.accounts["312000"] = "3";
  b.accounts["399000"] = "1";
  Outcome out = Post(b);
  EXPECT_EQ(out.run.exit_code, kExitOk);
  EXPECT_EQ(out.journal.size(), 4u);
}

TEST(AccrualPairs, BothPairsInOrderWithNegativeAmount) {
  Basis b;
  b.bs1202p["SuAuRidIIUc"] = "312000";
  b.bs1202p["SuAuSvzIIUc"] = "399000";
  b.accounts["312000"] = "1";
  b.accounts["399000"] = "1";
  b.purchases[0]["FaktCast"] = "-55.5";
  b.purchases[0]["Kc"] = "-55.5";
  Outcome out = Post(b);
  ASSERT_EQ(out.journal.size(), 4u);
  const char* order[][2] = {
      {"112100", "389000"}, {"389000", "112100"}, {"312000", "399000"}, {"399000", "312000"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out.journal[i].at("SuAuRid"), order[i][0]);
    EXPECT_EQ(out.journal[i].at("SuAuSvz"), order[i][1]);
    bool first = i % 2 == 0;
    EXPECT_EQ(out.journal[i].at("KcsMD"), first ? "-55.5" : "0");
    EXPECT_EQ(out.journal[i].at("KcsDal"), first ? "0" : "-55.5");
  }
}

TEST(AccrualPairs, RuleWithoutPairsGivesNoLines) {
  Basis b;
  b.bs1202p["SuAuSvz"] = "000000";
  Outcome out = Post(b);
  EXPECT_EQ(out.run.exit_code, kExitOk);
  EXPECT_TRUE(out.journal.empty());
}

// ---------------------------------------------------------------- difference pair

TEST(AccrualDifference, PairAgainstTheStoreAccount) {
  Basis b;
  b.bc00a02["Ucto"] = "C";
  b.purchases[0]["Kc"] = "90.125";
  b.bs1202p["SuAuSvz"] = "389000";
  Outcome out = Post(b);
  ASSERT_EQ(out.journal.size(), 4u);
  const Row& first = out.journal[2];
  const Row& counter = out.journal[3];
  EXPECT_EQ(first.at("SuAuRid"), "112100");
  EXPECT_EQ(first.at("SuAuSvz"), "131000");
  EXPECT_EQ(first.at("KcsMD"), "0");
  EXPECT_NEAR(Num(first, "KcsDal"), 9.88, 1e-9);  // 9.875 rounded
  EXPECT_EQ(first.at("Vykon"), "0000");
  EXPECT_EQ(first.at("SklPol"), "000000000000000");
  EXPECT_EQ(first.at("MnozMat"), "0");
  EXPECT_EQ(first.at("ZavStr"), "52000");
  EXPECT_EQ(first.at("DatSplat"), "0");
  EXPECT_EQ(first.at("FaktDod"), "FD-1");  // not the counter line's FaktDodNova
  EXPECT_EQ(first.at("Stroj"), "000000");  // not the "0000" of pair 1's counter line
  EXPECT_EQ(first.at("SpecVyk"), "00");
  EXPECT_EQ(counter.at("SuAuRid"), "131000");
  EXPECT_EQ(counter.at("SuAuSvz"), "112100");
  EXPECT_EQ(counter.at("KcsMD"), first.at("KcsDal"));
  EXPECT_EQ(counter.at("KcsDal"), "0");
  EXPECT_EQ(counter.at("Vykon"), "0150");  // the store's
  EXPECT_EQ(counter.at("ZavStr"), "52000");
  EXPECT_EQ(counter.at("SpecVyk"), "00");
}

TEST(AccrualDifference, TinyDifferenceIsCheckedButNothingAppended) {
  Basis b;
  b.purchases[0]["FaktCast"] = "100.004";
  Outcome out = Post(b);
  EXPECT_EQ(out.run.exit_code, kExitOk);
  EXPECT_EQ(out.journal.size(), 2u);  // pair 1 only
  EXPECT_TRUE(LinesOf(out.journal, "131000").empty());

  b.accounts.erase("131000");
  ExpectErrorStop(Post(b), "Neexistuje ucet 131000 v BS1006", 1);
}

TEST(AccrualDifference, EqualAmountsGiveNoPairEvenWithZeroStoreAccount) {
  Basis b;
  b.bs1203["SuAu"] = "000000";
  Outcome out = Post(b);
  EXPECT_EQ(out.run.exit_code, kExitOk);
  EXPECT_EQ(out.journal.size(), 2u);
}

struct StoreAccountCase {
  const char* store_account;
  const char* material;
  const char* expected;
};

TEST(AccrualDifference, StoreAccountXCompletion) {
  const StoreAccountCase cases[] = {
      {"XXX500", "131200", "131500"},  // all three
      {"1X1500", "112100", "112500"},  // only the second
      {"12X500", "131200", "131500"},  // only the third
      {"131X00", "112100", "131X00"},  // an X further on is kept
      {"XXX000", "000000", "000000"},  // completes to zeros: refused below
  };
  for (const StoreAccountCase& c : cases) {
    SCOPED_TRACE(std::string(c.store_account) + " with " + c.material);
    Basis b;
    b.bs1203["SuAu"] = c.store_account;
    b.bs1201["SuAuRid"] = c.material;
    b.bs1202p["SuAuSvz"] = "000000";  // no pair 1: RidD is the rule's second account
    b.bs1202p["SuAuRidIIUc"] = "112900";
    b.bs1202p["SuAuSvzIIUc"] = "389000";
    b.accounts = {{c.expected, "1"}, {"112900", "1"}, {"389000", "1"}};
    b.purchases[0]["Kc"] = "90";
    Outcome out = Post(b);
    if (std::string(c.expected) == "000000") {
      ExpectErrorStop(out, "Nulovy ucet v BS1203", 1);
      continue;
    }
    ASSERT_EQ(out.journal.size(), 4u);
    EXPECT_EQ(out.journal[2].at("SuAuRid"), "112900");
    EXPECT_EQ(out.journal[2].at("SuAuSvz"), c.expected);
    EXPECT_EQ(out.journal[3].at("SuAuRid"), c.expected);
    EXPECT_EQ(out.journal[3].at("SuAuSvz"), "112900");
  }
}

struct ZeroAccountCase {
  const char* second_account;
  const char* store_account;
  const char* message;
};

// The purchase account is checked before the store account.
TEST(AccrualDifference, ZeroAccountsStopInTheirOrder) {
  const ZeroAccountCase cases[] = {
      {"000000", "000000", "Nulovy ucet v BS1201 nebo BS1202 SuAuRidIIUc"},
      {"000000", "131000", "Nulovy ucet v BS1201 nebo BS1202 SuAuRidIIUc"},
      {"112900", "000000", "Nulovy ucet v BS1203"},
  };
  for (const ZeroAccountCase& c : cases) {
    SCOPED_TRACE(c.message);
    Basis b;
    b.bs1202p["SuAuSvz"] = "000000";
    b.bs1202p["SuAuRidIIUc"] = c.second_account;
    b.bs1202p["SuAuSvzIIUc"] = "389000";
    b.bs1203["SuAu"] = c.store_account;
    b.accounts["112900"] = "1";
    b.purchases[0]["Kc"] = "90";
    ExpectErrorStop(Post(b), c.message, 1);
  }
}

// ---------------------------------------------------------------- natural units

struct NaturCase {
  const char* priz;
  // Debit and credit of the natural-unit line; the mirror line has them exchanged.
  const char* nat_md;
  const char* nat_dal;
};

// F is FaktCast, K is Kc, M is MnozMatA.
double Pick(const std::string& what, double f, double k, double m) {
  if (what == "F") return f;
  if (what == "K") return k;
  if (what == "-K") return -k;
  if (what == "M") return m;
  return 0;
}

TEST(AccrualNaturalUnits, AmountsByPriz1211ForNaturalUnitAndMirrorLines) {
  const double f = 10.5, k = 8.25, m = 3.333;
  const NaturCase cases[] = {
      {"0", "M", "0"}, {"1", "0", "M"},   {"2", "M", "F"}, {"3", "F", "F"},
      {"4", "K", "K"}, {"5", "-K", "-K"}, {"6", "0", "0"}, {" ", "0", "0"},
  };
  for (const char* natur : {"998100", "911000"}) {
    bool group_998 = std::string(natur) == "998100";
    for (const NaturCase& c : cases) {
      SCOPED_TRACE(std::string(natur) + " Priz1211 '" + c.priz + "'");
      Basis b;
      b.bs1202p["SuAuNatur"] = natur;
      b.bs1202p["Priz1211"] = c.priz;
      b.accounts[natur] = "9";
      b.purchases[0]["FaktCast"] = "10.5";
      b.purchases[0]["Kc"] = "8.25";
      b.purchases[0]["MnozMatA"] = "3.333";
      Outcome out = Post(b);
      EXPECT_EQ(out.run.exit_code, kExitOk);
      Rows lines = LinesOf(out.journal, natur);
      double md = Pick(c.nat_md, f, k, m), dal = Pick(c.nat_dal, f, k, m);
      if (md == 0 && dal == 0) {
        EXPECT_TRUE(lines.empty());
        continue;
      }
      ASSERT_EQ(lines.size(), group_998 ? 2u : 1u);
      const Row& nat = lines[0];
      EXPECT_EQ(nat.at("SuAuRid"), natur);
      EXPECT_EQ(nat.at("SuAuSvz"), group_998 ? "998000" : "000000");
      EXPECT_NEAR(Num(nat, "KcsMD"), Hundredths(md), 1e-9);
      EXPECT_NEAR(Num(nat, "KcsDal"), Hundredths(dal), 1e-9);
      EXPECT_EQ(nat.at("ZavStr"), "52000");
      EXPECT_EQ(nat.at("SklPol"), "000000000000000");
      EXPECT_NEAR(Num(nat, "MnozMat"), m, 1e-9);
      EXPECT_EQ(nat.at("Vykon"), "0000");
      EXPECT_EQ(nat.at("SpecVyk"), "00");
      EXPECT_EQ(nat.at("DatSplat"), "0");
      EXPECT_EQ(nat.at("FaktDod"), "FD-1");
      EXPECT_EQ(nat.at("Stroj"), "000000");
      if (!group_998) continue;
      const Row& mirror = lines[1];
      EXPECT_EQ(mirror.at("SuAuRid"), "998000");
      EXPECT_EQ(mirror.at("SuAuSvz"), natur);
      EXPECT_EQ(mirror.at("KcsMD"), nat.at("KcsDal"));
      EXPECT_EQ(mirror.at("KcsDal"), nat.at("KcsMD"));
      EXPECT_EQ(mirror.at("MnozMat"), nat.at("MnozMat"));
    }
  }
}

// A "998" natural-unit account with nothing invoiced gives neither line; another
// account still gets its line.
TEST(AccrualNaturalUnits, ZeroInvoicedAmount) {
  for (const char* natur : {"998100", "911000"}) {
    SCOPED_TRACE(natur);
    Basis b;
    b.bs1202p["SuAuNatur"] = natur;
    b.bs1202p["Priz1211"] = "5";
    b.accounts[natur] = "9";
    b.purchases[0]["FaktCast"] = "0";
    b.purchases[0]["Kc"] = "8.25";
    Outcome out = Post(b);
    EXPECT_EQ(out.run.exit_code, kExitOk);
    Rows lines = LinesOf(out.journal, natur);
    if (std::string(natur) == "998100") {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].at("SuAuSvz"), "000000");
      EXPECT_EQ(lines[0].at("KcsMD"), "-8.25");
      EXPECT_EQ(lines[0].at("KcsDal"), "-8.25");
    }
  }
}

// ---------------------------------------------------------------- host calls

struct Traced {
  int exit_code = -1;
  std::vector<std::string> trace;
};

Traced TraceRun(const Basis& basis) {
  HostDb db;
  basis.Load(db);
  RunResult r = RunInProcess(
      db, [](Dml& d, Console& c) { AccrualPost(d, c).Run(); }, std::string("7"), /*trace=*/true);
  return {r.exit_code, r.trace};
}

using Lines = std::vector<std::string>;

// The trace from the first line that equals `from` (included) to the end.
Lines From(const Lines& trace, const std::string& from) {
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace[i] == from) return Lines(trace.begin() + static_cast<long>(i), trace.end());
  }
  ADD_FAILURE() << "no call " << from;
  return {};
}

// Reads of code-list fields are left out: the posting stages may read a field of the
// current record at any time before they use it.
Lines WithoutCodeListReads(const Lines& trace) {
  Lines out;
  for (const std::string& l : trace) {
    if (l.rfind("GetString BS1", 0) == 0) continue;
    out.push_back(l);
  }
  return out;
}

Lines Concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Lines kCloseAll{"CloseFile BS1201", "CloseFile BS1202P",  "CloseFile BS1203",
                      "CloseFile BS1012", "CloseFile BC00S06V", "CloseFile BC04D02",
                      "CloseFile BC06W01"};

// One line of the writer: account lookup, then the fifteen fields in their order.
Lines WriterCalls(const std::string& account) {
  return {
      "KeyByName BS1006 ''",           "KeySearch BS1006 " + account, "ReadRecord BS1006",
      "SetString BC00S06V.ZavStr",     "SetString BC00S06V.Pozemek",  "SetString BC00S06V.Vykon",
      "SetString BC00S06V.SpecVyk",    "SetString BC00S06V.Stroj",    "SetString BC00S06V.Zakazka",
      "SetString BC00S06V.Doklad",     "SetReal BC00S06V.DatSplat",   "SetString BC00S06V.FaktDod",
      "SetString BC00S06V.SklPol",     "SetString BC00S06V.SuAuRid",  "SetString BC00S06V.SuAuSvz",
      "SetReal BC00S06V.MnozMat",      "SetReal BC00S06V.KcsDal",     "SetReal BC00S06V.KcsMD",
      "SetBufferFirstByte BC00S06V 0", "AppendRecord BC00S06V"};
}

TEST(AccrualHostCalls, StartUpResolvesReadsParametersAndOpensInOrder) {
  Traced t = TraceRun(Basis{});
  ASSERT_EQ(t.exit_code, kExitOk);
  Lines files;
  for (const char* f : {"BC00S06V", "BC04D02", "BS1202P", "BS1203", "BS1012", "BS1201", "BC06W01",
                        "BSB0A01", "BS1206", "BS1006", "BC00A02"}) {
    files.push_back(std::string("FileByName ") + f);
  }
  Lines fields;
  const std::pair<const char*, std::vector<const char*>> rows[] = {
      {"BC00A02", {"Ucto"}},
      {"BSB0A01", {"KVyk"}},
      {"BC06W01", {"Kod"}},
      {"BS1202P",
       {"MatSkup", "DP", "VykonOd", "VykonDo", "SuAuSvz", "SuAuRidIIUc", "SuAuSvzIIUc", "VykonB",
        "SuAuNatur", "Priz1211"}},
      {"BS1203", {"ZavStrSkl", "ZavStrHosp", "VykonB", "SuAu", "ProcRozvrNP", "UcetRozvrNP"}},
      {"BC00S06V",
       {"ZavStr", "Pozemek", "Vykon", "SpecVyk", "Stroj", "Zakazka", "Doklad", "DatSplat",
        "FaktDod", "SklPol", "SuAuRid", "SuAuSvz", "MnozMat", "KcsMD", "KcsDal"}},
      {"BS1012", {"TechOd", "TechDo"}},
      {"BC04D02",
       {"SklPolA", "FaktDodNova", "ZavStrA", "Doklad", "DatumIII", "FaktDod", "FaktCast",
        "MnozMatA", "Kc", "Znak", "NovyMes"}},
      {"BS1201", {"SuAuRid"}},
      {"BC04D02", {"DP", "MS"}},
      {"BS1206", {"Nákup", "DP"}},
      {"BS1006", {"CHARSUAU"}},
  };
  for (const auto& [file, names] : rows) {
    for (const char* n : names) fields.push_back(std::string("FieldByName ") + file + "." + n);
  }
  // One BC00A02 record: the last one is record 0.
  Lines parameters_and_opens{
      "OpenFile BC00A02 2",      "ReadRecord BC00A02",      "HandleRecordCount BC00A02",
      "SeekRecord BC00A02 0",    "GetString BC00A02.Ucto",  "CloseFile BC00A02",
      "OpenFile BS1201 2",       "OpenFile BS1202P 2",      "OpenFile BS1203 2",
      "OpenFile BS1012 2",       "OpenForWriting BC00S06V", "OpenFile BC04D02 2",
      "OpenFileDefault BC06W01", "OpenFile BSB0A01 2",      "ReadRecord BSB0A01",
      "OpenFile BS1206 2",       "OpenFile BS1006 2",       "GetString BSB0A01.KVyk",
      "CloseFile BSB0A01",       "ReadRecord BC06W01",      "GetString BC06W01.Kod",
      "CloseFile BC06W01",       "RecordCount BC04D02",     "ReadRecord BC04D02"};
  Lines expected = Concat({{"Connect"}, files, fields, parameters_and_opens});
  Lines got(t.trace.begin(),
            t.trace.begin() + static_cast<long>(std::min(t.trace.size(), expected.size())));
  EXPECT_EQ(got, expected);
}

// A posted record, then one passed over, then the normal end: the intake's reads and
// searches in their order, the writer's fields, the end test at the foot of the loop
// and the closing list.
TEST(AccrualHostCalls, RecordPostedRecordPassedOverAndTheEnd) {
  Basis b;
  Row skipped = Basis::Purchase();
  skipped["Znak"] = "1";  // with Kod "2": passed over before NovyMes is read
  b.purchases = {Basis::Purchase(), skipped};
  Traced t = TraceRun(b);
  ASSERT_EQ(t.exit_code, kExitOk);
  Lines check_type{"ReadRecord BC04D02",  "GetString BC04D02.DP", "GetString BC04D02.Znak",
                   "KeyByName BS1206 ''", "KeySearch BS1206 310", "ReadRecord BS1206"};
  Lines posted{"GetString BC04D02.NovyMes",
               "GetString BC04D02.SklPolA",
               "GetString BC04D02.FaktDodNova",
               "GetString BC04D02.ZavStrA",
               "GetString BC04D02.Doklad",
               "GetReal BC04D02.DatumIII",
               "GetString BC04D02.FaktDod",
               "GetReal BC04D02.FaktCast",
               "GetReal BC04D02.MnozMatA",
               "GetString BC04D02.MS",
               "GetReal BC04D02.Kc",
               "KeyByName BS1012 ''",
               "KeySearch BS1012 100200300400500",
               "KeyByName BS1201 ''",
               "KeySearch BS1201 11",
               "ReadRecord BS1201",
               "KeyByName BS1203 ''",
               "KeySearch BS1203 00100",
               "ReadRecord BS1203",
               "KeyByName BS1202P ''",
               "KeySearch BS1202P 310|11|0000",
               "ReadRecord BS1202P"};
  Lines expected = Concat({check_type,
                           posted,
                           WriterCalls("112100"),
                           WriterCalls("389000"),
                           {"AtEnd BC04D02"},
                           check_type,
                           {"AtEnd BC04D02"},
                           kCloseAll,
                           {"Disconnect"}});
  EXPECT_EQ(WithoutCodeListReads(From(t.trace, "ReadRecord BC04D02")), expected);
}

TEST(AccrualHostCalls, ErrorStopAppendsKodChybaAndClosesTheList) {
  Basis b;
  b.purchases[0]["MS"] = "99";
  Traced t = TraceRun(b);
  ASSERT_EQ(t.exit_code, kExitErrorStop);
  Lines expected =
      Concat({{"KeySearch BS1201 99", "FileByName KodChyba", "FieldByName KodChyba.Hlaseni",
               "FieldByName KodChyba.Poradi", "OpenForWriting KodChyba",
               "SetString KodChyba.Hlaseni", "SetReal KodChyba.Poradi", "AppendRecord KodChyba"},
              kCloseAll,
              {"Disconnect"}});
  EXPECT_EQ(From(t.trace, "KeySearch BS1201 99"), expected);
}

// Not an estimated purchase: the host shows the message and the run ends; no error
// record, no file closed.
TEST(AccrualHostCalls, MovementTypeStopClosesNothing) {
  Basis b;
  b.purchases[0]["DP"] = "320";
  Traced t = TraceRun(b);
  ASSERT_EQ(t.exit_code, kExitNotEstimated);
  EXPECT_EQ(
      WithoutCodeListReads(From(t.trace, "KeySearch BS1206 320")),
      (Lines{"KeySearch BS1206 320", "ReadRecord BS1206",
             "HostMessage V číselníku BS1206 neexistuje DP 320 pro dohadny nakup", "Disconnect"}));
}

}  // namespace
}  // namespace fand
