// The base of both posting programs: what a program does with its host besides
// posting. It holds the host interface, the progress display and the list of files
// closed at the end, and gives the stages the host access helpers (Str, Num, Flag,
// Search), the resolution of handles from an ordered table, the error stop and the
// record loop. A program derives from it and keeps only its own working values,
// handles and stages.
//
// The host sees every FileByName and FieldByName in the order of the table, so a
// table is the program's resolution order and no code reorders it.

#ifndef FAND_COMMON_POSTING_PROGRAM_H_
#define FAND_COMMON_POSTING_PROGRAM_H_

#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/dml.h"
#include "common/real.h"
#include "common/text.h"

namespace fand {

// `dml` and `console` must outlive the program; so must `error_number`, a working
// value of the derived program (bound, not read, at construction).
class PostingProgram {
 public:
  PostingProgram(const PostingProgram&) = delete;
  PostingProgram& operator=(const PostingProgram&) = delete;

 protected:
  // An error stop records the value that `error_number` holds at the stop.
  PostingProgram(Dml& dml, Console& console, const Real& error_number)
      : dml_(dml), progress_(console), error_number_(error_number) {}
  ~PostingProgram() = default;

  // One row of a handle table: a file by its name, or a field by its name in a file
  // that an earlier row (or an earlier table) resolved. The handles pointed to are
  // members of the program; a row lives only for the Resolve call it is part of.
  class HandleRow {
   public:
    HandleRow(FileHandle& file, std::string_view name) : file_(&file), name_(name) {}
    HandleRow(FileHandle& file, FieldHandle& field, std::string_view name)
        : file_(&file), field_(&field), name_(name) {}

   private:
    friend class PostingProgram;
    FileHandle* file_;
    FieldHandle* field_ = nullptr;  // nullptr: the row resolves the file
    std::string_view name_;
  };

  // FileByName or FieldByName for every row, in the order of the table.
  void Resolve(std::initializer_list<HandleRow> table);

  // The files that CloseAllFiles closes, in this order; also at an error stop.
  void SetCloseList(std::initializer_list<FileHandle> files) { close_list_.assign(files); }
  void CloseAllFiles();

  // The error stop: one record in KodChyba with the message and the error number, the
  // close list closed, exit code 210. Never returns.
  [[noreturn]] void ReportError(std::string_view message);

  // Reads the next record of `input` and runs `process` on it until the host reports
  // the end, with the end test at the foot; `rec_no` counts the records read (1 while
  // the first is processed). An input of `rec_total` 0 records reads nothing. A value
  // beyond the range of the program's types stops the run through ReportError
  // ("Hodnota mimo rozsah " and the kind of value).
  void RecordLoop(FileHandle input, Real rec_total, Real& rec_no,
                  const std::function<void()>& process);

  // --- host access helpers
  WholeText Str(FileHandle file, FieldHandle field) { return dml_.GetString(file, field); }
  Real Num(FileHandle file, FieldHandle field) { return dml_.GetReal(file, field); }
  bool Flag(FileHandle file, FieldHandle field) { return dml_.GetBoolean(file, field); }
  // A code-list lookup: the key with the empty name, the parts in key order.
  bool Search(FileHandle file, std::initializer_list<std::string_view> parts);

  Dml& dml_;
  ProgressDisplay progress_;

 private:
  const Real& error_number_;
  std::vector<FileHandle> close_list_;
};

}  // namespace fand

#endif  // FAND_COMMON_POSTING_PROGRAM_H_
