#!/bin/sh
# Installs the build into a temporary prefix and has systemd check the installed unit: its
# keys, and that ExecStart names the program and the settings file as installed there; a second
# install keeps the operator's settings.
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
config=$prefix/etc/msnpd/msnpd.ini
test -x "$prefix/bin/msnpd"
test -f "$config"
grep -qx "ExecStart=$prefix/bin/msnpd --headless --config $config --directory /var/lib/msnpd" \
        "$unit" || {
    echo "ExecStart does not name $prefix/bin/msnpd and $config:" >&2
    grep ExecStart "$unit" >&2
    exit 1
}
echo 'LoginTimeout=90' >>"$config"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
grep -qx 'LoginTimeout=90' "$config" || {
    echo "a second install replaced the settings in $config" >&2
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
