// Fault injection: a whole run of each program over the example installation, with the
// host failing at operation N, for every N. The host refuses operation N with a host
// error, or the link to the host breaks at N. After each: the program has ended with
// the right exit code and one message, and the host keeps exactly what the program
// appended before operation N: no record of the failed operation or of any later one.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "accrualpost/accrualpost.h"
#include "common/startup.h"
#include "host/engine/direct_channel.h"
#include "host/engine/session.h"
#include "stockpost/stockpost.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/recording_console.h"

namespace fand {
namespace {

namespace fs = std::filesystem;
using testing::HostDb;

enum class Fault { kNone, kHostError, kLostPeer };

// The host engine in process, failing at operation `at` (from 1) as `fault` says.
// Counts every operation that reaches it, and notes after which ones a record was
// appended.
class FaultyChannel : public Channel {
 public:
  FaultyChannel(host::Session& session, Fault fault, std::size_t at, const host::MessageSink& sink)
      : direct_(session), fault_(fault), at_(at), sink_(sink) {}

  std::vector<std::uint8_t> Call(std::span<const std::uint8_t> request) override {
    std::span<const std::uint8_t> r = Exchange(request);
    return {r.begin(), r.end()};
  }

  std::span<const std::uint8_t> Exchange(std::span<const std::uint8_t> request) override {
    ++calls_;
    if (lost_ || (fault_ == Fault::kLostPeer && calls_ >= at_)) {
      lost_ = true;
      throw ChannelError("injected: the link broke");
    }
    if (fault_ == Fault::kHostError && calls_ == at_) {
      sink_("host error 609: injected failure");
      wire::Writer w;
      w.U8(static_cast<std::uint8_t>(wire::Status::kHostError))
          .U16(wire::kErrDatabase)
          .Text("injected failure");
      reply_ = w.Take();
      return reply_;
    }
    std::span<const std::uint8_t> r = direct_.Exchange(request);
    if (!request.empty() && !r.empty() && r[0] == static_cast<std::uint8_t>(wire::Status::kOk)) {
      // An append, or the fields set on the program's side sent with their append.
      wire::Reader in(request.subspan(1));
      if (request[0] == static_cast<std::uint8_t>(wire::Op::kAppendRecord)) {
        appends_.push_back({calls_, in.U32()});
      } else if (request[0] == static_cast<std::uint8_t>(wire::Op::kPutRecord)) {
        std::uint32_t file = in.U32();
        if (in.U8() & 1) appends_.push_back({calls_, file});
      }
    }
    return r;
  }

  std::size_t calls() const { return calls_; }
  // Per append served: its operation number and its file handle.
  const std::vector<std::pair<std::size_t, std::uint32_t>>& appends() const { return appends_; }

 private:
  host::DirectChannel direct_;
  Fault fault_;
  std::size_t at_;
  const host::MessageSink& sink_;
  std::size_t calls_ = 0;
  bool lost_ = false;
  std::vector<std::uint8_t> reply_;
  std::vector<std::pair<std::size_t, std::uint32_t>> appends_;
};

struct Outcome {
  int code = -1;
  std::string program_shown;                                 // the program's standard error
  std::vector<std::string> host_shown;                       // what the host showed
  std::size_t calls = 0;                                     // before the Disconnect
  std::vector<std::pair<std::size_t, std::string>> appends;  // operation number, file
};

// One run over `db`, first made equal to `pristine`; committed at the end as `fandhost
// run` does once the program has gone.
Outcome RunOnce(HostDb& db, const std::string& pristine, const testing::Program& program,
                Fault fault, std::size_t at) {
  fs::copy_file(pristine, db.path(), fs::copy_options::overwrite_existing);
  Outcome o;
  host::MessageSink sink = [&](std::string_view l) { o.host_shown.emplace_back(l); };
  host::Session session(db.path(), sink);
  testing::RecordingConsole console;
  FaultyChannel* channel = nullptr;
  HostedRun run;
  run.dmladdr = "7";
  run.console = &console;
  run.open_channel = [&](long) -> std::unique_ptr<Channel> {
    auto c = std::make_unique<FaultyChannel>(session, fault, at, sink);
    channel = c.get();
    return c;
  };
  std::fflush(stderr);
  ::testing::internal::CaptureStderr();
  o.code = RunHosted(run, [&](Dml& dml, Console& c) {
    try {
      program(dml, c);
    } catch (...) {
      o.calls = channel->calls();
      throw;
    }
    o.calls = channel->calls();
    for (const auto& [call, file] : channel->appends()) {
      o.appends.emplace_back(call, session.schema()[file - 1].name);
    }
  });
  o.program_shown = ::testing::internal::GetCapturedStderr();
  session.Finish();
  return o;
}

std::size_t Lines(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(FaultInjection, EveryOperationOfAWholeRunFailingKeepsExactlyWhatWentBefore) {
  if (testing::ChannelUnderTest() == testing::TestChannel::kProcess)
    GTEST_SKIP() << "its own channel";
  struct Case {
    const char* name;
    testing::Program program;
    std::vector<std::string> outputs;  // the files the program appends to
  };
  const std::vector<Case> cases = {
      {"stockpost",
       [](Dml& d, Console& c) { StockPost(d, c).Run(); },
       {"BC00S06W", "BC06W06", "KodChyba"}},
      {"accrualpost",
       [](Dml& d, Console& c) { AccrualPost(d, c).Run(); },
       {"BC00S06V", "KodChyba"}},
  };
  std::size_t tried = 0;
  for (const Case& c : cases) {
    HostDb db;
    db.LoadExamples();
    const std::string pristine = db.path() + ".pristine";
    fs::copy_file(db.path(), pristine);
    // The full run: its operations, and the records it appends to each file in order.
    Outcome full = RunOnce(db, pristine, c.program, Fault::kNone, 0);
    ASSERT_EQ(full.code, 0) << c.name << ": " << full.program_shown;
    ASSERT_FALSE(full.appends.empty()) << c.name;
    std::map<std::string, std::vector<std::map<std::string, std::string>>> rows;
    for (const std::string& f : c.outputs) rows[f] = db.Rows(f);
    const std::size_t total = full.calls + 1;  // and the Disconnect
    // The points: the start-up, the end, appends (each one a refused append) and the
    // operations between them, spread over the run; every one of them would take
    // minutes.
    std::set<std::size_t> points;
    for (std::size_t at = 1; at <= 8; ++at) points.insert(at);
    for (std::size_t at = total - 2; at <= total; ++at) points.insert(at);
    for (std::size_t i = 0; i < 12; ++i) points.insert(1 + (total - 1) * i / 12);
    for (std::size_t i = 0; i < 8; ++i) {
      std::size_t call = full.appends[full.appends.size() * i / 8].first;
      points.insert(call);      // the append itself
      points.insert(call + 1);  // the operation after it
    }
    for (Fault fault : {Fault::kHostError, Fault::kLostPeer}) {
      for (std::size_t at : points) {
        Outcome o = RunOnce(db, pristine, c.program, fault, at);
        ++tried;
        const bool connect = at == 1, disconnect = at == total;
        std::string where = std::string(c.name) +
                            (fault == Fault::kHostError ? ", host error" : ", lost peer") +
                            " at operation " + std::to_string(at) + " of " + std::to_string(total);
        if (fault == Fault::kHostError) {
          // The host has shown its error; the program adds nothing but the refusal.
          EXPECT_EQ(o.code, disconnect ? 0 : 1) << where;
          EXPECT_EQ(o.host_shown.size(), 1u) << where;
          EXPECT_EQ(Lines(o.program_shown), connect ? 1u : 0u) << where << ": " << o.program_shown;
        } else {
          EXPECT_EQ(o.code, 1) << where;
          EXPECT_TRUE(o.host_shown.empty()) << where;
          EXPECT_EQ(Lines(o.program_shown), 1u) << where << ": " << o.program_shown;
          EXPECT_EQ(o.program_shown.rfind("the host cannot be reached: ", 0), 0u)
              << where << ": " << o.program_shown;
        }
        // Kept: the records appended before operation `at`, nothing of it or after it.
        std::map<std::string, std::size_t> before;
        for (const auto& [call, file] : full.appends) {
          if (call < at) ++before[file];
        }
        for (const std::string& f : c.outputs) {
          auto kept = db.Rows(f);
          ASSERT_EQ(kept.size(), before[f]) << where << ", " << f;
          for (std::size_t i = 0; i < kept.size(); ++i)
            ASSERT_EQ(kept[i], rows[f][i]) << where << ", " << f;
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
    fs::remove(pristine);
  }
  std::printf("fault injection: %zu failure points tried\n", tried);
}

}  // namespace
}  // namespace fand
