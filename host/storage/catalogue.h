// The catalogue of host files: every file and field that the posting programs name,
// with its kind, the length a fresh installation gives it, and the key that the
// programs search by (the key with the empty name).
//
// Names here are UTF-8, as the database stores them; the programs pass the same names
// to the host in Kamenický. `fandhost init` creates exactly these files. Only the host
// and the tests read it: a program knows its files by the names in its own code.

#ifndef FAND_HOST_STORAGE_CATALOGUE_H_
#define FAND_HOST_STORAGE_CATALOGUE_H_

#include <span>
#include <string_view>

namespace fand::host::catalogue {

enum class Kind { kText, kReal, kFlag };

struct FieldDef {
  std::string_view name;
  Kind kind;
  int length;  // characters, texts only
  // A Real that holds a date as a count of days, day 1 being 1 January of year 1
  // (739252 is 1 January 2025). Stored as any Real; import and export read and write
  // it as a date.
  bool date = false;
};

struct FileDef {
  std::string_view name;
  std::span<const FieldDef> fields;
  std::span<const std::string_view> key;  // parts of the key "", in order; may be empty
};

std::span<const FileDef> Files();
const FileDef* FindFile(std::string_view name);

// Whether the catalogue marks field `field` of file `file` as a date; the field's name
// matches without regard to the case of ASCII letters. False for files and fields the
// catalogue does not hold.
bool IsDate(std::string_view file, std::string_view field);

// What a host file holds, for people (`fandhost files`, the view): its kind (input,
// journal, output, error record, code list, parameters) and one line of text.
struct FileDescription {
  std::string_view name;
  std::string_view kind;
  std::string_view text;
};
const FileDescription* Describe(std::string_view name);

}  // namespace fand::host::catalogue

#endif  // FAND_HOST_STORAGE_CATALOGUE_H_
