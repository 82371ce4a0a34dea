#!/usr/bin/env bash
# Two msnpd servers of one cluster on a PostgreSQL server of their own (Debian's, started in a
# temporary folder on loopback), driven through the cluster's scenarios, each against its
# target; everything is stopped by its process id at the end. --short: the short form (fewer
# users, shorter runs), as the tests run it.
#   scripts/cluster-test.sh [--short]          (MSNPD=/path/to/msnpd uses that binary)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" --tests
if [ -z "${MSNPD:-}" ]; then
    "$top/scripts/build.sh" build-bench msnpd -- -DCMAKE_BUILD_TYPE=Release >/dev/null
    MSNPD=$top/build-bench/msnpd
fi
export QT_NO_GLIB=1
exec python3 "$top/bench/cluster/cluster_test.py" --msnpd "$MSNPD" "$@"
