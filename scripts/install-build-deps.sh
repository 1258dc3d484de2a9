#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Runs as root (or through sudo); does nothing when everything is there already. The
# PostgreSQL server is for the tests only (scripts/pg-cluster.sh); fandhost needs libpq.
set -euo pipefail
packages=(cmake make g++ libsqlite3-dev sqlite3 libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
          clang libclang-rt-14-dev clang-format libpq-dev postgresql-15
          pkgconf libcpp-httplib-dev  # the web view of fandhost serve
          chromium)                   # the tests of its pages in a real browser
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
