#!/usr/bin/env bash
# Builds the programs optimised and runs the benchmark command: stockpost and
# accrualpost on a generated installation through fandhost and in process, beside the
# floor program (the input read and the same appends, held as a run holds it), then
# stockpost through fandhost on 10,000 and on 1,000,000 movements. Arguments go to
# fandbench (fandbench --help tells them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-build-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DFAND_TESTS=ON -DFAND_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target fandbench fandfloor fandhost stockpost accrualpost
build-bench/bin/fandbench "$@"
