#!/bin/sh
# Builds the Debian package from the build folder and reads it back: the dependencies the
# program needs at run time, the program, the unit naming it and the settings file, the settings
# file as a conffile, the maintainer scripts, the copyright and changelog, and what lintian says
# (skipped, 77, without lintian once the rest has passed).
#   check_package.sh CPACK BUILD_DIR
set -eu
cpack=$1
build=$2
for tool in dpkg-deb dpkg-shlibdeps; do
    if ! command -v $tool >/dev/null; then
        echo "$tool is missing (package dpkg-dev): not checked"
        exit 77
    fi
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb=$(ls "$out"/msnpd_*.deb)

fail() {
    echo "$deb: $*" >&2
    exit 1
}
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libqt6core6 libqt6network6 libqt6sql6 libqt6widgets6 libqt6sql6-sqlite adduser procps; do
    echo "$depends" | tr ',' '\n' | grep -q "^ *$needed\b" || fail "does not depend on $needed"
done

files=$(dpkg-deb -c "$deb")
echo "$files" | grep -q ' \./usr/bin/msnpd$' || fail "has no /usr/bin/msnpd"
echo "$files" | grep -q ' \./usr/lib/systemd/system/msnpd\.service$' || fail "has no unit"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/msnpd.service \
    | grep -q '^ExecStart=/usr/bin/msnpd ' || fail "unit does not start /usr/bin/msnpd"

dpkg-deb -e "$deb" "$out/control"
for script in postinst prerm postrm; do
    test -x "$out/control/$script" || fail "has no $script"
done
grep -q -- '/usr/bin/msnpd --directory "$data" --init-database' "$out/control/postinst" \
    || fail "postinst does not make the database with /usr/bin/msnpd"

# The Debian way: the manual page (compressed), the unit pointing at it; the service started
# and stopped through deb-systemd-invoke (only daemon-reload calls systemctl), and not masked
# on removal.
echo "$files" | grep -q ' \./usr/share/man/man1/msnpd\.1\.gz$' || fail "has no manual page"
# The manual page sends the reader to the README: it is there.
echo "$files" | grep -q ' \./usr/share/doc/msnpd/README\.md\.gz$' || fail "has no README"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/msnpd.1.gz | gzip -t \
    || fail "manual page is not gzip"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/msnpd.service \
    | grep -qx 'Documentation=man:msnpd(1)' || fail "unit has no Documentation="
for script in postinst prerm postrm; do
    if grep -v '^ *#' "$out/control/$script" | grep 'systemctl' | grep -qv 'daemon-reload'; then
        fail "$script calls systemctl for more than daemon-reload"
    fi
done
grep -q 'deb-systemd-helper mask' "$out/control/postrm" && fail "postrm masks the unit"
echo "$depends" | tr ',' '\n' | grep -q '^ *init-system-helpers\b' \
    || fail "does not depend on init-system-helpers"

# The settings: /etc/msnpd/msnpd.ini, a conffile readable by the service's user, which the unit
# names; it shows every key of the README's table.
config=/etc/msnpd/msnpd.ini
grep -qx "$config" "$out/control/conffiles" || fail "does not list $config in conffiles"
echo "$files" | grep -q "^-rw-r--r-- root/root .* \.$config\$" \
    || fail "has no $config readable by all"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/msnpd.service \
    | grep -q "^ExecStart=/usr/bin/msnpd .*--config $config " \
    || fail "unit does not start the server with --config $config"
readme=$(dirname "$0")/../../README.md
documented=$(sed -n '/^## Settings/,/^## /s/^| `\([A-Za-z]*\)` |.*/\1/p' "$readme" | sort)
shown=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$config" \
    | sed -n 's/^;\([A-Za-z]*\)=.*/\1/p' | sort)
[ -n "$documented" ] && [ "$documented" = "$shown" ] \
    || fail "$config does not show the keys of the README: $(echo "$shown" | tr '\n' ' ')"

# The copyright in the machine-readable format, and the changelog, whose newest entry is this
# version, by the package's maintainer.
doc=./usr/share/doc/msnpd
dpkg-deb --fsys-tarfile "$deb" | tar -xO $doc/copyright >"$out/copyright" \
    || fail "has no copyright file"
head -n 1 "$out/copyright" \
    | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "copyright is not in the machine-readable format"
grep -q '^License: ' "$out/copyright" || fail "copyright names no licence"
dpkg-deb --fsys-tarfile "$deb" | tar -xO $doc/changelog.Debian.gz | gunzip >"$out/changelog" \
    || fail "has no changelog.Debian.gz, or it is not gzip"
version=$(dpkg-deb -f "$deb" Version)
[ "$(dpkg-parsechangelog -l "$out/changelog" -S Version)" = "$version" ] \
    || fail "the changelog's newest entry is not version $version"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[ "$(dpkg-parsechangelog -l "$out/changelog" -S Maintainer)" = "$maintainer" ] \
    || fail "the changelog's newest entry is not by the package's maintainer"

# Lintian: every error fails; the warnings are printed for information.
if ! command -v lintian >/dev/null; then
    echo "lintian is missing (package lintian): not checked"
    exit 77
fi
report=$(lintian "$deb" 2>&1) || true
echo "$report" | grep -v 'running with root privileges' || true
if echo "$report" | grep -q '^E: '; then
    fail "lintian reports errors"
fi
exit 0
