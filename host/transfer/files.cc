#include "host/transfer/files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "host/storage/postgres/pq.h"

namespace fand::host {
namespace {

std::string Reason(int error) { return std::strerror(error); }

// `path` with its links resolved, also where it does not exist yet: a final link is
// followed to what it names (a link that leads nowhere says where a write would
// create the file), the directory is made absolute and free of links.
std::string Resolved(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    std::string t(target, static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    path = t[0] == '/' || slash == std::string::npos ? t : path.substr(0, slash + 1) + t;
  }
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string out = real;
    free(real);
    return out;
  }
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char* real = realpath(dir.c_str(), nullptr);
  if (!real) return path;
  std::string out = real;
  free(real);
  return (out == "/" ? "" : out) + "/" + base;
}

struct DatabaseFile {
  std::string path;  // links resolved
  std::string words;
};

// The database at `db_path` and the files SQLite keeps beside it, where SQLite keeps
// them: beside the database's own file, its links resolved. None when it does not exist,
// nor for a database on a server (no file of it is here).
std::vector<DatabaseFile> DatabaseFiles(const std::string& db_path) {
  struct stat st {};
  if (pg::IsPostgres(db_path)) return {};
  if (db_path.empty() || stat(db_path.c_str(), &st) != 0) return {};
  std::string real = Resolved(db_path);
  std::vector<DatabaseFile> files;
  files.push_back({real, "the database " + db_path + " itself"});
  const char* kinds[][2] = {{"-wal", "write-ahead log"},
                            {"-shm", "shared-memory index"},
                            {"-journal", "rollback journal"},
                            {"-run", "mark of the run that holds"}};
  for (const auto& [suffix, what] : kinds) {
    files.push_back(
        {real + suffix, db_path + suffix + ", the " + what + " of the database " + db_path});
  }
  return files;
}

bool SameFile(const struct stat& a, const std::string& path) {
  struct stat b {};
  return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The temporary file of the ReplacingFile that lives, for the signal handler.
char g_temp[PATH_MAX];
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_before[3];
bool g_handled[3];

extern "C" void RemoveTempAndEnd(int sig) {
  if (g_temp[0] != '\0') unlink(g_temp);
  for (int i = 0; i < 3; ++i) {
    if (kEndingSignals[i] == sig) sigaction(sig, &g_before[i], nullptr);
  }
  raise(sig);  // delivered with the disposition from before, once the handler returns
}

}  // namespace

void RefuseDatabaseAsOutput(const std::string& db_path, const std::string& path) {
  std::vector<DatabaseFile> files = DatabaseFiles(db_path);
  if (files.empty()) return;
  struct stat target {};
  bool exists = stat(path.c_str(), &target) == 0;
  std::string resolved = Resolved(path);
  for (const DatabaseFile& f : files) {
    if ((exists && SameFile(target, f.path)) || Resolved(f.path) == resolved) {
      throw FileError("cannot write " + path + ": that is " + f.words + "; nothing was written");
    }
  }
}

std::string DatabaseFileOn(const std::string& db_path, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  for (const DatabaseFile& f : DatabaseFiles(db_path)) {
    if (SameFile(st, f.path)) return f.words;
  }
  return "";
}

void RefuseSidecarAsDatabase(const std::string& path) {
  if (pg::IsPostgres(path)) return;
  for (const std::string& p : {path, Resolved(path)}) {
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      std::size_t n = std::strlen(suffix);
      if (p.size() <= n || p.compare(p.size() - n, n, suffix) != 0) continue;
      std::string stem = p.substr(0, p.size() - n);
      struct stat st {};
      if (stat(stem.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        throw FileError("cannot create database " + path + ": SQLite keeps the " +
                        (suffix[1] == 'w'   ? "write-ahead log"
                         : suffix[1] == 's' ? "shared-memory index"
                                            : "rollback journal") +
                        " of the database " + stem + " there; nothing was created");
      }
    }
  }
}

DescriptorReadBuffer::DescriptorReadBuffer(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), buffer_(1 << 16) {}

DescriptorReadBuffer::int_type DescriptorReadBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // The last bytes read, to go in front of the new ones; the read may overwrite them.
  char kept[kPutBack];
  std::size_t keep = eback() ? std::min(kPutBack, static_cast<std::size_t>(gptr() - eback())) : 0;
  if (keep > 0) std::memcpy(kept, gptr() - keep, keep);
  char* fill = buffer_.data() + kPutBack;
  ssize_t n;
  do {
    n = read(fd_, fill, buffer_.size() - kPutBack);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw FileError("cannot read " + name_ + ": " + Reason(errno));
  // At the end nothing was read: the bytes read before stay, to be put back.
  if (n == 0) return traits_type::eof();
  if (keep > 0) std::memcpy(fill - keep, kept, keep);
  setg(fill - keep, fill, fill + n);
  return traits_type::to_int_type(*gptr());
}

DescriptorWriteBuffer::DescriptorWriteBuffer(int fd) : fd_(fd), buffer_(1 << 16) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

DescriptorWriteBuffer::~DescriptorWriteBuffer() = default;

bool DescriptorWriteBuffer::Drain(const char* p, std::size_t n) {
  while (n > 0 && error_ == 0) {
    ssize_t w = write(fd_, p, n);
    if (w < 0) {
      if (errno != EINTR) error_ = errno;
      continue;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return error_ == 0;
}

DescriptorWriteBuffer::int_type DescriptorWriteBuffer::overflow(int_type c) {
  if (!Drain(pbase(), static_cast<std::size_t>(pptr() - pbase()))) return traits_type::eof();
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize DescriptorWriteBuffer::xsputn(const char* s, std::streamsize n) {
  if (n <= epptr() - pptr()) {
    std::memcpy(pptr(), s, static_cast<std::size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  // A large piece goes out at once, after what is held.
  if (!Drain(pbase(), static_cast<std::size_t>(pptr() - pbase()))) return 0;
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return Drain(s, static_cast<std::size_t>(n)) ? n : 0;
}

int DescriptorWriteBuffer::sync() {
  bool ok = Drain(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return ok ? 0 : -1;
}

ReplacingFile::ReplacingFile(std::string path) : path_(std::move(path)) {
  // mkostemps makes the file with O_EXCL (so never through a link, nor over a file that
  // is there) and mode 0600, under a name of random letters.
  temp_ = path_ + ".XXXXXX.part";
  fd_ = mkostemps(temp_.data(), 5, O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) throw FileError("cannot write " + path_ + ": " + Reason(errno));
  if (temp_.size() < sizeof g_temp) {
    std::memcpy(g_temp, temp_.c_str(), temp_.size() + 1);
    for (int i = 0; i < 3; ++i) {
      struct sigaction now {};
      now.sa_handler = RemoveTempAndEnd;
      sigemptyset(&now.sa_mask);
      // A signal that was ignored (nohup) stays ignored.
      g_handled[i] = sigaction(kEndingSignals[i], nullptr, &g_before[i]) == 0 &&
                     g_before[i].sa_handler != SIG_IGN &&
                     sigaction(kEndingSignals[i], &now, nullptr) == 0;
    }
  }
  buffer_ = std::make_unique<DescriptorWriteBuffer>(fd_);
  stream_.rdbuf(buffer_.get());
}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_) unlink(temp_.c_str());
  for (int i = 0; i < 3; ++i) {
    if (g_handled[i]) sigaction(kEndingSignals[i], &g_before[i], nullptr);
    g_handled[i] = false;
  }
  g_temp[0] = '\0';
}

void ReplacingFile::Commit() {
  auto fail = [&](int error) { throw FileError("cannot write " + path_ + ": " + Reason(error)); };
  stream_.flush();
  if (buffer_->error() != 0) fail(buffer_->error());
  // The permissions of the file replaced (and its owner, where that may be given), or
  // those of a new file.
  mode_t mode;
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 0777;
    if (fchown(fd_, st.st_uid, st.st_gid) != 0) {
      // Another user's file: the new one is ours, with its permissions.
    }
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd_, mode) != 0 || fsync(fd_) != 0) fail(errno);
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) fail(errno);
  if (rename(temp_.c_str(), path_.c_str()) != 0) fail(errno);
  committed_ = true;
}

}  // namespace fand::host
