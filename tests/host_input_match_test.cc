// The guard's matching of an input's records against what standing runs posted
// (InputMatch, in buckets on disk), against the plain matching in memory that it stands
// for, over files with many equal records, several runs, records moved, changed,
// removed and added, and records posted twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "host/runs/input_match.h"

namespace fand::host {
namespace {

struct Posting {
  RecordDigest digest;
  std::uint32_t rec;
  std::uint32_t run;
};

// The matching as it is defined: sorted lists of everything, in memory.
InputMatch::Result Plain(const std::vector<RecordDigest>& now, std::vector<Posting> postings) {
  InputMatch::Result out;
  const auto n = static_cast<std::uint32_t>(now.size());
  std::sort(postings.begin(), postings.end(), [](const Posting& a, const Posting& b) {
    return std::tie(a.digest, b.run, a.rec) < std::tie(b.digest, a.run, b.rec);
  });
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return now[a] < now[b]; });
  std::vector<char> matched(postings.size(), 0);
  std::vector<std::uint32_t> fresh;
  std::size_t p = 0;
  for (std::size_t i = 0; i < order.size();) {
    const RecordDigest& d = now[order[i]];
    std::size_t j = i;
    while (j < order.size() && now[order[j]] == d) ++j;
    while (p < postings.size() && postings[p].digest < d) ++p;
    for (; i < j; ++i) {
      if (p < postings.size() && postings[p].digest == d) {
        ++out.by_run[postings[p].run];
        ++out.posted;
        matched[p++] = 1;
      } else {
        fresh.push_back(order[i]);
      }
    }
  }
  std::sort(fresh.begin(), fresh.end());
  out.fresh = fresh.size();
  out.fresh_records = fresh;
  for (std::uint32_t rec : fresh) {
    // The latest run's posting of that number.
    std::optional<std::size_t> latest;
    for (std::size_t k = 0; k < postings.size(); ++k) {
      if (postings[k].rec == rec && (!latest || postings[k].run > postings[*latest].run)) {
        latest = k;
      }
    }
    if (!latest || matched[*latest]) continue;
    InputMatch::Changed& c = out.changed[postings[*latest].run];
    if (c.first.size() < InputMatch::kFirstChanged) c.first.push_back(rec);
    ++c.count;
  }
  return out;
}

void ExpectSame(const InputMatch::Result& got, const InputMatch::Result& want) {
  EXPECT_EQ(got.posted, want.posted);
  EXPECT_EQ(got.by_run, want.by_run);
  EXPECT_EQ(got.fresh, want.fresh);
  EXPECT_EQ(got.fresh_records, want.fresh_records);
  ASSERT_EQ(got.changed.size(), want.changed.size());
  for (const auto& [run, c] : want.changed) {
    ASSERT_TRUE(got.changed.count(run)) << run;
    EXPECT_EQ(got.changed.at(run).count, c.count) << run;
    EXPECT_EQ(got.changed.at(run).first, c.first) << run;
  }
}

RecordDigest DigestOf(std::uint32_t value) {
  RecordDigest d{};
  // Spread over the buckets by the first byte, as SHA-256's bytes are.
  d[0] = static_cast<std::uint8_t>(value * 37u);
  d[1] = static_cast<std::uint8_t>(value >> 8);
  d[2] = static_cast<std::uint8_t>(value);
  return d;
}

TEST(InputMatch, GivesWhatThePlainMatchingGives) {
  std::mt19937 random(20);
  // Each case: records, distinct values among them (few: many equal records), runs.
  struct Case {
    std::uint32_t records, values, runs;
  } cases[] = {{0, 1, 1}, {1, 1, 1}, {10, 3, 2}, {500, 40, 3}, {3000, 3000, 4}, {20000, 50, 3}};
  for (const Case& k : cases) {
    for (int variant = 0; variant < 4; ++variant) {
      SCOPED_TRACE(std::to_string(k.records) + " records, variant " + std::to_string(variant));
      // The file as the runs saw it, and then as it is now: some records changed, some
      // removed, some added at the end.
      std::vector<std::uint32_t> then(k.records);
      for (auto& v : then) v = random() % k.values;
      std::vector<Posting> postings;
      std::vector<std::size_t> firsts(k.runs, 0);  // runs logged before the records were
      for (std::uint32_t run = 0; run < k.runs; ++run) {
        if (variant == 3 && run == 0) {
          firsts[run] = k.records / 2;
          continue;
        }
        // A run posts a stretch of the records (a later run may post them again).
        std::uint32_t from = k.records ? random() % k.records : 0;
        std::uint32_t to = k.records ? from + random() % (k.records - from + 1) : 0;
        for (std::uint32_t rec = from; rec < to; ++rec) {
          postings.push_back({DigestOf(then[rec]), rec, run});
        }
      }
      std::vector<std::uint32_t> now_values = then;
      for (auto& v : now_values) {
        if (random() % 10 == 0) v = k.values + random() % 7;  // changed
      }
      if (variant >= 1 && !now_values.empty()) {
        now_values.erase(now_values.begin() + random() % now_values.size());  // removed
      }
      if (variant == 2) {
        for (int i = 0; i < 5; ++i) now_values.push_back(random() % k.values);  // added
      }
      std::vector<RecordDigest> now;
      for (std::uint32_t v : now_values) now.push_back(DigestOf(v));

      std::vector<Posting> all = postings;
      for (std::uint32_t run = 0; run < k.runs; ++run) {
        for (std::size_t rec = 0; rec < firsts[run] && rec < now.size(); ++rec) {
          all.push_back({now[rec], static_cast<std::uint32_t>(rec), run});
        }
      }
      InputMatch::Result want = Plain(now, all);

      InputMatch match;
      // As the digest of a file may start again from record 0.
      for (std::size_t rec = 0; rec < std::min<std::size_t>(now.size(), 3); ++rec) {
        match.AddRecord(rec, DigestOf(999999));
      }
      for (std::size_t rec = 0; rec < now.size(); ++rec) match.AddRecord(rec, now[rec]);
      EXPECT_EQ(match.records(), now.size());
      for (const Posting& p : postings) match.AddPosting({p.rec, p.digest}, p.run);
      for (std::uint32_t run = 0; run < k.runs; ++run) {
        if (firsts[run] > 0) match.AddPostingsOfFirst(std::min(firsts[run], now.size()), run);
      }
      ExpectSame(match.Match(true), want);
    }
  }
}

}  // namespace
}  // namespace fand::host
