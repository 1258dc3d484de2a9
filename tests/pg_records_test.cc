// The records of a file on a server: appended by binary COPY and read back in `_rec`
// order as the same record images, from any record on, over gaps in `_rec`; stored
// values decoded as the SQLite path decodes them, values the format cannot hold refused
// with where they are.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/kamenicky.h"
#include "host/storage/postgres/pg_records.h"
#include "host/storage/postgres/pg_schema.h"
#include "host/storage/postgres/pq.h"
#include "tests/support/pg_fixture.h"

namespace fand::host::pg {
namespace {

using fand::testing::PgTest;

class PgRecords : public PgTest {
 protected:
  // A file T of every kind: a text with Czech letters, a Real, a flag; traced.
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    db().Exec(
        "CREATE TABLE \"T\" (\"Název\" char(6), \"Cena\" double precision, \"Ano\" boolean, "
        "_rec bigint PRIMARY KEY, _run bigint, _input_rec bigint)");
    file_ = Schema("T");
  }

  FileSchema Schema(std::string_view name) {
    for (FileSchema& f : ReadSchema(db())) {
      if (f.name == name) {
        EXPECT_EQ(f.problem, "");
        return f;
      }
    }
    ADD_FAILURE() << "no file " << name;
    return {};
  }

  std::vector<char> Image(std::string_view utf8, double real, bool flag) {
    std::vector<char> image(file_.record_size);
    SetImageText(file_.fields[0], image.data(), *Utf8ToKamenicky(utf8));
    SetImageReal(file_.fields[1], image.data(), Real(real));
    SetImageFlag(file_.fields[2], image.data(), flag);
    return image;
  }

  // Every record from `start` on, as images one after the other, and the `_rec`s.
  std::vector<char> ReadAll(const RecordReader::Start& start,
                            std::vector<long long>* recs = nullptr) {
    RecordReader reader(db(), file_, start);
    std::vector<char> out, image(file_.record_size);
    while (reader.Next(image.data())) {
      out.insert(out.end(), image.begin(), image.end());
      if (recs) recs->push_back(reader.last_rec());
    }
    return out;
  }

  FileSchema file_;
};

TEST_F(PgRecords, AppendedImagesReadBackTheSameWithTheirTrace) {
  std::vector<char> images;
  std::vector<Trace> traces;
  const char* names[] = {"", "a", "Čáp", "ŽLUŤOU", "x  y"};
  const double reals[] = {0, -1.5, 1234567.89, 1e-30, -1e30};
  const int rows = 700;  // more than one piece of the COPY's buffer
  for (int r = 0; r < rows; ++r) {
    std::vector<char> image = Image(names[r % 5], reals[r % 5] * (r + 1), r % 3 == 0);
    images.insert(images.end(), image.begin(), image.end());
    traces.push_back(r % 4 == 0 ? Trace{} : Trace{7, r});
  }
  {
    Transaction tx(db());
    Appender append(db(), file_);
    EXPECT_EQ(append.next_rec(), 1);
    append.Append(images.data(), 300, std::span(traces).first(300));
    append.Append(images.data() + 300 * file_.record_size, rows - 300,
                  std::span(traces).subspan(300));
    EXPECT_EQ(append.next_rec(), rows + 1);
    tx.Commit();
  }
  EXPECT_EQ(CountRecords(db(), file_), static_cast<std::size_t>(rows));
  std::vector<long long> recs;
  std::vector<char> back = ReadAll({}, &recs);
  ASSERT_EQ(back.size(), images.size());
  for (int r = 0; r < rows; ++r) {
    ASSERT_EQ(std::memcmp(back.data() + r * file_.record_size,
                          images.data() + r * file_.record_size, file_.record_size),
              0)
        << "record " << r;
    ASSERT_EQ(recs[r], r + 1);
  }
  // As stored: texts without trailing blanks in UTF-8 (the server pads char(n) itself),
  // the trace or NULL.
  Result row = db().Query(
      "SELECT rtrim(\"Název\"), _run, _input_rec FROM \"T\" WHERE _rec IN (3, 5) ORDER BY _rec");
  EXPECT_EQ(row.Text(0, 0), "Čáp");
  EXPECT_EQ(row.Int(0, 1), 7);
  EXPECT_EQ(row.Int(0, 2), 2);
  EXPECT_TRUE(row.IsNull(1, 1));
  EXPECT_TRUE(row.IsNull(1, 2));
}

TEST_F(PgRecords, RecordsAreTheirPlaceInRecOrderAcrossGaps) {
  // Rows out of order and with gaps, as a revert or a dry run leaves them.
  db().Exec(
      "INSERT INTO \"T\" (\"Název\", _rec) VALUES ('c', 100), ('a', 5), ('b', 7), ('d', 101)");
  auto names = [&](const std::vector<char>& images) {
    std::string out;
    for (std::size_t i = 0; i < images.size(); i += file_.record_size) {
      out += ImageText(file_.fields[0], images.data() + i).substr(0, 1);
    }
    return out;
  };
  EXPECT_EQ(names(ReadAll({})), "abcd");
  EXPECT_EQ(names(ReadAll({.record = 1, .after = std::nullopt})), "bcd");
  EXPECT_EQ(names(ReadAll({.record = 3, .after = std::nullopt})), "d");
  EXPECT_EQ(names(ReadAll({.record = 4, .after = std::nullopt})), "");
  std::vector<long long> recs;
  EXPECT_EQ(names(ReadAll({.record = 2, .after = 7}, &recs)), "cd");
  EXPECT_EQ(recs, std::vector<long long>({100, 101}));
  {
    // The record number of a failure counts from where the read started.
    db().Exec("UPDATE \"T\" SET \"Cena\" = 'NaN' WHERE _rec = 101");
    RecordReader reader(db(), file_, {.record = 2, .after = 7});
    std::vector<char> image(file_.record_size);
    EXPECT_TRUE(reader.Next(image.data()));
    try {
      reader.Next(image.data());
      FAIL();
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("_rec 101 (record 3)"), std::string::npos) << e.what();
    }
  }
  db().Exec("UPDATE \"T\" SET \"Cena\" = 0 WHERE _rec = 101");
  // Appends follow the highest _rec.
  Transaction tx(db());
  Appender append(db(), file_);
  EXPECT_EQ(append.next_rec(), 102);
  std::vector<char> image = Image("e", 1, false);
  append.Append(image.data(), 1);
  tx.Commit();
  EXPECT_EQ(names(ReadAll({})), "abcde");
}

TEST_F(PgRecords, StoredValuesDecodeAsTheSqlitePathDecodesThem) {
  // Texts padded (a longer one cut), a double narrowed to the nearest 6-byte Real,
  // NULL as the blank value, a value written by another tool as it reads back.
  db().Exec(
      "INSERT INTO \"T\" (\"Název\", \"Cena\", \"Ano\", _rec) VALUES "
      "('ab', 0.1, true, 1), ('Řeřich', 1e-300, false, 2), (NULL, NULL, NULL, 3), "
      "('  x', -2.5e37, true, 4)");
  std::vector<char> all = ReadAll({});
  ASSERT_EQ(all.size(), 4 * file_.record_size);
  auto rec = [&](int n) { return all.data() + n * file_.record_size; };
  const FieldSchema &text = file_.fields[0], &real = file_.fields[1], &flag = file_.fields[2];
  EXPECT_EQ(ImageText(text, rec(0)), "ab    ");
  EXPECT_EQ(ImageReal(real, rec(0)), Real(0.1));
  EXPECT_NE(ImageReal(real, rec(0)).value(), 0.1);  // narrowed: 40 bits of significand
  EXPECT_TRUE(ImageFlag(flag, rec(0)));
  EXPECT_EQ(ImageText(text, rec(1)), *Utf8ToKamenicky("Řeřich"));
  EXPECT_EQ(ImageReal(real, rec(1)).value(), 0.0);  // far below the smallest Real
  EXPECT_EQ(ImageText(text, rec(2)), "      ");
  EXPECT_EQ(ImageReal(real, rec(2)).value(), 0.0);
  EXPECT_FALSE(ImageFlag(flag, rec(2)));
  EXPECT_EQ(ImageText(text, rec(3)), "  x   ");
  EXPECT_EQ(ImageReal(real, rec(3)), Real(-2.5e37));
}

TEST_F(PgRecords, ValuesTheFormatCannotHoldAreRefusedWithWhereTheyAre) {
  struct Case {
    const char* set;
    std::vector<const char*> named;
  } cases[] = {
      {"\"Cena\" = 'NaN'", {"Cena", "NaN"}},
      {"\"Cena\" = 'Infinity'", {"Cena", "Infinity"}},
      {"\"Cena\" = '-Infinity'", {"Cena", "-Infinity"}},
      {"\"Cena\" = 1e300", {"Cena", "1e+300", "beyond the Real range"}},
      {"\"Název\" = 'a€'", {"Název", "U+20AC", "Kamenický"}},
  };
  // A good Czech text before the bad row: picked by the check, decoded, passed.
  db().Exec("INSERT INTO \"T\" (\"Název\", _rec) VALUES ('ž', 10), ('b', 20), ('c', 30)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    Transaction tx(db());
    db().Exec(std::string("UPDATE \"T\" SET ") + c.set + " WHERE _rec = 20");
    auto refused = [&](const std::function<void()>& read) {
      try {
        read();
        ADD_FAILURE() << "decoded";
      } catch (const StorageError& e) {
        ADD_FAILURE() << "no storage failure: " << e.what();
      } catch (const DatabaseError& e) {
        std::string msg = e.what();
        EXPECT_NE(msg.find("table T, row _rec 20 (record 1)"), msg.npos) << msg;
        for (const char* part : c.named) EXPECT_NE(msg.find(part), msg.npos) << msg;
      }
    };
    refused([&] {
      RecordReader reader(db(), file_, {});
      std::vector<char> image(file_.record_size);
      ASSERT_TRUE(reader.Next(image.data()));
      reader.Next(image.data());
    });
    refused([&] { CheckRecords(db(), file_); });  // the same, found before a run
  }                                               // rolled back
  EXPECT_EQ(CheckRecords(db(), file_), 3u);
  EXPECT_EQ(ReadAll({}).size(), 3 * file_.record_size);
}

TEST_F(PgRecords, ARefusedBatchKeepsNothingOfIt) {
  db().Exec("ALTER TABLE \"T\" ADD CHECK (\"Název\" <> 'bad')");
  std::vector<char> images;
  for (const char* name : {"ok", "bad"}) {
    std::vector<char> image = Image(name, 1, true);
    images.insert(images.end(), image.begin(), image.end());
  }
  {
    Appender append(db(), file_);  // outside a transaction: each batch its own
    append.Append(images.data(), 1);
    EXPECT_THROW(append.Append(images.data(), 2), StorageError);
    EXPECT_EQ(append.next_rec(), 2);
  }
  EXPECT_EQ(CountRecords(db(), file_), 1u);
}

TEST_F(PgRecords, AFileWithoutFieldsHoldsRecordsToo) {
  db().Exec("CREATE TABLE \"E\" (_rec bigint PRIMARY KEY)");
  FileSchema empty = Schema("E");
  ASSERT_EQ(empty.record_size, 0u);
  Appender append(db(), empty);
  append.Append(nullptr, 3);
  RecordReader reader(db(), empty, {});
  int n = 0;
  while (reader.Next(nullptr)) ++n;
  EXPECT_EQ(n, 3);
}

// The rates of appending by binary COPY and of reading in order, on a file as wide as
// the journal. Not a check: run by hand with --gtest_also_run_disabled_tests (and
// FAND_PG_RATES_BATCH=n for another batch size).
TEST_F(PgRecords, DISABLED_Rates) {
  CreateInstallation(db());
  FileSchema journal = Schema("BC00S06W");
  const char* b = std::getenv("FAND_PG_RATES_BATCH");  // rows per COPY
  const std::size_t rows = 360000, batch = b ? std::strtoul(b, nullptr, 10) : 256;
  std::vector<char> images(batch * journal.record_size);
  for (std::size_t r = 0; r < batch; ++r) {
    char* image = images.data() + r * journal.record_size;
    BlankImage(journal, image);
    for (const FieldSchema& f : journal.fields) {
      if (f.kind == Kind::kText) SetImageText(f, image, "TEXT" + std::to_string(r));
      if (f.kind == Kind::kReal) SetImageReal(f, image, Real(r * 1.25));
    }
  }
  std::vector<Trace> traces(batch, Trace{1, 5});
  auto start = std::chrono::steady_clock::now();
  {
    Transaction tx(db());
    Appender append(db(), journal);
    for (std::size_t done = 0; done < rows; done += batch) {
      append.Append(images.data(), std::min(batch, rows - done), traces);
    }
    tx.Commit();
  }
  double copy_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  start = std::chrono::steady_clock::now();
  std::size_t read = 0;
  {
    RecordReader reader(db(), journal, {});
    std::vector<char> image(journal.record_size);
    while (reader.Next(image.data())) ++read;
  }
  double read_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(read, rows);
  std::printf("pg rates: COPY %.0f rows/s (batches of %zu), ordered read %.0f rows/s\n",
              rows / copy_s, batch, read / read_s);
}

}  // namespace
}  // namespace fand::host::pg
