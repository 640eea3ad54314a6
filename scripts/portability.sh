#!/usr/bin/env bash
# Compiles what Linux does not build by itself, without running it: the
# library and daemon tree with clang-19 against libc++ (the C++ library of
# FreeBSD's compiler), and the kqueue back end's branch for systems with a
# kernel queue, against the stand-in of FreeBSD's <sys/event.h> in
# .ci/freebsd. Objects only: the dependencies here are built for libstdc++, so
# nothing compiled against libc++ can link with them. Arguments are passed on
# to CMake (for example -DVELLMOOR_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(getconf _NPROCESSORS_ONLN)}
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 -DBUILD_TESTING=OFF "$@")

cmake -S . -B build-libcxx "${common[@]}" -DCMAKE_CXX_FLAGS=-stdlib=libc++ >/dev/null
# Every object of the tree (the libraries and the program's main).
mapfile -t objects < <(ninja -C build-libcxx -t targets all | sed -n 's/^\([^:]*\.o\): .*/\1/p')
echo "compiling ${#objects[@]} objects against libc++" >&2
ninja -C build-libcxx -j "$jobs" "${objects[@]}"

cmake -S . -B build-kqueue "${common[@]}" \
  -DCMAKE_CXX_FLAGS="-stdlib=libc++ -DVELLMOOR_SYSTEM_KQUEUE -isystem $PWD/.ci/freebsd" >/dev/null
echo "compiling the kqueue back end against .ci/freebsd/sys/event.h" >&2
ninja -C build-kqueue src/watcher/CMakeFiles/vellmoor_watcher.dir/backend.cc.o
