// The files that fandhost's commands read and write beside the database: a CSV read
// or written through a descriptor of its own, so that a failure of the system says its
// reason; an output that is never the database nor one of the files SQLite keeps
// beside it; and a file replaced whole through a temporary file that nobody can plant.

#ifndef FAND_HOST_TRANSFER_FILES_H_
#define FAND_HOST_TRANSFER_FILES_H_

#include <sys/types.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace fand::host {

// A file that cannot be read or written; what() is a complete message in UTF-8 that
// names the file and the system's reason.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FileError ("cannot write PATH: that is the database DB itself; nothing was
// written") when `path` is the database at `db_path` or one of the files that SQLite
// keeps beside it (DB-wal, DB-shm, DB-journal), by whatever path or link: the same file
// as one that exists, or the same place, links resolved, as one that does not exist
// yet. Does nothing when the database does not exist or is on a server.
void RefuseDatabaseAsOutput(const std::string& db_path, const std::string& path);

// What the open descriptor `fd` is of the database at `db_path`: "" when it is none of
// its files, else the words of RefuseDatabaseAsOutput ("the database DB itself").
std::string DatabaseFileOn(const std::string& db_path, int fd);

// Throws FileError when a new database at `path` would take the place of a file that
// SQLite keeps beside an existing database (a PATH ending in -wal, -shm or -journal
// beside the database it names), where SQLite would overwrite it.
void RefuseSidecarAsDatabase(const std::string& path);

// Reads a descriptor that it does not own, which must outlive it. A failed read throws
// FileError ("cannot read NAME: reason"), so that a reader never takes it for the end.
// The last bytes read can be put back (sungetc) also after the next read, from a pipe
// as from a file.
class DescriptorReadBuffer : public std::streambuf {
 public:
  DescriptorReadBuffer(int fd, std::string name);

 protected:
  int_type underflow() override;

 private:
  static constexpr std::size_t kPutBack = 4;

  int fd_;
  std::string name_;
  std::vector<char> buffer_;
};

// Writes a descriptor that it does not own, which must outlive it. A failed write
// sets the stream's bad state; error() is the system's error number of the first.
class DescriptorWriteBuffer : public std::streambuf {
 public:
  explicit DescriptorWriteBuffer(int fd);
  ~DescriptorWriteBuffer() override;
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool Drain(const char* p, std::size_t n);

  int fd_;
  int error_ = 0;
  std::vector<char> buffer_;
};

// A file written whole or not at all. The text goes into a temporary file beside
// `path` with a name nobody can guess, made new (never through a link or over a file
// that is there) and readable by its owner only while it is written; Commit() syncs
// it, gives it its permissions (those of the file it replaces, else what the umask
// leaves of 0666) and renames it over `path`. Without Commit, or when the process is
// ended by SIGINT, SIGTERM or SIGHUP meanwhile, the temporary file is removed.
// Only one may live at a time.
class ReplacingFile {
 public:
  explicit ReplacingFile(std::string path);  // throws FileError
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  std::ostream& stream() { return stream_; }
  void Commit();  // throws FileError ("cannot write PATH: reason")

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
  std::unique_ptr<DescriptorWriteBuffer> buffer_;
  std::ostream stream_{nullptr};
};

}  // namespace fand::host

#endif  // FAND_HOST_TRANSFER_FILES_H_
