#!/usr/bin/env bash
# Builds the programs optimised and runs the benchmark command: stockpost and
# accrualpost on a generated installation through fandhost and in process, beside the
# floor program (the input read and the same appends, held as a run holds it), then
# stockpost through fandhost on 10,000 and on 1,000,000 movements. With PostgreSQL
# installed, the rounds also run on a throwaway cluster (scripts/pg-cluster.sh, as the
# tests have one, stopped at the end) unless FANDBENCH_SERVER names a server already.
# Arguments go to fandbench (fandbench --help tells them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-build-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DFAND_TESTS=ON -DFAND_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target fandbench fandfloor fandhost stockpost accrualpost
if [ -z "${FANDBENCH_SERVER:-}" ] && compgen -G "/usr/lib/postgresql/*/bin/pg_ctl" >/dev/null; then
  cluster="/tmp/fand-pg-bench-$$"
  trap 'scripts/pg-cluster.sh stop "$cluster"' EXIT
  FANDBENCH_SERVER=$(scripts/pg-cluster.sh start "$cluster")
  export FANDBENCH_SERVER
fi
build-bench/bin/fandbench "$@"
