/*
 * Pairs the digests of an input's records with the digests that standing runs posted, and sorts
 * the records into posted, fresh and changed. Records and postings are first spilled into buckets
 * chosen by digest, so equal digests meet in one bucket and each bucket can be matched alone.
 * Match then spills what it learned a second time, by record number, and compares each fresh
 * record with the latest posting of its number. The records and postings must be complete before
 * Match, which takes its bucket ranges from the highest record number seen.
 */
#include "host/runs/input_match.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <tuple>

#include "host/runs/posted_spill.h"
#include "host/storage/database_error.h"

namespace fand::host {

// Fixed-size entries in a temporary file, made at the first Add; read back whole.
class InputMatch::Bucket {
 public:
  // `entry` must be the sizeof of the type later given to Read, as entries are stored as raw
  // bytes.
  explicit Bucket(std::size_t entry) : entry_(entry) {}
  ~Bucket() {
    if (file_) std::fclose(file_);
  }
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  void Add(const void* entry) {
    if (!file_) {
      // Cleared so that the message of a failure cannot carry an error left by an earlier call.
      errno = 0;
      file_ = OpenTemporaryFile();
      if (!file_) {
        Fail(("cannot make a temporary file in " + TemporaryDirectory() +
              " for the check of the posted records")
                 .c_str());
      }
    }
    if (std::fwrite(entry, entry_, 1, file_) != 1) {
      Fail("cannot write the check of the posted records into a temporary file");
    }
    ++size_;
  }
  void Clear() {
    // The file is rewound, not shortened: old bytes may remain behind the new entries, and size_
    // keeps Read from taking them.
    size_ = 0;
    if (file_ && std::fseek(file_, 0, SEEK_SET) != 0) {
      Fail("cannot write the check of the posted records into a temporary file");
    }
  }
  template <class T>
  std::vector<T> Read() {
    std::vector<T> out(size_);
    // An empty bucket may have no file yet, so file_ is not touched.
    if (size_ == 0) return out;
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0 ||
        std::fread(out.data(), entry_, size_, file_) != size_) {
      Fail("cannot read back the check of the posted records");
    }
    return out;
  }

 private:
  [[noreturn]] static void Fail(const char* what) {
    throw DatabaseError(std::string(what) + ": " + std::strerror(errno));
  }

  const std::size_t entry_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

InputMatch::InputMatch() {
  for (std::size_t b = 0; b < kBuckets; ++b) {
    now_.push_back(std::make_unique<Bucket>(sizeof(Now)));
    post_.push_back(std::make_unique<Bucket>(sizeof(Post)));
  }
}

// Defaulted here, where Bucket is a complete type that unique_ptr can delete.
InputMatch::~InputMatch() = default;

void InputMatch::AddRecord(std::size_t rec, const RecordDigest& digest) {
  // A restart drops the records but keeps the postings. last_rec_ is not lowered: Match needs it
  // only as an upper bound.
  if (rec == 0 && records_ > 0) {
    for (auto& b : now_) b->Clear();
    records_ = 0;
  }
  Now n{digest, static_cast<std::uint32_t>(rec)};
  now_[BucketOf(digest)]->Add(&n);
  records_ = rec + 1;
  last_rec_ = std::max(last_rec_, n.rec);
}

void InputMatch::AddPosting(const PostedRecord& p, std::uint32_t run) {
  Post e{p.digest, p.rec, run};
  post_[BucketOf(p.digest)]->Add(&e);
  last_rec_ = std::max(last_rec_, p.rec);
}

void InputMatch::AddPostingsOfFirst(std::size_t n, std::uint32_t run) {
  if (n > 0) firsts_.emplace_back(n, run);
}

InputMatch::Result InputMatch::Match(bool list_fresh) {
  Result out;
  // By record number: ranges of `width` numbers, in order.
  const std::size_t width = last_rec_ / kBuckets + 1;
  struct Fresh {
    std::uint32_t rec;
  };
  struct Latest {
    std::uint32_t rec;
    std::uint32_t run;
    std::uint32_t matched;
  };
  std::vector<std::unique_ptr<Bucket>> fresh, posted;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    fresh.push_back(std::make_unique<Bucket>(sizeof(Fresh)));
    posted.push_back(std::make_unique<Bucket>(sizeof(Latest)));
  }
  bool any_posting = !firsts_.empty();
  for (std::size_t b = 0; b < kBuckets; ++b) {
    std::vector<Now> now = now_[b]->Read<Now>();
    std::vector<Post> post = post_[b]->Read<Post>();
    // A run known only by a count has its postings made from the records themselves, so each lands
    // in the bucket of its own digest.
    for (const auto& [n, run] : firsts_) {
      for (const Now& r : now) {
        if (r.rec < n) post.push_back({r.digest, r.rec, run});
      }
    }
    any_posting = any_posting || !post.empty();
    std::sort(now.begin(), now.end(), [](const Now& a, const Now& c) {
      return std::tie(a.digest, a.rec) < std::tie(c.digest, c.rec);
    });
    // Within a digest the higher run comes first, then the lower record number. With equal records
    // 2, 5 and 9 and one posting each from runs 1 and 3, record 2 goes to run 3, record 5 to run
    // 1, and 9 is fresh.
    std::sort(post.begin(), post.end(), [](const Post& a, const Post& c) {
      return std::tie(a.digest, c.run, a.rec) < std::tie(c.digest, a.run, c.rec);
    });
    // Records and postings of a digest pair off in order; what is left of the records
    // is not posted.
    std::size_t p = 0;
    auto note = [&](const Post& e, bool matched) {
      Latest l{e.rec, e.run, matched ? 1u : 0u};
      // With last_rec_ 99 the width is 99 / 32 + 1 = 4, so number 99 falls in bucket 24. The + 1
      // keeps the index below kBuckets.
      posted[e.rec / width]->Add(&l);
    };
    for (const Now& r : now) {
      while (p < post.size() && post[p].digest < r.digest) note(post[p++], false);
      if (p < post.size() && post[p].digest == r.digest) {
        ++out.posted;
        ++out.by_run[post[p].run];
        note(post[p++], true);
      } else {
        Fresh f{r.rec};
        fresh[r.rec / width]->Add(&f);
        ++out.fresh;
      }
    }
    for (; p < post.size(); ++p) note(post[p], false);
  }
  // With no posting at all, the fresh records are simply 0 to records_ - 1, and nothing can have
  // changed.
  if (!any_posting && list_fresh) {
    out.fresh_records.resize(records_);
    std::iota(out.fresh_records.begin(), out.fresh_records.end(), std::uint32_t{0});
    return out;
  }
  if (out.fresh == 0) return out;
  if (list_fresh) out.fresh_records.reserve(out.fresh);
  for (std::size_t b = 0; b < kBuckets; ++b) {
    std::vector<Fresh> recs = fresh[b]->Read<Fresh>();
    if (recs.empty()) continue;
    std::sort(recs.begin(), recs.end(), [](Fresh a, Fresh c) { return a.rec < c.rec; });
    std::vector<Latest> postings = posted[b]->Read<Latest>();
    // The latest posting of each number last among those of the number.
    std::sort(postings.begin(), postings.end(), [](const Latest& a, const Latest& c) {
      return std::tie(a.rec, a.run) < std::tie(c.rec, c.run);
    });
    std::size_t p = 0;
    for (Fresh f : recs) {
      if (list_fresh) out.fresh_records.push_back(f.rec);
      while (p < postings.size() && postings[p].rec < f.rec) ++p;
      std::size_t last = p;
      while (last < postings.size() && postings[last].rec == f.rec) ++last;
      // A matched posting means its values still stand somewhere in the input, perhaps under
      // another number after a row was inserted, so this record does not count as changed.
      if (last == p || postings[last - 1].matched) continue;
      Changed& c = out.changed[postings[last - 1].run];
      if (c.first.size() < kFirstChanged) c.first.push_back(f.rec);
      ++c.count;
    }
  }
  return out;
}

}  // namespace fand::host
