#!/usr/bin/env bash
# Tests kestrium_generate() with the project beside this script.
#   run_test.sh KESTC MODULE WORK_DIR PART [CMAKE_ARGS...]
# PART is one of
#   declare  configuring with C++ outputs declares one kestc run per schema,
#            with its outputs and dependency file; misuse stops the
#            configuration.
#   sets     building descriptor sets with each of Ninja and Makefiles writes
#            them, a second build does nothing, and editing an imported
#            schema writes them again.
#   cpp      building a program from generated classes round-trips a
#            message, and editing an imported schema regenerates the code.
# CMAKE_ARGS go to the test project (the runtime to link for "cpp"). "sets"
# and "cpp" end as skipped (77) while KESTC cannot compile schemas into that
# output.
set -euo pipefail
kestc=$1
module=$2
work=$3
part=$4
shift 4
extra=("$@")
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "FAILED: $*"; exit 1; }
contains() { grep -qa -- "$2" "$1"; }
configure() {  # SRC BUILD GENERATOR MODE
  cmake -S "$1" -B "$2" -G "$3" -DKESTC="$kestc" \
    -DKESTRIUM_GENERATE_MODULE="$module" -DMODE="$4" ${extra[@]+"${extra[@]}"}
}
# Whether kestc compiles a trivial schema with the output flags given.
kestc_can() {
  rm -rf "$work/probe"
  mkdir -p "$work/probe/out"
  printf 'syntax = "kest3";\nmessage P {}\n' > "$work/probe/p.kest"
  if "$kestc" --kest_path="$work/probe" "$@" "$work/probe/p.kest" \
       > "$work/probe/log" 2>&1; then
    return 0
  fi
  echo "kestc cannot compile schemas with $* yet; skipped:"
  cat "$work/probe/log"
  return 1
}

rm -rf "$work"
mkdir -p "$work"

if [ "$part" = declare ]; then
  echo "== configure with C++ outputs"
  build="$work/build-cpp"
  configure "$here" "$build" Ninja cpp > "$work/cpp.log" 2>&1 ||
    { cat "$work/cpp.log"; fail "configuring C++ outputs"; }
  # The outputs of the custom commands, named relative to the build directory.
  ninja_file="$build/build.ninja"
  grep "^build .*CUSTOM_COMMAND" "$ninja_file" > "$work/commands"
  for f in full/app/a.ks.h full/app/a.ks.cc full/app/a.kest.h \
           full/app/c.ks.h full/app/c.ks.cc full/app/c.kest.h; do
    grep -q " kestrium_generate/$f[ :]" "$work/commands" ||
      fail "$f is not a declared output"
  done
  grep -q " lite_out/app/c.ks.cc[ :]" "$work/commands" || fail "OUT_DIR ignored"
  [ "$(grep -c -- "--dependency_out=" "$ninja_file")" -eq 3 ] ||
    fail "not one kestc run with a dependency file per schema"
  [ "$(grep -c "depfile = " "$ninja_file")" -ge 3 ] || fail "no DEPFILE"
  contains "$ninja_file" "--cpp_opt=kest_h" || fail "OPTIONS not passed"
  contains "$ninja_file" "--kest_path=$here/kest" || fail "import directory not absolute"

  # Each case and a word of its message (CMake wraps the lines).
  for case in outside:inside plugin_outputs:PLUGIN_OUTPUTS \
              weak_fields:lite_implicit_weak_fields; do
    word=${case#*:}
    case=${case%%:*}
    echo "== misuse: $case"
    if configure "$here" "$work/build-$case" Ninja "$case" > "$work/$case.log" 2>&1; then
      fail "$case was accepted"
    fi
    { contains "$work/$case.log" "kestrium_generate:" &&
      contains "$work/$case.log" "$word"; } ||
      { cat "$work/$case.log"; fail "$case: not the expected message"; }
  done

  echo "kestrium_generate declare: OK"
  exit 0
fi

if [ "$part" = sets ]; then
  kestc_can --descriptor_set_out="$work/probe/p.kestset" || exit 77
  for generator in Ninja "Unix Makefiles"; do
    echo "== build with $generator"
    src="$work/src-${generator// /_}"
    build="$work/build-${generator// /_}"
    cp -r "$here" "$src"
    configure "$src" "$build" "$generator" sets > /dev/null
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
  echo "kestrium_generate sets: OK"
  exit 0
fi

# ---- cpp ---------------------------------------------------------------------
kestc_can --cpp_out="$work/probe/out" || exit 77
[ -s "$work/probe/out/p.ks.cc" ] || { echo "no C++ output; skipped"; exit 77; }
src="$work/src-cpp"
build="$work/build-cpp"
cp -r "$here" "$src"
configure "$src" "$build" Ninja cpp_build > "$work/cpp_build.log" 2>&1 ||
  { cat "$work/cpp_build.log"; fail "configuring the C++ build"; }
cmake --build "$build"
"$build/roundtrip" || fail "the generated classes did not round-trip"

out=$(cmake --build "$build")
if grep -q "Compiling" <<< "$out"; then
  fail "a build without changes ran kestc again: $out"
fi

# An edited import runs kestc again for the schema that imports it.
sleep 1
printf '\nmessage Added {}\n' >> "$src/kest/dep/b.kest"
out=$(cmake --build "$build")
grep -q "Compiling app/a.kest" <<< "$out" ||
  fail "app/a.kest not compiled again after its import changed: $out"
grep -q "class Added" "$build/kestrium_generate/schemas/dep/b.ks.h" ||
  fail "dep/b.ks.h lacks the added message"
"$build/roundtrip" || fail "the regenerated classes did not round-trip"
echo "kestrium_generate cpp: OK"
