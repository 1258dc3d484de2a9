// The host decodes a request whole before it acts on it: a request with a byte too
// many is a protocol error that changes nothing, for every operation.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/wire.h"
#include "host/engine/request_decoder.h"
#include "host/engine/session.h"
#include "tests/support/fixture.h"

namespace fand::host {
namespace {

using fand::testing::HostDb;
using wire::Op;

std::vector<std::uint8_t> Request(Op op, const std::function<void(wire::Writer&)>& args,
                                  bool extra) {
  wire::Writer w;
  w.U8(static_cast<std::uint8_t>(op));
  args(w);
  if (extra) w.U8(0x5A);
  return w.Take();
}

bool Ok(const std::vector<std::uint8_t>& reply) {
  return !reply.empty() && reply[0] == static_cast<std::uint8_t>(wire::Status::kOk);
}

std::uint16_t Code(const std::vector<std::uint8_t>& reply) {
  wire::Reader r(std::span<const std::uint8_t>(reply).subspan(1));
  return r.U16();
}

TEST(HostDecoding, ARequestWithAByteTooManyIsRefusedAndNotCarriedOut) {
  HostDb db;
  db.Add("BS1206", {{"DP", "100"}});
  db.Add("BS1206", {{"DP", "200"}});
  // Set up: KodChyba open for writing with Hlaseni "before" in its buffer, BS1206 open
  // for reading at record 0. Each case sends its request with one byte too many, checks
  // that it is refused with a protocol error, then that the probe still sees the state
  // a run without the request would have.
  struct Case {
    const char* name;
    Op op;
    std::function<void(wire::Writer&)> args;
  };
  const std::uint32_t kod = 0, bs = 1, hlaseni = 2, key = 3;  // indexes into `handles` below
  std::vector<std::uint32_t> handles(4);
  auto h = [&](std::uint32_t i) { return handles[i]; };
  const std::vector<Case> cases = {
      {"AppendRecord", Op::kAppendRecord, [&](wire::Writer& w) { w.U32(h(kod)); }},
      {"SetString", Op::kSetString,
       [&](wire::Writer& w) { w.U32(h(kod)).U32(h(hlaseni)).Text("after"); }},
      {"SetBufferFirstByte", Op::kSetBufferFirstByte,
       [&](wire::Writer& w) { w.U32(h(kod)).U8(1); }},
      {"PutRecord", Op::kPutRecord,
       [&](wire::Writer& w) {
         // Hlaseni, the first field, set to "after", and the record appended.
         std::string image = "after" + std::string(250, ' ');
         w.U32(h(kod)).U8(1).U16(1).U32(h(hlaseni)).U32(255).Raw(image);
       }},
      {"CloseFile", Op::kCloseFile, [&](wire::Writer& w) { w.U32(h(kod)); }},
      {"OpenFileDefault", Op::kOpenFileDefault, [&](wire::Writer& w) { w.U32(h(kod)); }},
      {"OpenForWriting", Op::kOpenForWriting, [&](wire::Writer& w) { w.U32(h(kod)); }},
      {"OpenFile", Op::kOpenFile, [&](wire::Writer& w) { w.U32(h(kod)).U8(2); }},
      // (ReadRecord without read-ahead plus one byte is ReadRecord with read-ahead.)
      {"ReadRecord with read-ahead", Op::kReadRecord, [&](wire::Writer& w) { w.U32(h(bs)).U8(4); }},
      {"SeekRecord", Op::kSeekRecord, [&](wire::Writer& w) { w.U32(h(bs)).I32(1); }},
      // (KeySearch plus one byte is KeySearch with the ReadRecord after it.)
      {"KeySearch with the read after it", Op::kKeySearch,
       [&](wire::Writer& w) { w.U32(h(bs)).U32(h(key)).U8(1).Text("200").U8(1); }},
      {"HostMessage", Op::kHostMessage, [&](wire::Writer& w) { w.Text("shown"); }},
      {"HostError", Op::kHostError, [&](wire::Writer& w) { w.U16(635); }},
      {"FileByName", Op::kFileByName, [&](wire::Writer& w) { w.Text("BS1206"); }},
      {"FieldByName", Op::kFieldByName, [&](wire::Writer& w) { w.U32(h(kod)).Text("Hlaseni"); }},
      {"KeyByName", Op::kKeyByName, [&](wire::Writer& w) { w.U32(h(bs)).Text(""); }},
      {"AtEnd", Op::kAtEnd, [&](wire::Writer& w) { w.U32(h(bs)); }},
      {"RecordCount", Op::kRecordCount, [&](wire::Writer& w) { w.U32(h(bs)); }},
      {"CurrentRecNo", Op::kCurrentRecNo, [&](wire::Writer& w) { w.U32(h(bs)); }},
      {"GetString", Op::kGetString, [&](wire::Writer& w) { w.U32(h(kod)).U32(h(hlaseni)); }},
      {"Disconnect", Op::kDisconnect, [](wire::Writer&) {}},
  };
  auto set_up = [&](Session& session) {
    wire::Writer w;
    w.U8(static_cast<std::uint8_t>(Op::kConnect))
        .Raw(wire::kMagic)
        .U16(wire::kProtocolVersion)
        .U8(wire::kInterfaceVersion)
        .U32(1)
        .U32(0);
    ASSERT_TRUE(Ok(Serve(session, w.bytes())));
    handles[kod] = session.FileByName("KodChyba"_k);
    handles[bs] = session.FileByName("BS1206"_k);
    handles[hlaseni] = session.FieldByName(handles[kod], "Hlaseni"_k);
    handles[key] = session.KeyByName(handles[bs], ""_k);
    session.OpenForWriting(handles[kod]);
    session.SetString(handles[kod], handles[hlaseni], "before");
    session.OpenFile(handles[bs], 2);
  };
  for (const Case& c : cases) {
    {
      // Without the extra byte the request is served: the cases are well formed.
      Session session(db.path(), [](std::string_view) {});
      set_up(session);
      ASSERT_TRUE(Ok(Serve(session, Request(c.op, c.args, false)))) << c.name;
    }  // rolled back
    std::vector<std::string> shown;
    {
      Session session(db.path(), [&](std::string_view l) { shown.emplace_back(l); });
      set_up(session);
      std::vector<std::uint8_t> reply = Serve(session, Request(c.op, c.args, true));
      ASSERT_FALSE(Ok(reply)) << c.name;
      EXPECT_EQ(Code(reply), wire::kErrProtocol) << c.name;

      // Nothing of it happened: the link is up, KodChyba is open for writing with
      // "before" in its buffer, BS1206 is at record 0, nothing was appended.
      EXPECT_EQ(session.CurrentRecNo(handles[bs]), 0) << c.name;
      EXPECT_EQ(session.Activity()[handles[kod] - 1].appended, 0u) << c.name;
      session.AppendRecord(handles[kod]);
      wire::Writer w;
      w.U8(static_cast<std::uint8_t>(Op::kRecordCount)).U32(handles[bs]);
      EXPECT_TRUE(Ok(Serve(session, w.bytes()))) << c.name;
      session.Finish();
    }
    ASSERT_EQ(shown.size(), 1u) << c.name;  // only the protocol error was shown
    EXPECT_NE(shown[0].find("bytes after the last argument"), std::string::npos) << shown[0];
    auto rows = db.Rows("KodChyba");
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0]["Hlaseni"], "before") << c.name;
    db.Exec("DELETE FROM KodChyba");
  }
}

// A search request may name up to 255 parts; however many, they are read whole, and
// more than the key has is refused as such (not as a malformed request).
TEST(HostDecoding, ASearchWithManyPartsIsReadWhole) {
  HostDb db;
  Session session(db.path(), [](std::string_view) {});
  session.Connect();
  std::uint32_t bs = session.FileByName("BS1206"_k);
  std::uint32_t key = session.KeyByName(bs, ""_k);
  session.OpenFile(bs, 2);
  for (int n : {1, 16, 17, 255}) {
    wire::Writer w;
    w.U8(static_cast<std::uint8_t>(Op::kKeySearch)).U32(bs).U32(key).U8(n);
    for (int i = 0; i < n; ++i) w.Text("200");
    std::vector<std::uint8_t> reply = Serve(session, w.bytes());
    if (n == 1) {
      EXPECT_TRUE(Ok(reply));
    } else {
      ASSERT_FALSE(Ok(reply)) << n;
      EXPECT_EQ(Code(reply), wire::kErrKeyPart) << n;
    }
  }
}

}  // namespace
}  // namespace fand::host
