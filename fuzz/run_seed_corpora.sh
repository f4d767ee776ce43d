#!/usr/bin/env bash
# Builds the fuzz targets with clang in their own build folder (only what they need) and runs each
# for a few seconds from its seed corpus in fuzz/corpus/<target>/. Any finding fails the run; its
# input is kept in <build folder>/findings/. Inputs found while running go to a scratch folder, so
# the tree's corpora change only by hand.
#
#   fuzz/run_seed_corpora.sh                 # K27_FUZZ_BUILD_DIR=build-fuzz, K27_FUZZ_SECONDS=5
#
# K27_FUZZ_CXX_FLAGS replaces the build's optimisation and debug flags (-O2 -g), as continuous
# integration does to compile faster.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${K27_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${K27_FUZZ_SECONDS:-5}

flags=${K27_FUZZ_CXX_FLAGS:-"-O2 -g"}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags -DNDEBUG" \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DK27_BUILD_HELPER=OFF -DK27_BUILD_TESTS=OFF -DK27_BUILD_BENCHMARKS=OFF -DK27_BUILD_FUZZERS=ON
cmake --build "$build_dir" -j"$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build_dir/findings"
failed=0
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  target="$build_dir/fuzz/$name"
  if [ ! -x "$target" ]; then
    echo "fuzz: no target $name for corpus $corpus" >&2
    failed=1
    continue
  fi
  mkdir -p "$scratch/$name"
  if "$target" "$scratch/$name" "$corpus" -max_total_time="$seconds" \
      -artifact_prefix="$build_dir/findings/$name-" >"$scratch/$name.log" 2>&1; then
    echo "fuzz: $name: $(grep -E '^Done [0-9]+ runs' "$scratch/$name.log" || echo done)"
  else
    echo "fuzz: $name FOUND A PROBLEM; the input is in $build_dir/findings/:" >&2
    tail -n 60 "$scratch/$name.log" >&2
    failed=1
  fi
done
exit "$failed"
