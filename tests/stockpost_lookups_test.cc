// stockpost AccountKind and IsOwnNode, driven directly.

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "tests/stockpost_testing.h"

namespace fand {
namespace {

// Calls two lookups of the posting directly, without judging them by journal lines. Drive hands
// the test's lambda a StockPostTestAccess over the prepared installation; the lambda stores the
// result in a local variable, which is compared after the run has ended normally. The account
// cases share one BS1006 list, while the node cases each bring their own node tables.
struct KindCase {
  std::string name;
  std::string account;
  std::string kind;
};

class AccountKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(AccountKind, FromCharacterAndFirstDigit) {
  Installation inst;
  // Each pair is an account and its character. 601000 has character "3", which alone would give
  // kind "2", so the case shows that the first digit wins. 999999 and 509999 are left out on
  // purpose.
  inst.accounts = {{"601000", "3"}, {"501000", "1"}, {"311000", "2"},
                   {"341000", "3"}, {"312000", "1"}, {"301000", ""}};
  std::string kind;
  Outcome out = Drive(inst, "201", [&](StockPostTestAccess& a) {
    kind = std::string(a.AccountKind(GetParam().account));
  });
  ASSERT_EQ(out.run.exit_code, kExitOk);
  EXPECT_EQ(kind, GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, AccountKind,
    ::testing::Values(KindCase{"FirstDigit6BeatsCharacter3", "601000", "1"},
                      KindCase{"FirstDigit5", "501000", "1"}, KindCase{"Character2", "311000", "1"},
                      KindCase{"Character3", "341000", "2"}, KindCase{"Ordinary", "312000", "0"},
                      KindCase{"EmptyCharacter", "301000", "0"},
                      KindCase{"LongerAccountByItsFirstSix", "3410009", "2"},
                      // Accounts missing from BS1006 count as ordinary, whatever digit.
                      KindCase{"Unknown", "999999", "0"},
                      KindCase{"UnknownFirstDigit5", "509999", "0"}),
    [](const auto& param_info) { return param_info.param.name; });

struct NodeCase {
  std::string name;
  TestRows w01;  // cost centre -> physical node
  TestRows d01;  // physical node -> logical node
  // "0" makes a store in another physical node count as own; with "1" the node must equal UzelFyz
  // of BC00A02. Logical node 98 is not own in either case.
  std::string kodp;
  bool own;
};

class OwnNode : public ::testing::TestWithParam<NodeCase> {};

TEST_P(OwnNode, OfStoreB) {
  Installation inst;
  inst.bc00a02["UzelFyz"] = "001";
  inst.bc00a02["KODP"] = GetParam().kodp;
  inst.bc00w01 = GetParam().w01;
  inst.bc00d01 = GetParam().d01;
  // Starts as the opposite of the expected answer, so the test fails if the lambda never runs.
  bool own = !GetParam().own;
  Outcome out = Drive(inst, "201", [&](StockPostTestAccess& a) {
    // IsOwnNode takes no argument and judges the current store B, so this must be set first. 20100
    // is also the cost centre that Centre() enters in BC00W01.
    a.ZavStrB() = "20100"_k;
    own = a.IsOwnNode();
  });
  ASSERT_EQ(out.run.exit_code, kExitOk);
  EXPECT_EQ(own, GetParam().own);
}

TestRow Centre(const std::string& node) { return {{"ZavStr", "20100"}, {"UzelFyz", node}}; }
TestRow Node(const std::string& fyz, const std::string& log) {
  return {{"UzelFyz", fyz}, {"UzelLog", log}};
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, OwnNode,
    ::testing::Values(
        NodeCase{"OwnPhysicalNode", {Centre("001")}, {Node("001", "01")}, "1", true},
        NodeCase{"OtherPhysicalNode", {Centre("002")}, {Node("002", "02")}, "1", false},
        NodeCase{"OtherPhysicalNodeKodp0", {Centre("002")}, {Node("002", "02")}, "0", true},
        NodeCase{"LogicalNode98Kodp0", {Centre("002")}, {Node("002", "98")}, "0", false},
        NodeCase{"OwnNodeUnder98", {Centre("001")}, {Node("001", "98")}, "1", false},
        // A cost centre missing from BC00W01 lies in the own node.
        NodeCase{"CentreUnknown", {}, {Node("001", "01")}, "1", true},
        NodeCase{"CentreUnknownOwnNodeUnder98", {}, {Node("001", "98")}, "0", false},
        // A physical node missing from BC00D01 counts as logical node 99.
        NodeCase{"PhysicalNodeUnknown", {Centre("003")}, {}, "1", false},
        NodeCase{"PhysicalNodeUnknownKodp0", {Centre("003")}, {}, "0", true}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace fand
