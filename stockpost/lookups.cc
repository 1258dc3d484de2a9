// AccountKind and IsOwnNode: the two lookups that decide how a journal line is filled
// and whether the receiving side of a movement belongs to this installation.

#include "stockpost/stockpost.h"

namespace fand {

Text<1> StockPost::AccountKind(std::string_view account) {
  const Text<6> a = account;
  if (!Search(file_.BS1006, {a})) return "0"_k;  // unknown accounts count as ordinary
  dml_.ReadRecord(file_.BS1006);
  Text<2> charsuau = Str(file_.BS1006, BS1006_.CHARSUAU);
  std::string_view c = charsuau.Char(1);
  std::string_view first = a.Char(1);
  if (c == "2"_k || first == "5"_k || first == "6"_k) return "1"_k;
  if (c == "3"_k) return "2"_k;
  return "0"_k;
}

bool StockPost::IsOwnNode() {
  // These three handles are resolved afresh at every call.
  FieldHandle w01_uzel_fyz = dml_.FieldByName(file_.BC00W01, "UzelFyz"_k);
  FieldHandle w01_zav_str = dml_.FieldByName(file_.BC00W01, "ZavStr"_k);
  FieldHandle d01_uzel_log = dml_.FieldByName(file_.BC00D01, "UzelLog"_k);
  (void)w01_zav_str;

  // A cost centre that BC00W01 does not hold lies in the own node.
  WholeText f = UzelFyz;
  if (Search(file_.BC00W01, {ZavStrB})) {
    dml_.ReadRecord(file_.BC00W01);
    f = Str(file_.BC00W01, w01_uzel_fyz);
  }
  WholeText g = "99"_k;
  if (Search(file_.BC00D01, {f})) {
    dml_.ReadRecord(file_.BC00D01);
    g = Str(file_.BC00D01, d01_uzel_log);
  }

  if (g == "98"_k) return false;  // logical node 98 is never own
  if (KODP == "0"_k) return true;
  return UzelFyz == f;
}

}  // namespace fand
