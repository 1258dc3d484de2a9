// The host interface layer against the real engine: what a program sees of host
// errors, key searches and record buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "common/startup.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand::testing {
namespace {

TEST(HostInterface, HostErrorsEndTheProgramWithOne) {
  struct Case {
    const char* name;
    Program program;
    const char* shown;  // a part of what the host shows
  };
  for (const Case& c : std::initializer_list<Case>{
           {"key part beyond the key",
            [](Dml&dml, Console&) {
              FileHandle f = dml.FileByName("BS1206"_k);
              dml.OpenFile(f, 2);
              KeyHandle k = dml.KeyByName(f, ""_k);
              SearchValue v;
              dml.KeySetString(v, "100", 1);
              dml.KeySetString(v, "extra", 2);
              dml.KeySearch(f, k, v);
              FAIL() << "the program went on after host error 635";
            },
            "635"},
           {"unknown field",
            [](Dml&dml, Console&) {
              dml.FieldByName(dml.FileByName("BS1203"_k), "Neznámé"_k);
              FAIL() << "the program went on with an unknown field";
            },
            "Neznámé"},
           {"unknown file",
            [](Dml&dml, Console&) {
              dml.FileByName("XX9999"_k);
              FAIL() << "the program went on with an unknown file";
            },
            "XX9999"},
       }) {
    HostDb db;
    RunResult r = RunInProcess(db, c.program);
    EXPECT_EQ(r.exit_code, kExitRefused) << c.name;
    ASSERT_FALSE(r.host_messages.empty()) << c.name;
    EXPECT_NE(r.host_messages[0].find(c.shown), std::string::npos) << r.host_messages[0];
  }
}

TEST(HostInterface, SearchPadsPartsAndLeavesTheFileOnTheNextKey) {
  HostDb db;
  db.Add("BS1012", {{"TechOd", "100"}, {"TechDo", "199"}});
  db.Add("BS1012", {{"TechOd", "300"}, {"TechDo", "399"}});
  RunResult r = RunInProcess(db, [](Dml& dml, Console&) {
    FileHandle f = dml.FileByName("BS1012"_k);
    FieldHandle od = dml.FieldByName(f, "TechOd"_k);
    dml.OpenFile(f, 2);
    KeyHandle k = dml.KeyByName(f, ""_k);
    auto search = [&](std::string_view part) {
      SearchValue v;
      dml.KeySetString(v, part, 1);
      return dml.KeySearch(f, k, v);
    };
    EXPECT_TRUE(search("199"));  // padded with blanks to the field's 15 characters
    EXPECT_EQ(dml.CurrentRecNo(f), 0);
    EXPECT_FALSE(search("250"));  // lands on the candidate range 300..399
    EXPECT_EQ(dml.CurrentRecNo(f), 1);
    dml.ReadRecord(f);
    EXPECT_EQ(dml.GetString(f, od), "300            ");
    EXPECT_FALSE(search("400"));  // past the last record
    EXPECT_EQ(dml.CurrentRecNo(f), dml.RecordCount(f));
  });
  EXPECT_EQ(r.exit_code, kExitOk);
}

TEST(HostInterface, ParameterFileWithoutRecordsReadsBlank) {
  HostDb db;
  RunResult r = RunInProcess(db, [](Dml& dml, Console&) {
    FileHandle f = dml.FileByName("BC00A02"_k);
    FieldHandle ucto = dml.FieldByName(f, "Ucto"_k);
    FieldHandle objekt = dml.FieldByName(f, "Objekt99"_k);
    dml.OpenFile(f, 2);
    dml.ReadRecord(f);
    dml.SeekRecord(f, dml.HandleRecordCount(f) - 1);
    EXPECT_EQ(dml.GetString(f, ucto), " ");
    EXPECT_FALSE(dml.GetBoolean(f, objekt));
  });
  EXPECT_EQ(r.exit_code, kExitOk);
}

// Over the process channel a search made before is answered from the earlier reply
// until the file is appended to; the memo of a file starts over when it holds many.
// Thousands of searches, repeated and new, found and not, with appends between them
// (which move the answers): every answer is the host's.
TEST(HostInterface, SearchesMadeBeforeAnswerAsTheHostDoesAcrossAppendsAndManyValues) {
  HostDb db;
  std::vector<std::pair<std::string, int>> keys;  // key, record number: what the host holds
  for (int i = 1; i <= 50; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "%05d", i * 100);
    db.Add("BS1203", {{"ZavStrSkl", code}});
    keys.emplace_back(code, i - 1);
  }
  std::vector<std::string> got, expected;
  RunResult r = RunInProcess(db, [&](Dml& dml, Console&) {
    const FileHandle f = dml.FileByName("BS1203"_k);
    const FieldHandle code = dml.FieldByName(f, "ZavStrSkl"_k);
    const KeyHandle key = dml.KeyByName(f, ""_k);
    dml.OpenForWriting(f);
    int count = 50;
    for (int i = 0; i < 12000; ++i) {
      if (i % 3000 == 2999) {
        // A record whose key falls among the others: later answers move.
        char added[8];
        std::snprintf(added, sizeof added, "%05d", (i * 7) % 5000 + 50);
        dml.SetString(f, code, added);
        dml.AppendRecord(f);
        keys.emplace_back(added, count++);
      }
      // Every other search one of 600 values among the keys, repeated often; the others
      // past the last key and seldom repeated, more than the memo keeps between appends.
      char value[8];
      std::snprintf(value, sizeof value, "%05d",
                    i % 2 ? (i * 37) % 600 * 10 : 10000 + (i * 7919) % 50000);
      SearchValue v;
      dml.KeySetString(v, value, 1);
      const bool found = dml.KeySearch(f, key, v);
      std::string line = std::string(value) + (found ? " found at " : " not found, at ") +
                         std::to_string(dml.CurrentRecNo(f));
      dml.ReadRecord(f);
      line += " " + dml.GetString(f, code).str();
      got.push_back(line);
      // What the host holds: the first record in key order (ties by record number)
      // whose key is not below the value; past the last, the end and a blank record.
      auto sorted = keys;
      std::sort(sorted.begin(), sorted.end());
      auto at =
          std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(std::string(value), -1));
      const bool has = at != sorted.end() && at->first == value;
      expected.push_back(std::string(value) + (has ? " found at " : " not found, at ") +
                         std::to_string(at == sorted.end() ? count : at->second) + " " +
                         (at == sorted.end() ? "     " : at->first));
    }
  });
  EXPECT_EQ(r.exit_code, kExitOk);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "search " << i;
}

// A search answered from an earlier reply leaves the record ahead in the layer's memo
// until the read that loads it. Whatever comes between (new searches, which add to the
// memo and move its entries; an append, which empties it), a read loads the record of
// the search right before it, as the host does.
TEST(HostInterface, AReadLoadsTheRecordOfTheSearchBeforeItWhateverCameBetween) {
  HostDb db;
  auto code_of = [](int i) {
    char code[8];
    std::snprintf(code, sizeof code, "%05d", i * 100);
    return std::string(code);
  };
  for (int i = 1; i <= 40; ++i) db.Add("BS1203", {{"ZavStrSkl", code_of(i)}});
  RunResult r = RunInProcess(db, [&](Dml& dml, Console&) {
    const FileHandle f = dml.FileByName("BS1203"_k);
    const FieldHandle code = dml.FieldByName(f, "ZavStrSkl"_k);
    const KeyHandle key = dml.KeyByName(f, ""_k);
    dml.OpenForWriting(f);
    auto search = [&](std::string_view value) {
      SearchValue v;
      dml.KeySetString(v, value, 1);
      return dml.KeySearch(f, key, v);
    };
    auto read = [&] {
      dml.ReadRecord(f);
      return dml.GetString(f, code).str();
    };
    EXPECT_TRUE(search("00200"));
    EXPECT_EQ(read(), "00200");
    EXPECT_TRUE(search("00200"));  // answered before; not read
    for (int i = 40; i >= 1; --i) EXPECT_TRUE(search(code_of(i)));
    EXPECT_EQ(read(), "00100");
    EXPECT_TRUE(search("00300"));  // answered before; not read
    dml.SetString(f, code, "00150");
    dml.AppendRecord(f);
    EXPECT_TRUE(search("00150"));
    EXPECT_EQ(read(), "00150");
    EXPECT_TRUE(search("00300"));
    EXPECT_EQ(read(), "00300");
    EXPECT_TRUE(search("00300"));
    EXPECT_EQ(read(), "00300");
  });
  EXPECT_EQ(r.exit_code, kExitOk);
}

// The layer may keep what the program sets in its copy of the buffer and send it with
// the append, or ahead of any other request on the file. Whichever way it takes to the
// host (typed calls in process; requests, observed or not; the shared region), the
// program reads back, and the host appends, exactly what the operations made of the
// buffer, and a Set the host refuses ends the program where it did.
TEST(HostInterface, WhatTheProgramSetsIsWhatItReadsAndWhatIsAppendedWhateverTheWay) {
  std::vector<std::string> seen;
  const Program program = [&seen](Dml& dml, Console&) {
    auto text = [&](FileHandle f, FieldHandle x) { seen.push_back(dml.GetString(f, x).str()); };
    auto real = [&](FileHandle f, FieldHandle x) { seen.push_back(FormatReal(dml.GetReal(f, x))); };
    const FileHandle j = dml.FileByName("BC00S06W"_k);
    const FieldHandle doklad = dml.FieldByName(j, "Doklad"_k);
    const FieldHandle suau = dml.FieldByName(j, "SuAuRid"_k);
    const FieldHandle vykon = dml.FieldByName(j, "Vykon"_k);
    const FieldHandle kcs = dml.FieldByName(j, "KcsMD"_k);
    const FileHandle bs = dml.FileByName("BS1206"_k);
    const FieldHandle dp = dml.FieldByName(bs, "DP"_k);
    const FieldHandle poc = dml.FieldByName(bs, "PočStav"_k);
    const KeyHandle key = dml.KeyByName(bs, ""_k);
    dml.OpenForWriting(j);
    dml.SetString(j, doklad, "D1");
    dml.SetReal(j, kcs, Real(12.5));
    dml.SetString(j, suau, "longer than six");
    text(j, doklad);  // as set, cut and padded
    real(j, kcs);
    text(j, suau);
    text(j, vykon);                        // not set: blank, as opened
    dml.SetString(j, doklad, "D1 again");  // twice before the append
    dml.SetBufferFirstByte(j, 0);
    dml.AppendRecord(j);
    dml.SetString(j, doklad, "D2");
    text(j, suau);        // what the record before left
    dml.AppendRecord(j);  // carries it too
    dml.SetString(j, doklad, "D3");
    dml.OpenForWriting(j);  // opened again: blank
    text(j, doklad);
    real(j, kcs);
    dml.SetString(j, vykon, "V4");
    dml.AppendRecord(j);
    // A file read, with fields set in its record.
    dml.OpenFile(bs, 2);
    dml.ReadRecord(bs);
    dml.SetString(bs, dp, "999");
    text(bs, dp);
    seen.push_back(dml.GetBoolean(bs, poc) ? "1" : "0");
    dml.SeekRecord(bs, 0);
    text(bs, dp);  // the record again
    dml.SetString(bs, dp, "777");
    SearchValue v;
    dml.KeySetString(v, "200", 1);
    seen.push_back(dml.KeySearch(bs, key, v) ? "found" : "not found");
    text(bs, dp);  // a search moves the file, not the buffer
    dml.ReadRecord(bs);
    text(bs, dp);
    seen.push_back(std::to_string(dml.CurrentRecNo(bs)));
    // Last, a Set that the host refuses (a field of the journal on the code list): the
    // Set and the append after it are not carried out.
    dml.SetString(bs, doklad, "x");
    dml.SetString(j, vykon, "never");
    dml.AppendRecord(j);
  };
  const std::vector<std::string> expected = {"D1        ", "12.5", "longer", "    ", "longer",
                                             "          ", "0",    "999",    "1",    "100",
                                             "found",      "777",  "200",    "2"};
  for (bool traced : {false, true}) {
    HostDb db;
    db.Add("BS1206", {{"DP", "100"}, {"PočStav", "1"}});
    db.Add("BS1206", {{"DP", "200"}});
    seen.clear();
    RunResult r = RunInProcess(db, program, std::string("7"), traced);
    const std::string how = traced ? "observed" : "not observed";
    EXPECT_EQ(r.exit_code, kExitRefused) << how;
    EXPECT_EQ(seen, expected) << how;
    ASSERT_EQ(r.host_messages.size(), 1u) << how;
    EXPECT_NE(r.host_messages[0].find("field Doklad of file BC00S06W used with file BS1206"),
              std::string::npos)
        << r.host_messages[0];
    auto rows = db.Rows("BC00S06W");
    ASSERT_EQ(rows.size(), 3u) << how;
    EXPECT_EQ(rows[0]["Doklad"], "D1 again");
    EXPECT_EQ(rows[1]["Doklad"], "D2");
    for (int i : {0, 1}) {
      EXPECT_EQ(rows[i]["KcsMD"], "12.5") << i;
      EXPECT_EQ(rows[i]["SuAuRid"], "longer") << i;
      EXPECT_EQ(rows[i]["Vykon"], "") << i;
    }
    EXPECT_EQ(rows[2]["Doklad"], "");
    EXPECT_EQ(rows[2]["KcsMD"], "0");
    EXPECT_EQ(rows[2]["Vykon"], "V4");
    if (traced) {
      // The observer sees every operation as the program asked for it, in order.
      auto first = std::find(r.trace.begin(), r.trace.end(), "SetString BC00S06W.Doklad");
      ASSERT_LE(first + 6, r.trace.end());
      const std::vector<std::string> sets(first, first + 6);
      EXPECT_EQ(sets,
                (std::vector<std::string>{"SetString BC00S06W.Doklad", "SetReal BC00S06W.KcsMD",
                                          "SetString BC00S06W.SuAuRid", "GetString BC00S06W.Doklad",
                                          "GetReal BC00S06W.KcsMD", "GetString BC00S06W.SuAuRid"}));
      EXPECT_GE(std::count(r.trace.begin(), r.trace.end(), "AppendRecord BC00S06W"), 3);
      for (const std::string& line : r.trace)
        EXPECT_EQ(line.find("PutRecord"), std::string::npos) << line;
    }
  }
}

// A record wider than the shared region's reply area (1,100 texts of 255 characters):
// the run ends with a message that names the file, not just the channel.
TEST(HostInterface, ARecordTooWideForTheChannelIsNamedInTheMessage) {
  HostDb db;
  std::string columns, values;
  for (int i = 0; i < 1100; ++i) {
    columns += (i ? ", " : "") + std::string("F") + std::to_string(i) + " CHAR(255)";
    values += (i ? ", " : "") + std::string("'x'");
  }
  db.Exec("CREATE TABLE Wide (" + columns + "); INSERT INTO Wide VALUES (" + values + ")");
  RunResult r = RunInProcess(db, [](Dml& dml, Console&) {
    FileHandle f = dml.FileByName("Wide"_k);
    dml.OpenFile(f, 2);
    dml.ReadRecord(f);
  });
  if (ChannelUnderTest() == TestChannel::kDirect) {
    EXPECT_EQ(r.exit_code, kExitOk);  // no area to fit: the record is handed over
    return;
  }
  EXPECT_NE(r.exit_code, kExitOk);
  std::string shown;
  for (const std::string& m : r.host_messages) shown += m + "\n";
  EXPECT_NE(shown.find("a reply too long for the channel"), std::string::npos) << shown;
  EXPECT_NE(shown.find("a record of Wide has 280500 bytes"), std::string::npos) << shown;
}

}  // namespace
}  // namespace fand::testing
