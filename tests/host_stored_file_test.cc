// Files as a run uses them: stored records read as they are asked for, in order or by
// seek, appended ones among them, and a bad stored value found before anything runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/exit_codes.h"
#include "common/startup.h"
#include "host/storage/append_writer.h"
#include "host/storage/records.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand::testing {
namespace {

// The rows inserted below give `rowid` (on a server the host column `_rec`, which an
// insert must fill) and quote the names (a server folds unquoted ones to lower case).

TEST(StoredFile, ABadValueAnywhereInAFileIsRefusedWhenItIsOpened) {
  // Each bad value at row 151; rows 5-14 are gone, so it is record 140. Good rows with
  // texts that need the code-page conversion lie before it. A server's columns hold no
  // BLOB, no text in a Real and no bad UTF-8, but NaN and Infinity.
  enum Where { kBoth, kSqlite, kServer };
  struct Case {
    const char* update;
    const char* what;
    Where where;
  };
  for (const Case& c :
       {Case{"\"CenaU\" = 'abc'", "column CenaU: holds the text", kSqlite},
        Case{"\"CenaU\" = 1e300", "column CenaU: value", kBoth},
        Case{"\"CenaU\" = 9e999", "column CenaU: value", kSqlite},
        Case{"\"CenaU\" = 'NaN'", "column CenaU: holds NaN", kServer},
        Case{"\"CenaU\" = '-Infinity'", "column CenaU: holds -Infinity", kServer},
        Case{"\"Doklad\" = X'41'", "column Doklad: holds a BLOB", kSqlite},
        Case{"\"Doklad\" = CAST(X'41C3' AS TEXT)", "column Doklad: is not valid UTF-8", kSqlite},
        Case{"\"Doklad\" = CAST(X'80' AS TEXT)", "column Doklad: is not valid UTF-8", kSqlite},
        Case{"\"Doklad\" = 'A€'", "column Doklad: character U+20AC", kBoth}}) {
    if (c.where != kBoth && (c.where == kServer) != OnServer()) continue;
    SCOPED_TRACE(c.update);
    HostDb db;
    std::string sql = "BEGIN;";
    for (int i = 1; i <= 200; ++i) {
      sql += "INSERT INTO \"BQ1121\" (rowid, \"Doklad\", poradi) VALUES (" + std::to_string(i) +
             ", 'Příjem', " + std::to_string(i) + ");";
    }
    db.Exec(sql + "UPDATE \"BQ1121\" SET " + c.update +
            " WHERE poradi = 151; DELETE FROM \"BQ1121\" WHERE poradi BETWEEN 5 AND 14; COMMIT;");
    RunResult r = RunInProcess(db, [](Dml& dml, Console&) {
      FileHandle q = dml.FileByName("BQ1121"_k);
      FileHandle k = dml.FileByName("KodChyba"_k);
      FieldHandle h = dml.FieldByName(k, "Hlaseni"_k);
      dml.OpenForWriting(k);
      dml.OpenFile(q, 2);
      do {
        dml.ReadRecord(q);
        dml.SetString(k, h, "posted"_k);
        dml.AppendRecord(k);
      } while (!dml.AtEnd(q));
      dml.CloseFile(k);
    });
    EXPECT_EQ(r.exit_code, kExitRefused);
    ASSERT_FALSE(r.host_messages.empty());
    EXPECT_NE(r.host_messages[0].find(std::string("table BQ1121, row ") +
                                      (OnServer() ? "_rec " : "") + "151 (record 140), " + c.what),
              std::string::npos)
        << r.host_messages[0];
    EXPECT_EQ(db.Count("KodChyba"), 0u);  // not one record of the file was taken in
  }
}

// A large file is checked in ranges side by side: the bad value reported is still the
// first in rowid order, with its record number over gaps, however many follow.
TEST(StoredFile, ALargeFileReportsItsFirstBadValue) {
  HostDb db;
  db.Exec(std::string(
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
              "INSERT INTO \"BQ1121\" (rowid, \"Doklad\", poradi) SELECT i, CASE WHEN i % 7 = 0 "
              "THEN 'Příjem' ELSE 'd' END, i FROM n;"
              "DELETE FROM \"BQ1121\" WHERE poradi BETWEEN 100 AND 199;") +
          (OnServer() ? "UPDATE \"BQ1121\" SET \"CenaU\" = 'NaN' WHERE poradi IN (31000, 38000);"
                        "UPDATE \"BQ1121\" SET \"Doklad\" = 'A€' WHERE poradi = 22000;"
                      : "UPDATE BQ1121 SET CenaU = 'abc' WHERE poradi IN (31000, 38000);"
                        "UPDATE BQ1121 SET Doklad = X'41' WHERE poradi = 22000;"));
  RunResult r = RunInProcess(db, [](Dml& dml, Console&) {
    FileHandle q = dml.FileByName("BQ1121"_k);
    dml.OpenFile(q, 2);
    dml.ReadRecord(q);
  });
  EXPECT_EQ(r.exit_code, kExitRefused);
  ASSERT_FALSE(r.host_messages.empty());
  EXPECT_NE(r.host_messages[0].find(
                OnServer() ? "table BQ1121, row _rec 22000 (record 21899), column Doklad: character"
                           : "table BQ1121, row 22000 (record 21899), column Doklad: holds a BLOB"),
            std::string::npos)
      << r.host_messages[0];
}

TEST(StoredFile, ReadsInOrderAndBySeekOverGapsAndAppends) {
  HostDb db;
  std::string sql = "BEGIN;";
  for (int i = 0; i < 100; ++i) {
    sql += "INSERT INTO \"KodChyba\" (rowid, \"Hlaseni\", \"Poradi\") VALUES (" +
           std::to_string(i + 1) + ", 'r', " + std::to_string(i) + ");";
  }
  // rowids with gaps
  db.Exec(sql + "DELETE FROM \"KodChyba\" WHERE \"Poradi\" IN (3, 40, 41); COMMIT;");
  std::vector<double> seen;
  std::int32_t count_after = 0;
  RunResult r = RunInProcess(db, [&](Dml& dml, Console&) {
    FileHandle k = dml.FileByName("KodChyba"_k);
    FieldHandle p = dml.FieldByName(k, "Poradi"_k);
    dml.OpenForWriting(k);
    for (int i = 0; i < 5; ++i) {
      dml.ReadRecord(k);
      seen.push_back(dml.GetReal(k, p).value());
    }
    for (std::int32_t n : {90, 2, 3, 50, 96, 4}) {
      dml.SeekRecord(k, n);
      seen.push_back(dml.GetReal(k, p).value());
    }
    dml.ReadRecord(k);  // after the seek to 4: record 5
    seen.push_back(dml.GetReal(k, p).value());
    dml.SetReal(k, p, Real(1000));
    dml.AppendRecord(k);
    count_after = dml.RecordCount(k);
    dml.SeekRecord(k, count_after - 1);
    seen.push_back(dml.GetReal(k, p).value());
    dml.SeekRecord(k, 10);
    seen.push_back(dml.GetReal(k, p).value());
  });
  EXPECT_EQ(r.exit_code, kExitOk);
  EXPECT_EQ(count_after, 98);
  // Record n is the n-th row in rowid order: 0 1 2 4 5 ... 39 42 ...
  EXPECT_EQ(seen, (std::vector<double>{0, 1, 2, 4, 5, 93, 2, 4, 53, 99, 5, 6, 1000, 11}));
  EXPECT_EQ(db.Count("KodChyba"), 98u);
}

// A read takes the following records along, and a long file read in order through a
// second connection is read ahead on a thread: every record comes as stored, and a
// record among them that has gone bad since the check fails at its own read only.
TEST(StoredFile, ARecordReadAlongFailsOnlyWhenItIsRead) {
  struct Case {
    int records;
    int bad;
    bool reader;
  };
  for (const Case& c : {Case{10, 5, false}, Case{3000, 2500, true}, Case{3000, 700, true}}) {
    SCOPED_TRACE(std::to_string(c.records) + " records, bad " + std::to_string(c.bad));
    HostDb db;
    db.Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(c.records - 1) +
            ") INSERT INTO \"BQ1121\" (rowid, \"Doklad\", poradi, \"CenaU\") SELECT i + 1, 'd', "
            "i, i FROM n");
    host::Connection conn(db.path(), host::Connection::Mode::kExisting);
    host::Connection second(db.path(), host::Connection::Mode::kExisting);
    std::vector<host::FileSchema> schema = host::ReadSchema(conn);
    auto file = std::find_if(schema.begin(), schema.end(),
                             [](const host::FileSchema& f) { return f.name == "BQ1121"; });
    ASSERT_NE(file, schema.end());
    const host::FieldSchema& price =
        *std::find_if(file->fields.begin(), file->fields.end(),
                      [](const host::FieldSchema& f) { return f.name == "CenaU"; });
    host::StoredFile records(conn, *file, nullptr, c.reader ? &second : nullptr);
    records.Check();
    conn.Exec(std::string("UPDATE \"BQ1121\" SET \"CenaU\" = ") + (OnServer() ? "'NaN'" : "'abc'") +
              " WHERE poradi = " + std::to_string(c.bad));
    std::vector<char> image(file->record_size);
    for (int n = 0; n < c.records; ++n) {
      if (n != c.bad) {
        records.Read(static_cast<std::size_t>(n), image.data());
        ASSERT_EQ(host::ImageReal(price, image.data()).value(), n);
        continue;
      }
      try {
        records.Read(static_cast<std::size_t>(n), image.data());
        ADD_FAILURE() << "record " << n << " was read";
      } catch (const host::DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("(record " + std::to_string(n) + "), column CenaU"),
                  std::string::npos)
            << e.what();
      }
    }
  }
}

// The writer of the appends, with a thread and without one: jobs run in order, the
// first failure drops the jobs after it and is thrown from then on.
// A text set into an image is cut to its field or padded with blanks, and the bytes
// around the field stay as they were, for every length of field and of text.
TEST(RecordImage, ATextSetIsCutOrPaddedWithinItsField) {
  for (int length : {1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40}) {
    const host::FieldSchema f{"t", "t", host::Kind::kText, length, 8};
    const auto n = static_cast<std::size_t>(length);
    for (std::size_t k = 0; k <= n + 2; ++k) {
      std::string text;
      for (std::size_t i = 0; i < k; ++i) text += static_cast<char>('a' + i % 26);
      std::string image(n + 24, 'x');
      host::SetImageText(f, image.data(), text);
      const std::string want =
          std::string(8, 'x') + (text + std::string(n, ' ')).substr(0, n) + std::string(16, 'x');
      ASSERT_EQ(image, want) << length << " " << k;
    }
  }
}

// A search answered before is answered from the table's memo: whatever the width of
// the bytes compared (a few, a word, more than a word), however many values are
// searched (more than the memo keeps) and in whatever order, and after an append, each
// answer is the one a search of the records gives.
TEST(RecordTable, EverySearchAnswersAsTheRecordsDo) {
  host::FileSchema file;
  file.name = "T";
  for (int length : {2, 5, 8, 13}) {
    file.fields.push_back(
        {"f" + std::to_string(length), "", host::Kind::kText, length, file.record_size});
    file.record_size += static_cast<std::size_t>(length);
  }
  for (std::vector<int> parts : {std::vector<int>{0}, {1}, {2}, {3}, {0, 1}}) {
    file.keys.push_back({"k", "k", parts});
  }
  host::RecordTable table(file);
  // Texts of a few letters: values that many records share, and values none has.
  unsigned seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  auto text = [&](std::size_t n) {
    std::string t;
    for (std::size_t i = next() % (n + 1); i > 0; --i) t += static_cast<char>('a' + next() % 3);
    return t;
  };
  std::vector<std::string> images;
  auto append = [&] {
    std::string image(file.record_size, '\0');
    for (const host::FieldSchema& f : file.fields) {
      host::SetImageText(f, image.data(), text(static_cast<std::size_t>(f.length)));
    }
    table.Append(image.data());
    images.push_back(image);
  };
  // What a search of the records answers: the first record in key order (ties by
  // number) whose first bytes are not below the value.
  auto expected = [&](int key, const std::string& value, bool& found) {
    std::vector<std::pair<std::string, std::size_t>> order;
    for (std::size_t n = 0; n < images.size(); ++n) {
      std::string k;
      for (int part : file.keys[key].parts) {
        k += host::ImageText(file.fields[part], images[n].data());
      }
      order.emplace_back(k, n);
    }
    std::sort(order.begin(), order.end());
    auto at = std::find_if(order.begin(), order.end(),
                           [&](const auto& e) { return e.first.substr(0, value.size()) >= value; });
    found = at != order.end() && at->first.substr(0, value.size()) == value;
    return at == order.end() ? images.size() : at->second;
  };
  for (int i = 0; i < 300; ++i) append();
  std::vector<std::pair<int, std::string>> searches;  // key, value (padded)
  // More values of a key than its memo keeps.
  for (int i = 0; i < 25000; ++i) {
    const int key = static_cast<int>(next() % file.keys.size());
    const std::size_t parts = key == 4 && next() % 2 ? 1 : file.keys[key].parts.size();
    std::string value;
    for (std::size_t p = 0; p < parts; ++p) {
      const auto n = static_cast<std::size_t>(file.fields[file.keys[key].parts[p]].length);
      value += (text(n) + std::string(n, ' ')).substr(0, n);
    }
    searches.emplace_back(key, value);
    if (i % 3 == 0) searches.emplace_back(key, value);  // the same search right after
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < searches.size(); ++i) {
      const auto& [key, value] = searches[i];
      const std::size_t parts = key == 4 && value.size() == 2 ? 1 : file.keys[key].parts.size();
      // Partly answered from the memo: the first search of each value is not.
      if (i % 500 == 0) {
        bool want_found = false;
        std::size_t want = expected(key, value, want_found);
        bool found = !want_found;
        ASSERT_EQ(table.Search(key, value, parts, found), want) << i << " \"" << value << '"';
        ASSERT_EQ(found, want_found) << i;
      } else {
        bool found = false;
        table.Search(key, value, parts, found);
      }
    }
    // Every answer again, from the memo where it kept it, against the records.
    for (std::size_t i = 0; i < searches.size(); i += 29) {
      const auto& [key, value] = searches[i];
      const std::size_t parts = key == 4 && value.size() == 2 ? 1 : file.keys[key].parts.size();
      bool want_found = false;
      std::size_t want = expected(key, value, want_found);
      bool found = !want_found;
      ASSERT_EQ(table.Search(key, value, parts, found), want) << round << " " << i;
      ASSERT_EQ(found, want_found) << round << " " << i;
    }
    append();  // the answers may move: the next round must not see the old ones
  }
}

TEST(AppendWriter, RunsJobsInOrderAndStopsAtTheFirstFailure) {
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "threaded" : "at once");
    std::vector<int> ran;
    {
      host::AppendWriter writer(threaded);
      for (int i = 0; i < 20; ++i) writer.Submit([&ran, i] { ran.push_back(i); });
      writer.Drain();
      EXPECT_EQ(ran.size(), 20u);
      EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));

      ran.clear();
      bool thrown = false;
      try {
        writer.Submit([] { throw host::StorageError("disk full"); });
        for (int i = 0; i < 20; ++i) writer.Submit([&ran, i] { ran.push_back(i); });
      } catch (const host::StorageError&) {
        thrown = true;
      }
      if (!thrown) {
        EXPECT_THROW(writer.Drain(), host::StorageError);
      }
      EXPECT_TRUE(ran.empty()) << "a job ran after the failure";
      EXPECT_THROW(writer.Submit([&ran] { ran.push_back(99); }), host::StorageError);
      EXPECT_THROW(writer.Drain(), host::StorageError);
    }  // the destructor does not throw
    EXPECT_TRUE(ran.empty());
  }
}

}  // namespace
}  // namespace fand::testing
