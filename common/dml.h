// The host interface layer: one method per DML operation of the host.
//
// Handles are opaque numbers that the host hands out; the programs hold them for the
// run and never test them. When the host answers with an error it has already shown
// it; the layer then ends the program with exit code 1, so that no program goes on
// with garbage.
//
// Fewer round trips, same results: operations whose result the program does not wait
// for (opening and closing, setting fields and the first byte, appending, HostError
// and HostMessage) are posted and go to the host with the next operation that needs
// an answer; the host serves every operation in program order, and a host error of a
// posted one ends the program at that next operation. ReadRecord and SeekRecord bring
// the record back: until the next operation that names the same file (Get* aside),
// GetString, GetReal, GetBoolean, AtEnd, CurrentRecNo and RecordCount of that file
// are answered from this copy. KeySearch brings back the record that a ReadRecord
// would load next, so that a ReadRecord right after it is posted and its record taken
// from there. Over a channel that queues, ReadRecord brings the next records too, so
// that the reads after it are posted, and a search that the program made before on a
// file it has not appended to since is posted and answered as before: a file's records
// change only by the program's own appends. The host still serves every operation, so
// its positions and buffers are exactly those of a run without any of this; the copy
// is only ever what the host's buffer holds once the posted operations are served.
// KeyByName and FieldByName answers are kept: the host's keys and fields are fixed for
// the session. A search answered from an earlier reply is held back until the next
// request goes: when that is the ReadRecord of the same file, the two go as one.
//
// Over requests, SetString and SetReal of a field whose place the layer knows (from
// FieldByName), on a file the program has open, and SetBufferFirstByte, change the
// layer's copy of the buffer only; the fields set go to the host in one PutRecord with
// the file's AppendRecord, or ahead of any other request that names the file, so that
// the host's buffer is what the program's operations made it whenever the host looks
// at it. GetString, GetReal and GetBoolean of a field set so are answered from the
// copy.
//
// With a host engine in the same process (Channel::Engine) and no observer, the
// operations on every record are typed calls into it instead of requests; what the
// layer answers from its copy stays the same (the position and count after ReadRecord
// and KeySearch; fields only after SeekRecord), so the host sees the same operations.
//
// What the layer answers or keeps itself without telling anyone (no observer, and for
// the Sets no engine) takes inline paths below the class; everything else, and all that
// an observer is to see, goes through the same functions as before.

#ifndef FAND_COMMON_DML_H_
#define FAND_COMMON_DML_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/byte_memo.h"
#include "common/channel.h"
#include "common/diagnostics.h"
#include "common/host_engine.h"
#include "common/real.h"
#include "common/text.h"

namespace fand {

// The messages of the channel (common/wire.h) stay inside the layer.
namespace wire {
enum class Op : std::uint8_t;
class Reader;
class Writer;
}  // namespace wire

struct FileHandle {
  std::uint32_t id = 0;
};
struct FieldHandle {
  std::uint32_t id = 0;
};
struct KeyHandle {
  std::uint32_t id = 0;
};

// The composite value of a key search, built part by part with KeySetString.
class SearchValue {
 public:
  std::size_t size() const { return count_; }
  // Part `i` (from 0, below size()) as set; valid until the part is set again.
  std::string_view part(std::size_t i) const { return {bytes_[i], lengths_[i]}; }

 private:
  friend class Dml;
  static constexpr std::size_t kMaxParts = 8;
  // One slot more than any key has parts: a part set beyond kMaxParts lands there, so
  // that the search carries more parts than the key and the host refuses it. Slot i
  // holds lengths_[i] bytes of bytes_[i]; the bytes are written only as a part is set
  // (a value is made for every search, so nothing is cleared in advance), and a slot
  // never set is empty.
  char bytes_[kMaxParts + 1][kMaxText];
  unsigned char lengths_[kMaxParts + 1] = {};
  std::size_t count_ = 0;
};

// How the program ends: thrown by the error stop, by a host failure and by the
// start-up refusals; caught by RunHosted, which turns it into the exit code.
struct ProgramExit {
  int code;
};

// Sees every operation the program asks for, in program order, as its request and
// its reply (empty for a posted operation and for one answered from the record copy).
class DmlObserver {
 public:
  virtual ~DmlObserver() = default;
  virtual void Noted(std::span<const std::uint8_t> request,
                     std::span<const std::uint8_t> reply) = 0;
};

// `channel` must outlive the layer; the observer must outlive it or be replaced first.
// The channel's Queues() and Engine() are asked once, at construction.
class Dml {
 public:
  // `diagnostics` hears what goes wrong with the host link; it must outlive the Dml.
  explicit Dml(Channel& channel, Diagnostics& diagnostics = StandardDiagnostics());
  ~Dml();
  Dml(const Dml&) = delete;
  Dml& operator=(const Dml&) = delete;

  // Fields set and not yet sent go to the host first: with an observer and without
  // one the layer may take other ways to the host.
  void set_observer(DmlObserver* observer);
  // Whether operations were posted (or held back to be posted) that no reply has
  // confirmed yet.
  bool has_posted() const { return posted_ > 0 || held_; }
  // Whether the channel has failed: the host cannot be reached any more.
  bool broken() const { return broken_; }
  // Whether the host answered Connect with a refusal (not garbage, not silence).
  bool refused() const { return refused_; }

  // Hands over the program's identity and interface version. Returns false when the
  // host does not take the program over or cannot be reached, after one message that
  // says which (the caller ends with exit code 1 and sends nothing more).
  bool Connect(std::uint32_t bytes_to_keep);
  // The exit action's call. After a failure that has been shown already (a host error,
  // which the host showed, or a broken channel) it shows nothing more.
  void Disconnect();

  FileHandle FileByName(std::string_view name);
  FieldHandle FieldByName(FileHandle file, std::string_view name);
  void OpenFile(FileHandle file, std::uint8_t mode);
  void OpenFileDefault(FileHandle file);
  void OpenForWriting(FileHandle file);
  void CloseFile(FileHandle file);
  void ReadRecord(FileHandle file);
  bool AtEnd(FileHandle file);
  std::int32_t RecordCount(FileHandle file);
  std::int32_t CurrentRecNo(FileHandle file);
  void SeekRecord(FileHandle file, std::int32_t n);
  // Inline where the layer answers or keeps them itself (below the class).
  WholeText GetString(FileHandle file, FieldHandle field);
  Real GetReal(FileHandle file, FieldHandle field);
  bool GetBoolean(FileHandle file, FieldHandle field);
  void SetString(FileHandle file, FieldHandle field, std::string_view text);
  void SetReal(FileHandle file, FieldHandle field, Real value);
  void AppendRecord(FileHandle file);
  KeyHandle KeyByName(FileHandle file, std::string_view name);
  // Sets part `part` (from 1) of the search value; parts after it are dropped.
  void KeySetString(SearchValue& value, std::string_view text, int part);
  bool KeySearch(FileHandle file, KeyHandle key, const SearchValue& value);
  void HostError(std::uint16_t code);
  void HostMessage(std::string_view text);

  // What a file handle yields without a call in the original host.
  std::int32_t HandleRecordCount(FileHandle file);
  void SetBufferFirstByte(FileHandle file, std::uint8_t value);

 private:
  // What the layer knows of a field from FieldByName.
  static constexpr std::uint8_t kNoKind = 0xFF;
  static constexpr std::uint32_t kNoEnd = 0xFFFFFFFF;  // beyond any copy
  // Known only for a field of a file other than 0; the layer then has a RecordCopy of
  // that file (copies_ reaches f.file), so that the inline paths index it unchecked.
  struct FieldInfo {
    std::uint32_t file = 0;  // 0: unknown
    std::uint32_t offset = 0;
    std::uint32_t end = 0;        // offset + the bytes of its value (kNoEnd past 32 bits)
    std::uint8_t kind = kNoKind;  // 0 text, 1 Real, 2 flag; kNoKind: unknown
    std::uint8_t length = 0;
    bool pending = false;  // set in the copy of its file's buffer, not sent yet
  };
  // What a ReadRecord loads: the buffer, and the position and count after it.
  struct Loaded {
    bool at_end = false;
    std::int32_t position = 0;
    std::int32_t count = 0;
    std::vector<char> image;  // grows to the file's record size once
  };
  // A search answered before: its reply, and the record a ReadRecord would load.
  struct Memo {
    bool found = false;
    std::int32_t position = 0;
    std::int32_t count = 0;
    Loaded ahead;
  };
  // The searches of one file answered before, by what the answer depends on besides
  // the records: the key handle and the parts, as the request carries them.
  using SearchMemo = ByteMemo<Memo>;
  // What the layer knows of a file since the last operation that names it: the
  // position and count (after ReadRecord, SeekRecord and KeySearch), the buffer
  // (after ReadRecord and SeekRecord), and what the next ReadRecords would load
  // (after KeySearch, and after ReadRecord over a channel that queues).
  // Aligned to a power of two, so that indexing copies_ and testing its size costs a
  // shift on every operation (the constructor asserts it).
  struct alignas(256) RecordCopy {
    bool known = false;
    bool valid = false;          // current.image holds the host's buffer
    bool open = false;           // as the program opened and closed it
    bool first_pending = false;  // SetBufferFirstByte not sent yet, of first_byte
    std::uint8_t first_byte = 0;
    Loaded current;
    std::vector<Loaded> window;  // ring of what the next ReadRecords load
    std::uint32_t window_first = 0, window_size = 0;
    // What the next ReadRecord loads, after a search answered from the memo: the memo's
    // own entry, not copied unless that read comes (the window is empty then). Entries
    // change only by Insert and Clear of this file's memo, in KeySearch and
    // AppendRecord of this file, each after or before a Forget that drops this.
    const Loaded* memo_ahead = nullptr;
    // The KeyByName answer of this file asked for last, as its place in keys_ + 1 (0:
    // none): a program asks for the same key before each search of a file.
    std::uint32_t last_key = 0;
    // The fields set here and not sent yet (each once, in the order first set); their
    // values are in current.image, which holds at least pending_end bytes.
    // The first pending_count of pending, which has room for pending_room: none until a
    // Set is first kept here, then kMaxKeptFields (a fixed array: no growth to test).
    std::unique_ptr<std::uint32_t[]> pending;
    std::uint32_t pending_count = 0, pending_room = 0;
    std::uint32_t pending_end = 0;
    // Searches of this file since its last append, over a channel that queues: the
    // file's records change only by the program's own appends.
    SearchMemo memo;
  };
  struct KnownKey {
    std::uint32_t file;
    std::string name;  // as asked, at most kMaxText bytes
    std::uint32_t key;
  };

  // Sends the request; returns the reply's results. Host errors end the program.
  wire::Reader Call(wire::Writer& request);
  // Posts the request (see above); `seen`: the observer is told of it (not of the
  // requests the layer makes of its own, only of the operations asked for).
  void Post(wire::Writer& request, bool seen = true);
  // Posts the search held back, ahead of whatever is sent next.
  void SendHeld() {
    held_ = false;
    Post(*held_request_, false);
  }
  wire::Writer& Begin(wire::Op op);
  void PostFile(wire::Op op, FileHandle file);
  wire::Reader Checked(std::span<const std::uint8_t> reply);
  [[noreturn]] void Broken(const ChannelError& e);
  // `id` as a handle of a reply, or a malformed reply (said, then exit code 1).
  std::uint32_t CheckedHandle(std::uint32_t id, const char* what);
  RecordCopy& CopyOf(FileHandle file) {
    if (file.id >= copies_.size()) [[unlikely]]
      MoreCopies(file);
    return copies_[file.id];
  }
  void MoreCopies(FileHandle file);  // copies_ reaches `file`
  // Call only after Flush: what the copy holds of the host's buffer is forgotten.
  void Forget(FileHandle file) {
    if (file.id < copies_.size()) {
      RecordCopy& c = copies_[file.id];
      c.known = c.valid = false;
      c.window_size = 0;
      c.memo_ahead = nullptr;
    }
  }
  // Sends what the program set in the copy of `file`'s buffer and the host has not been
  // told (one PutRecord); before every other request that names the file.
  void Flush(FileHandle file) {
    if (file.id < copies_.size()) {
      RecordCopy& c = copies_[file.id];
      if (c.pending_count > 0 || c.first_pending) Post(PutRecord(file, c, false), false);
    }
  }
  // The PutRecord of what `c` holds not sent yet, built as the request; with `append`
  // the record is appended then. What was pending is no longer.
  wire::Writer& PutRecord(FileHandle file, RecordCopy& c, bool append);
  // The place in the copy of `file`'s buffer where a Set of `field` (`kind` 0 text,
  // 1 Real) is kept instead of sent, the field noted as pending; nullptr when the Set
  // must go to the host (a field whose place is not known, of another file or kind, a
  // file not open, or when requests are not used).
  char* Deferred(FileHandle file, FieldHandle field, std::uint8_t kind);
  // Deferred's common case, inline: no observer and no engine, a field of the file whose
  // place lies within the copy, the file open. nullptr: the caller takes the full path.
  char* Kept(FileHandle file, FieldHandle field, std::uint8_t kind) {
    if (!quiet_ || field.id >= fields_.size()) return nullptr;
    FieldInfo& f = fields_[field.id];
    if (f.file != file.id || f.kind != kind) return nullptr;
    RecordCopy& c = copies_[f.file];
    // A pending field's place stays: the copy is sent (Flush) before anything replaces
    // or closes it.
    if (!f.pending) {
      if (!c.open || f.end > c.current.image.size() || c.pending_count >= c.pending_room)
        return nullptr;
      f.pending = true;
      c.pending[c.pending_count++] = field.id;
      c.pending_end = std::max(c.pending_end, f.end);
    }
    return c.current.image.data() + f.offset;
  }
  // CopiedValue's common case, inline (no observer to tell); nullptr: the full path.
  const char* Copied(FileHandle file, FieldHandle field, std::uint8_t kind) const {
    if (observer_ || field.id >= fields_.size()) return nullptr;
    const FieldInfo& f = fields_[field.id];
    if (f.file != file.id || f.kind != kind) return nullptr;
    const RecordCopy& c = copies_[f.file];
    if (!(c.valid || f.pending) || f.end > c.current.image.size()) return nullptr;
    return c.current.image.data() + f.offset;
  }
  // `text` into a text field's `length` bytes at `at` in a copy, as the host sets it:
  // cut to the length, padded with blanks. memmove: `text` may be a view into the copy.
  static void PutText(char* at, std::size_t length, std::string_view text) {
    const std::size_t n = std::min(text.size(), length);
    if (n > 0) std::memmove(at, text.data(), n);
    if (n < length) std::memset(at + n, ' ', length - n);
  }
  // The engine's typed call `call`; a host failure (the host has shown it) ends the
  // program.
  template <class Call>
  static decltype(auto) Engine(Call&& call) {
    try {
      return call();
    } catch (const HostFailed&) {
      throw ProgramExit{1};
    }
  }
  // The typed calls into the engine (direct_), small and out of line. The *Slow paths
  // are taken without an engine: the inline callers send the engine's calls here.
  WholeText EngineGetString(FileHandle file, FieldHandle field);
  Real EngineGetReal(FileHandle file, FieldHandle field);
  void EngineSetString(FileHandle file, FieldHandle field, std::string_view text);
  void EngineSetReal(FileHandle file, FieldHandle field, Real value);
  WholeText GetStringSlow(FileHandle file, FieldHandle field);
  KeyHandle KeyByNameSlow(FileHandle file, std::string_view name);
  Real GetRealSlow(FileHandle file, FieldHandle field);
  bool GetBooleanSlow(FileHandle file, FieldHandle field);
  void SetStringSlow(FileHandle file, FieldHandle field, std::string_view text);
  void SetRealSlow(FileHandle file, FieldHandle field, Real value);
  static void ReadLoaded(wire::Reader& r, Loaded& into);
  Loaded& WindowSlot(RecordCopy& c);  // the slot after the last one in the window
  void ReadCopy(FileHandle file, wire::Reader r);
  bool Known(FileHandle file) const { return file.id < copies_.size() && copies_[file.id].known; }
  // The field's place in the copy of `file`, or nullptr when the host must answer.
  const char* CopiedValue(FileHandle file, FieldHandle field, std::uint8_t kind);
  // Tells the observer of an operation answered here, without the host.
  void NoteLocal();

  // The engine to call, or nullptr when requests go through the channel.
  HostEngine* Direct() const { return direct_; }
  // Notes where `file` stands after a typed ReadRecord or KeySearch, as the reply of
  // the request would have told it.
  void Placed(FileHandle file, const HostEngine::Place& place);

  Channel& channel_;
  HostEngine* engine_;  // the channel's, when it has one
  const bool queues_;   // the channel's Queues(), fixed for its life
  // Neither an observer nor an engine: Sets kept in the copy tell nobody (Kept).
  bool quiet_;
  HostEngine* direct_;  // engine_ without an observer, else nullptr (set_observer)
  Diagnostics& diagnostics_;
  std::unique_ptr<wire::Writer> request_;  // the message being built; never null
  // A KeySearch answered from the memo and not sent yet (held_), of file held_file_:
  // sent before the next request, or with the ReadRecord of that file as one. Never null.
  std::unique_ptr<wire::Writer> held_request_;
  bool held_ = false;
  std::uint32_t held_file_ = 0;
  DmlObserver* observer_ = nullptr;
  std::size_t posted_ = 0;
  bool broken_ = false;             // the channel failed: the host is gone
  bool refused_ = false;            // Connect was refused by a host that speaks the protocol
  bool shown_ = false;              // a failure of the run has been shown (by the host or here)
  std::vector<FieldInfo> fields_;   // by field handle
  std::vector<RecordCopy> copies_;  // by file handle
  std::vector<KnownKey> keys_;      // KeyByName answers: fixed for the session
  // FieldByName answers, by the file handle's four bytes and the name as asked.
  std::unordered_map<std::string, std::uint32_t> known_fields_;
  std::string memo_key_;  // scratch of FieldByName
  // Scratch of a typed KeySearch: views of the value's parts, for the call only (kept
  // here so that no search clears an array of them).
  std::string_view search_parts_[SearchValue::kMaxParts + 1];
  // Records a ReadRecord reply brings beyond the one read, over a channel that queues.
  static constexpr std::uint8_t kReadAhead = 64;
  // Searches kept per file before the memo starts over: memory stays bounded.
  static constexpr std::size_t kMemoLimit = 4096;
  // The largest copy of a buffer that Sets are kept in; a field beyond it (which no host
  // file has) is set by its request.
  static constexpr std::size_t kMaxKeptImage = 64 * 1024;
  // The most fields kept per file (a table has at most 2,000 columns): a PutRecord stays
  // far below the channel's request area.
  static constexpr std::size_t kMaxKeptFields = 4096;
};

inline KeyHandle Dml::KeyByName(FileHandle file, std::string_view name) {
  if (!observer_ && file.id < copies_.size()) {
    const std::size_t last = copies_[file.id].last_key;
    if (last > 0 && keys_[last - 1].name == name) return KeyHandle{keys_[last - 1].key};
  }
  return KeyByNameSlow(file, name);
}

inline void Dml::KeySetString(SearchValue& value, std::string_view text, int part) {
  if (part < 1 || static_cast<std::size_t>(part) > SearchValue::kMaxParts) {
    // Past any key: the search carries one part more than any key has, and the host
    // answers 635 (a part moved onto the last one would search for the wrong value).
    part = static_cast<int>(SearchValue::kMaxParts) + 1;
  }
  const auto slot = static_cast<std::size_t>(part - 1);
  const std::size_t n = std::min(text.size(), kMaxText);  // cut as a text is
  // memmove: `text` may be a view into the value itself.
  if (n > 0) std::memmove(value.bytes_[slot], text.data(), n);
  value.lengths_[slot] = static_cast<unsigned char>(n);
  value.count_ = static_cast<std::size_t>(part);
}

inline WholeText Dml::GetString(FileHandle file, FieldHandle field) {
  if (const char* p = Copied(file, field, 0))
    return WholeText(std::string_view(p, fields_[field.id].length));
  if (direct_) return EngineGetString(file, field);
  return GetStringSlow(file, field);
}

inline Real Dml::GetReal(FileHandle file, FieldHandle field) {
  if (const char* p = Copied(file, field, 1)) {
    double d;
    std::memcpy(&d, p, sizeof d);
    return Real(d);  // exact: the host holds 6-byte values only
  }
  if (direct_) return EngineGetReal(file, field);
  return GetRealSlow(file, field);
}

inline bool Dml::GetBoolean(FileHandle file, FieldHandle field) {
  if (const char* p = Copied(file, field, 2)) return *p != 0;
  return GetBooleanSlow(file, field);
}

inline void Dml::SetString(FileHandle file, FieldHandle field, std::string_view text) {
  if (direct_) return EngineSetString(file, field, text);
  if (char* at = Kept(file, field, 0)) return PutText(at, fields_[field.id].length, text);
  SetStringSlow(file, field, text);
}

inline void Dml::SetReal(FileHandle file, FieldHandle field, Real value) {
  if (direct_) return EngineSetReal(file, field, value);
  if (char* at = Kept(file, field, 1)) {
    const double d = value.value();  // a 6-byte value, as the host holds it
    std::memcpy(at, &d, sizeof d);
    return;
  }
  SetRealSlow(file, field, value);
}

}  // namespace fand

#endif  // FAND_COMMON_DML_H_
