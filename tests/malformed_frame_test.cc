// Malformed frames: every proper prefix of a valid request is refused by the host with
// nothing changed, and every proper prefix of a valid reply ends the program with a
// clear failure before it acts on it. One table of the real operations per side; the
// same requests cut inside a batch of the shared region and inside a socket frame.
//
// A few prefixes are themselves whole messages of a shorter form (a ReadRecord without
// its read-ahead count, a KeySearch without the read after it; a reply without the record copy or
// field layout that the layer then asks for value by value): the tables name them, and they are not
// cut there.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/dml.h"
#include "common/frame.h"
#include "common/process_channel.h"
#include "common/startup.h"
#include "common/wire.h"
#include "host/engine/request_decoder.h"
#include "host/engine/server.h"
#include "host/engine/session.h"
#include "host/storage/records.h"
#include "host/storage/schema.h"
#include "tests/support/fixture.h"
#include "tests/support/recording_console.h"

namespace fand {
namespace {

using testing::HostDb;
using Bytes = std::vector<std::uint8_t>;
using wire::Op;

// The first byte of each reply is its status, so the tests judge a reply by comparing `reply[0]`
// with one of these two.
constexpr std::uint8_t kOk = static_cast<std::uint8_t>(wire::Status::kOk);
constexpr std::uint8_t kHostError = static_cast<std::uint8_t>(wire::Status::kHostError);

// Magic and versions come from the wire constants, so the request stays valid when those change.
// The tests need a valid one: a cut must be refused because it is short, not because of what it
// says.
Bytes ConnectRequest() {
  wire::Writer w;
  w.U8(static_cast<std::uint8_t>(Op::kConnect))
      .Raw(wire::kMagic)
      .U16(wire::kProtocolVersion)
      .U8(wire::kInterfaceVersion)
      .U32(77)
      .U32(0);
  return w.Take();
}

// --- The host side ---

struct Handles {
  // The handles that the session itself gave for these names; the table's requests carry them, so
  // that a refusal is owed to the cut and not to an unknown handle.
  std::uint32_t file, text, real, flag, key;
  std::string image;  // a record image of the file with the text "777" and the Real 4.5
};

struct RequestCase {
  const char* name;
  // Writes the arguments only. `Request` puts the operation byte in front, so the lengths in
  // `whole` count that byte too.
  std::function<void(wire::Writer&, const Handles&)> build;  // after the operation byte
  Op op;
  // Example: "ReadRecord ahead" is 1 operation byte, 4 of the file handle and 1 of the count. Cut
  // to 5 it is a plain ReadRecord, which the host rightly serves, so 5 stands in its set.
  std::set<std::size_t> whole = {};  // prefix lengths that are whole requests
};

// The tests send proper prefixes only, so no request of the table is ever sent whole. The
// arguments must still be right: a request wrong in itself would be refused for that, and its cuts
// would prove nothing. A new operation with an optional tail needs the length of its shorter form
// in `whole`.
std::vector<RequestCase> RequestCases() {
  return {
      {"FileByName", [](wire::Writer& w, const Handles&) { w.Text("BS1206"); }, Op::kFileByName},
      {"FieldByName", [](wire::Writer& w, const Handles& h) { w.U32(h.file).Text("DP"); },
       Op::kFieldByName},
      {"KeyByName", [](wire::Writer& w, const Handles& h) { w.U32(h.file).Text(""); },
       Op::kKeyByName},
      {"OpenFile", [](wire::Writer& w, const Handles& h) { w.U32(h.file).U8(2); }, Op::kOpenFile},
      {"OpenFileDefault", [](wire::Writer& w, const Handles& h) { w.U32(h.file); },
       Op::kOpenFileDefault},
      {"OpenForWriting", [](wire::Writer& w, const Handles& h) { w.U32(h.file); },
       Op::kOpenForWriting},
      {"CloseFile", [](wire::Writer& w, const Handles& h) { w.U32(h.file); }, Op::kCloseFile},
      {"ReadRecord", [](wire::Writer& w, const Handles& h) { w.U32(h.file); }, Op::kReadRecord},
      {"ReadRecord ahead",
       [](wire::Writer& w, const Handles& h) { w.U32(h.file).U8(16); },
       Op::kReadRecord,
       {5}},
      {"AppendRecord", [](wire::Writer& w, const Handles& h) { w.U32(h.file); }, Op::kAppendRecord},
      {"AtEnd", [](wire::Writer& w, const Handles& h) { w.U32(h.file); }, Op::kAtEnd},
      {"RecordCount", [](wire::Writer& w, const Handles& h) { w.U32(h.file); }, Op::kRecordCount},
      {"HandleRecordCount", [](wire::Writer& w, const Handles& h) { w.U32(h.file); },
       Op::kHandleRecordCount},
      {"CurrentRecNo", [](wire::Writer& w, const Handles& h) { w.U32(h.file); }, Op::kCurrentRecNo},
      {"SeekRecord", [](wire::Writer& w, const Handles& h) { w.U32(h.file).I32(1); },
       Op::kSeekRecord},
      {"GetString", [](wire::Writer& w, const Handles& h) { w.U32(h.file).U32(h.text); },
       Op::kGetString},
      {"GetReal", [](wire::Writer& w, const Handles& h) { w.U32(h.file).U32(h.real); },
       Op::kGetReal},
      {"GetBoolean", [](wire::Writer& w, const Handles& h) { w.U32(h.file).U32(h.flag); },
       Op::kGetBoolean},
      {"SetString",
       [](wire::Writer& w, const Handles& h) { w.U32(h.file).U32(h.text).Text("999"); },
       Op::kSetString},
      {"SetReal",
       [](wire::Writer& w, const Handles& h) { w.U32(h.file).U32(h.real).RealValue(Real(2.5)); },
       Op::kSetReal},
      {"SetBufferFirstByte", [](wire::Writer& w, const Handles& h) { w.U32(h.file).U8(7); },
       Op::kSetBufferFirstByte},
      {"PutRecord",
       [](wire::Writer& w, const Handles& h) {
         // The 2 counts the field handles that follow it. With the operation byte and the image's
         // length, 21 bytes come before the image (1+4+1+1+2+4+4+4), so the cuts fall in the list
         // of fields, in the length and at every byte of the image.
         w.U32(h.file).U8(3).U8(7).U16(2).U32(h.text).U32(h.real);
         w.U32(static_cast<std::uint32_t>(h.image.size())).Raw(h.image);
       },
       Op::kPutRecord},
      {"KeySearch",
       [](wire::Writer& w, const Handles& h) { w.U32(h.file).U32(h.key).U8(1).Text("200"); },
       Op::kKeySearch},
      {"KeySearch and read",
       [](wire::Writer& w, const Handles& h) { w.U32(h.file).U32(h.key).U8(1).Text("200").U8(1); },
       Op::kKeySearch,
       {14}},
      {"HostError", [](wire::Writer& w, const Handles&) { w.U16(701); }, Op::kHostError},
      {"HostMessage", [](wire::Writer& w, const Handles&) { w.Text("a message"); },
       Op::kHostMessage},
      {"Disconnect", [](wire::Writer&, const Handles&) {}, Op::kDisconnect},
  };
}

Bytes Request(const RequestCase& c, const Handles& h) {
  wire::Writer w;
  w.U8(static_cast<std::uint8_t>(c.op));
  c.build(w, h);
  return w.Take();
}

// Takes the status byte off a reply that has to be a success. Another status marks the test as
// failed but does not stop it.
Bytes Results(const Bytes& reply) {
  EXPECT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], kOk);
  return Bytes(reply.begin() + (reply.empty() ? 0 : 1), reply.end());
}

// A session over BS1206 with two records, connected, the file open for writing on its
// first record with a changed buffer: every operation of the table has something to act on.
struct ServedRun {
  // What the session says goes line by line into `shown`, where a test can count the lines one
  // request caused.
  explicit ServedRun(HostDb& db)
      : session(db.path(), [this](std::string_view line) { shown.emplace_back(line); }) {}

  Bytes Serve(const Bytes& request) { return host::Serve(session, request); }
  // For requests that must succeed: operation byte, arguments, then `Results` checks the status.
  // Cut requests go through `Serve` instead, which returns the reply as it is.
  Bytes Call(Op op, const std::function<void(wire::Writer&)>& args) {
    wire::Writer w;
    w.U8(static_cast<std::uint8_t>(op));
    args(w);
    return Results(Serve(w.Take()));
  }
  static std::uint32_t U32(const Bytes& results) {
    wire::Reader r(results);
    return r.U32();
  }

  // The order matters: Connect comes before anything else, names are turned into handles before a
  // request can carry them, and the file is open and a record read before the buffer is changed.
  Handles Prepare() {
    EXPECT_EQ(Serve(ConnectRequest())[0], kOk);
    Handles h{};
    h.file = U32(Call(Op::kFileByName, [](wire::Writer& w) { w.Text("BS1206"); }));
    auto field = [&](std::string_view name) {
      return U32(Call(Op::kFieldByName, [&](wire::Writer& w) { w.U32(h.file).Text(name); }));
    };
    h.text = field("DP");
    h.real = field("ProcRozvrNP");
    h.flag = field("PočStav"_k);
    h.key = U32(Call(Op::kKeyByName, [&](wire::Writer& w) { w.U32(h.file).Text(""); }));
    // File handles count from 1 and the schema's vector from 0, hence the `- 1`. The image has to
    // be exactly `record_size` long, and both replacements below put in as many bytes as they take
    // out, so it stays so.
    h.image.assign(session.schema()[h.file - 1].record_size, ' ');
    h.image.replace(session.FieldOf(h.file, h.text).offset, 3, "777");
    const double real = 4.5;
    // The Real goes in as the 8 bytes of the double itself, not as text.
    h.image.replace(session.FieldOf(h.file, h.real).offset, sizeof real,
                    reinterpret_cast<const char*>(&real), sizeof real);
    Call(Op::kOpenForWriting, [&](wire::Writer& w) { w.U32(h.file); });
    Call(Op::kReadRecord, [&](wire::Writer& w) { w.U32(h.file); });
    // The buffer now says "555" where the stored record says "100". A cut request that read the
    // record again, or set the field, would therefore show in `State`.
    Call(Op::kSetString, [&](wire::Writer& w) { w.U32(h.file).U32(h.text).Text("555"); });
    return h;
  }

  // What the program can see of the file: position, end, count and the buffer.
  Bytes State(const Handles& h) {
    // The results are strung together without separators, which is enough for comparing two
    // states. Each value is fetched with `Call`, so taking the state also checks that the session
    // still answers after a refusal.
    Bytes all;
    for (Op op : {Op::kCurrentRecNo, Op::kAtEnd, Op::kRecordCount}) {
      Bytes r = Call(op, [&](wire::Writer& w) { w.U32(h.file); });
      all.insert(all.end(), r.begin(), r.end());
    }
    for (auto [op, field] :
         {std::pair{Op::kGetString, h.text}, {Op::kGetReal, h.real}, {Op::kGetBoolean, h.flag}}) {
      Bytes r = Call(op, [&](wire::Writer& w) { w.U32(h.file).U32(field); });
      all.insert(all.end(), r.begin(), r.end());
    }
    return all;
  }

  // Declared before `session`, and so built before it and destroyed after it: the session's
  // callback writes here, and must find the vector alive for as long as the session exists.
  std::vector<std::string> shown;
  host::Session session;
};

// The records differ in all three fields, so a read that wrongly moved on to the second one
// changes the text, the Real and the flag that `State` returns.
void AddTwoRecords(HostDb& db) {
  db.Add("BS1206", {{"DP", "100"}, {"PočStav", "1"}, {"ProcRozvrNP", "12.5"}});
  db.Add("BS1206", {{"DP", "200"}, {"PočStav", "0"}, {"ProcRozvrNP", "-3"}});
}

// One session takes all the cuts in turn, so each must leave it as it was for the next. After each
// the test looks for the error status, exactly one more line shown and an unchanged state; the
// dump at the end covers the database.
TEST(MalformedFrames, EveryProperPrefixOfARequestIsRefusedAndChangesNothing) {
  HostDb db;
  AddTwoRecords(db);
  const std::string before = db.Dump();
  {
    ServedRun run(db);
    Handles h = run.Prepare();
    const Bytes state = run.State(h);
    for (const RequestCase& c : RequestCases()) {
      Bytes request = Request(c, h);
      // Starts at 0, the empty request, and ends one byte short of the whole one.
      for (std::size_t n = 0; n < request.size(); ++n) {
        if (c.whole.count(n)) continue;
        std::size_t shown = run.shown.size();
        Bytes reply = run.Serve(Bytes(request.begin(), request.begin() + static_cast<long>(n)));
        ASSERT_FALSE(reply.empty()) << c.name << " cut to " << n;
        EXPECT_EQ(reply[0], kHostError) << c.name << " cut to " << n;
        EXPECT_EQ(run.shown.size(), shown + 1) << c.name << " cut to " << n;
        EXPECT_EQ(run.State(h), state) << c.name << " cut to " << n;
      }
    }
    // Without this the loop after it would pass on an empty list, having checked nothing.
    ASSERT_TRUE(run.session.Activity().size() > 0);
    for (const host::FileActivity& a : run.session.Activity()) EXPECT_EQ(a.appended, 0u) << a.name;
    // The session is finished and gone before the dump is compared, so anything it would still
    // write at its end counts too, such as the "555" left in the buffer.
    run.session.Finish();
  }
  EXPECT_EQ(db.Dump(), before);
}

// Connect is not in the table because it is served only once and comes first, so its cuts need a
// session that is not yet connected. The same session takes them all, and the whole request after
// them.
TEST(MalformedFrames, EveryProperPrefixOfConnectLeavesTheChannelWaitingForIt) {
  HostDb db;
  ServedRun run(db);
  Bytes connect = ConnectRequest();
  for (std::size_t n = 0; n < connect.size(); ++n) {
    Bytes reply = run.Serve(Bytes(connect.begin(), connect.begin() + static_cast<long>(n)));
    EXPECT_EQ(reply[0], kHostError) << "cut to " << n;
  }
  // Nothing of it was taken: the whole request still connects, once.
  EXPECT_EQ(run.Serve(connect)[0], kOk);
  EXPECT_EQ(run.Serve(connect)[0], kHostError);
}

// The host's server over the process channel, on a thread; the program's end here.
struct ChannelRun {
  // The session is built on this thread but served on the other one. A test must not look at `run`
  // again until that thread is joined.
  explicit ChannelRun(HostDb& db) : run(db) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    host_fd = fds[0];
    program_fd = fds[1];
    host = std::thread([this] {
      host::ServeChannel(run.session, host_fd,
                         [this](std::string_view line) { run.shown.emplace_back(line); });
      close(host_fd);
    });
  }
  // The program's end has to close before the join: the server returns only when its peer has
  // gone, and the join would otherwise wait forever. Once a `ProcessChannel` was made, the
  // descriptor is the channel's to close; before that it is closed here.
  ~ChannelRun() {
    channel.reset();
    if (program_fd >= 0 && !channel_made) close(program_fd);
    host.join();
  }
  ProcessChannel& Channel() {
    channel_made = true;
    if (!channel) channel = std::make_unique<ProcessChannel>(program_fd);
    return *channel;
  }
  ServedRun run;
  int host_fd = -1, program_fd = -1;
  bool channel_made = false;
  std::unique_ptr<ProcessChannel> channel;
  std::thread host;
};

// Lays requests out as a batch in the shared region: each behind its own 4-byte length, with
// nothing between them.
Bytes Framed(std::initializer_list<Bytes> requests) {
  Bytes out;
  for (const Bytes& r : requests) {
    wire::Writer w;
    w.U32(static_cast<std::uint32_t>(r.size()));
    out.insert(out.end(), w.bytes().begin(), w.bytes().end());
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

TEST(MalformedFrames, ABatchCutAnywhereIsRefusedWholeAndNothingOfItIsServed) {
  HostDb db;
  AddTwoRecords(db);
  const std::string before = db.Dump();
  // Handles are the same in every session of the same database.
  Handles h;
  {
    ServedRun probe(db);
    // A whole `Prepare` only for the handles and the image. The probe is gone before the loop
    // opens sessions of its own.
    h = probe.Prepare();
  }
  wire::Writer append;
  append.U8(static_cast<std::uint8_t>(Op::kAppendRecord)).U32(h.file);
  for (const RequestCase& c : RequestCases()) {
    // A posted append ahead of the request: cut anywhere but between the two, the
    // batch does not decode, and the append must not be served either.
    Bytes appended(append.bytes().begin(), append.bytes().end());
    Bytes first = Framed({appended});
    // The append takes 4 bytes of length and 5 of request, so `first` ends at 9. With FileByName
    // behind it (4 + 8 bytes) the batch has 21 bytes, and is cut to 0 through 20 except 9. The
    // table's `whole` lengths play no part here: a shorter form still falls short of the length
    // written before it.
    Bytes batch = Framed({appended, Request(c, h)});
    for (std::size_t n = 0; n < batch.size(); ++n) {
      if (n == first.size()) continue;  // the append alone: a whole batch
      ChannelRun cr(db);
      ProcessChannel& channel = cr.Channel();
      ASSERT_EQ(channel.Exchange(ConnectRequest())[0], kOk);
      wire::Writer setup;
      // The file is open for writing, so the posted append could take effect if it were served. On
      // a closed file a count of 0 would say nothing.
      setup.U8(static_cast<std::uint8_t>(Op::kOpenForWriting)).U32(h.file);
      ASSERT_EQ(channel.Exchange(setup.bytes())[0], kOk);
      std::span<const std::uint8_t> reply = channel.SendRawBatch(std::span(batch).first(n));
      ASSERT_FALSE(reply.empty()) << c.name << " cut to " << n;
      EXPECT_EQ(reply[0], kHostError) << c.name << " cut to " << n;
      // Closing the channel lets the server return, and the join makes the session this thread's
      // to read. The empty thread then takes the place of the joined one, because the destructor
      // joins `host` again and a thread can be joined only once.
      cr.channel.reset();
      cr.host.join();
      cr.host = std::thread([] {});
      for (const host::FileActivity& a : cr.run.session.Activity()) {
        EXPECT_EQ(a.appended, 0u) << c.name << " cut to " << n;
      }
      cr.run.session.Finish();
    }
  }
  EXPECT_EQ(db.Dump(), before);
}

TEST(MalformedFrames, ASocketFrameCutAnywhereConnectsNothing) {
  HostDb db;
  Bytes connect = ConnectRequest();
  wire::Writer frame;
  frame.U32(static_cast<std::uint32_t>(connect.size()));
  Bytes framed = frame.Take();
  framed.insert(framed.end(), connect.begin(), connect.end());
  // Starts at 1, since with no bytes at all there is no cut frame, only a closed socket. Cuts
  // below 4 fall inside the length, the others inside the request.
  for (std::size_t n = 1; n < framed.size(); ++n) {
    ServedRun run(db);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The bytes are few enough for the socket's buffer, so the write returns though nobody reads
    // yet. Closing this end makes the server meet the end of the stream in mid-frame and return,
    // so it can run on this same thread.
    ASSERT_EQ(write(fds[1], framed.data(), n), static_cast<ssize_t>(n));
    close(fds[1]);
    host::ServeChannel(run.session, fds[0],
                       [&](std::string_view line) { run.shown.emplace_back(line); });
    close(fds[0]);
    ASSERT_EQ(run.shown.size(), 1u) << "cut to " << n;
    EXPECT_NE(run.shown[0].find("channel to the program broken"), std::string::npos)
        << run.shown[0];
    // The session still waits for a Connect: nothing of the cut one was served.
    EXPECT_EQ(run.Serve(connect)[0], kOk) << "cut to " << n;
  }
}

// --- The program side ---

// Hands out the replies given, in order; then the host is gone.
class ScriptedChannel : public Channel {
 public:
  explicit ScriptedChannel(std::vector<Bytes> replies) : replies_(std::move(replies)) {}
  std::vector<std::uint8_t> Call(std::span<const std::uint8_t>) override {
    // Ends a program that asks for more than the script holds, instead of leaving it to wait.
    if (next_ == replies_.size()) throw ChannelError("the host has gone");
    return replies_[next_++];
  }

 private:
  std::vector<Bytes> replies_;
  std::size_t next_ = 0;
};

Bytes Reply(const std::function<void(wire::Writer&)>& results) {
  wire::Writer w;
  w.U8(kOk);
  results(w);
  return w.Take();
}

Bytes ConnectReply() {
  return Reply([](wire::Writer& w) { w.U16(0).U32(0).U8(0).U32(0); });
}

// The record copy that a reading reply may carry: a flag, two numbers, the length and an image of
// 12 blanks, 25 bytes in all.
void Record(wire::Writer& w, std::int32_t position) {
  std::string image(12, ' ');
  w.Flag(false).I32(position).I32(3).U32(static_cast<std::uint32_t>(image.size())).Raw(image);
}

struct ReplyCase {
  const char* name;
  // KeySearch needs a key handle, so the reply to KeyByName stands here whole, and only the reply
  // to the search itself is cut.
  std::vector<Bytes> before;  // replies to what the program asks first
  std::function<void(Dml&)> act;
  Bytes reply;
  std::set<std::size_t> whole = {};  // prefix lengths that are whole replies
};

// Made-up handles: no host is there to give any, and the scripted channel does not look at what it
// is sent.
const FileHandle kFile{2};
const FieldHandle kField{3};

// A `whole` of 1 is the bare status without the record copy; 2 for KeySearch is status and found
// flag; 5 for FieldByName is status and handle without the layout. The posted operations are
// answered by the status alone, so their one proper prefix is the empty reply.
std::vector<ReplyCase> ReplyCases() {
  Bytes u32 = Reply([](wire::Writer& w) { w.U32(2); });
  Bytes i32 = Reply([](wire::Writer& w) { w.I32(2); });
  Bytes flag = Reply([](wire::Writer& w) { w.Flag(true); });
  Bytes record = Reply([](wire::Writer& w) { Record(w, 1); });
  return {
      {"FileByName", {}, [](Dml& d) { d.FileByName("BS1206"); }, u32},
      {"FieldByName",
       {},
       [](Dml& d) { d.FieldByName(kFile, "DP"); },
       Reply([](wire::Writer& w) { w.U32(3).U8(0).U32(0).U8(3); }),
       {5}},
      {"KeyByName", {}, [](Dml& d) { d.KeyByName(kFile, ""); }, u32},
      {"OpenFile (posted)", {}, [](Dml& d) { d.OpenFile(kFile, 2); }, Reply([](wire::Writer&) {})},
      {"AppendRecord (posted)", {}, [](Dml& d) { d.AppendRecord(kFile); }, Reply([](wire::Writer&) {
       })},
      {"ReadRecord", {}, [](Dml& d) { d.ReadRecord(kFile); }, record, {1}},
      {"SeekRecord", {}, [](Dml& d) { d.SeekRecord(kFile, 1); }, record, {1}},
      {"AtEnd", {}, [](Dml& d) { d.AtEnd(kFile); }, flag},
      {"RecordCount", {}, [](Dml& d) { d.RecordCount(kFile); }, i32},
      {"CurrentRecNo", {}, [](Dml& d) { d.CurrentRecNo(kFile); }, i32},
      {"HandleRecordCount", {}, [](Dml& d) { d.HandleRecordCount(kFile); }, i32},
      {"GetString", {}, [](Dml& d) { d.GetString(kFile, kField); }, Reply([](wire::Writer& w) {
         w.Text("100");
       })},
      {"GetReal", {}, [](Dml& d) { d.GetReal(kFile, kField); }, Reply([](wire::Writer& w) {
         w.RealValue(Real(2.5));
       })},
      {"GetBoolean", {}, [](Dml& d) { d.GetBoolean(kFile, kField); }, flag},
      {"KeySearch",
       {u32},
       [](Dml& d) {
         KeyHandle k = d.KeyByName(kFile, "");
         SearchValue v;
         d.KeySetString(v, "100", 1);
         d.KeySearch(kFile, k, v);
       },
       Reply([](wire::Writer& w) {
         w.Flag(true).I32(0).I32(3);
         Record(w, 1);
       }),
       {2}},
  };
}

TEST(MalformedFrames, EveryProperPrefixOfAReplyEndsTheProgramBeforeItActs) {
  testing::RecordingConsole console;
  for (const ReplyCase& c : ReplyCases()) {
    for (std::size_t n = 0; n < c.reply.size(); ++n) {
      if (c.whole.count(n)) continue;
      std::vector<Bytes> replies{ConnectReply()};
      replies.insert(replies.end(), c.before.begin(), c.before.end());
      replies.emplace_back(c.reply.begin(), c.reply.begin() + static_cast<long>(n));
      HostedRun run;
      // The number opens nothing here, because `open_channel` ignores its argument and hands out
      // the script.
      run.dmladdr = "7";
      run.console = &console;
      run.open_channel = [&](long) -> std::unique_ptr<Channel> {
        return std::make_unique<ScriptedChannel>(replies);
      };
      bool went_on = false;
      ::testing::internal::CaptureStderr();
      int code = RunHosted(run, [&](Dml& dml, Console&) {
        c.act(dml);
        // Reached only if the operation returned, that is, if the program took the cut reply for
        // an answer and went on with it.
        went_on = true;
      });
      std::string shown = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(code, kExitRefused) << c.name << " cut to " << n;
      EXPECT_FALSE(went_on) << c.name << " cut to " << n;
      EXPECT_FALSE(shown.empty()) << c.name << " cut to " << n;
    }
  }
}

TEST(MalformedFrames, EveryProperPrefixOfTheReplyToConnectIsRefused) {
  testing::RecordingConsole console;
  Bytes reply = ConnectReply();
  // Whole frames on the socket, cut inside the reply, and the frame itself cut short.
  wire::Writer framed;
  framed.U32(static_cast<std::uint32_t>(reply.size())).Bytes(reply.data(), reply.size());
  struct Cut {
    Bytes stream;
    const char* what;
  };
  // The reply has 12 bytes. That gives 12 streams whose frame is sound but whose reply is short (0
  // to 11 bytes), and 15 in which the 16-byte frame itself breaks off (1 to 15 bytes).
  std::vector<Cut> cuts;
  for (std::size_t n = 0; n < reply.size(); ++n) {
    wire::Writer w;
    w.U32(static_cast<std::uint32_t>(n)).Bytes(reply.data(), n);
    cuts.push_back({w.Take(), "reply cut"});
  }
  for (std::size_t n = 1; n < framed.bytes().size(); ++n) {
    cuts.push_back({Bytes(framed.bytes().begin(), framed.bytes().begin() + static_cast<long>(n)),
                    "frame cut"});
  }
  for (const Cut& cut : cuts) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(write(fds[0], cut.stream.data(), cut.stream.size()),
              static_cast<ssize_t>(cut.stream.size()));
    // Only the writing half is shut: the program finds the end of the stream after the cut bytes,
    // yet can still send its Connect to a socket that is open. The descriptor is closed after the
    // run.
    shutdown(fds[0], SHUT_WR);
    HostedRun run;
    run.dmladdr = "7";
    run.console = &console;
    run.open_channel = [&](long) -> std::unique_ptr<Channel> {
      return std::make_unique<ProcessChannel>(fds[1]);
    };
    bool ran = false;
    ::testing::internal::CaptureStderr();
    int code = RunHosted(run, [&](Dml&, Console&) { ran = true; });
    std::string shown = ::testing::internal::GetCapturedStderr();
    close(fds[0]);
    EXPECT_EQ(code, kExitRefused) << cut.what << " " << cut.stream.size();
    EXPECT_FALSE(ran) << cut.what << " " << cut.stream.size();
    EXPECT_FALSE(shown.empty()) << cut.what << " " << cut.stream.size();
  }
}

// --- What the fuzzers found ---

void Ignore(int) {}

TEST(FuzzFindings, ASignalDuringTheWaitForConnectDoesNotEndTheWait) {
  // A program with a timer (or any handler installed without SA_RESTART) saw the
  // interrupted wait as a host that never answers.
  struct sigaction sa {
  }, old{};
  // `sa_flags` stays 0, so without SA_RESTART the signal makes a blocking wait return EINTR
  // instead of resuming.
  sa.sa_handler = Ignore;
  sigaction(SIGALRM, &sa, &old);
  // The timer fires every 20 ms and the host answers after 150 ms, so the wait is interrupted
  // about seven times before the reply comes.
  itimerval every{{0, 20000}, {0, 20000}}, off{};
  setitimer(ITIMER_REAL, &every, nullptr);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread host([&] {
    std::vector<std::uint8_t> request;
    ReadFrame(fds[0], request);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // A refusal with its text: the status, the length 2 and the two letters, the 4 bytes that the
    // test expects back.
    Bytes refusal{static_cast<std::uint8_t>(wire::Status::kRefused), 2, 'n', 'o'};
    WriteFrame(fds[0], refusal);
  });
  std::span<const std::uint8_t> reply;
  {
    ProcessChannel channel(fds[1]);
    Bytes connect = ConnectRequest();
    EXPECT_NO_THROW(reply = channel.Exchange(connect));
    EXPECT_EQ(reply.size(), 4u);
  }
  // The timer stops before the old handler returns. The default action of SIGALRM ends the
  // process, so one late signal in the other order could end the whole test.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  host.join();
  close(fds[0]);
}

// Sizing a table by this handle would mean more than four thousand million entries. The text is
// checked besides the exit code, because a program that asked once more would fail as well, with
// "the host has gone" from the script.
TEST(FuzzFindings, AHandleBeyondAnyDatabaseIsAMalformedReplyNotAnAllocation) {
  testing::RecordingConsole console;
  for (bool field : {false, true}) {
    std::vector<Bytes> replies{
        ConnectReply(), Reply([](wire::Writer& w) { w.U32(0xFFFFFFF0u).U8(0).U32(0).U8(3); })};
    HostedRun run;
    run.dmladdr = "7";
    run.console = &console;
    run.open_channel = [&](long) -> std::unique_ptr<Channel> {
      return std::make_unique<ScriptedChannel>(replies);
    };
    ::testing::internal::CaptureStderr();
    int code = RunHosted(run, [&](Dml& dml, Console&) {
      if (field) {
        dml.FieldByName(kFile, "DP");
      } else {
        dml.OpenFile(dml.FileByName("BS1206"), 2);
      }
    });
    std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, kExitRefused);
    EXPECT_NE(shown.find("malformed reply"), std::string::npos) << shown;
  }
}

TEST(FuzzFindings, RowidsOverTheWhole64BitRangeAreReadInOrder) {
  // The check whether rowids have gaps took last - first + 1 in signed arithmetic.
  HostDb db;
  // From the first rowid to the last, last - first + 1 is 18446744073709551616, one more than even
  // an unsigned 64-bit number holds. Three rows over that range have gaps, and taking them for a
  // run without any would look for records at rowids that do not exist.
  db.Exec(
      "INSERT INTO BS1206 (rowid, DP) VALUES (-9223372036854775808, '100'), "
      "(0, '150'), (9223372036854775807, '200')");
  host::Connection conn(db.path(), host::Connection::Mode::kExisting);
  std::vector<host::FileSchema> schema = host::ReadSchema(conn);
  auto file = std::find_if(schema.begin(), schema.end(),
                           [](const host::FileSchema& f) { return f.name == "BS1206"; });
  ASSERT_NE(file, schema.end());
  host::StoredFile records(conn, *file);
  records.Check();
  ASSERT_EQ(records.count(), 3u);
  std::vector<char> image(file->record_size);
  // Last, first, middle: the reads jump backward and forward, so each position has to be found by
  // itself. Positions count from 0 in rowid order, so 0 is the row with the negative rowid.
  for (std::size_t n : {2u, 0u, 1u}) {
    records.Read(n, image.data());
    EXPECT_EQ(host::ImageText(file->fields[0], image.data()), std::string_view(n == 0   ? "100"
                                                                               : n == 1 ? "150"
                                                                                        : "200"));
  }
}

}  // namespace
}  // namespace fand
