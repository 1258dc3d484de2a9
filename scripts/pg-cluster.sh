#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests, in a folder of its own, reached only
# through a Unix socket in that folder (no TCP port, so clusters of several builds
# stand side by side):
#
#   scripts/pg-cluster.sh start DIR   creates the cluster in DIR (anew: a cluster that
#                                     this script left there goes), starts it,
#                                     creates the database `fandtest`, prints its
#                                     connection string
#   scripts/pg-cluster.sh stop DIR    stops it and removes DIR
#
# DIR must be missing, empty or a cluster of this script's (it holds the file
# .fand-pg-cluster): nothing else is ever removed.
#
# The server refuses to run as root: as root, it runs as the user `postgres`. For speed
# it neither syncs nor writes full pages: what it holds is lost with a crash, which is
# what a test's cluster may do. DIR must be short (a socket path holds 107 bytes).
set -euo pipefail

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
dir=$2
case "$dir" in
  /*) ;;
  *) dir="$PWD/$dir" ;;
esac

bindir=""
for d in /usr/lib/postgresql/*/bin; do
  [ -x "$d/pg_ctl" ] && bindir=$d
done
if [ -z "$bindir" ]; then
  echo "$0: no PostgreSQL server installed (postgresql-15)" >&2
  exit 1
fi

# Runs a command as the cluster's owner.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

stop() {
  [ -e "$dir" ] || return 0
  if [ ! -f "$dir/.fand-pg-cluster" ] && [ -n "$(ls -A "$dir")" ]; then
    echo "$0: $dir is no cluster of this script's; left as it is" >&2
    exit 1
  fi
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

case "$action" in
  start)
    stop  # a cluster left behind by a killed test run
    mkdir -p "$dir"
    touch "$dir/.fand-pg-cluster"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    as_owner "$bindir/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 --locale=C \
      --no-sync --no-instructions >"$dir/initdb.log" 2>&1 || {
      cat "$dir/initdb.log" >&2
      exit 1
    }
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
      -o "-c listen_addresses='' -k '$dir' -c fsync=off -c full_page_writes=off \
          -c synchronous_commit=off -c max_connections=200" start >/dev/null || {
      cat "$dir/server.log" >&2
      exit 1
    }
    as_owner "$bindir/psql" -X -q -h "$dir" -U postgres -d postgres \
      -c "CREATE DATABASE fandtest" >/dev/null
    echo "postgresql:///fandtest?host=$dir&user=postgres"
    ;;
  stop)
    stop
    ;;
  *)
    usage
    ;;
esac
