// fandfloor: the floor of a posting run's speed on SQLite, for the benchmark.
//
// A bare program that does only what a run cannot do without: it reads the input file
// in rowid order (every column of every row) and appends as many records to each
// output file as the program appended, spread evenly over the input records, with the
// host's own way of holding the database (host/engine/session.h: write-ahead log,
// immediate transaction, the appends' writer thread with its write-out between batches,
// the write-out during the commit) and the host's own appends (host/storage/records.h:
// the same prepared INSERTs of 32 rows, the same binding of each value, the trace
// columns). No program, channel, key search, record check or run log: what a run
// spends beyond this is the host's and the program's.
//
//   fandfloor DATABASE INPUT [FILE COUNT]...
//
// Exit code 0 after the commit; 1 on a failure (said on standard error); 2 on bad
// arguments.

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/engine/session.h"
#include "host/storage/append_writer.h"
#include "host/storage/records.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"

namespace {

using namespace fand::host;

constexpr const char* kUsage =
    "usage: fandfloor DATABASE INPUT [FILE COUNT]...\n"
    "\n"
    "Reads the host file INPUT of DATABASE in record order and appends COUNT records to\n"
    "each FILE, spread evenly over the input records, in one transaction held as a\n"
    "fandhost run holds it; the floor of a posting run's speed (see fandbench).\n";

// One output file: what is appended, and how many.
struct Output {
  const FileSchema* schema = nullptr;
  std::size_t count = 0;
  std::unique_ptr<StoredFile> file;
  std::vector<char> image;
  const FieldSchema* amount = nullptr;  // a Real that changes from line to line, as amounts do
};

// A record of realistic content: every text filled to its length, every Real set.
void FillImage(const FileSchema& file, std::vector<char>& image) {
  image.assign(file.record_size, '\0');
  BlankImage(file, image.data());
  int n = 0;
  for (const FieldSchema& f : file.fields) {
    ++n;
    switch (f.kind) {
      case Kind::kText: {
        std::string t = std::to_string(100000 + n * 7919);
        while (t.size() < static_cast<std::size_t>(f.length)) t += t;
        SetImageText(f, image.data(), t);
        break;
      }
      case Kind::kReal:
        SetImageReal(f, image.data(), fand::Real(1234.5 + n));
        break;
      case Kind::kFlag:
        SetImageFlag(f, image.data(), n % 2 == 0);
        break;
    }
  }
}

const FileSchema& Find(const std::vector<FileSchema>& schema, const std::string& name) {
  for (const FileSchema& f : schema) {
    if (f.name == name) {
      if (!f.problem.empty()) throw DatabaseError(f.problem);
      return f;
    }
  }
  throw DatabaseError("no host file " + name);
}

int Run(const std::string& path, const std::string& input, std::vector<Output>& outputs,
        const std::vector<std::pair<std::string, std::size_t>>& wanted) {
  Connection db(path, Connection::Mode::kExisting);
  std::unique_ptr<AppendWriter> writer = RunAppendWriter(db);
  const bool wal = BeginRun(db);
  const std::vector<FileSchema> schema = ReadSchema(db);
  const FileSchema& in = Find(schema, input);
  for (const auto& [name, count] : wanted) {
    Output o;
    o.schema = &Find(schema, name);
    o.count = count;
    o.file = std::make_unique<StoredFile>(db, *o.schema, writer.get());
    o.file->Check();
    FillImage(*o.schema, o.image);
    for (const FieldSchema& f : o.schema->fields) {
      if (f.kind == Kind::kReal && !o.amount) o.amount = &f;
    }
    outputs.push_back(std::move(o));
  }
  // The input is read as a run reads a file it has not appended to: through a second
  // connection, which sees it as the run does, so that reading never waits for the
  // writer.
  std::unique_ptr<Connection> reader;
  if (wal) reader = std::make_unique<Connection>(path, Connection::Mode::kExisting);
  Connection& from = reader ? *reader : db;
  std::size_t records = 0;
  {
    Statement count = from.Prepare("SELECT count(*) FROM " + QuoteIdentifier(in.name));
    count.Step();
    records = static_cast<std::size_t>(count.ColumnInt(0));
  }
  {
    Statement rows = from.Prepare("SELECT * FROM " + QuoteIdentifier(in.name) + " ORDER BY rowid");
    const int columns = rows.ColumnCount();
    for (std::size_t rec = 0; rows.Step(); ++rec) {
      for (int c = 0; c < columns; ++c) {
        // Each value as a run takes it: a text's bytes, a number's double.
        if (rows.ColumnType(c) == SQLITE_TEXT) {
          rows.ColumnText(c);
        } else {
          rows.ColumnDouble(c);
        }
      }
      StoredFile::Trace trace;
      trace.run = 1;
      trace.input_rec = static_cast<long long>(rec);
      for (Output& o : outputs) {
        // Record rec gets the appends from rec * count / records up to the next one's.
        const std::size_t first = rec * o.count / records, last = (rec + 1) * o.count / records;
        for (std::size_t line = first; line < last; ++line) {
          if (o.amount) {
            SetImageReal(*o.amount, o.image.data(),
                         fand::Real(static_cast<double>(line % 100000) / 4));
          }
          o.file->Append(o.image.data(), trace);
        }
      }
    }
  }
  for (Output& o : outputs) o.file->Flush();
  writer->Drain();                           // the connection is this thread's again
  for (Output& o : outputs) o.file.reset();  // no statement may hold the transaction open
  reader.reset();
  CommitRun(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 3 || (argc - 3) % 2 != 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::pair<std::string, std::size_t>> wanted;
  for (int i = 3; i + 1 < argc; i += 2) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(argv[i + 1], &end, 10);
    if (!end || *end != '\0' || argv[i + 1][0] == '\0') {
      std::fprintf(stderr, "fandfloor: not a count: %s\n", argv[i + 1]);
      return 2;
    }
    wanted.emplace_back(argv[i], static_cast<std::size_t>(n));
  }
  try {
    std::vector<Output> outputs;
    return Run(argv[1], argv[2], outputs, wanted);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fandfloor: %s\n", e.what());
    return 1;
  }
}
