#!/bin/sh
# Installs the build into a temporary prefix and has systemd check the installed unit: its
# keys, and that ExecStart names the program as installed there.
#   verify_unit.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is missing (package systemd): not checked"
    exit 77
fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

unit=$prefix/lib/systemd/system/msnpd.service
test -x "$prefix/bin/msnpd"
grep -qx "ExecStart=$prefix/bin/msnpd --headless --directory /var/lib/msnpd" "$unit" || {
    echo "ExecStart does not name $prefix/bin/msnpd:" >&2
    grep ExecStart "$unit" >&2
    exit 1
}
# Documentation= names the manual page, which verify looks up with man(1): in the prefix.
# Without man(1) that lookup is left out (the package check finds the page).
man=--man=no
if command -v man >/dev/null; then
    export MANPATH="$prefix/share/man:"
    man=--man=yes
fi
# Every warning counts: verify's exit status alone lets unknown keys through.
out=$(systemd-analyze verify "$man" "$unit" 2>&1) || status=$?
echo "$out"
[ "${status:-0}" -eq 0 ] && [ -z "$out" ]
