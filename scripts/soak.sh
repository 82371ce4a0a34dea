#!/usr/bin/env bash
# Holds many clients against a release build of msnpd for MINUTES: logins and logouts,
# presence changes, list edits, conversations with invitations, abrupt disconnects. Exits
# non-zero on a lost or duplicated message, a missing reply, a crash, or resident memory
# that grows more than 5% after the warm-up; a line per minute gives that minute's replies
# and the server's CPU use, the last line the figures of the whole run.
#   scripts/soak.sh MINUTES [CLIENTS]     (default 1,000 clients; MSNPD=/path/to/msnpd)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:?usage: scripts/soak.sh MINUTES [CLIENTS]}
clients=${2:-1000}
if [ -z "${MSNPD:-}" ]; then
    "$top/scripts/deps.sh"
    "$top/scripts/build.sh" build-bench msnpd -- -DCMAKE_BUILD_TYPE=Release >/dev/null
    MSNPD=$top/build-bench/msnpd
fi
export QT_NO_GLIB=1
exec python3 "$top/bench/soak/soak.py" --msnpd "$MSNPD" --minutes "$minutes" \
    --clients "$clients" --ramp 20
