#!/usr/bin/env bash
# Builds msnpd and runs it in the current folder; arguments go to msnpd (for example --headless).
# A folder without database.mdb gets a new, empty one first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh" build msnpd -- -DBUILD_TESTING=OFF
[ -e database.mdb ] || "$top/build/msnpd" --init-database
exec "$top/build/msnpd" "$@"
