// The host engine: handles and names, the record buffer, reading and positioning,
// appending, key search, the run's transaction and the channel protocol.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/dml.h"
#include "common/text.h"
#include "common/wire.h"
#include "host/engine/direct_channel.h"
#include "host/engine/request_decoder.h"
#include "host/engine/session.h"
#include "tests/support/fixture.h"

namespace fand::host {
namespace {

using fand::testing::HostDb;
using fand::testing::OnServer;

// A session over the fixture's database that records what the host shows.
struct HostRun {
  // The callback captures `this`, so a HostRun must stay where it was built: a copy or a move
  // would leave the session writing into the old object's `shown`.
  explicit HostRun(HostDb& db)
      : session(db.path(), [this](std::string_view line) { shown.emplace_back(line); }) {}

  // The conversion's result is dereferenced without a check, so pass only names that have a
  // Kamenický form. The session itself takes names in Kamenický bytes, while the tests are written
  // in UTF-8.
  std::uint32_t File(std::string_view utf8) { return session.FileByName(*Utf8ToKamenicky(utf8)); }
  std::uint32_t FieldOf(std::uint32_t file, std::string_view utf8) {
    return session.FieldByName(file, *Utf8ToKamenicky(utf8));
  }
  // The result is UTF-8, so its length in bytes can exceed the field's length when the text has
  // accents. A test of the padded length has to ask the session's GetString instead.
  std::string Text(std::uint32_t file, std::uint32_t field) {
    return KamenickyToUtf8(session.GetString(file, field));
  }

  // Declared before `session` on purpose: members are built in this order and destroyed in
  // reverse, so the vector exists for as long as the session's callback can be called.
  std::vector<std::string> shown;
  Session session;
};

// The code of the HostFailure that `f` throws, 0 when it throws none.
template <typename F>
int FailureCode(F f, std::string* message = nullptr) {
  // Only HostFailure is turned into a code. Another exception, such as a DatabaseError, passes
  // through and fails the test instead of being mistaken for a host error.
  try {
    f();
  } catch (const HostFailure& e) {
    // Written only when something was thrown. A `message` reused over several calls keeps the text
    // of the last failure, so the code is compared first and the text after it.
    if (message) *message = e.what();
    return e.code();
  }
  return 0;
}

// The folding of case must cover the accented Kamenický letters too, such as Ř/ř, Í/í and Ú/ú, not
// just A to Z. File names get no folding: "bs1203" is unknown although BS1203 exists.
TEST(HostNames, FieldNamesMatchWithoutRegardToCaseFileNamesExactly) {
  HostDb db;
  HostRun run(db);
  std::uint32_t bs1203 = run.File("BS1203");
  std::uint32_t bs1206 = run.File("BS1206");
  EXPECT_EQ(run.FieldOf(bs1203, "SUAU"), run.FieldOf(bs1203, "SuAu"));
  EXPECT_EQ(run.FieldOf(bs1203, "suau"), run.FieldOf(bs1203, "SuAu"));
  EXPECT_EQ(run.FieldOf(bs1206, "PŘEVDP"), run.FieldOf(bs1206, "PřevDP"));
  EXPECT_EQ(run.FieldOf(bs1206, "příj_výdej"), run.FieldOf(bs1206, "Příj_výdej"));
  EXPECT_EQ(run.FieldOf(bs1206, "DOÚČTCENY"), run.FieldOf(bs1206, "DoúčtCeny"));
  // Guards the equalities above: a lookup that gave one handle for everything, or that matched
  // only the end of a name, would pass them but fail here.
  EXPECT_NE(run.FieldOf(bs1206, "DP"), run.FieldOf(bs1206, "PřevDP"));

  std::string message;
  EXPECT_EQ(FailureCode([&] { run.File("bs1203"); }, &message), wire::kErrUnknownFile);
  EXPECT_NE(message.find("bs1203"), std::string::npos) << message;
  EXPECT_EQ(FailureCode([&] { run.FieldOf(bs1203, "XYZ"); }, &message), wire::kErrUnknownField);
  EXPECT_EQ(message, "unknown field \"XYZ\" in file BS1203");
  EXPECT_EQ(FailureCode([&] { run.session.KeyByName(bs1203, "k"); }, &message),
            wire::kErrUnknownKey);
  EXPECT_NE(message.find("BS1203"), std::string::npos) << message;
}

// A field handle carries its file with it: the handle of SuAu in BS1203 is refused for BS1006 even
// though BS1006 has a field of that name as well. Zero is no field, and a number beyond the files
// is no file.
TEST(HostNames, FieldOfOneFileIsRefusedWithAnother) {
  HostDb db;
  HostRun run(db);
  std::uint32_t bs1203 = run.File("BS1203");
  std::uint32_t bs1006 = run.File("BS1006");
  std::uint32_t suau = run.FieldOf(bs1203, "SuAu");
  // The file must be open for the next two checks, or the failure could be that of a closed file
  // and would say nothing about the field handle.
  run.session.OpenFile(bs1006, 2);
  EXPECT_EQ(FailureCode([&] { run.session.GetString(bs1006, suau); }), wire::kErrBadHandle);
  EXPECT_EQ(FailureCode([&] { run.session.GetString(bs1006, 0); }), wire::kErrBadHandle);
  EXPECT_EQ(FailureCode([&] { run.session.OpenFile(9999, 2); }), wire::kErrBadHandle);
}

TEST(HostBuffer, FreshlyOpenedFileIsBlankAndReadsPastTheEndLeaveItBlank) {
  HostDb db;
  db.Add("BS1206", {{"DP", "310"}, {"PočStav", "1"}, {"ProcRozvrNP", "12.5"}});
  HostRun run(db);
  std::uint32_t f = run.File("BS1206");
  std::uint32_t dp = run.FieldOf(f, "DP");
  std::uint32_t poc = run.FieldOf(f, "PočStav");
  std::uint32_t proc = run.FieldOf(f, "ProcRozvrNP");
  run.session.OpenFile(f, 2);
  // Opening reads no record. The buffer starts as the blank record: blanks over the full three
  // bytes of DP, zero for a Real and false for a flag.
  EXPECT_EQ(run.Text(f, dp), "   ");
  EXPECT_EQ(run.session.GetReal(f, proc), Real(0));
  EXPECT_FALSE(run.session.GetBoolean(f, poc));
  // The position is the number of the record the next read will take, counted from 0. With one
  // record it goes from 0 to 1 on the first read, and the file is at its end once the position
  // equals the record count.
  EXPECT_EQ(run.session.CurrentRecNo(f), 0);
  EXPECT_FALSE(run.session.AtEnd(f));

  run.session.ReadRecord(f);
  EXPECT_EQ(run.Text(f, dp), "310");
  EXPECT_TRUE(run.session.GetBoolean(f, poc));
  EXPECT_EQ(run.session.GetReal(f, proc), Real(12.5));
  EXPECT_EQ(run.session.CurrentRecNo(f), 1);
  EXPECT_TRUE(run.session.AtEnd(f));

  // The buffer is blanked but the position stays at 1, the record count. Were it to advance on
  // each failed read, it would run away from the end of the file.
  run.session.ReadRecord(f);  // past the end
  EXPECT_EQ(run.Text(f, dp), "   ");
  EXPECT_EQ(run.session.GetReal(f, proc), Real(0));
  EXPECT_EQ(run.session.CurrentRecNo(f), 1);

  // Reopening blanks the buffer and starts from the first record again.
  run.session.ReadRecord(f);
  // Loads record 0, so the buffer holds "310" and the position is 1 before the file is closed.
  // Without this the buffer would already be blank from the read past the end, and the check after
  // reopening would prove nothing.
  run.session.SeekRecord(f, 0);
  run.session.CloseFile(f);
  run.session.OpenFileDefault(f);
  EXPECT_EQ(run.Text(f, dp), "   ");
  EXPECT_EQ(run.session.CurrentRecNo(f), 0);
}

// A program may read its one parameter record without asking whether there is one. On an empty
// file both the read and the seek leave blanks and position 0, and neither is an error.
TEST(HostBuffer, ParameterFileWithoutRecordsReadsAsTheBlankRecord) {
  HostDb db;
  HostRun run(db);
  std::uint32_t f = run.File("BSB0A01");
  std::uint32_t kvyk = run.FieldOf(f, "KVyk");
  run.session.OpenFile(f, 2);
  run.session.ReadRecord(f);
  EXPECT_EQ(run.session.RecordCount(f), 0);
  // With no records this seeks to 0 - 1 = -1. A number outside the file blanks the buffer and
  // keeps the position, so the usual "go to the last record" is harmless here.
  run.session.SeekRecord(f, run.session.RecordCount(f) - 1);
  EXPECT_EQ(run.Text(f, kvyk), " ");
  EXPECT_EQ(run.session.CurrentRecNo(f), 0);
}

// One field of each kind is read from a row added with no values: the text gives blanks to its
// full length, the Real zero and the flag false, so a program never meets a null.
TEST(HostBuffer, NullsReadAsBlanksZeroAndFalse) {
  HostDb db;
  db.Add("BS1206", {});
  HostRun run(db);
  std::uint32_t f = run.File("BS1206");
  run.session.OpenFile(f, 2);
  run.session.ReadRecord(f);
  EXPECT_EQ(run.Text(f, run.FieldOf(f, "PřevDP")), "   ");
  EXPECT_EQ(run.session.GetReal(f, run.FieldOf(f, "ProcRozvrNP")), Real(0));
  EXPECT_FALSE(run.session.GetBoolean(f, run.FieldOf(f, "VlVyr")));
}

TEST(HostBuffer, CzechTextsComeInKamenickyPaddedToTheFieldLength) {
  HostDb db;
  db.Add("KodChyba", {{"Hlaseni", "Účet není"}});
  HostRun run(db);
  std::uint32_t f = run.File("KodChyba");
  std::uint32_t h = run.FieldOf(f, "Hlaseni");
  run.session.OpenFile(f, 2);
  run.session.ReadRecord(f);
  std::string text = run.session.GetString(f, h);
  // The length counts Kamenický bytes, one for each character: "Účet není" takes 9 of the 255,
  // where UTF-8 would take 12 because Ú, č and í need two bytes each. That is why the padding is
  // looked for from byte 9.
  ASSERT_EQ(text.size(), 255u);
  EXPECT_EQ(text.substr(0, 9), "Účet není"_k);
  EXPECT_EQ(text.find_first_not_of(' ', 9), std::string::npos);
}

TEST(HostBuffer, StoredDoubleIsRoundedToTheNearestRealWhenRead) {
  // The value goes in by SQL as a plain double, past the fixture's Add. 0.1 has no finite binary
  // form, so the double and the shorter 6-byte Real nearest to it differ.
  HostDb db;
  db.Exec("INSERT INTO \"BS1206\" (rowid, \"DP\", \"ProcRozvrNP\") VALUES (1, '1', 0.1)");
  HostRun run(db);
  std::uint32_t f = run.File("BS1206");
  run.session.OpenFile(f, 2);
  run.session.ReadRecord(f);
  Real r = run.session.GetReal(f, run.FieldOf(f, "ProcRozvrNP"));
  EXPECT_EQ(r, Real(0.1));
  // Shows that rounding took place. If the stored double were passed through as it is, this would
  // be the check to fail.
  EXPECT_NE(r.value(), 0.1);
}

// The kind is checked on reading and on writing, and no record has to be read first: the blank
// buffer of a freshly opened file is enough. A value is never converted from one kind to another.
TEST(HostBuffer, KindMismatchIsAHostError) {
  HostDb db;
  HostRun run(db);
  std::uint32_t f = run.File("BS1206");
  std::uint32_t dp = run.FieldOf(f, "DP");
  std::uint32_t proc = run.FieldOf(f, "ProcRozvrNP");
  std::uint32_t vlvyr = run.FieldOf(f, "VlVyr");
  run.session.OpenFile(f, 2);
  EXPECT_EQ(FailureCode([&] { run.session.GetReal(f, dp); }), wire::kErrWrongKind);
  EXPECT_EQ(FailureCode([&] { run.session.GetString(f, proc); }), wire::kErrWrongKind);
  EXPECT_EQ(FailureCode([&] { run.session.GetBoolean(f, proc); }), wire::kErrWrongKind);
  EXPECT_EQ(FailureCode([&] { run.session.SetString(f, vlvyr, "1"); }), wire::kErrWrongKind);
  EXPECT_EQ(FailureCode([&] { run.session.SetReal(f, dp, Real(1)); }), wire::kErrWrongKind);
}

// The bad value is found when the file is opened, not when a program reaches the record, so a run
// stops before it has worked with part of the data. The message must name both the file and the
// column.
TEST(HostBuffer, BadStoredValueIsRefusedAtOpenNamingWhere) {
  HostDb db;
  // A text in a Real column; a server's double precision holds no text, but NaN.
  db.Exec(std::string("INSERT INTO \"BS1206\" (rowid, \"DP\", \"ProcRozvrNP\") VALUES (1, '1', ") +
          (OnServer() ? "'NaN')" : "'abc')"));
  HostRun run(db);
  std::uint32_t f = run.File("BS1206");
  std::string message;
  EXPECT_EQ(FailureCode([&] { run.session.OpenFile(f, 2); }, &message), wire::kErrDatabase);
  EXPECT_NE(message.find("BS1206"), std::string::npos) << message;
  EXPECT_NE(message.find("ProcRozvrNP"), std::string::npos) << message;
}

TEST(HostRecords, OperationsOnAFileThatIsNotOpenNameIt) {
  HostDb db;
  HostRun run(db);
  std::uint32_t f = run.File("BQ1121");
  std::uint32_t dp = run.FieldOf(f, "DP");
  // A key of BS1206, which this test never opens, so that the search in the list below fails for
  // the closed file and not for a bad key handle.
  std::uint32_t key = run.session.KeyByName(run.File("BS1206"), "");
  run.session.CloseFile(f);  // closing a closed file is harmless
  const std::vector<std::function<void()>> ops = {
      [&] { run.session.ReadRecord(f); },
      [&] { run.session.AtEnd(f); },
      [&] { run.session.RecordCount(f); },
      [&] { run.session.CurrentRecNo(f); },
      [&] { run.session.SeekRecord(f, 0); },
      [&] { run.session.GetString(f, dp); },
      [&] { run.session.SetString(f, dp, "x"); },
      [&] { run.session.SetBufferFirstByte(f, 0); },
      [&] { run.session.AppendRecord(f); },
      [&] { run.session.KeySearch(run.File("BS1206"), key, {}); },
  };
  // The index goes into the failure text because the operations are unnamed lambdas: "operation 4"
  // is the fifth in the list, SeekRecord.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    std::string message;
    EXPECT_EQ(FailureCode(ops[i], &message), wire::kErrFileNotOpen) << "operation " << i;
    EXPECT_NE(message.find("not open"), std::string::npos) << message;
  }
}

// A seek is a read at a given number: it loads the record and leaves the position one past it, so
// seeking to 0 and then reading gives record 1, "200".
TEST(HostRecords, SeekLoadsARecordAndSetsThePositionAfterIt) {
  HostDb db;
  for (const char* dp : {"100", "200", "300"}) db.Add("BS1206", {{"DP", dp}});
  HostRun run(db);
  std::uint32_t f = run.File("BS1206");
  std::uint32_t dp = run.FieldOf(f, "DP");
  run.session.OpenFile(f, 2);
  EXPECT_EQ(run.session.RecordCount(f), 3);
  run.session.SeekRecord(f, 2);
  EXPECT_EQ(run.Text(f, dp), "300");
  EXPECT_EQ(run.session.CurrentRecNo(f), 3);
  EXPECT_TRUE(run.session.AtEnd(f));
  run.session.SeekRecord(f, 0);
  EXPECT_EQ(run.Text(f, dp), "100");
  run.session.ReadRecord(f);
  EXPECT_EQ(run.Text(f, dp), "200");
  // Below the first, just past the last of three records, and far beyond. Each blanks the buffer
  // and leaves the position at 2, where the read of record 1 had put it.
  for (int outside : {-1, 3, 1000}) {
    run.session.SeekRecord(f, outside);
    EXPECT_EQ(run.Text(f, dp), "   ") << outside;
    EXPECT_EQ(run.session.CurrentRecNo(f), 2) << outside;
  }
}

// Covers what a program's values go through on the way to the database: the cut or padding when a
// field is set, the buffer in between, and the row as it is after the commit.
TEST(HostAppend, TextsAreCutAndPaddedRealsAndFlagsStoredExactly) {
  HostDb db;
  {
    HostRun run(db);
    std::uint32_t f = run.File("BC06W06");
    std::uint32_t dp = run.FieldOf(f, "DP");
    std::uint32_t doklad = run.FieldOf(f, "Doklad");
    std::uint32_t vyn = run.FieldOf(f, "SuAuVyn");
    std::uint32_t cena = run.FieldOf(f, "CenaJed");
    run.session.OpenForWriting(f);
    // Seven characters for a field of three: the text is cut to "ABC" with no error, while "ř1" in
    // the six-byte Doklad is filled up with four blanks.
    run.session.SetString(f, dp, "ABCDEFG");
    run.session.SetString(f, doklad, "ř1"_k);
    run.session.SetReal(f, cena, Real(0.1));
    EXPECT_EQ(run.Text(f, dp), "ABC");
    EXPECT_EQ(run.Text(f, doklad), "ř1    ");
    EXPECT_EQ(run.Text(f, vyn), "      ");
    // The first byte of the buffer is not part of DP: the row read back below still holds "ABC"
    // after this byte was set to 0.
    run.session.SetBufferFirstByte(f, 0);
    run.session.AppendRecord(f);
    // Commits the append. The block then ends the session, so the rows below are read from what
    // was committed and not through the session that wrote them.
    run.session.Finish();
  }
  auto rows = db.Rows("BC06W06");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["DP"], "ABC");
  EXPECT_EQ(rows[0]["Doklad"], "ř1");
  EXPECT_EQ(rows[0]["SuAuVyn"], "");
  // Compared with the text of the rounded Real, not with "0.1": the row must hold exactly the
  // 6-byte value, so that reading it again gives the same number.
  EXPECT_EQ(rows[0]["CenaJed"], FormatReal(Real(0.1)));
  EXPECT_EQ(rows[0]["MnozMat"], "0");
}

// A record put whole (the fields the program set, in one request with the append) acts
// as its SetString, SetReal, SetBufferFirstByte and AppendRecord; a request with any bad
// part is refused with nothing of it done.
TEST(HostAppend, ARecordPutWholeIsCheckedWholeThenActsAsItsSetsAndAppend) {
  HostDb db;
  db.Add("BS1206", {{"DP", "100"}, {"PočStav", "1"}});
  {
    HostRun run(db);
    // Needed for the requests sent through Serve, which are refused before a connect. The direct
    // calls on the session in the other tests do without it.
    run.session.Connect();
    const std::uint32_t f = run.File("BC06W06"), bs = run.File("BS1206");
    const std::uint32_t dp = run.FieldOf(f, "DP"), doklad = run.FieldOf(f, "Doklad");
    const std::uint32_t cena = run.FieldOf(f, "CenaJed"), mnoz = run.FieldOf(f, "MnozMat");
    const std::uint32_t bs_dp = run.FieldOf(bs, "DP"), flag = run.FieldOf(bs, "PočStav");
    run.session.OpenForWriting(f);
    run.session.OpenFile(bs, 2);
    run.session.ReadRecord(bs);
    // Images of the record size whose bytes outside the fields named are garbage: the
    // host must not look at them.
    auto image = [&](std::uint32_t file, std::size_t size) {
      // A size of 0 stands for the whole record. The schema is indexed with the handle less one
      // because file handles start at 1 and 0 is no handle.
      std::string i(size ? size : run.session.schema()[file - 1].record_size, '\xEE');
      return i;
    };
    // Lays out the request in the order the decoder reads it: operation, file, bits, the optional
    // first byte, the count of fields and their handles, then the length and bytes of the image.
    // The first byte of the reply is the status.
    auto put = [&](std::uint32_t file, std::uint8_t what, std::vector<std::uint32_t> fields,
                   const std::string& img) {
      wire::Writer w;
      w.U8(static_cast<std::uint8_t>(wire::Op::kPutRecord)).U32(file).U8(what);
      // The first byte travels only when bit 2 is set, and bit 1 asks for the append. Writing it
      // without the bit would shift all that follows by one byte.
      if (what & 2) w.U8(7);
      w.U16(static_cast<std::uint16_t>(fields.size()));
      for (std::uint32_t h : fields) w.U32(h);
      w.U32(static_cast<std::uint32_t>(img.size())).Raw(img);
      return Serve(run.session, w.bytes());
    };
    auto place = [&](std::string& img, std::uint32_t file, std::uint32_t field,
                     std::string_view bytes) {
      // Overwrites in place at the field's offset, so the image keeps its size only because as
      // many bytes go in as come out. Texts must be given at the field's full length, as "ř1" is
      // with its four blanks.
      img.replace(run.session.FieldOf(file, field).offset, bytes.size(), bytes);
    };
    // In the image a Real takes the eight bytes of a double as they lie in memory, although only
    // the values of a 6-byte Real are taken.
    auto real = [](double d) { return std::string(reinterpret_cast<const char*>(&d), 8); };

    std::string good = image(f, 0);
    place(good, f, dp, "ABC");
    place(good, f, doklad, "ř1    "_k);
    place(good, f, cena, real(Real(0.1).value()));
    // The first byte after CenaJed. An image cut to one byte less holds seven of its eight bytes
    // and must be refused, not read past its end.
    const std::size_t cena_end = run.session.FieldOf(f, cena).offset + 8;

    struct Case {
      const char* name;
      std::uint32_t file;
      std::uint8_t what;
      std::vector<std::uint32_t> fields;
      std::string image;
      std::uint16_t code;
    };
    std::string wrong_real = good, nan = good, minus_zero = good, bad_flag = image(bs, 0);
    place(wrong_real, f, cena, real(0.1));  // the double nearest 0.1, not a 6-byte value
    place(nan, f, cena, real(std::nan("")));
    // -0.0 == 0.0 is true for doubles, so a host that only compared the value with its rounded
    // Real would let this one in. A 6-byte Real has a single zero.
    place(minus_zero, f, cena, real(-0.0));
    place(bad_flag, bs, flag, "\x02");
    // Where two fields are named, the good one, `dp`, comes first. A host that copied fields as it
    // checked them would have put "ABC" into the buffer before it met the bad part, and the checks
    // in the loop would see it.
    const std::vector<Case> cases = {
        {"a field of another file", f, 1, {dp, bs_dp}, good, wire::kErrBadHandle},
        {"no field", f, 1, {dp, 0}, good, wire::kErrBadHandle},
        {"a handle beyond every field", f, 1, {99999}, good, wire::kErrBadHandle},
        {"an image longer than the record", f, 1, {dp}, good + "x", wire::kErrProtocol},
        {"a field beyond the image",
         f,
         1,
         {dp, cena},
         good.substr(0, cena_end - 1),
         wire::kErrProtocol},
        {"a Real of no 6-byte value", f, 1, {dp, cena}, wrong_real, wire::kErrProtocol},
        {"a NaN", f, 1, {cena}, nan, wire::kErrProtocol},
        {"a negative zero", f, 1, {cena}, minus_zero, wire::kErrProtocol},
        {"a flag of 2", bs, 0, {flag}, bad_flag, wire::kErrProtocol},
        {"an append to a file open for reading",
         bs,
         1,
         {bs_dp},
         image(bs, 0),
         wire::kErrNotWritable},
        {"unknown bits", f, 4 | 1, {dp}, good, wire::kErrProtocol},
        {"a file that is not open", run.File("BS1203"), 0, {}, "", wire::kErrFileNotOpen},
    };
    for (const Case& c : cases) {
      std::vector<std::uint8_t> reply = put(c.file, c.what, c.fields, c.image);
      // An ASSERT, since the two bytes after the status are an error code only in a host error
      // reply; reading them from another reply would report nonsense.
      ASSERT_EQ(reply[0], static_cast<std::uint8_t>(wire::Status::kHostError)) << c.name;
      wire::Reader r(std::span<const std::uint8_t>(reply).subspan(1));
      EXPECT_EQ(r.U16(), c.code) << c.name;
      // Both files are looked at after each case: BC06W06 still has the blank buffer it was opened
      // with, and BS1206 still has the record read before the cases began.
      EXPECT_EQ(run.Text(f, dp), "   ") << c.name;
      EXPECT_EQ(run.session.GetReal(f, cena), Real(0)) << c.name;
      EXPECT_EQ(run.Text(bs, bs_dp), "100") << c.name;
      EXPECT_TRUE(run.session.GetBoolean(bs, flag)) << c.name;
      EXPECT_EQ(run.session.Activity()[f - 1].appended, 0u) << c.name;
    }
    EXPECT_EQ(run.shown.size(), cases.size());  // each refusal is shown

    // The good one: the fields named, the first byte, the append.
    ASSERT_EQ(put(f, 3, {dp, doklad, cena}, good)[0], 0);
    EXPECT_EQ(run.Text(f, dp), "ABC");
    // MnozMat was not named, and its bytes in the image were 0xEE. The buffer still holds zero
    // there, so only the named fields were copied.
    EXPECT_EQ(run.session.Buffer(f).substr(run.session.FieldOf(f, mnoz).offset, 8), real(0));
    EXPECT_EQ(run.session.Activity()[f - 1].appended, 1u);
    // The same fields again are checked as well; nor does a refusal part way through
    // the fields leave anything for the next put (here of no fields) to copy.
    const std::string kept(run.session.Buffer(f));
    // DP and Doklad are good in all three images and CenaJed is bad, so the refusal comes at the
    // third field, after two have passed.
    for (const std::string& bad : {wrong_real, nan, good.substr(0, cena_end - 1)}) {
      EXPECT_EQ(put(f, 1, {dp, doklad, cena}, bad)[0],
                static_cast<std::uint8_t>(wire::Status::kHostError));
      EXPECT_EQ(run.session.Buffer(f), kept);
    }
    // Here the texts are garbage as well. If the refused request left its list of fields behind,
    // the next put, which names none but sends the same image, would copy them into the buffer.
    std::string other = image(f, 0);
    place(other, f, cena, real(std::nan("")));
    EXPECT_NE(put(f, 0, {dp, doklad, cena}, other)[0], 0);
    ASSERT_EQ(put(f, 0, {}, other)[0], 0);
    EXPECT_EQ(run.session.Buffer(f), kept);
    EXPECT_EQ(run.session.Activity()[f - 1].appended, 1u);
    // Without the append, only the buffer changes; the next append carries it.
    std::string more = image(f, run.session.FieldOf(f, mnoz).offset + 8);
    // This image ends right after MnozMat. A short image is accepted as long as it covers each
    // field named, so a program need not send the tail of the record.
    place(more, f, mnoz, real(2.5));
    ASSERT_EQ(put(f, 0, {mnoz}, more)[0], 0);
    EXPECT_EQ(run.session.Activity()[f - 1].appended, 1u);
    // An append does not blank the buffer. The second row therefore repeats DP, Doklad and CenaJed
    // from the first put and differs only in MnozMat, 2.5 in place of 0.
    run.session.AppendRecord(f);
    run.session.Finish();
  }
  auto rows = db.Rows("BC06W06");
  ASSERT_EQ(rows.size(), 2u);
  for (auto& row : rows) {
    EXPECT_EQ(row["DP"], "ABC");
    EXPECT_EQ(row["Doklad"], "ř1");
    EXPECT_EQ(row["CenaJed"], FormatReal(Real(0.1)));
    EXPECT_EQ(row["SuAuVyn"], "");  // never set: as the file was opened
  }
  EXPECT_EQ(rows[0]["MnozMat"], "0");
  EXPECT_EQ(rows[1]["MnozMat"], "2.5");
}

// A Real of a record put whole is taken only where a 6-byte Real equals it, at the
// edges of the range and of the significand as well.
TEST(HostAppend, ARecordPutWholeTakesARealOnlyWhereA6ByteRealEqualsIt) {
  HostDb db;
  HostRun run(db);
  run.session.Connect();
  const std::uint32_t f = run.File("BC06W06");
  const std::uint32_t cena = run.FieldOf(f, "CenaJed");
  run.session.OpenForWriting(f);
  // All 40 bits of the significand set at the highest exponent: 2 - 2^-39 is a one followed by 39
  // binary ones, and times 2^126 it lies just below 2^127, the first value out of range.
  const double largest = std::ldexp(2.0 - std::ldexp(1.0, -39), 126);
  // The pairs sit on both sides of each limit. 1 + 2^-39 needs 40 bits and is taken; 1 + 2^-40
  // needs 41 and is refused, not rounded to 1.
  const struct {
    double value;
    bool taken;
  } cases[] = {
      {0.0, true},
      {-1.5, true},
      {1.0 + std::ldexp(1.0, -39), true},   // the last bit of a 40-bit significand
      {1.0 + std::ldexp(1.0, -40), false},  // a bit below it
      {largest, true},
      {-largest, true},
      {std::ldexp(1.0, 127), false},  // beyond the range
      {std::ldexp(1.0, -128), true},  // the smallest magnitude
      {-std::ldexp(1.0, -128), true},
      {std::ldexp(1.0, -129), false},  // below it
      {std::ldexp(1.5, -129), false},
      {std::numeric_limits<double>::denorm_min(), false},
      {std::numeric_limits<double>::infinity(), false},
  };
  for (const auto& c : cases) {
    std::string image(run.session.schema()[f - 1].record_size, '\0');
    std::memcpy(image.data() + run.session.FieldOf(f, cena).offset, &c.value, 8);
    wire::Writer w;
    w.U8(static_cast<std::uint8_t>(wire::Op::kPutRecord)).U32(f).U8(0).U16(1).U32(cena);
    w.U32(static_cast<std::uint32_t>(image.size())).Raw(image);
    // Puts a value that occurs in none of the cases into the buffer first. Afterwards a 7 means
    // the put changed nothing, and the case's own value means it was copied.
    run.session.SetReal(f, cena, Real(7));
    std::vector<std::uint8_t> reply = Serve(run.session, w.bytes());
    EXPECT_EQ(reply[0] == static_cast<std::uint8_t>(wire::Status::kOk), c.taken) << c.value;
    EXPECT_EQ(run.session.GetReal(f, cena).value(), c.taken ? c.value : 7.0) << c.value;
  }
}

// Opening for writing adds to the file and does not empty it. The third record is counted at once
// and still seen after the file is closed and opened for reading, all before Finish commits.
TEST(HostAppend, OpenForWritingKeepsRecordsAndAppendsAreVisibleWithinTheRun) {
  HostDb db;
  db.Add("KodChyba", {{"Hlaseni", "first"}, {"Poradi", "1"}});
  db.Add("KodChyba", {{"Hlaseni", "second"}, {"Poradi", "2"}});
  {
    HostRun run(db);
    std::uint32_t f = run.File("KodChyba");
    std::uint32_t h = run.FieldOf(f, "Hlaseni");
    std::uint32_t p = run.FieldOf(f, "Poradi");
    run.session.OpenForWriting(f);
    EXPECT_EQ(run.session.RecordCount(f), 2);
    run.session.SetString(f, h, "third");
    run.session.SetReal(f, p, Real(17));
    run.session.AppendRecord(f);
    EXPECT_EQ(run.session.RecordCount(f), 3);
    run.session.CloseFile(f);
    run.session.OpenFile(f, 2);
    EXPECT_EQ(run.session.RecordCount(f), 3);
    run.session.SeekRecord(f, 2);
    // Six characters are enough: the field is 255 long, and the blank after "third" shows where
    // the text stops and the padding begins.
    EXPECT_EQ(run.Text(f, h).substr(0, 6), "third ");
    EXPECT_EQ(run.session.GetReal(f, p), Real(17));
    run.session.Finish();
  }
  auto rows = db.Rows("KodChyba");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["Hlaseni"], "first");
  EXPECT_EQ(rows[1]["Hlaseni"], "second");
  EXPECT_EQ(rows[2]["Hlaseni"], "third");
  EXPECT_EQ(rows[2]["Poradi"], "17");
}

// The same search before and after the append: what was answered before (not found,
// the file left on 500000) must not be answered again.
TEST(HostAppend, AppendedRecordIsFoundByItsKey) {
  HostDb db;
  db.Add("BS1006", {{"SuAu", "500000"}});
  HostRun run(db);
  std::uint32_t f = run.File("BS1006");
  std::uint32_t suau = run.FieldOf(f, "SuAu");
  std::uint32_t key = run.session.KeyByName(f, "");
  run.session.OpenForWriting(f);
  std::string_view part = "100000";
  EXPECT_FALSE(run.session.KeySearch(f, key, {&part, 1}));
  // 100000 sorts before 500000, so the search stops on the next key, that of record 0.
  EXPECT_EQ(run.session.CurrentRecNo(f), 0);
  run.session.SetString(f, suau, "100000");
  run.session.AppendRecord(f);
  EXPECT_TRUE(run.session.KeySearch(f, key, {&part, 1}));
  // The new record is found under number 1. It comes first in key order but was appended last, and
  // the position is a record number, not a place in the key order.
  EXPECT_EQ(run.session.CurrentRecNo(f), 1);
}

// Once a file is searched its records are held in memory and read in place: a change
// in the buffer must leave the held record as it was, and an append (which may move the
// held records) must append what the buffer holds.
TEST(HostAppend, ARecordOfASearchedFileChangesOnlyInTheBuffer) {
  HostDb db;
  db.Add("BS1006", {{"SuAu", "500000"}});
  db.Add("BS1006", {{"SuAu", "600000"}});
  HostRun run(db);
  std::uint32_t f = run.File("BS1006");
  std::uint32_t suau = run.FieldOf(f, "SuAu");
  std::uint32_t key = run.session.KeyByName(f, "");
  run.session.OpenForWriting(f);
  std::string_view part = "500000";
  // This search is what brings the records into memory, so it has to come before the changes; it
  // also leaves the file on record 0, which the next line reads.
  ASSERT_TRUE(run.session.KeySearch(f, key, {&part, 1}));
  run.session.ReadRecord(f);
  run.session.SetString(f, suau, "510000");
  EXPECT_EQ(run.Text(f, suau), "510000");
  // Loads record 0 again over the changed buffer. "500000" comes back because the change was never
  // appended; a buffer sharing memory with the held record would show "510000".
  run.session.SeekRecord(f, 0);
  EXPECT_EQ(run.Text(f, suau), "500000");

  for (int i = 0; i < 64; ++i) {  // each from the held record, while the records grow
    run.session.SeekRecord(f, 1);
    run.session.AppendRecord(f);
  }
  ASSERT_EQ(run.session.RecordCount(f), 66);
  for (int n = 0; n < 66; ++n) {
    run.session.SeekRecord(f, n);
    // Records 1 to 65 are the original second record and its 64 copies, 2 + 64 = 66 in all. A copy
    // taken from memory that had moved would show up as some other text here.
    EXPECT_EQ(run.Text(f, suau), n == 0 ? "500000" : "600000") << "record " << n;
  }
}

// Both ways of opening for reading refuse an append. The run is then finished, not abandoned, so
// the count of one at the end is not merely the result of a rollback.
TEST(HostAppend, InputFilesAreNeverChanged) {
  HostDb db;
  db.Add("BQ1121", {{"DP", "310"}});
  {
    HostRun run(db);
    std::uint32_t f = run.File("BQ1121");
    run.session.OpenFile(f, 2);
    run.session.ReadRecord(f);
    std::string message;
    EXPECT_EQ(FailureCode([&] { run.session.AppendRecord(f); }, &message), wire::kErrNotWritable);
    EXPECT_NE(message.find("BQ1121"), std::string::npos) << message;
    run.session.OpenFileDefault(f);
    EXPECT_EQ(FailureCode([&] { run.session.AppendRecord(f); }), wire::kErrNotWritable);
    run.session.Finish();
  }
  EXPECT_EQ(db.Count("BQ1121"), 1u);
}

TEST(HostTransaction, FinishCommitsAndASessionWithoutItRollsBack) {
  HostDb db;
  // Each call has a session of its own that ends with the lambda. Without Finish it is the end of
  // the session that undoes the append.
  auto append = [&](bool finish) {
    HostRun run(db);
    std::uint32_t f = run.File("KodChyba");
    run.session.OpenForWriting(f);
    run.session.SetString(f, run.FieldOf(f, "Hlaseni"), "x");
    run.session.AppendRecord(f);
    if (finish) run.session.Finish();
  };
  append(false);
  EXPECT_EQ(db.Count("KodChyba"), 0u);
  append(true);
  EXPECT_EQ(db.Count("KodChyba"), 1u);
}

TEST(HostTransaction, AHostThatDiesLeavesNothingOfTheRunAndASecondRunIsRefused) {
  HostDb db;
  db.Add("KodChyba", {{"Hlaseni", "before"}});
  // The names go to the session without conversion: they are plain ASCII, which is the same in
  // Kamenický.
  auto append = [&](Session& s, std::string_view text) {
    std::uint32_t f = s.FileByName("KodChyba");
    s.OpenForWriting(f);
    s.SetString(f, s.FieldByName(f, "Hlaseni"), text);
    s.AppendRecord(f);
  };
  // The child opens its session after the fork, so parent and child never share a session or its
  // connection to the database.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Session s(db.path(), [](std::string_view) {});
    // Many appends, so that a good deal of uncommitted work exists when the process dies.
    for (int i = 0; i < 1000; ++i) append(s, "lost");
    raise(SIGKILL);  // no commit, no rollback, no clean close
    // Reached only if raise returns. It leaves without running destructors or the rest of the
    // tests a second time in the child.
    _exit(0);
  }
  int status = 0;
  // The child has to be gone before the rows are read, or they could be looked at while it still
  // holds the database.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto rows = db.Rows("KodChyba");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["Hlaseni"], "before");

  // While a run holds the database a second one cannot start, and the first is unharmed.
  {
    HostRun first(db);
    // The first run has an uncommitted append when the second tries to start, and it appends again
    // afterwards. Three rows at the end, "before" and its two, show that the refused start cost it
    // nothing.
    append(first.session, "first");
    try {
      Session second(db.path(), [](std::string_view) {});
      ADD_FAILURE() << "a second run started";
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(OnServer() ? "is in use by" : "locked"),
                std::string::npos)
          << e.what();
    }
    append(first.session, "first again");
    first.session.Finish();
  }
  rows = db.Rows("KodChyba");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["Hlaseni"], "first again");
}

// --- Key search ---

// BS1206 with movement types whose order differs between Kamenický and UTF-8:
// Kamenický  z (7A) < Č (80) < Ď (85) < á (A0);  UTF-8  z < á (C3 A1) < Č (C4 8C) < Ď (C4 8E).
class HostKeySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // By number the records are 0 ábc, 1 Čaa, 2 zzz, 3 AAA, 4 Čaa, 5 A. In key order they go 5, 3,
    // 2, 1, 4, 0, with the two equal keys in the order of their numbers.
    for (const char* dp : {"ábc", "Čaa", "zzz", "AAA", "Čaa", "A"}) db_.Add("BS1206", {{"DP", dp}});
    run_ = std::make_unique<HostRun>(db_);
    file_ = run_->File("BS1206");
    dp_ = run_->FieldOf(file_, "DP");
    key_ = run_->session.KeyByName(file_, "");
    run_->session.OpenFile(file_, 2);
  }

  // Searches `utf8` as the one part; returns found and the position it left.
  std::pair<bool, int> Search(std::string_view utf8) {
    std::string kam = *Utf8ToKamenicky(utf8);
    // The view points into `kam`, so the converted text has to live until the search returns.
    std::string_view part = kam;
    bool found = run_->session.KeySearch(file_, key_, {&part, 1});
    return {found, run_->session.CurrentRecNo(file_)};
  }

  HostDb db_;
  // Built in SetUp once the records are in the database, and declared after `db_`, so that the
  // session ends before the database it uses goes away.
  std::unique_ptr<HostRun> run_;
  std::uint32_t file_ = 0, dp_ = 0, key_ = 0;
};

TEST_F(HostKeySearch, OrdersByKamenickyBytesAndLeavesTheFileOnTheNextKey) {
  // When no key equals the value, the position is that of the next greater key: "Č" becomes "Č  ",
  // which sorts after zzz and before Čaa, and so gives record 1.
  struct Case {
    const char* value;
    bool found;
    int position;
  } cases[] = {
      {"ábc", true, 0},  {"zzz", true, 2}, {"Č", false, 1},  // "Č  " is below "Čaa"
      {"Ď", false, 0},  // after Čaa, before ábc in Kamenický; past the end in UTF-8
      {"{", false, 1},  // after z: Čaa, where UTF-8 would give ábc
      {"AAA", true, 3},  {"AA", false, 3},  // "AA " is above "A  " and below "AAA"
      {"A", true, 5},                       // one character padded with blanks equals "A  "
      {"", false, 5},                       // blanks: below everything
      {"zzzz", true, 2},                    // cut to the key's length
      {"á~", false, 6},                     // above every key: past the last record
  };
  // A repeated search may be answered from what an earlier one found, so the second round asks for
  // the same found flag and the same position again.
  for (int round = 0; round < 2; ++round) {  // the second time as answered before
    for (const Case& c : cases) {
      auto [found, position] = Search(c.value);
      EXPECT_EQ(found, c.found) << c.value << " round " << round;
      EXPECT_EQ(position, c.position) << c.value << " round " << round;
    }
  }
}

// Two records hold Čaa, 1 and 4, and the search gives the lower. It only sets the position: the
// reads that follow take records 1 and 2, because reading knows nothing of the key.
TEST_F(HostKeySearch, EqualKeysGoByRecordNumberAndReadingFollowsRecordNumbers) {
  auto [found, position] = Search("Čaa");
  EXPECT_TRUE(found);
  EXPECT_EQ(position, 1);
  run_->session.ReadRecord(file_);
  EXPECT_EQ(run_->Text(file_, dp_), "Čaa");
  run_->session.ReadRecord(file_);
  EXPECT_EQ(run_->Text(file_, dp_), "zzz");  // record 2, not the other Čaa
}

// Here the position is 6, the record count, so a search beyond all keys looks to the program like
// a file read to its end: AtEnd is true and a read gives blanks.
TEST_F(HostKeySearch, PastTheLastRecordTheFileIsAtItsEnd) {
  Search("á~");
  EXPECT_TRUE(run_->session.AtEnd(file_));
  run_->session.ReadRecord(file_);
  EXPECT_EQ(run_->Text(file_, dp_), "   ");
}

TEST(HostKeySearchParts, FewerPartsMatchOnThosePartsAndAPartBeyondTheKeyIs635) {
  HostDb db;
  db.Add("BS1202P", {{"DP", "310"}, {"MatSkup", "11"}, {"VykonOd", "0150"}});
  db.Add("BS1202P", {{"DP", "310"}, {"MatSkup", "12"}, {"VykonOd", "0000"}});
  HostRun run(db);
  std::uint32_t f = run.File("BS1202P");
  std::uint32_t key = run.session.KeyByName(f, "");
  run.session.OpenFile(f, 2);

  // The third part is left out and not taken as blanks: 310/12 matches record 1 although its
  // VykonOd is "0000".
  std::vector<std::string_view> two = {"310", "12"};
  EXPECT_TRUE(run.session.KeySearch(f, key, two));
  EXPECT_EQ(run.session.CurrentRecNo(f), 1);
  std::vector<std::string_view> three = {"310", "11", "0000"};
  EXPECT_FALSE(run.session.KeySearch(f, key, three));
  EXPECT_EQ(run.session.CurrentRecNo(f), 0);  // 310/11/0150 is the next key

  // The first three parts are those of a stored record, so a host that ignored the fourth would
  // find it. The extra part must be an error instead.
  std::vector<std::string_view> four = {"310", "11", "0150", "x"};
  EXPECT_EQ(FailureCode([&] { run.session.KeySearch(f, key, four); }), wire::kErrKeyPart);
}

// A search lands where a lower bound in the records ordered by key (ties by record
// number) lands, over a table with equal keys and values between, before and after:
// a key of three bytes, and one of two parts and twenty bytes whose values differ in
// the first, the middle and the last bytes.
TEST(HostKeySearchOrder, EverySearchAnswersAsAnOrderedListDoes) {
  // Forty-eight characters in ascending byte order, so a greater index always gives a greater
  // code. Keep that order if the set is changed.
  const std::string_view digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijkl";
  // Writes `i` as three digits in base 48. For 3001 they are 1, 14 and 25, which gives "1EP"; the
  // codes run out at 48 * 48 * 48 = 110592.
  auto code = [&](std::size_t i) {
    return std::string{digits[i / 48 / 48 % 48], digits[i / 48 % 48], digits[i % 48]};
  };
  struct Layout {
    const char* file;
    // The parts of a code, each padded to its field's length.
    std::function<std::vector<std::string>(const std::string&)> parts;
  } layouts[] = {
      {"BS1206", [](const std::string& c) { return std::vector<std::string>{c}; }},
      {"BC03N05",
       [](const std::string& c) {
         // Spreads the three characters over 5 + 15 = 20 bytes. "1EP" becomes "1    " and
         // "000000E0000P000", so two keys can differ in the first byte, in the middle or near the
         // end.
         return std::vector<std::string>{
             c.substr(0, 1) + "    ", "000000" + c.substr(1, 1) + "0000" + c.substr(2, 1) + "000"};
       }},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.file);
    HostDb db;
    const bool wide = std::string_view(layout.file) == "BC03N05";
    std::vector<std::pair<std::string, int>> model;  // key bytes, record number: in key order
    // One statement: forty Adds take long.
    std::string insert =
        std::string("INSERT INTO \"") + layout.file +
        (wide ? "\" (rowid, \"ZavStr\", \"SklPol\") VALUES " : "\" (rowid, \"DP\") VALUES ");
    for (int n = 0; n < 40; ++n) {
      // The remainder makes rows 30 to 39 repeat the codes of rows 0 to 9. The step of 3001
      // spreads the codes over the range; the largest is 29 * 3001 = 87029, so there is room above
      // it for searches past the last key.
      std::vector<std::string> parts = layout.parts(code(static_cast<std::size_t>(n % 30) * 3001));
      insert += (n ? ", (" : "(") + std::to_string(n + 1) + ", ";
      for (std::size_t i = 0; i < parts.size(); ++i) insert += (i ? ", '" : "'") + parts[i] + "'";
      insert += ")";
      // The model counts records from 0, as CurrentRecNo does, while the row id written above
      // starts at 1.
      model.emplace_back(parts.size() == 1 ? parts[0] : parts[0] + parts[1], n);  // ten twice
    }
    db.Exec(insert);
    // The sort has to be stable: equal keys then keep the order in which they were added, which is
    // that of their record numbers, and the lower bound gives the lower one.
    std::stable_sort(model.begin(), model.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    HostRun run(db);
    std::uint32_t f = run.File(layout.file);
    std::uint32_t key = run.session.KeyByName(f, "");
    run.session.OpenFile(f, 2);
    // Most of these codes fall between stored keys, so it is mainly the landing on the next key
    // that is tested. Code 0 is itself stored, in records 0 and 30, and must give record 0.
    for (std::size_t i = 0; i < 48 * 48 * 48; i += 37) {
      std::vector<std::string> parts = layout.parts(code(i));
      std::vector<std::string_view> views(parts.begin(), parts.end());
      std::string value = parts.size() == 1 ? parts[0] : parts[0] + parts[1];
      auto at = std::lower_bound(model.begin(), model.end(), value,
                                 [](const auto& e, const std::string& v) { return e.first < v; });
      bool found = run.session.KeySearch(f, key, views);
      ASSERT_EQ(found, at != model.end() && at->first == value) << value;
      // Past every key the position is 40, the number of records.
      ASSERT_EQ(run.session.CurrentRecNo(f), at == model.end() ? 40 : at->second) << value;
    }
  }
}

// One append changes all three kinds of answer: a value not found is found, a key keeps its record
// number although it is now second in order, and the position past the end moves from 1 to 2.
TEST(HostKeySearchOrder, AnAppendChangesTheAnswersOfSearchesMadeBefore) {
  HostDb db;
  db.Add("BS1006", {{"SuAu", "500000"}});
  HostRun run(db);
  std::uint32_t f = run.File("BS1006");
  std::uint32_t suau = run.FieldOf(f, "SuAu");
  std::uint32_t key = run.session.KeyByName(f, "");
  run.session.OpenForWriting(f);
  auto search = [&](std::string_view part) {
    bool found = run.session.KeySearch(f, key, {&part, 1});
    return std::pair(found, run.session.CurrentRecNo(f));
  };
  EXPECT_EQ(search("100000"), std::pair(false, 0));
  EXPECT_EQ(search("900000"), std::pair(false, 1));  // past the last record
  run.session.SetString(f, suau, "100000");
  run.session.AppendRecord(f);
  EXPECT_EQ(search("100000"), std::pair(true, 1));
  EXPECT_EQ(search("500000"), std::pair(true, 0));
  EXPECT_EQ(search("900000"), std::pair(false, 2));
}

// --- The channel protocol ---

std::vector<std::uint8_t> ConnectRequest(std::string_view magic, std::uint16_t protocol,
                                         std::uint8_t version) {
  wire::Writer w;
  // The magic goes in raw, without a length in front, unlike the texts written with Text. The
  // order of the fields is that of the protocol, so it must not be changed here alone.
  w.U8(static_cast<std::uint8_t>(wire::Op::kConnect))
      .Raw(magic)
      .U16(protocol)
      .U8(version)
      .U32(1)
      .U32(0);
  return w.Take();
}

TEST(HostProtocol, ConnectRefusesAWrongVersionOrProtocolAndShowsWhy) {
  // Each case has one thing wrong and the rest right, so the text shown must name that one thing.
  struct Case {
    std::string_view magic;
    std::uint16_t protocol;
    std::uint8_t version;
    const char* shown;
  } cases[] = {
      {"FDML", wire::kProtocolVersion, 0x28, "0x28"},
      {"XDML", wire::kProtocolVersion, wire::kInterfaceVersion, "protocol"},
      {"FDML", 7, wire::kInterfaceVersion, "protocol 7"},
  };
  for (const Case& c : cases) {
    // A new session for each case, because a refused one takes nothing but the disconnect.
    HostDb db;
    HostRun run(db);
    std::vector<std::uint8_t> reply =
        Serve(run.session, ConnectRequest(c.magic, c.protocol, c.version));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], static_cast<std::uint8_t>(wire::Status::kRefused)) << c.shown;
    ASSERT_EQ(run.shown.size(), 1u);
    EXPECT_NE(run.shown[0].find(c.shown), std::string::npos) << run.shown[0];
    // After a refusal only the disconnect of the program's exit action is taken.
    wire::Writer w;
    w.U8(static_cast<std::uint8_t>(wire::Op::kFileByName)).Text("BS1206");
    EXPECT_EQ(Serve(run.session, w.bytes())[0],
              static_cast<std::uint8_t>(wire::Status::kHostError));
    // The writer is used again. Without clearing it, the disconnect would stand behind the bytes
    // of the earlier request.
    w.Clear();
    w.U8(static_cast<std::uint8_t>(wire::Op::kDisconnect));
    EXPECT_EQ(Serve(run.session, w.bytes())[0], static_cast<std::uint8_t>(wire::Status::kOk));
  }
}

TEST(HostProtocol, OperationsBeforeConnectAndMalformedRequestsAreProtocolErrors) {
  HostDb db;
  HostRun run(db);
  // Skips the status byte and reads the error code. It is only meaningful for a host error reply,
  // so the status is checked before it each time.
  auto code = [](const std::vector<std::uint8_t>& reply) {
    wire::Reader r(std::span<const std::uint8_t>(reply).subspan(1));
    return r.U16();
  };
  wire::Writer w;
  w.U8(static_cast<std::uint8_t>(wire::Op::kFileByName)).Text("BS1206");
  std::vector<std::uint8_t> reply = Serve(run.session, w.bytes());
  EXPECT_EQ(reply[0], static_cast<std::uint8_t>(wire::Status::kHostError));
  EXPECT_EQ(code(reply), wire::kErrProtocol);

  ASSERT_EQ(Serve(run.session, ConnectRequest("FDML", wire::kProtocolVersion, 0x29))[0],
            static_cast<std::uint8_t>(wire::Status::kOk));
  // The last one names a file handle, 1, and has one byte too many. A request must be used up
  // exactly, or the two sides may disagree about its layout.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},                                                                // empty
      {0xFF},                                                            // unknown operation
      {static_cast<std::uint8_t>(wire::Op::kFileByName), 5, 'B'},        // text ends early
      {static_cast<std::uint8_t>(wire::Op::kCloseFile), 1, 0, 0, 0, 9},  // bytes left over
  };
  // All go to the same connected session, so each also shows that the malformed request before it
  // did not stop the host from answering.
  for (const auto& request : bad) {
    reply = Serve(run.session, request);
    EXPECT_EQ(reply[0], static_cast<std::uint8_t>(wire::Status::kHostError));
    EXPECT_EQ(code(reply), wire::kErrProtocol);
  }
  // The 1 is the request sent before the connect; the accepted connect shows nothing.
  EXPECT_EQ(run.shown.size(), 1 + bad.size());  // every host error is shown
}

// Runs the program's side and the host in one process: Dml turns calls into requests, and the
// channel hands them to the session. What the user would see is collected in `run.shown`.
TEST(HostProtocol, ProgramOverTheDirectChannelShowsMessagesAndErrors) {
  HostDb db;
  db.Add("BS1203", {{"ZavStrSkl", "00100"}, {"SuAu", "131000"}});
  HostRun run(db);
  DirectChannel channel(run.session);
  Dml dml(channel);
  ASSERT_TRUE(dml.Connect(0));
  FileHandle f = dml.FileByName("BS1203");
  FieldHandle suau = dml.FieldByName(f, "SUAU");
  KeyHandle key = dml.KeyByName(f, "");
  dml.OpenFile(f, 2);
  SearchValue v;
  // Parts are numbered from 1. The value is only stored here; it goes to the host with KeySearch,
  // which is where a bad part is reported.
  dml.KeySetString(v, "00100", 1);
  EXPECT_TRUE(dml.KeySearch(f, key, v));
  dml.ReadRecord(f);
  EXPECT_EQ(dml.GetString(f, suau), "131000");
  EXPECT_EQ(dml.RecordCount(f), dml.HandleRecordCount(f));

  dml.HostMessage("Druh pohybu není"_k);
  // The program shows this error itself, and the run goes on. A failure the host reports, as in
  // the next line, ends the program by throwing ProgramExit.
  dml.HostError(635);
  EXPECT_THROW(dml.FieldByName(f, "XYZ"), ProgramExit);
  // Adds a second part to the value that still holds the first. The key of BS1203 does not reach
  // that far, so the search fails with 635.
  dml.KeySetString(v, "x", 2);
  EXPECT_THROW(dml.KeySearch(f, key, v), ProgramExit);
  dml.Disconnect();

  ASSERT_EQ(run.shown.size(), 4u);
  EXPECT_EQ(run.shown[0], "Druh pohybu není");
  EXPECT_EQ(run.shown[1], "host error 635");
  EXPECT_EQ(run.shown[2], "host error 602: unknown field \"XYZ\" in file BS1203");
  // Only the start is compared; the wording after the code is left open.
  EXPECT_EQ(run.shown[3].rfind("host error 635: ", 0), 0u) << run.shown[3];
}

TEST(HostProtocol, AKeyPartBeyondTheLastIsRefusedNotMovedOntoTheLast) {
  // A key of eight parts, as many as a search value holds: a ninth part must give
  // host error 635, not search for the eighth part's value.
  HostDb db;
  // On a server with the host column of the record order.
  db.Exec(
      std::string(
          "CREATE TABLE \"T8\" (a CHAR(1), b CHAR(1), c CHAR(1), d CHAR(1), e CHAR(1), f CHAR(1), "
          "g CHAR(1), h CHAR(1)") +
      (OnServer() ? ", _rec bigint NOT NULL UNIQUE" : "") +
      "); CREATE INDEX \"T8:\" ON \"T8\" (a, b, c, d, e, f, g, h);"
      "INSERT INTO \"T8\" (rowid, a, b, c, d, e, f, g, h) VALUES (1, '1', '1', '1', '1', '1', "
      "'1', '1', '9')");
  HostRun run(db);
  DirectChannel channel(run.session);
  Dml dml(channel);
  ASSERT_TRUE(dml.Connect(0));
  FileHandle f = dml.FileByName("T8");
  KeyHandle key = dml.KeyByName(f, "");
  dml.OpenFile(f, 2);
  SearchValue v;
  for (int part = 1; part <= 7; ++part) dml.KeySetString(v, "1", part);
  // The stored record ends in 9. Were the ninth part moved onto the eighth, the 1 here would
  // become 9, the search would match the record, and no error would be raised.
  dml.KeySetString(v, "1", 8);
  dml.KeySetString(v, "9", 9);
  EXPECT_THROW(dml.KeySearch(f, key, v), ProgramExit);
  ASSERT_FALSE(run.shown.empty());
  EXPECT_EQ(run.shown.back().rfind("host error 635: ", 0), 0u) << run.shown.back();
}

// Covers text from both sides: messages the program sends and error texts in which the host quotes
// a name it was given.
TEST(HostProtocol, EveryMessageIsShownAsOneLine) {
  HostDb db;
  HostRun run(db);
  DirectChannel channel(run.session);
  Dml dml(channel);
  ASSERT_TRUE(dml.Connect(0));
  dml.HostMessage("první\ndruhý\r\ntřetí"_k);
  EXPECT_THROW(dml.FileByName("BS\n1206"), ProgramExit);
  // The bytes are ESC [2J, which clears a terminal's screen, and BEL. They are shown as the
  // characters \x1B and \x07, so a message cannot wipe or disturb the display.
  dml.HostMessage("pozor\x1b[2J\x07"_k);
  ASSERT_EQ(run.shown.size(), 3u);
  // Line ends and terminal controls are shown escaped: one line, nothing that acts.
  EXPECT_EQ(run.shown[0], "první\\ndruhý\\r\\ntřetí");
  EXPECT_EQ(run.shown[1], "host error 601: unknown file \"BS\\n1206\"");
  EXPECT_EQ(run.shown[2], "pozor\\x1B[2J\\x07");
}

}  // namespace
}  // namespace fand::host
