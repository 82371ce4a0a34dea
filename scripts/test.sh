#!/usr/bin/env bash
# Builds msnpd and its tests (with AddressSanitizer and UBSan) into build-test/ and runs them;
# then the short proofs: every fuzz target for 15 s, a one-minute soak of 200 clients against
# a release build, and the short form of the cluster test (two servers on a PostgreSQL of their
# own). MSNPD_TESTS_ONLY=1 leaves the proofs out.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" --tests
"$top/scripts/build.sh" build-test -- -DMSNPD_SANITIZE=ON -DMSNPD_WERROR=ON -DBUILD_TESTING=ON
(cd "$top/build-test" && ctest --output-on-failure -j"$(nproc)" "$@")
[ "${MSNPD_TESTS_ONLY:-0}" = 1 ] && exit 0
"$top/scripts/fuzz.sh" 15
"$top/scripts/soak.sh" 1 200
MSNPD=$top/build-bench/msnpd "$top/scripts/cluster-test.sh" --short
