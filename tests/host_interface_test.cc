// The host interface layer against the real engine: what a program sees of host
// errors, key searches and record buffers.

#include <gtest/gtest.h>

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
