#!/usr/bin/env bash
# Builds msnpd and its tests (with AddressSanitizer and UBSan) into build-test/ and runs them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh" build-test -- -DMSNPD_SANITIZE=ON -DMSNPD_WERROR=ON -DBUILD_TESTING=ON
cd "$top/build-test"
ctest --output-on-failure -j"$(nproc)" "$@"
