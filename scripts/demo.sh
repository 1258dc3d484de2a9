#!/usr/bin/env bash
# Builds the programs, creates a host database from the CSV files in examples/ and
# runs stockpost and accrualpost on it, then shows the summary and report of each run
# and the journals they wrote.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-build-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFAND_TESTS=OFF -DFAND_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)"
bin=build/bin
db=build/example.db
export FANDHOST_PAGER=""  # the demo prints everything at once, without a pager
rm -f "$db"
"$bin/fandhost" init "$db"
for csv in examples/*.csv; do
  "$bin/fandhost" import "$db" "$(basename "$csv" .csv)" "$csv"
done

table() { if command -v column >/dev/null; then column -s, -t; else cat; fi; }

run() {
  local program=$1 journal=$2
  echo "== $program"
  set +e
  "$bin/fandhost" run "$db" "$bin/$program" </dev/null
  local code=$?
  set -e
  echo
  echo "exit code $code"
  if [ "$code" -eq 210 ]; then "$bin/fandhost" export "$db" KodChyba; fi
  echo "-- report"
  "$bin/fandhost" report "$db"
  echo "-- journal $journal"
  "$bin/fandhost" export "$db" "$journal" | table
}
run stockpost BC00S06W
echo "-- price differences BC06W06"
"$bin/fandhost" export "$db" BC06W06 | table
if [ -x "$bin/accrualpost" ]; then run accrualpost BC00S06V; fi
echo "== run log"
"$bin/fandhost" runs "$db"
echo "== the balance over the whole journal BC00S06W"
"$bin/fandhost" balance "$db"
echo "(fandhost serve $db shows the books in a web browser)"
