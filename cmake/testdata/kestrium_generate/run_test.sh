#!/usr/bin/env bash
# Builds the project beside this script with each of Ninja and Makefiles:
# the descriptor sets are written, a second build does nothing, and editing
# an imported schema writes them again.
#   run_test.sh KESTC MODULE WORK_DIR
# Exits 77 (skipped) when KESTC cannot compile schemas yet.
set -euo pipefail
kestc=$1
module=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work/probe"
printf 'syntax = "kest3";\nmessage P {}\n' > "$work/probe/p.kest"
if ! "$kestc" --kest_path="$work/probe" \
     --descriptor_set_out="$work/probe/p.kestset" "$work/probe/p.kest" \
     > "$work/probe/log" 2>&1; then
  echo "kestc cannot compile schemas yet; skipped:"
  cat "$work/probe/log"
  exit 77
fi

fail() { echo "FAILED: $*"; exit 1; }
contains() { grep -qa "$2" "$1"; }

for generator in Ninja "Unix Makefiles"; do
  echo "== $generator"
  src="$work/src-${generator// /_}"
  build="$work/build-${generator// /_}"
  cp -r "$here" "$src"
  cmake -S "$src" -B "$build" -G "$generator" \
    -DKESTC="$kestc" -DKESTRIUM_GENERATE_MODULE="$module" > /dev/null
  cmake --build "$build"
  for set in single multi; do
    [ -s "$build/$set.kestset" ] || fail "$set.kestset not written"
    contains "$build/$set.kestset" "dep/b.kest" || fail "$set.kestset lacks the import"
    contains "$build/$set.kestset" "Shared" || fail "$set.kestset lacks dep.Shared"
  done
  contains "$build/multi.kestset" "Second" || fail "multi.kestset lacks app/c.kest"

  out=$(cmake --build "$build")
  if grep -q "Compiling\|Writing" <<< "$out"; then
    fail "a build without changes ran kestc again: $out"
  fi

  # Only the imported schema changes: the dependency files bring both sets
  # up to date.
  sleep 1
  printf '\nmessage Added {}\n' >> "$src/kest/dep/b.kest"
  cmake --build "$build"
  for set in single multi; do
    contains "$build/$set.kestset" "Added" || fail "$set.kestset not rewritten after the import changed"
  done
done
echo "kestrium_generate: OK"
