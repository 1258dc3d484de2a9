#include "bench/installation.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "host/storage/postgres/pg_records.h"
#include "host/storage/postgres/pg_schema.h"
#include "host/storage/postgres/pq.h"
#include "host/storage/records.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"

namespace fand::bench {
namespace {

using host::Connection;
using host::QuoteIdentifier;
using host::Statement;

// A value of a row: a text (UTF-8), a number (Real) or a flag.
struct Flag {
  bool v;
};
using Value = std::variant<std::string, double, Flag>;

class Table {
 public:
  Table(Connection& db, const std::string& name, const std::vector<std::string>& columns)
      : st_(db.Prepare(Sql(name, columns))), columns_(columns.size()) {}

  void Row(const std::vector<Value>& values) {
    st_.Reset();
    for (std::size_t i = 0; i < values.size() && i < columns_; ++i) {
      int at = static_cast<int>(i) + 1;
      if (const auto* s = std::get_if<std::string>(&values[i])) {
        st_.BindText(at, *s);
      } else if (const auto* d = std::get_if<double>(&values[i])) {
        st_.BindDouble(at, *d);
      } else {
        st_.BindInt(at, std::get<Flag>(values[i]).v ? 1 : 0);
      }
    }
    st_.Step();
  }

 private:
  static std::string Sql(const std::string& name, const std::vector<std::string>& columns) {
    std::string names, marks;
    for (const std::string& c : columns) {
      names += (names.empty() ? "" : ", ") + QuoteIdentifier(c);
      marks += marks.empty() ? "?" : ", ?";
    }
    return "INSERT INTO " + QuoteIdentifier(name) + " (" + names + ") VALUES (" + marks + ")";
  }
  Statement st_;
  std::size_t columns_;
};

std::string Fmt(const char* format, long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Hundredths, as amounts are entered.
double Cents(double v) { return std::round(v * 100) / 100; }

constexpr const char* kOwnNodeStore = "19600";
constexpr const char* kOtherNodeStore = "19700";
constexpr const char* kRuleNineStore = "19500";

struct Codes {
  const InstallationSize& size;

  std::string Store(int s) const { return Fmt("1%02d00", s + 1); }       // 10100, 10200, ...
  std::string Economic(int s) const { return Fmt("5%02d00", s + 1); }    // its cost centre
  std::string Group(int g) const { return Fmt("%02d", g + 1); }          // 01 .. (never 97, 99)
  std::string Material(int g) const { return Fmt("112%03d", g + 1); }    // group's account
  std::string Performance(int v) const { return Fmt("%02d00", v + 1); }  // 0100, 0200, ...
  std::string IssueCounter(int v) const { return Fmt("50%02d00", v + 1); }
  std::string ProductionCounter(int v) const { return Fmt("58%02d00", v + 1); }
  std::string CostCentre(int c) const { return Fmt("2%02d00", c + 1); }
  // Every tenth item lies in the technology range, every fiftieth is not posted by value.
  std::string Item(int i) const { return i % 10 == 9 ? Fmt("25%04d", i + 1) : Fmt("1%05d", i + 1); }
  std::string Item15(int i) const { return Item(i) + "000000010"; }
  int GroupOf(int i) const { return i % size.groups; }
  int StoreOf(int i) const { return (i / size.groups) % size.stores; }
  double PriceOf(int i) const { return Cents(5 + (i * 37 % 1000) / 10.0); }
};

}  // namespace

void GenerateInstallation(const std::string& path, const InstallationSize& size) {
  Connection db(path, Connection::Mode::kExisting);
  db.Exec("BEGIN");
  Codes c{size};
  const std::string sale_performance = "0500";

  Table(db, "BSB0A01", {"KVyk"}).Row({std::string("0")});
  Table(db, "BC00A02", {"Ucto", "UzelFyz", "KODP", "Objekt99"})
      .Row({std::string("A"), std::string("001"), std::string("1"), Flag{false}});
  Table(db, "BC06W01", {"Kod"}).Row({std::string("1")});

  // Movement types: those of the example installation.
  {
    Table t(db, "BS1206",
            {"DP", "Příj_výdej", "PočStav", "AutPřev", "RucPrev", "PřevDP", "Nákup", "DoúčtCeny",
             "Prodej", "OBJ", "VlVyr", "ProcRozvrNP", "KD"});
    struct Type {
      const char *dp, *pv;
      bool opening;
      const char *nakup, *prodej;
      double overhead;
      const char* kd;
      const char* aut = "";      // AutPřev: "S" a store transfer, "1"/"3" own production
      const char* prev = "000";  // PřevDP: the type of the second side
      bool own = false;          // VlVyr
    };
    for (const Type& y : {Type{"001", "P", true, "0", "N", 0, ""},
                          Type{"101", "P", false, "1", "N", 0, ""},
                          Type{"102", "P", false, "0", "N", 0, ""},
                          Type{"103", "P", false, "2", "N", 21, ""},
                          Type{"201", "V", false, "0", "N", 0, ""},
                          Type{"202", "V", false, "0", "S", 0, ""},
                          Type{"299", "V", false, "0", "N", 0, "J"},
                          Type{"301", "P", false, "3", "N", 0, ""},
                          Type{"302", "P", false, "5", "N", 0, ""},
                          Type{"203", "V", false, "0", "N", 0, ""},
                          Type{"401", "V", false, "0", "N", 0, "", "S", "402"},
                          Type{"402", "P", false, "0", "N", 0, ""},
                          Type{"501", "P", false, "0", "N", 0, "", "1", "502", true},
                          Type{"502", "P", false, "0", "N", 0, ""},
                          Type{"503", "P", false, "0", "N", 0, "", "3", "504", true},
                          Type{"504", "P", false, "0", "N", 0, ""},
                          Type{"121", "P", false, "0", "N", 0, ""},
                          Type{"131", "V", false, "1", "N", 0, ""},
                          Type{"211", "V", false, "0", "N", 0, ""},
                          Type{"212", "V", false, "0", "N", 0, ""},
                          Type{"213", "V", false, "0", "N", 0, ""},
                          Type{"214", "V", false, "0", "N", 0, ""},
                          Type{"215", "V", false, "0", "N", 0, ""}}) {
      t.Row({std::string(y.dp), std::string(y.pv), Flag{y.opening}, std::string(y.aut), Flag{false},
             std::string(y.prev), std::string(y.nakup), Flag{false}, std::string(y.prodej),
             std::string("N"), Flag{y.own}, y.overhead, std::string(y.kd)});
    }
  }

  // Accounts: every one that a rule, group or store names, and the rest of a chart.
  {
    Table t(db, "BS1006", {"SuAu", "CHARSUAU"});
    for (const char* a : {"111900", "112000", "321000", "389000"})
      t.Row({std::string(a), std::string("1")});
    for (const char* a : {"504000", "548100", "648100"}) t.Row({std::string(a), std::string("2")});
    for (const char* a : {"911000", "998000", "998100"}) t.Row({std::string(a), std::string("9")});
    for (int g = 0; g < size.groups; ++g) t.Row({c.Material(g), std::string("1")});
    for (int v = 0; v < size.performance_codes; ++v) {
      t.Row({c.IssueCounter(v), std::string("2")});
      t.Row({c.ProductionCounter(v), std::string("2")});
    }
    for (int k = 0; k < size.extra_accounts; ++k) t.Row({Fmt("7%05d", k), std::string("1")});
  }

  // Material groups, stores and their nodes.
  {
    Table g(db, "BS1201", {"MatSkup", "SuAuRid", "Druh_MS"});
    for (int k = 0; k < size.groups; ++k) g.Row({c.Group(k), c.Material(k), c.Group(k % 3)});
    Table s(
        db, "BS1203",
        {"ZavStrSkl", "ZavStrHosp", "VykonB", "SuAu", "ProcRozvrNP", "UcetRozvrNP", "TypSklad"});
    Table w(db, "BC00W01", {"ZavStr", "UzelFyz"});
    for (int k = 0; k < size.stores; ++k) {
      s.Row({c.Store(k), c.Economic(k), std::string("0000"), std::string("112000"),
             k % 4 == 0 ? 10.0 : 0.0, std::string("111900"), std::string("M")});
      w.Row({c.Store(k), std::string("001")});
    }
    // The receiving stores of transfers, one in the own node and one in the other, and
    // a store whose account is completed from the material account (rule 9).
    s.Row({std::string(kOwnNodeStore), std::string("59600"), std::string("0000"),
           std::string("112000"), 0.0, std::string("111900"), std::string("M")});
    w.Row({std::string(kOwnNodeStore), std::string("001")});
    s.Row({std::string(kOtherNodeStore), std::string("59700"), std::string("0000"),
           std::string("112000"), 0.0, std::string("111900"), std::string("M")});
    w.Row({std::string(kOtherNodeStore), std::string("002")});
    s.Row({std::string(kRuleNineStore), std::string("59500"), std::string("0150"),
           std::string("XXX000"), 0.0, std::string("111900"), std::string("M")});
    w.Row({std::string(kRuleNineStore), std::string("001")});
    // A store that is not a material store: the skip rule passes its movements over.
    s.Row({std::string("19900"), std::string("59900"), std::string("0000"), std::string("112000"),
           0.0, std::string("111900"), std::string("N")});
    w.Row({std::string("19900"), std::string("001")});
    Table d(db, "BC00D01", {"UzelFyz", "UzelLog"});
    d.Row({std::string("001"), std::string("01")});
    d.Row({std::string("002"), std::string("02")});
    Table r(db, "BS1012", {"TechOd", "TechDo", "OblZaj"});
    r.Row({std::string("250000000000000"), std::string("259999999999999"), std::string("0")});
    r.Row({std::string("260000000000000"), std::string("269999999999999"), std::string("1")});
  }

  // Posting rules: every (type, group, performance code) a movement or purchase carries.
  {
    Table t(db, "BS1202P",
            {"DP", "MatSkup", "VykonOd", "VykonDo", "SuAuSvz", "SuAuRidIIUc", "SuAuSvzIIUc",
             "VykonB", "SuAuNatur", "Priz1211", "DanSP"});
    auto rule = [&](const char* dp, int g, const std::string& v, const std::string& counter,
                    const std::string& natur = "000000", const std::string& priz = "0",
                    const std::string& dan_sp = "0", const std::string& second = "000000",
                    const std::string& second_counter = "000000") {
      t.Row({std::string(dp), c.Group(g), v, v, counter, second, second_counter,
             std::string("0000"), natur, priz, dan_sp});
    };
    for (int g = 0; g < size.groups; ++g) {
      rule("101", g, "0000", "321000");
      rule("103", g, "0000", "321000");
      for (int v = 0; v < size.performance_codes; ++v) {
        rule("102", g, c.Performance(v), c.ProductionCounter(v));
        rule("201", g, c.Performance(v), c.IssueCounter(v));
        rule("203", g, c.Performance(v), c.IssueCounter(v), "998000", "1");
        rule("131", g, c.Performance(v), c.IssueCounter(v));
        // Second postings, one type per tax code.
        static const char* const kSecond[][2] = {
            {"211", "8"}, {"212", "5"}, {"213", "6"}, {"214", "7"}, {"215", "0"}};
        for (const auto& sp : kSecond)
          rule(sp[0], g, c.Performance(v), c.IssueCounter(v), "000000", "0", sp[1], "504000",
               "389000");
      }
      rule("401", g, "0000", "389000", "998100", "1");
      rule("402", g, "0000", "389000", "998100", "0");
      rule("501", g, c.Performance(0), "321000");
      rule("502", g, c.Performance(0), "389000");
      rule("503", g, c.Performance(0), "321000");
      rule("504", g, c.Performance(0), "389000");
      rule("121", g, "0000", "321000", "000000", "0", "9");
      rule("202", g, sale_performance, "504000");
      rule("301", g, "0000", "389000", g % 3 == 0 ? "998100" : "000000", g % 3 == 0 ? "3" : "0");
      rule("302", g, "0000", "389000");
    }
  }

  // Price-difference rules of issues: every group in every store.
  {
    Table t(db, "BS1204P",
            {"DP", "MatSkup", "ZaStrSklOd", "ZaStrSklDo", "ZavStrHosp", "VykDodav", "VykOdber",
             "SpecVykDodav", "SpecVykOdb", "SuAuNakl", "SuAuVyn"});
    // Of transfers (by the sending store) and of own production (the second side's
    // type for code "1", the own type for code "3") too.
    for (const char* dp : {"201", "401", "502", "503"}) {
      for (int g = 0; g < size.groups; ++g) {
        std::vector<std::string> stores;
        for (int s = 0; s < size.stores; ++s) stores.push_back(c.Store(s));
        if (dp == std::string("401"))
          stores.insert(stores.end(), {kOwnNodeStore, kOtherNodeStore});  // side B
        for (const std::string& store : stores) {
          // Their profit-and-loss lines carry a performance code of the rule's.
          const std::string perf = dp == std::string("201") ? "0000" : "0100";
          t.Row({std::string(dp), c.Group(g), store, store, std::string("XXXXX"), perf, perf,
                 std::string("00"), std::string("00"), std::string("548100"),
                 std::string("648100")});
        }
      }
    }
  }

  // Items and the price list: each item in its store.
  {
    Table t(db, "BS1261", {"SklPol", "IM", "MJ1"});
    Table p(db, "BC03N05", {"ZavStr", "SklPol"});
    for (int i = 0; i < size.items; ++i) {
      t.Row({c.Item(i), std::string(i % 50 == 49 ? "I" : "M"), std::string("11")});
      p.Row({c.Store(c.StoreOf(i)), c.Item15(i)});
      // Every item can be transferred to the receiving stores and received into the
      // rule-9 store.
      for (const char* store : {kOwnNodeStore, kOtherNodeStore, kRuleNineStore})
        p.Row({std::string(store), c.Item15(i)});
    }
  }

  // Movements: the patterns of the example installation, cycled over the items.
  {
    Table t(db, "BQ1121", {"SklPolA",  "SklPolB", "ZavStrA",     "ZavStrB",  "Doklad",  "DatumIII",
                           "DP",       "FaktDod", "CenaU",       "Zakazka",  "Stroj",   "VykonB",
                           "SpecVyk",  "Pozemek", "MnozMatA",    "MnozMatB", "CenaJed", "C_Prod",
                           "CenaJedB", "Znak",    "ZnakV",       "Tecka",    "poradi",  "KodFA",
                           "KodAlg",   "ICODODO", "DOPLICODODO", "MS",       "MSB"});
    // Of every 40 movements: 5 purchases, 1 receipt with overhead, 8 issues (3 with a
    // price difference), 2 production receipts, 2 sales, and one each of the kinds the
    // skip rule passes over (an issue marked 9, a movement type with KD "J"); then 2
    // issues with natural units, 5 store transfers (into the own node and the other,
    // with and without a price difference), 5 own productions (code "1" and "3", with
    // and without a difference), 5 second postings (one per tax code), 1 rule-9
    // receipt and 2 purchase issues with overhead.
    static const char* const kPattern[40] = {
        "101", "201",  "201d",  "102",  "201",   "101", "202",  "201d", "201",  "101",
        "103", "201",  "skip9", "101",  "201d",  "102", "202",  "201",  "101",  "299",
        "203", "401o", "401od", "401x", "401xd", "501", "501d", "503",  "503d", "211",
        "212", "213",  "214",   "215",  "121",   "131", "131",  "203",  "401o", "501"};
    for (std::size_t n = 0; n < size.movements; ++n) {
      int i = static_cast<int>((n * 7919) % static_cast<std::size_t>(size.items));
      std::string kind = kPattern[n % 40];
      int g = c.GroupOf(i), s = c.StoreOf(i);
      int v = static_cast<int>(n % static_cast<std::size_t>(size.performance_codes));
      double qty = static_cast<double>(1 + n % 97);
      double price = c.PriceOf(i);
      double value = Cents(qty * price);
      std::string dp = kind.substr(0, 3), store_a = c.Store(s), store_b = "00000", perf = "0000",
                  spec_vyk = "00", stroj = "000000";
      std::string fakt, kodfa, kodalg, ico, dic, znak = "1", item_b, group_b;
      double c_prod = 0, qty_b = 0, price_b = 0;
      if (kind == "101" || kind == "103" || kind == "121") {
        fakt = Fmt("%010ld", static_cast<long>(n % 10000000000));
        kodfa = "PF", kodalg = "01", ico = "45274649", dic = "CZ45274649";
        if (kind == "121") store_a = kRuleNineStore, c_prod = Cents(value * 1.2);
      } else if (kind == "202") {
        store_b = "60100", perf = sale_performance,
        fakt = Fmt("20251%05ld", static_cast<long>(n % 100000));
        kodfa = "VF", kodalg = "02", ico = "27082440", dic = "CZ27082440";
        c_prod = Cents(price * 1.2);
      } else if (kind.rfind("401", 0) == 0) {
        // A transfer: side B is the same item in a receiving store.
        store_b = kind[3] == 'o' ? kOwnNodeStore : kOtherNodeStore;
        item_b = c.Item15(i), group_b = c.Group(g), qty_b = qty;
        price_b = kind.size() == 5 ? Cents(price * 1.05) : price;
      } else if (kind.rfind("50", 0) == 0) {
        // Own production for a cost centre, priced otherwise with "d".
        store_b = c.CostCentre(static_cast<int>(n % static_cast<std::size_t>(size.cost_centres)));
        perf = c.Performance(0), spec_vyk = "01";
        if (kind.size() == 4) c_prod = Cents(price * 1.1);
      } else {
        store_b = c.CostCentre(static_cast<int>(n % static_cast<std::size_t>(size.cost_centres)));
        perf = c.Performance(v), spec_vyk = "01", stroj = "T00012";
        if (kind == "201d") dp = "201", c_prod = Cents(price * 1.05);
        if (kind == "skip9") dp = "201", znak = "9";
        if (kind.rfind("21", 0) == 0)
          price_b = Cents(price * 1.1);                 // second posting of side B's price
        if (kind == "131") value = Cents(value * 1.1);  // the value with the overhead
      }
      t.Row({c.Item15(i),
             item_b,
             store_a,
             store_b,
             Fmt("%06ld", static_cast<long>(n % 1000000)),
             739252.0 + static_cast<double>(n % 300),
             dp,
             fakt,
             value,
             std::string("0000000000"),
             stroj,
             perf,
             spec_vyk,
             std::string("00000"),
             qty,
             qty_b,
             price,
             c_prod,
             price_b,
             znak,
             std::string("0"),
             std::string(),
             static_cast<double>(n + 1),
             kodfa,
             kodalg,
             ico,
             dic,
             c.Group(g),
             group_b});
    }
  }

  // Purchases (estimated): the patterns of the example, cycled over the items.
  {
    Table t(db, "BC04D02",
            {"SklPolA", "FaktDodNova", "ZavStrA", "Doklad", "DatumIII", "FaktDod", "FaktCast",
             "MnozMatA", "Kc", "Znak", "NovyMes", "DP", "MS"});
    for (std::size_t n = 0; n < size.purchases; ++n) {
      int i = static_cast<int>((n * 104729) % static_cast<std::size_t>(size.items));
      int g = c.GroupOf(i), s = c.StoreOf(i);
      double qty = static_cast<double>(1 + n % 53);
      double kc = Cents(qty * c.PriceOf(i));
      // One in three invoiced at another amount than received; one in six a later month.
      double fakt = n % 3 == 0 ? Cents(kc * 1.04) : kc;
      bool later = n % 6 == 1;
      t.Row({c.Item15(i), Fmt("FN%08ld", static_cast<long>(n % 100000000)), c.Store(s),
             Fmt("%06ld", static_cast<long>(n % 1000000)), 739255.0 + static_cast<double>(n % 300),
             Fmt("FD%08ld", static_cast<long>(n % 100000000)), fakt, qty, kc,
             std::string(later ? "1" : "0"), std::string(later ? "6" : "0"),
             std::string(n % 4 == 3 ? "302" : "301"), c.Group(g)});
    }
  }
  db.Exec("COMMIT");
}

void CopyToServer(const std::string& path, const std::string& conninfo) {
  host::pg::Connection server(conninfo);
  host::pg::CreateInstallation(server);
  Connection lite(path, Connection::Mode::kReadOnly);
  std::vector<host::FileSchema> files = host::ReadSchema(lite);
  host::pg::Transaction t(server);
  constexpr std::size_t kBatch = 1024;
  for (const host::FileSchema& file : files) {
    if (!file.problem.empty()) continue;
    std::string sql = "SELECT rowid";
    for (const host::FieldSchema& f : file.fields) sql += ", " + QuoteIdentifier(f.name);
    Statement st = lite.Prepare(sql + " FROM " + QuoteIdentifier(file.name) + " ORDER BY rowid");
    host::pg::Appender appender(server, file);
    std::vector<char> images(kBatch * file.record_size);
    std::size_t rows = 0, n = 0;
    for (bool more = true; more;) {
      more = st.Step();
      if (more) {
        host::DecodeRow(st, 1, file, st.ColumnInt(0), n++, images.data() + rows * file.record_size);
        ++rows;
      }
      if (rows == kBatch || (!more && rows > 0)) {
        appender.Append(images.data(), rows);
        rows = 0;
      }
    }
  }
  t.Commit();
}

}  // namespace fand::bench
