/*
 * Holds the fixed catalogue of host files as compile-time tables and answers lookups by file name.
 * Arrays of fields and of key names are tied together per file in kFiles, while a separate table
 * gives a file's kind and a line of text. FindFile and Describe each scan their own table by exact
 * name and return null for an unknown one; IsDate goes through FindFile first and then through
 * that file's fields. Nothing here changes at run time, so calls need no set-up or order, and
 * returned pointers and spans stay valid for the whole program.
 */
#include "host/storage/catalogue.h"

namespace fand::host::catalogue {
namespace {

// One-letter aliases keep the field tables narrow. In these tables the value after the kind is
// above 0 for a kText field and 0 for kReal and kFlag.
constexpr Kind S = Kind::kText;
constexpr Kind R = Kind::kReal;
constexpr Kind B = Kind::kFlag;
// Written as a fourth value to mark a kReal field that holds a day count. IsDate reports this
// mark; it does not infer a date from the field's name or kind.
constexpr bool kDate = true;

// Inputs.
constexpr FieldDef kBQ1121[] = {
    {"SklPolA", S, 15}, {"SklPolB", S, 15},        {"ZavStrA", S, 5},      {"ZavStrB", S, 5},
    {"Doklad", S, 6},   {"DatumIII", R, 0, kDate}, {"DP", S, 3},           {"FaktDod", S, 10},
    {"CenaU", R, 0},    {"Zakazka", S, 10},        {"Stroj", S, 6},        {"VykonB", S, 4},
    {"SpecVyk", S, 2},  {"Pozemek", S, 5},         {"MnozMatA", R, 0},     {"MnozMatB", R, 0},
    {"CenaJed", R, 0},  {"C_Prod", R, 0},          {"CenaJedB", R, 0},     {"Znak", S, 1},
    {"ZnakV", S, 1},    {"Tecka", S, 1},           {"poradi", R, 0},       {"KodFA", S, 3},
    {"KodAlg", S, 3},   {"ICODODO", S, 8},         {"DOPLICODODO", S, 12}, {"MS", S, 2},
    {"MSB", S, 2},
};
constexpr FieldDef kBC04D02[] = {
    {"SklPolA", S, 15}, {"FaktDodNova", S, 10},    {"ZavStrA", S, 5},
    {"Doklad", S, 6},   {"DatumIII", R, 0, kDate}, {"FaktDod", S, 10},
    {"FaktCast", R, 0}, {"MnozMatA", R, 0},        {"Kc", R, 0},
    {"Znak", S, 1},     {"NovyMes", S, 1},         {"DP", S, 3},
    {"MS", S, 2},
};

// Outputs.
constexpr FieldDef kBC00S06W[] = {
    {"ZavStr", S, 5},   {"Pozemek", S, 5},  {"Vykon", S, 4},   {"SpecVyk", S, 2},
    {"Stroj", S, 6},    {"Zakazka", S, 10}, {"Doklad", S, 10}, {"DatSplat", R, 0, kDate},
    {"FaktDod", S, 10}, {"SklPol", S, 15},  {"SuAuRid", S, 6}, {"SuAuSvz", S, 6},
    {"MnozMat", R, 0},  {"KcsMD", R, 0},    {"KcsDal", R, 0},  {"Datum", R, 0, kDate},
    {"KodFA", S, 3},    {"KodAlg", S, 3},   {"IC", S, 8},      {"ICD", S, 12},
};
// The first fifteen fields follow kBC00S06W in name and order, but Zakazka has 5 here against 10
// there. There is no Datum, so by the rule in books.h a line of this journal is dated by DatSplat.
constexpr FieldDef kBC00S06V[] = {
    {"ZavStr", S, 5},   {"Pozemek", S, 5}, {"Vykon", S, 4},   {"SpecVyk", S, 2},
    {"Stroj", S, 6},    {"Zakazka", S, 5}, {"Doklad", S, 10}, {"DatSplat", R, 0, kDate},
    {"FaktDod", S, 10}, {"SklPol", S, 15}, {"SuAuRid", S, 6}, {"SuAuSvz", S, 6},
    {"MnozMat", R, 0},  {"KcsMD", R, 0},   {"KcsDal", R, 0},
};
constexpr FieldDef kBC06W06[] = {
    {"DP", S, 3},        {"CenaJed", R, 0},  {"MnozMat", R, 0},    {"Rozdil", R, 0},
    {"SuAuVyn", S, 6},   {"SuAuNakl", S, 6}, {"Vykon", S, 4},      {"SpecVyk", S, 2},
    {"C_Prod", R, 0},    {"Doklad", S, 6},   {"ZavStrHosp", S, 5}, {"Priznak", S, 1},
    {"ZavStrSkl", S, 5},
};
constexpr FieldDef kKodChyba[] = {{"Hlaseni", S, 255}, {"Poradi", R, 0}};

// Code lists.
constexpr FieldDef kBS1206[] = {
    {"DP", S, 3},      {"Příj_výdej", S, 1}, {"PočStav", B, 0}, {"AutPřev", S, 1},
    {"RucPrev", B, 0}, {"PřevDP", S, 3},     {"Nákup", S, 1},   {"DoúčtCeny", B, 0},
    {"Prodej", S, 1},  {"OBJ", S, 1},        {"VlVyr", B, 0},   {"ProcRozvrNP", R, 0},
    {"KD", S, 1},
};
constexpr FieldDef kBS1201[] = {{"MatSkup", S, 2}, {"SuAuRid", S, 6}, {"Druh_MS", S, 2}};
// SuAuNatur decides more than posting: books.h treats a journal line as a quantity, not money,
// when its account or counter account appears in this field of some rule.
constexpr FieldDef kBS1202P[] = {
    {"DP", S, 3},        {"MatSkup", S, 2},     {"VykonOd", S, 4},     {"VykonDo", S, 4},
    {"SuAuSvz", S, 6},   {"SuAuRidIIUc", S, 6}, {"SuAuSvzIIUc", S, 6}, {"VykonB", S, 4},
    {"SuAuNatur", S, 6}, {"Priz1211", S, 1},    {"DanSP", S, 1},
};
constexpr FieldDef kBS1203[] = {
    {"ZavStrSkl", S, 5},   {"ZavStrHosp", S, 5},  {"VykonB", S, 4},   {"SuAu", S, 6},
    {"ProcRozvrNP", R, 0}, {"UcetRozvrNP", S, 6}, {"TypSklad", S, 1},
};
constexpr FieldDef kBS1204P[] = {
    {"DP", S, 3},         {"MatSkup", S, 2},  {"ZaStrSklOd", S, 5}, {"ZaStrSklDo", S, 5},
    {"ZavStrHosp", S, 5}, {"VykDodav", S, 4}, {"VykOdber", S, 4},   {"SpecVykDodav", S, 2},
    {"SpecVykOdb", S, 2}, {"SuAuNakl", S, 6}, {"SuAuVyn", S, 6},
};
constexpr FieldDef kBS1006[] = {{"SuAu", S, 6}, {"CHARSUAU", S, 2}};
constexpr FieldDef kBS1012[] = {{"TechOd", S, 15}, {"TechDo", S, 15}, {"OblZaj", S, 1}};
// SklPol has 6 here but 15 in kBC03N05 and the journals. Each table states its own sizes, so a
// change to one does not carry over to a field of the same name elsewhere.
constexpr FieldDef kBS1261[] = {{"SklPol", S, 6}, {"IM", S, 1}, {"MJ1", S, 2}};
constexpr FieldDef kBC03N05[] = {{"ZavStr", S, 5}, {"SklPol", S, 15}};
constexpr FieldDef kBC00W01[] = {{"ZavStr", S, 5}, {"UzelFyz", S, 3}};
constexpr FieldDef kBC00D01[] = {{"UzelFyz", S, 3}, {"UzelLog", S, 2}};

// Parameters.
constexpr FieldDef kBC06W01[] = {{"Kod", S, 1}};
constexpr FieldDef kBSB0A01[] = {{"KVyk", S, 1}};
constexpr FieldDef kBC00A02[] = {
    {"Ucto", S, 1}, {"UzelFyz", S, 3}, {"KODP", S, 1}, {"Objekt99", B, 0}};

// C++ has no zero-length arrays, so this holds one dummy element. Use it through None(); passed
// directly, it would give a file a key of one field with an empty name.
constexpr std::string_view kNoKey[] = {""};
// The key names repeat the spelling of the field tables above. They are plain strings, so renaming
// a field there without changing it here still compiles.
constexpr std::string_view kKeyBS1206[] = {"DP"};
constexpr std::string_view kKeyBS1201[] = {"MatSkup"};
constexpr std::string_view kKeyBS1202P[] = {"DP", "MatSkup", "VykonOd"};
constexpr std::string_view kKeyBS1203[] = {"ZavStrSkl"};
constexpr std::string_view kKeyBS1204P[] = {"DP", "MatSkup", "ZaStrSklOd"};
constexpr std::string_view kKeyBS1006[] = {"SuAu"};
// Keyed by TechDo, the second field of kBS1012, whereas the keys of BS1202P and BS1204P end in
// their Od field.
constexpr std::string_view kKeyBS1012[] = {"TechDo"};
constexpr std::string_view kKeyBS1261[] = {"SklPol"};
constexpr std::string_view kKeyBC03N05[] = {"ZavStr", "SklPol"};
constexpr std::string_view kKeyBC00W01[] = {"ZavStr"};
constexpr std::string_view kKeyBC00D01[] = {"UzelFyz"};

// Cuts the dummy element off, leaving a span of length 0: a file without a key.
constexpr std::span<const std::string_view> None() { return std::span(kNoKey).first(0); }

// A file is known to FindFile and IsDate only through its row here; a field array alone has no
// effect. A new file also needs a row in kDescriptions, since the two tables are not linked.
constexpr FileDef kFiles[] = {
    {"BQ1121", kBQ1121, None()},        {"BC04D02", kBC04D02, None()},
    {"BC00S06W", kBC00S06W, None()},    {"BC00S06V", kBC00S06V, None()},
    {"BC06W06", kBC06W06, None()},      {"KodChyba", kKodChyba, None()},
    {"BS1206", kBS1206, kKeyBS1206},    {"BS1201", kBS1201, kKeyBS1201},
    {"BS1202P", kBS1202P, kKeyBS1202P}, {"BS1203", kBS1203, kKeyBS1203},
    {"BS1204P", kBS1204P, kKeyBS1204P}, {"BS1006", kBS1006, kKeyBS1006},
    {"BS1012", kBS1012, kKeyBS1012},    {"BS1261", kBS1261, kKeyBS1261},
    {"BC03N05", kBC03N05, kKeyBC03N05}, {"BC00W01", kBC00W01, kKeyBC00W01},
    {"BC00D01", kBC00D01, kKeyBC00D01}, {"BC06W01", kBC06W01, None()},
    {"BSB0A01", kBSB0A01, None()},      {"BC00A02", kBC00A02, None()},
};

}  // namespace

// The span takes its length from the array, so added rows need no count to be updated.
std::span<const FileDef> Files() { return kFiles; }

// The name is compared byte by byte, case included: "BC00S06W" is found, "bc00s06w" gives null.
// The result points into kFiles, so the caller must not free it.
const FileDef* FindFile(std::string_view name) {
  for (const FileDef& f : kFiles) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The file name must match exactly, but the field name may differ in ASCII case: for "BC00S06W",
// both "Datum" and "DATUM" give true. For "BC00S06V" the same field gives false, as that file has
// none.
bool IsDate(std::string_view file, std::string_view field) {
  const FileDef* f = FindFile(file);
  if (!f) return false;
  // Folds A to Z only and leaves other bytes alone, independent of the locale. Accented letters,
  // as in the names of kBS1206, therefore match only in the same case.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const FieldDef& d : f->fields) {
    // Equal lengths are required before the loop below, which indexes both names with one counter;
    // without this test it could read past the end of d.name, and "Datum" could match the start of
    // "DatumIII".
    if (d.name.size() != field.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < field.size() && same; ++i)
      same = lower(d.name[i]) == lower(field[i]);
    // The first field of that name settles the answer, so a known field without the mark, such as
    // Doklad, returns false here.
    if (same) return d.date;
  }
  // An unknown field gives the same false as a known field that is no date; a caller that must
  // tell them apart has to look through FindFile.
  return false;
}

namespace {

// Rows are found by name, so their order need not follow kFiles. The second column uses the words
// that books.h lists for FileInfo::kind, so a new kind should be added there too.
constexpr FileDescription kDescriptions[] = {
    {"BQ1121", "input", "stock movements that stockpost posts"},
    {"BC04D02", "input", "estimated purchases that accrualpost posts"},
    {"BC00S06W", "journal", "journal lines of the stock movements, written by stockpost"},
    {"BC00S06V", "journal", "journal lines of the estimated purchases, written by accrualpost"},
    {"BC06W06", "output", "price-difference records of the stock movements, by stockpost"},
    {"KodChyba", "error record", "the error record of an error stop: message and number"},
    {"BS1206", "code list", "movement types"},
    {"BS1201", "code list", "material groups with their account and kind"},
    {"BS1202P", "code list", "posting rules by movement type, material group and performance"},
    {"BS1203", "code list", "stores: cost centre, account, overhead percentage and type"},
    {"BS1204P", "code list", "price-difference rules by movement type, group and store"},
    {"BS1006", "code list", "accounts and their kind"},
    {"BS1012", "code list", "ranges of technology items"},
    {"BS1261", "code list", "items and whether they are posted by value"},
    {"BC03N05", "code list", "price list: items by store"},
    {"BC00W01", "code list", "the physical node of each cost centre"},
    {"BC00D01", "code list", "the logical node of each physical node"},
    {"BC06W01", "parameters", "run parameter Kod (which marked movements stockpost posts)"},
    {"BSB0A01", "parameters", "run parameter KVyk"},
    {"BC00A02", "parameters", "run parameters Ucto, UzelFyz, KODP and Objekt99"},
};

}  // namespace

const FileDescription* Describe(std::string_view name) {
  for (const FileDescription& d : kDescriptions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

}  // namespace fand::host::catalogue
