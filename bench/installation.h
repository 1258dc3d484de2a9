// A generated installation of realistic size for the benchmarks.
//
// The code lists are of the size a working installation has (hundreds of accounts,
// tens of material groups and stores, thousands of posting rules and items) and are
// consistent as a whole: every account that a rule, store or group names is in
// BS1006, every (movement type, material group, performance code) that a movement
// can carry has its posting rule, every item has its price-list entry in its store
// and a price-difference rule for every store, and every store has its node. The
// movements and purchases follow the patterns of the example installation (receipts,
// purchases, production receipts, issues with and without a price difference, sales,
// items not posted by value, technology items, and the movements that the skip rule
// passes over), cycled over the items, so that a run of either program goes to the
// end whatever its size.

#ifndef FAND_BENCH_INSTALLATION_H_
#define FAND_BENCH_INSTALLATION_H_

#include <cstddef>
#include <string>

namespace fand::bench {

struct InstallationSize {
  int stores = 20;
  int groups = 30;
  int items = 3000;
  int performance_codes = 40;
  int cost_centres = 20;
  int extra_accounts = 200;   // accounts that no rule names, as a real chart has them
  std::size_t movements = 0;  // BQ1121
  std::size_t purchases = 0;  // BC04D02
};

// Fills the database at `path` (created by `fandhost init`, empty) with an
// installation of `size`. Throws host::DatabaseError.
void GenerateInstallation(const std::string& path, const InstallationSize& size);

// Creates an installation in the current schema of the server database `conninfo`
// (pg_schema.h; empty, without one) and copies every host file of the SQLite database
// at `path` into it, records in order, by binary COPY in one transaction. Throws
// host::DatabaseError.
void CopyToServer(const std::string& path, const std::string& conninfo);

}  // namespace fand::bench

#endif  // FAND_BENCH_INSTALLATION_H_
