#!/usr/bin/env bash
# Kills msnpd with SIGKILL at random moments, TRIALS times: during the start-up compaction,
# during bursts of list edits, and during operator commands. After each kill it restarts the
# server and checks that database.mdb passes PRAGMA integrity_check and holds every change
# that was acknowledged. Exits non-zero on any loss.
#   scripts/crash-test.sh [TRIALS]      (default 30; MSNPD=/path/to/msnpd uses that binary)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
trials=${1:-30}
if [ -z "${MSNPD:-}" ]; then
    "$top/scripts/deps.sh"
    "$top/scripts/build.sh" build msnpd -- -DBUILD_TESTING=OFF >/dev/null
    MSNPD=$top/build/msnpd
fi
exec python3 "$top/scripts/crash_test.py" --msnpd "$MSNPD" --trials "$trials"
