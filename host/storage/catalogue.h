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
};

struct FileDef {
  std::string_view name;
  std::span<const FieldDef> fields;
  std::span<const std::string_view> key;  // parts of the key "", in order; may be empty
};

std::span<const FileDef> Files();
const FileDef* FindFile(std::string_view name);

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
