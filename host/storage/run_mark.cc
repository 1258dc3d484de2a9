#include "host/storage/run_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "host/storage/postgres/pq.h"

namespace fand::host {
namespace {

std::string MarkPath(const std::string& db_path) { return db_path + "-run"; }

// The whole file, locked for writing (by this process) or probed for a writer's lock.
flock WholeFile(short type) {
  flock lk{};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  return lk;
}

}  // namespace

RunMark::RunMark(const std::string& db_path, std::string_view what) : path_(MarkPath(db_path)) {
  // A server's installation has no file beside it: its lock names the holder (sql.h).
  if (pg::IsPostgres(db_path)) return;
  // Readable by whoever may read the database, as SQLite does with its journals.
  struct stat db {};
  mode_t mode = stat(db_path.c_str(), &db) == 0 ? (db.st_mode & 0666) : 0600;
  // Another holder that has just let the database go may still hold the mark for a
  // moment (it removes the mark after its commit): a few tries, then none.
  for (int attempt = 0; attempt < 50 && fd_ < 0; ++attempt) {
    if (attempt > 0) usleep(10000);
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) return;  // no mark: a directory that SQLite could write, but not this
    struct stat held {};
    // Only a file of this user's, and no other name of another file (a hard link
    // planted in a shared directory would be truncated): else no mark.
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink != 1 ||
        held.st_uid != geteuid()) {
      close(fd);
      return;
    }
    // The file locked must be the one at the path still: a holder removes it on its
    // way out, after which a new one is made.
    flock lk = WholeFile(F_WRLCK);
    struct stat now {};
    if (fcntl(fd, F_OFD_SETLK, &lk) == 0 && stat(path_.c_str(), &now) == 0 &&
        held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
      fd_ = fd;
    } else {
      close(fd);
    }
  }
  if (fd_ < 0) return;
  char since[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = std::to_string(getpid()) + "\t" + since + "\t" + std::string(what) + "\n";
  if (ftruncate(fd_, 0) != 0 || pwrite(fd_, line.data(), line.size(), 0) < 0) {
    // A mark without its words names nobody; the lock alone still says "a run".
  }
}

RunMark::~RunMark() {
  if (fd_ < 0) return;
  unlink(path_.c_str());  // while locked: a newcomer that opened it finds it gone
  close(fd_);
}

std::string MarkedHolder(const std::string& db_path) {
  if (pg::IsPostgres(db_path)) return {};
  int fd = open(MarkPath(db_path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  flock lk = WholeFile(F_RDLCK);
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_OFD_GETLK, &lk) == 0 &&
      lk.l_type != F_UNLCK) {
    char buf[512];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    text.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  } else {
    close(fd);
    return {};
  }
  close(fd);
  // pid TAB since TAB what NL; shown with control characters as '?'.
  std::size_t a = text.find('\t');
  std::size_t b = a == std::string::npos ? a : text.find('\t', a + 1);
  std::size_t end = text.find('\n');
  if (b == std::string::npos || end == std::string::npos || end < b) return "a run of fandhost";
  // This process's own run waits for others, never for itself (a reader connection of
  // the run may meet a moment's lock of its writer).
  if (text.substr(0, a) == std::to_string(getpid())) return {};
  auto part = [&](std::size_t from, std::size_t to) {
    std::string p = text.substr(from, to - from);
    for (char& c : p) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return p;
  };
  return part(b + 1, end) + ", process " + part(0, a) + ", since " + part(a + 1, b) + " UTC";
}

}  // namespace fand::host
