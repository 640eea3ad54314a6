#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 and runs each for $1 seconds (default 30),
# starting from its seed corpus. New crashers land in fuzz-out/<target>/; copy
# them into tests/fuzz/<target>/ so that the regression tests replay them.
# Further arguments are passed on to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
# Inputs up to 4 MiB: some faults need megabytes to show (a 2.4 MB file of
# nested blocks once overflowed the stack); libFuzzer still starts short and
# lets inputs grow.
max_len=$((4 << 20))
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-19 -DVELLMOOR_FUZZ=ON "$@" >/dev/null
cmake --build build-fuzz --target fuzz_targets
shopt -s nullglob
for target in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus=fuzz-out/$name/corpus
  mkdir -p "$corpus"
  seeds=(tests/fuzz/${name%_fuzz}/*)
  [ ${#seeds[@]} -gt 0 ] && cp -n "${seeds[@]}" "$corpus"/ 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s" >&2
  "$target" -max_total_time="$seconds" -max_len="$max_len" -artifact_prefix="fuzz-out/$name/" "$corpus" 2>&1 | tail -n 3
done
