#!/usr/bin/env bash
# Configures and builds into a folder: build.sh DIR [TARGET] [-- cmake options...].
# Without TARGET everything is built.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
target=()
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
    target=(--target "$1")
    shift
fi
[ "${1:-}" = "--" ] && shift
# Clang: GCC before 13 destroys some temporaries of co_await expressions twice.
export CC=${CC:-clang} CXX=${CXX:-clang++}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" "${target[@]}"
