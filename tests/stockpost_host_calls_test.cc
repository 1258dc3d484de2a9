// stockpost seen from the host: which searches and reads a run makes on a code list,
// where the journal contents cannot tell them apart.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/startup.h"
#include "common/wire.h"
#include "host/direct_channel.h"
#include "host/session.h"
#include "tests/stockpost_testing.h"

namespace fand {
namespace {

// One request of the program: the operation, the file it names (by the name the
// program resolved it with) and, for a key search, the key parts.
struct HostCall {
  wire::Op op;
  std::string file;
  std::vector<std::string> parts;
};

// The direct channel, noting every request on the way.
class RecordingChannel : public Channel {
 public:
  RecordingChannel(host::Session& session, std::vector<HostCall>& calls)
      : direct_(session), calls_(calls) {}

  std::vector<std::uint8_t> Call(std::span<const std::uint8_t> request) override {
    std::vector<std::uint8_t> reply = direct_.Call(request);
    wire::Reader in(request);
    HostCall call{static_cast<wire::Op>(in.U8()), "", {}};
    if (call.op == wire::Op::kFileByName) {
      std::string name(in.Text());
      wire::Reader out(reply);
      if (static_cast<wire::Status>(out.U8()) == wire::Status::kOk) names_[out.U32()] = name;
      call.file = name;
    } else if (call.op != wire::Op::kConnect && call.op != wire::Op::kDisconnect &&
               call.op != wire::Op::kHostError && call.op != wire::Op::kHostMessage &&
               in.remaining() >= 4) {
      call.file = names_[in.U32()];
      if (call.op == wire::Op::kKeySearch) {
        in.U32();  // the key
        for (int n = in.U8(); n > 0; --n) call.parts.emplace_back(in.Text());
      }
    }
    calls_.push_back(std::move(call));
    return reply;
  }

 private:
  host::DirectChannel direct_;
  std::vector<HostCall>& calls_;
  std::map<std::uint32_t, std::string> names_;
};

struct Recorded {
  int exit_code = -1;
  std::vector<HostCall> calls;
};

Recorded PostRecorded(const Installation& inst) {
  testing::HostDb db;
  inst.Fill(db);
  Recorded out;
  testing::RecordingConsole console;
  host::Session session(db.path(), [](std::string_view) {});
  HostedRun run;
  run.dmladdr = "7";
  run.console = &console;
  run.open_channel = [&](long) -> std::unique_ptr<Channel> {
    return std::make_unique<RecordingChannel>(session, out.calls);
  };
  out.exit_code = RunHosted(run, [](Dml& d, Console& c) { StockPost(d, c).Run(); });
  session.Finish();
  return out;
}

// The searches and reads of one file, in order: "search <parts>" and "read".
std::vector<std::string> SearchesAndReads(const std::vector<HostCall>& calls,
                                          const std::string& file) {
  std::vector<std::string> seen;
  for (const HostCall& c : calls) {
    if (c.file != file) continue;
    if (c.op == wire::Op::kKeySearch) {
      std::string s = "search";
      for (const std::string& p : c.parts) s += " " + p;
      seen.push_back(s);
    } else if (c.op == wire::Op::kReadRecord) {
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
  Recorded out = PostRecorded(inst);
  ASSERT_EQ(out.exit_code, 0);
  EXPECT_EQ(SearchesAndReads(out.calls, "BS1202P"), GetParam().bs1202p);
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
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fand
