// The host engine: one Session serves one program run over one database.
//
// The session owns the run's transaction (begun when the session starts, committed by
// Finish, rolled back when the session ends without it), the handles it hands out,
// and per file its open state, its position and its record buffer. A file's stored
// records are checked when it is first opened and then read as they are asked for;
// a file that is searched is held in memory (records.h). Appends are visible within
// the run at once and reach the database in batches, all before the commit.
//
// Serve() speaks the channel protocol of common/wire.h. The typed operations below
// are what Serve calls; names and texts are Kamenický. A failed operation throws
// HostFailure; Serve shows it on the message sink and answers with a host error.
//
// For the run log the session counts, per file, the records read and appended and
// whether the file was counted or positioned (Activity); an append to a table with the
// trace columns writes the run number and the current record of the input file
// (InputFile) into them.
//
// Handles: file handle = file index + 1; field and key handles are numbered across
// all files from 1, so a field of one file used with another is caught.

#ifndef FAND_HOST_SESSION_H_
#define FAND_HOST_SESSION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/host_engine.h"
#include "common/real.h"
#include "common/wire.h"
#include "host/schema.h"
#include "host/sql.h"

namespace fand::host {

// A failed operation: a host error code of wire.h and a message in UTF-8.
class HostFailure : public std::runtime_error {
 public:
  HostFailure(std::uint16_t code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  std::uint16_t code() const { return code_; }

 private:
  std::uint16_t code_;
};

// Where the host shows its messages: one line each, UTF-8, without a line end.
using MessageSink = std::function<void(std::string_view line)>;

// What the run has done with one file so far, for the run log and the trace.
struct FileActivity {
  std::string name;               // UTF-8
  std::size_t reads = 0;          // ReadRecord calls that loaded a record
  std::size_t appended = 0;       // records appended by this run
  bool counted = false;           // RecordCount or AtEnd asked
  bool positioned = false;        // KeySearch or SeekRecord used
  std::uint64_t last_read = 0;    // when it was last read (a counter over all files); 0: never
  std::size_t current = 0;        // record number last loaded by ReadRecord (when reads > 0)
};

// The input of a run: the file that the program reads in sequence. Among the files
// whose record count or end the program asked (RecordCount, AtEnd) and that it never
// positioned (KeySearch, SeekRecord), the one with the most records read; on a tie the
// one read last. Returns its index in `files`, or -1 when there is none.
int InputFile(std::span<const FileActivity> files);

class Session {
 public:
  // Opens the database at `db_path` (it must exist and be writable), keeps it in
  // write-ahead-log mode where it can, begins the run's transaction and reads the
  // description of the files. Throws DatabaseError.
  Session(const std::string& db_path, MessageSink sink);
  ~Session();  // rolls back unless Finish() has committed
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Commits everything the run appended, waiting for other connections as long as it
  // takes (saying so on the sink). Throws DatabaseError; refuses a failed run.
  void Finish();

  // The run's transaction failed (SQLite could not write, or rolled the transaction
  // back on its own): from then on every request is refused, and nothing of the run
  // can be kept. failure() is the first cause, for the host's last message.
  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // Writes the appends still held in batches, so that SQL over the connection sees every
  // record the run appended. Throws DatabaseError.
  void FlushAppends();

  // The run number that appended records carry in the trace columns of a table that
  // has them (schema.h); without it they are left NULL.
  void SetRunNumber(long long run) { run_number_ = run; }

  // Per file (in the order of the schema): what the run has read and appended.
  std::vector<FileActivity> Activity() const;

  // Whether the host refused the program at Connect.
  bool refused() const { return refused_; }

  // The database of the run, inside the run's transaction; the schema as read at start.
  Connection& connection() { return db_; }
  const std::vector<FileSchema>& schema() const { return schema_; }

  // One request in, its reply out. Never throws on a bad request.
  std::vector<std::uint8_t> Serve(std::span<const std::uint8_t> request);
  // The same into `out` (emptied first), whose storage is kept from call to call.
  void Serve(std::span<const std::uint8_t> request, wire::Writer& out);
  // The channel carried something that is no request at all: shows `reason` as a
  // protocol error and ends the connection (what follows is refused).
  void EndLink(std::string_view reason);

  std::uint32_t FileByName(std::string_view name);
  std::uint32_t FieldByName(std::uint32_t file, std::string_view name);
  std::uint32_t KeyByName(std::uint32_t file, std::string_view name);

  void OpenFile(std::uint32_t file, std::uint8_t mode);  // for reading, any mode
  void OpenFileDefault(std::uint32_t file);              // for reading
  void OpenForWriting(std::uint32_t file);               // keeps the records; appends follow
  void CloseFile(std::uint32_t file);                    // harmless on a closed file

  void ReadRecord(std::uint32_t file);
  bool AtEnd(std::uint32_t file);
  std::int32_t RecordCount(std::uint32_t file);
  std::int32_t CurrentRecNo(std::uint32_t file);
  void SeekRecord(std::uint32_t file, std::int32_t n);

  std::string GetString(std::uint32_t file, std::uint32_t field);  // padded to the length
  // The same as a view into the file's buffer, valid until the next operation.
  std::string_view GetText(std::uint32_t file, std::uint32_t field);
  Real GetReal(std::uint32_t file, std::uint32_t field);
  bool GetBoolean(std::uint32_t file, std::uint32_t field);
  void SetString(std::uint32_t file, std::uint32_t field, std::string_view text);
  void SetReal(std::uint32_t file, std::uint32_t field, Real value);
  void SetBufferFirstByte(std::uint32_t file, std::uint8_t value);
  void AppendRecord(std::uint32_t file);

  // Builds the search value from `parts` (part 1 first), each padded or cut to its
  // column's length; positions the file. Returns whether a record has that key.
  bool KeySearch(std::uint32_t file, std::uint32_t key, std::span<const std::string_view> parts);

  void HostError(std::uint16_t code);     // shows "host error <code>"
  void HostMessage(std::string_view text);  // shows the text

  // Runs a typed operation (`op` names it) as Serve serves its request: refused unless
  // the program is connected, a failure shown as Serve shows it. Returns what `run`
  // returns; throws fand::HostFailed once the failure is shown.
  template <class F>
  auto Direct(wire::Op op, F&& run) -> decltype(run()) {
    if (link_ != Link::kConnected) {
      RefuseUnconnected(static_cast<std::uint8_t>(op));
      throw fand::HostFailed{};
    }
    try {
      return run();
    } catch (const HostFailure& e) {
      ShowFailure(e.code(), e.what());
      throw fand::HostFailed{};
    }
  }
  // The position and record count of an open file, as the replies of ReadRecord and
  // KeySearch carry them (counts as neither RecordCount nor AtEnd in the activity).
  fand::HostEngine::Place PlaceOf(std::uint32_t file);

 private:
  struct FileState;
  enum class Link { kWaiting, kConnected, kEnded };

  FileState& File(std::uint32_t handle);
  FileState& OpenedFile(std::uint32_t handle);
  const FieldSchema& Field(FileState& f, std::uint32_t handle);
  const FieldSchema& FieldOfKind(FileState& f, std::uint32_t handle, Kind kind);
  void Open(FileState& f, bool writing);
  void Load(FileState& f, std::size_t n);  // record n into the buffer
  void Show(std::string_view message);  // one line, cut, control characters escaped
  // Notes the first failure of the run's transaction and ends the connection.
  void FailRun(const std::string& what);
  // Shows a failed operation as Serve does.
  void ShowFailure(std::uint16_t code, std::string_view message);
  void RefuseUnconnected(std::uint8_t op);
  std::string UnconnectedMessage(std::uint8_t op) const;
  void Dispatch(std::uint8_t op, wire::Reader& in, wire::Writer& out);
  // The reply of ReadRecord and SeekRecord: position, count and the buffer's image.
  void CopyOut(FileState& f, wire::Writer& out);
  // The reply of KeySearch after the flag: the position and count, and what a
  // ReadRecord would load next, in the form of CopyOut.
  void CopyAhead(FileState& f, wire::Writer& out);
  // After the reply of ReadRecord: u8 n, then what the next n ReadRecords would load
  // (at most `wanted`, none past the last record), each in the form of CopyOut.
  void CopyNext(FileState& f, std::size_t wanted, wire::Writer& out);

  Connection db_;
  MessageSink sink_;
  bool finished_ = false;
  Link link_ = Link::kWaiting;
  bool refused_ = false;
  std::string failure_;  // the first failure of the run's transaction; empty: none
  std::optional<long long> run_number_;
  std::uint64_t reads_ = 0;  // ReadRecord calls that loaded a record, over all files
  // Fixed after the constructor: FileState, RecordTable and handles refer into it.
  std::vector<FileSchema> schema_;
  std::vector<FileActivity> activity_;  // per file of schema_
  std::vector<std::unique_ptr<FileState>> files_;
  struct Ref {
    std::uint32_t file;  // index into files_
    int index;           // field or key index within the file
  };
  std::vector<Ref> fields_;  // handle - 1
  std::vector<Ref> keys_;    // handle - 1
  std::string search_value_;  // scratch of KeySearch
};

}  // namespace fand::host

#endif  // FAND_HOST_SESSION_H_
