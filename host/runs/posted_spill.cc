/*
 * Spills records with their digests into an unnamed temporary file and plays them back in the
 * order they were added. Add and Clear remember the first failure instead of throwing, and ForEach
 * turns it into an exception. The count in size_, not the length of the file, says how much of it
 * is valid.
 */
#include "host/runs/posted_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/storage/database_error.h"

namespace fand::host {
namespace {

// Bytes of one record in the file: its number, then its digest (native order: the
// file lives as long as the run).
constexpr std::size_t kBytes = sizeof(std::uint32_t) + std::tuple_size_v<RecordDigest>;

}  // namespace

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return dir && *dir ? dir : "/tmp";
}

std::FILE* OpenTemporaryFile() {
  // mkostemp overwrites the six X in place, so the path must be a writable string and unlink sees
  // the real name.
  std::string path = TemporaryDirectory() + "/fandhost-XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  unlink(path.c_str());
  std::FILE* file = fdopen(fd, "w+b");
  if (!file) {
    // close may change errno, and the caller reports the reason from it.
    int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

PostedSpill::~PostedSpill() {
  if (file_) std::fclose(file_);
}

void PostedSpill::Fail(const char* what) {
  // Only the first failure is kept, as later ones may just follow from it.
  if (failure_.empty()) failure_ = std::string(what) + ": " + std::strerror(errno);
}

bool PostedSpill::Add(const PostedRecord& p) {
  if (!failure_.empty()) return false;
  if (!file_) {
    errno = 0;
    file_ = OpenTemporaryFile();
    if (!file_) {
      Fail(("cannot make a temporary file in " + TemporaryDirectory() + " for the records read")
               .c_str());
      return false;
    }
  }
  char bytes[kBytes];
  std::memcpy(bytes, &p.rec, sizeof p.rec);
  std::memcpy(bytes + sizeof p.rec, p.digest.data(), p.digest.size());
  if (std::fwrite(bytes, 1, kBytes, file_) != kBytes) {
    Fail("cannot write the records read into a temporary file");
    return false;
  }
  ++size_;
  return true;
}

void PostedSpill::Clear() {
  // The file keeps its length and a failure stays in force: only the count and the write position
  // start again.
  size_ = 0;
  if (file_ && failure_.empty() && std::fseek(file_, 0, SEEK_SET) != 0) {
    Fail("cannot write the records read into a temporary file");
  }
}

void PostedSpill::ForEach(const std::function<void(const PostedRecord&)>& each) {
  if (!failure_.empty()) throw DatabaseError(failure_);
  if (size_ == 0) return;
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) {
    Fail("cannot read back the records read");
    throw DatabaseError(failure_);
  }
  constexpr std::size_t kPiece = 4096;
  std::vector<char> piece(kPiece * kBytes);
  // One object is reused for every call, so `each` must copy what it wants to keep. It must not
  // Add to this spill, which would move the file position under the loop.
  PostedRecord p;
  for (std::size_t done = 0; done < size_;) {
    // For 10000 records the pieces are 4096, 4096 and 1808.
    const std::size_t n = std::min(kPiece, size_ - done);
    if (std::fread(piece.data(), kBytes, n, file_) != n) {
      Fail("cannot read back the records read");
      throw DatabaseError(failure_);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const char* at = piece.data() + i * kBytes;
      std::memcpy(&p.rec, at, sizeof p.rec);
      std::memcpy(p.digest.data(), at + sizeof p.rec, p.digest.size());
      each(p);
    }
    done += n;
  }
  // Adds that follow go after the records.
  if (std::fseek(file_, static_cast<long>(size_ * kBytes), SEEK_SET) != 0) {
    // The records have all been delivered by now, so this is not thrown: the next Add returns
    // false instead.
    Fail("cannot write the records read into a temporary file");
  }
}

}  // namespace fand::host
