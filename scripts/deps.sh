#!/usr/bin/env bash
# Installs the Debian packages the project needs, only when something is missing.
set -euo pipefail

# systemd, dpkg-dev and lintian: the tests check the service unit (systemd-analyze) and the
# Debian package (cpack with dpkg-shlibdeps, then lintian). libclang-rt-dev: the sanitizers'
# and libFuzzer's runtimes, only recommended by clang. libpq-dev: cluster mode (without it
# msnpd is built without). libsqlite3-dev: the store tests put a failing disk under SQLite,
# the library Qt's driver uses. With --tests, also the PostgreSQL server the cluster tests start
# in a folder of their own (as a user of its own; a server is never needed to run msnpd).
packages=(cmake clang libclang-rt-dev make python3 qt6-base-dev libqt6sql6-sqlite qt6-qpa-plugins
          qcoro-qt6-dev systemd dpkg-dev lintian libpq-dev libsqlite3-dev)
if [ "${1:-}" = --tests ]; then
    packages+=(postgresql)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages and not running as root; install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
