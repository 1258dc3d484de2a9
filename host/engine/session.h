// The host engine: one Session serves one program run over one database.
//
// The session owns the run's store (run_store.h: the run's transaction, begun when the
// session starts, committed by Finish, rolled back when the session ends without it,
// and every connection and database thread of the run), the handles it hands out,
// and per file its open state, its position and its record buffer. A file's stored
// records are checked when it is first opened and then read as they are asked for;
// a file that is searched is held in memory (records.h). Appends are visible within
// the run at once and reach the database in batches, all before the commit.
//
// The operations below are typed; names and texts are Kamenický. A failed operation
// throws HostFailure; the request decoder (request_decoder.h), which speaks the channel
// protocol, shows it on the message sink and answers with a host error.
//
// For the run log the session counts, per file, the records read and appended and
// whether the file was counted or positioned (Activity); an append to a table with the
// trace columns writes the run number and the current record of the input file
// (InputFile) into them. For what an error stop leaves to say, it keeps the last key
// search that found nothing (LastMiss).
//
// Handles: file handle = file index + 1; field and key handles are numbered across
// all files from 1, so a field of one file used with another is caught.

#ifndef FAND_HOST_ENGINE_SESSION_H_
#define FAND_HOST_ENGINE_SESSION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/host_engine.h"
#include "common/real.h"
#include "host/storage/database_error.h"
#include "host/storage/schema.h"

namespace fand::host {

class RunStore;  // run_store.h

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
  std::string name;             // UTF-8
  std::size_t reads = 0;        // ReadRecord calls that loaded a record
  std::size_t appended = 0;     // records appended by this run
  bool counted = false;         // RecordCount or AtEnd asked
  bool positioned = false;      // KeySearch or SeekRecord used
  std::uint64_t last_read = 0;  // when it was last read (a counter over all files); 0: never
  std::size_t current = 0;      // record number last loaded by ReadRecord (when reads > 0)
};

// The input of a run: the file that the program reads in sequence. Among the files
// whose record count or end the program asked (RecordCount, AtEnd) and that it never
// positioned (KeySearch, SeekRecord), the one with the most records read; on a tie the
// one read last. Returns its index in `files`, or -1 when there is none.
int InputFile(std::span<const FileActivity> files);

// The sink must stay callable while the session lives.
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
  // takes (saying so on the sink) or until `give_up` says to stop. Throws DatabaseError;
  // refuses a failed run.
  void Finish(std::function<bool()> give_up = {});

  // The run's transaction failed (the storage could not write, or rolled the transaction
  // back on its own): from then on every request is refused, and nothing of the run
  // can be kept. failure() is the first cause, for the host's last message.
  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // Writes the appends still held in batches, so that the store's calls see every
  // record the run appended, and ends the files' reading ahead.
  // Throws DatabaseError, also what a thread of the storage threw (threads.h).
  void FlushAppends();

  // From now on the appends are written on a thread of their own (append_writer.h), so
  // that the session's thread goes on meanwhile, where the thread setting (threads.h)
  // leaves that thread a processor beside the `busy` ones that serve the program and
  // run it: 1 in process (the direct channel: the program runs on the session's
  // thread), 2 under `fandhost run`. For files opened from then on. Throws ThreadError
  // when the thread cannot start.
  void WriteAppendsOnAThread(unsigned busy);

  // The run number that appended records carry in the trace columns of a table that
  // has them (schema.h); without it they are left NULL.
  void SetRunNumber(long long run) { run_number_ = run; }

  // Called with each record image that the run appends (`file` an index into
  // schema()), once the append is taken, so that the run log can take the digest of
  // what the run appended as it goes. It must stay callable while it is set.
  using AppendObserver = std::function<void(std::size_t file, const char* image)>;
  void ObserveAppends(AppendObserver observe) { on_append_ = std::move(observe); }

  // Called with each stored record that ReadRecord loads (`file` an index into
  // schema(), `rec` its number in the file; not the records the run appended) of a file
  // not positioned yet (FileActivity::positioned), so that the run log can take the
  // digest of the input as it is read. It must stay callable while it is set.
  using ReadObserver = std::function<void(std::size_t file, std::size_t rec, const char* image)>;
  void ObserveReads(ReadObserver observe) { on_read_ = std::move(observe); }

  // Per file (in the order of the schema): what the run has read and appended.
  std::vector<FileActivity> Activity() const;

  // Shows the program only the records `shown` (record numbers in the file, ascending)
  // of file `file` (an index into schema()), before the program starts: its record
  // count, its end, its reads and seeks are those of the view, records the run appends
  // join it, and a key search on it is refused. The trace (`_input_rec`) and
  // FileActivity::current keep the records' own numbers in the file.
  void ShowOnly(std::size_t file, std::vector<std::uint32_t> shown);
  // The numbers in the file of the first `n` records that the program sees of `file`:
  // 0..n-1, or the first n of a view.
  std::vector<std::uint32_t> SeenRecords(std::size_t file, std::size_t n) const;
  // The records that the program sees of `file` (an opened file), ascending: how many
  // (those the run appended among them), and the number in the file of the k-th
  // (k below Seen): k, or the k-th of a view.
  std::size_t Seen(std::size_t file) const;
  std::uint32_t SeenRecord(std::size_t file, std::size_t k) const;

  // The rowids of the records the run appended to `file` (an index into schema()), first
  // and last, where the appends tell them (each batch's rows right after the rows
  // before); nullopt where they do not, or nothing was appended. After FlushAppends.
  std::optional<std::pair<long long, long long>> AppendedRowids(std::size_t file) const;

  // The last message the host showed during the run (UTF-8, as shown); empty: none.
  const std::string& last_message() const { return last_message_; }

  // Whether the host refused the program at Connect.
  bool refused() const { return refused_; }

  // The last key search of the run that found nothing: the file and key (indexes into
  // schema()), the search value as built (each part at its field's length, Kamenický)
  // and its number of parts, and how many records ReadRecord had loaded over all files
  // by then (compare FileActivity::last_read). `key` < 0: no search has missed yet.
  struct Miss {
    std::size_t file = 0;
    int key = -1;
    std::string value;
    std::size_t parts = 0;
    std::uint64_t reads = 0;
  };
  const Miss& LastMiss() const { return miss_; }

  // Record `n` of the file at `file` (an index into schema()) as stored, whether or not
  // the file is open now; nullopt when the run never opened the file or it has no
  // record `n`. Throws DatabaseError.
  std::optional<std::string> StoredRecord(std::size_t file, std::size_t n);

  // For a check that goes on after a stop: the program's link starts anew (a program
  // may Connect again) with every file closed, while the run's transaction, what it
  // appended and the files as read so far stay. Then the file at `file` (an index into
  // schema()) is presented from record `first` on: to the program its records begin
  // there (RecordCount, AtEnd, CurrentRecNo, the places of the replies, SeekRecord),
  // while Activity() and the trace keep the real record numbers.
  void Restart();
  void PresentFrom(std::size_t file, std::size_t first);
  // Records of the file at `file` as stored and appended; 0 when it was never opened.
  std::size_t Records(std::size_t file) const;

  // The storage of the run, inside the run's transaction; the schema as read at start.
  RunStore& store() { return *store_; }
  const std::vector<FileSchema>& schema() const { return schema_; }

  // The program's link: operations are served only while it is connected, from a
  // Connect taken to its end (Disconnect, a refused Connect, a protocol error, a failed
  // run), after which everything is refused.
  enum class Link { kWaiting, kConnected, kEnded };
  Link link() const { return link_; }
  void Connect() { link_ = Link::kConnected; }
  // Connect refused: shows `reason` and ends the link before it began.
  void Refuse(std::string_view reason);
  // Also after a refusal: the program's exit action disconnects on every way out.
  void Disconnect() { link_ = Link::kEnded; }
  // The channel carried something that is no request at all: shows `reason` as a
  // protocol error and ends the connection (what follows is refused).
  void EndLink(std::string_view reason);

  // Shows a failed operation: "host error <code>: <message>".
  void ShowFailure(std::uint16_t code, std::string_view message);
  // Notes the first failure of the run's transaction (a StorageError's message) and
  // ends the connection.
  void FailRun(const std::string& what);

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
  // Sets each of `fields` (handles of `file`'s fields) to its bytes in `image`, a record
  // image of at most the record size in which the other bytes are not looked at; then
  // the buffer's first byte to `first` when given; then appends the record with
  // `append`. Checks everything first (a field's place and value, the file writable for
  // an append) and does nothing unless all of it can be done.
  void PutRecord(std::uint32_t file, std::span<const std::uint32_t> fields, std::string_view image,
                 std::optional<std::uint8_t> first, bool append);

  // Builds the search value from `parts` (part 1 first), each padded or cut to its
  // column's length; positions the file. Returns whether a record has that key.
  bool KeySearch(std::uint32_t file, std::uint32_t key, std::span<const std::string_view> parts);

  void HostError(std::uint16_t code);       // shows "host error <code>"
  void HostMessage(std::string_view text);  // shows the text

  // Runs a typed operation (`op`, its wire::Op, names it) as the request decoder serves
  // its request: refused unless the program is connected, a failure shown as the
  // decoder shows it. Returns what `run` returns; throws fand::HostFailed once the
  // failure is shown.
  template <class Op, class F>
  auto Direct(Op op, F&& run) -> decltype(run()) {
    if (link_ != Link::kConnected) {
      // A failed run has said why once: later operations are refused quietly.
      if (!failed()) RefuseUnconnected(static_cast<std::uint8_t>(op));
      throw fand::HostFailed{};
    }
    try {
      return run();
    } catch (const HostFailure& e) {
      ShowFailure(e.code(), e.what());
      throw fand::HostFailed{};
    } catch (const StorageError& e) {
      // As the decoder answers it: the run's transaction is over, the run stops.
      FailRun(e.what());
      throw fand::HostFailed{};
    }
  }
  // Shows the refusal of operation `op` before Connect or after the end of the link;
  // UnconnectedMessage is its message.
  void RefuseUnconnected(std::uint8_t op);
  std::string UnconnectedMessage(std::uint8_t op) const;

  // What the replies of ReadRecord, SeekRecord and KeySearch tell of an open file
  // besides its buffer, read without counting as RecordCount or AtEnd: where it stands
  // (the record ReadRecord loads next, from 0) and its records.
  fand::HostEngine::Place PlaceOf(std::uint32_t file);
  // The record image in the buffer of an open file (the schema's record_size bytes);
  // valid until the next operation on the file.
  std::string_view Buffer(std::uint32_t file);
  // Record `n` (below the count) of an open file as a ReadRecord would load it, without
  // moving the file or counting a read; valid until the next Peek of the file or append to it.
  std::string_view Peek(std::uint32_t file, std::size_t n);
  // The description of a field of `file`, as FieldByName found it.
  const FieldSchema& FieldOf(std::uint32_t file, std::uint32_t field);

 private:
  struct FileState;

  FileState& File(std::uint32_t handle);
  FileState& OpenedFile(std::uint32_t handle);
  const FieldSchema& Field(FileState& f, std::uint32_t handle);
  // A field handle resolved once, so that checking it on every access is two compares,
  // and its value is found without the schema.
  struct FieldRef {
    const FileState* owner;    // in files_
    Kind kind;                 // field->kind
    const FieldSchema* field;  // in owner's schema
    std::uint32_t offset;      // field->offset
    std::uint32_t size;        // bytes of its value in an image
  };
  const FieldRef& FieldOfKind(FileState& f, std::uint32_t handle, Kind kind);
  // Throw the failure that OpenedFile and FieldOfKind find, off their usual path.
  [[noreturn]] void RefuseFile(std::uint32_t handle);
  [[noreturn]] void RefuseField(FileState& f, std::uint32_t handle, Kind kind);
  void Open(FileState& f, bool writing);
  void Append(FileState& f);  // of a file open for writing
  // PutRecord's checks of every field of `fields` in `image`, in order: throws the
  // first refusal; else makes the file's PutShape (FileState) for them.
  void CheckPut(FileState& f, std::span<const std::uint32_t> fields, std::string_view image);
  void Load(FileState& f, std::size_t n);  // record n into the buffer
  // The records of an open file's view (those shown, or all of them; the program sees
  // them from FileState::first on), and the number in the file of view record `n`
  // (below Count).
  static std::size_t Count(const FileState& f);
  static std::size_t InFile(const FileState& f, std::size_t n);
  void Show(std::string_view message);  // one line, cut, control characters escaped

  // Before files_: their stored files end first.
  std::unique_ptr<RunStore> store_;
  MessageSink sink_;
  bool finished_ = false;
  Link link_ = Link::kWaiting;
  bool refused_ = false;
  std::string failure_;  // the first failure of the run's transaction; empty: none
  std::string last_message_;
  std::optional<long long> run_number_;
  AppendObserver on_append_;
  ReadObserver on_read_;
  std::uint64_t reads_ = 0;  // ReadRecord calls that loaded a record, over all files
  // InputFile(activity_), kept as the files are read unless `input_stale_`: a change of
  // a file's counted or positioned flag has it looked for again.
  int input_ = -1;
  bool input_stale_ = false;
  int Input() {
    if (input_stale_) {
      input_ = InputFile(activity_);
      input_stale_ = false;
    }
    return input_;
  }
  void MarkCounted(FileActivity& a) {
    if (!a.counted) {
      a.counted = true;
      input_stale_ = true;
    }
  }
  void MarkPositioned(FileActivity& a) {
    if (!a.positioned) {
      a.positioned = true;
      input_stale_ = true;
    }
  }
  // Fixed after the constructor: FileState, RecordTable and handles refer into it.
  std::vector<FileSchema> schema_;
  std::vector<FileActivity> activity_;  // per file of schema_
  std::vector<std::unique_ptr<FileState>> files_;
  struct Ref {
    std::uint32_t file;  // index into files_
    int index;           // field or key index within the file
  };
  std::vector<FieldRef> fields_;  // handle - 1

  std::vector<Ref> keys_;     // handle - 1
  std::string search_value_;  // scratch of KeySearch
  Miss miss_;
};

}  // namespace fand::host

#endif  // FAND_HOST_ENGINE_SESSION_H_
