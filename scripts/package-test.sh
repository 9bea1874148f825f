#!/usr/bin/env bash
# Builds the Debian package from the release build and checks it without
# installing it on this machine: the file layout (dpkg-deb -c), the control
# fields and maintainer scripts, and the extracted programs, which must run
# from the scratch root and find their help pages there.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/build.sh
out=build/package
rm -rf "$out"
mkdir -p "$out"
(cd build && cpack -G DEB -B "$PWD/package" >/dev/null)
deb=$(ls "$out"/vantrel_*.deb)
echo "package: $deb"

fail() { echo "package-test: $*" >&2; exit 1; }

listing=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
expect_file() {  # path mode-prefix
  grep -qE "^$2 \./$1\$" <<<"$listing" || fail "missing or wrong mode: /$1 (want $2)"
}
for p in vtdispatcher vtsend vtlcat; do expect_file "usr/bin/$p" '-rwxr-xr-x'; done
# Every program built from tools/ is in the package.
for t in build/tools/*; do
  if [ -f "$t" ] && [ -x "$t" ]; then expect_file "usr/bin/$(basename "$t")" '-rwxr-xr-x'; fi
done
for page in index settings destinations formats tools; do
  expect_file "usr/share/doc/vantrel/$page.html" '-rw-r--r--'
done
expect_file usr/lib/systemd/system/VantrelDispatcher.service '-rw-r--r--'
expect_file usr/lib/sysusers.d/vantrel.conf '-rw-r--r--'
expect_file usr/lib/tmpfiles.d/vantrel.conf '-rw-r--r--'
# A manual page and a bash completion for every program.
programs=(vtdispatcher vtsend vtlcat vtliveviewer)
for p in "${programs[@]}"; do
  expect_file "usr/share/man/man1/$p.1.gz" '-rw-r--r--'
  expect_file "usr/share/bash-completion/completions/$p" '-rw-r--r--'
done

depends=$(dpkg-deb -f "$deb" Depends)
for d in zlib1g libcurl4 libsystemd0 libc6 libstdc++6; do
  grep -q "$d" <<<"$depends" || fail "Depends lacks $d: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = vantrel ] || fail "package name"

ctl=$(mktemp -d)
root=$(mktemp -d)
trap 'rm -rf "$ctl" "$root"' EXIT
dpkg-deb -e "$deb" "$ctl"
for s in postinst prerm postrm; do
  [ -x "$ctl/$s" ] || fail "maintainer script $s missing or not executable"
  sh -n "$ctl/$s" || fail "maintainer script $s has a syntax error"
done

dpkg-deb -x "$deb" "$root"
unit="$root/usr/lib/systemd/system/VantrelDispatcher.service"
grep -qx 'ExecStart=/usr/bin/vtdispatcher' "$unit" || fail "unit: ExecStart"
grep -qx 'User=vantrel' "$unit" || fail "unit: User"
# The program tells systemd when it is ready, reloading and stopping, and
# feeds a watchdog.
grep -qx 'Type=notify' "$unit" || fail "unit: Type=notify"
grep -qx 'NotifyAccess=main' "$unit" || fail "unit: NotifyAccess=main"
grep -qx 'WatchdogSec=30s' "$unit" || fail "unit: WatchdogSec"
grep -qx 'Restart=on-failure' "$unit" || fail "unit: Restart=on-failure (a watchdog time-out restarts)"
grep -q '^u vantrel ' "$root/usr/lib/sysusers.d/vantrel.conf" || fail "sysusers: user vantrel"
grep -q '^d /var/lib/Daltrix/Vantrel/5.0 .* vantrel vantrel' "$root/usr/lib/tmpfiles.d/vantrel.conf" \
  || fail "tmpfiles: data folder"
tmpfiles="$root/usr/lib/tmpfiles.d/vantrel.conf"
# The group vantrel makes its viewers' sockets in the runtime folder; nobody
# may remove another's socket there.
grep -qE '^d /run/vantrel +3770 vantrel vantrel' "$tmpfiles" || fail "tmpfiles: runtime folder"
grep -qE '^d /var/log/vantrel +2750 vantrel vantrel' "$tmpfiles" || fail "tmpfiles: Logs folder"
grep -qx 'RuntimeDirectoryMode=3770' "$unit" || fail "unit: RuntimeDirectoryMode"
grep -qx 'LogsDirectory=vantrel' "$unit" || fail "unit: LogsDirectory"
grep -qx 'LogsDirectoryMode=2750' "$unit" || fail "unit: LogsDirectoryMode"
grep -q '/var/log/vantrel' "$ctl/postinst" || fail "postinst: Logs folder"
# The service's first settings file is the template naming that folder.
grep -q -- '--settings-template=/var/log/vantrel' "$ctl/postinst" || fail "postinst: settings template"
# ... and keeps the service's log files inside it.
template=$("$root/usr/bin/vtdispatcher" --settings-template=/var/log/vantrel | tr -d '\r')
grep -qx 'Logs=/var/log/vantrel' <<<"$template" || fail "settings template without Logs=/var/log/vantrel"
grep -qx 'RestrictFolders=1' <<<"$template" || fail "settings template without RestrictFolders=1"

# The sandbox. Everything the service writes must lie in a folder it may
# write to: its settings, the saved bindings and the forwarding spool (below
# the user data folder), the local sockets and the log files.
grep -qx 'ProtectSystem=strict' "$unit" || fail "unit: ProtectSystem=strict"
writable=$(sed -n 's/^ReadWritePaths=//p' "$unit" | tr ' ' '\n')
[ -n "$writable" ] || fail "unit: no ReadWritePaths"
written=$(sed -nE 's/^Environment=VANTREL_(COMMON_DATA|USER_DATA|RUNTIME)_DIR=//p' "$unit")
[ "$(wc -l <<<"$written")" -eq 3 ] || fail "unit: the three data folders are not all set: $written"
for folder in $written /var/log/vantrel/; do
  inside=no
  for w in $writable; do
    case "${folder%/}/" in "${w%/}/"*) inside=yes ;; esac
  done
  [ "$inside" = yes ] || fail "unit: $folder is not writable in the sandbox (ReadWritePaths: $(echo $writable))"
done
# Forwarding reaches peers over TCP, UDP and HTTP at any address.
grep -qx 'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' "$unit" || fail "unit: RestrictAddressFamilies"
grep -q '^IPAddressDeny=' "$unit" && fail "unit: IPAddressDeny would block forwarding"
grep -q '^PrivateNetwork=yes' "$unit" && fail "unit: PrivateNetwork would block every socket"
command -v systemd-analyze >/dev/null 2>&1 || fail "systemd-analyze missing (scripts/install-deps.sh installs systemd)"
# Only the unit's own syntax: the program is not installed on this machine.
systemd-analyze verify "$unit" 2>&1 | grep -v -e 'vtdispatcher' -e '^$' && fail "unit does not verify"
# The exposure systemd rates the installed unit at: 2.0 or lower ("OK").
# Offline, the unit is read from the scratch root: no running systemd needed.
security=$(systemd-analyze security --offline=true --root="$root" VantrelDispatcher.service 2>&1) \
  || fail "systemd-analyze security failed: $security"
exposure=$(sed -nE 's/.*Overall exposure level for VantrelDispatcher\.service: ([0-9]+\.[0-9]+) .*/\1/p' <<<"$security")
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level: $security"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' \
  || fail "unit exposure $exposure is above 2.0: $(grep -F '✗' <<<"$security" || true)"
echo "unit exposure: $exposure"

# The extracted programs run from the scratch root and find its help pages
# through their own location (no VANTREL_INSTALL_PATH).
env -u VANTREL_INSTALL_PATH "$root/usr/bin/vtdispatcher" --version | grep -q '^vtdispatcher 5\.0\.0$' \
  || fail "vtdispatcher --version"
"$root/usr/bin/vtsend" --help >/dev/null || fail "vtsend --help"
"$root/usr/bin/vtlcat" --help >/dev/null || fail "vtlcat --help"
fake=$(mktemp -d)
trap 'rm -rf "$ctl" "$root" "$fake"' EXIT
printf '#!/bin/sh\nprintf "%%s\\n" "$1" > "%s/opened"\n' "$fake" >"$fake/xdg-open"
chmod +x "$fake/xdg-open"
env -u VANTREL_INSTALL_PATH PATH="$fake:$PATH" "$root/usr/bin/vtdispatcher" --help-topic Destinations \
  || fail "--help-topic Destinations"
for _ in $(seq 100); do [ -s "$fake/opened" ] && break; sleep 0.05; done
[ "$(cat "$fake/opened" 2>/dev/null)" = "$root/usr/share/doc/vantrel/destinations.html" ] \
  || fail "xdg-open was not handed the installed page"
grep -q '<h2 id="File">File</h2>' "$root/usr/share/doc/vantrel/destinations.html" \
  || fail "destinations page without the File destination"

# Every manual page renders, names its program and lists its --version.
for p in "${programs[@]}"; do
  page=$(LC_ALL=C MANWIDTH=80 man -l "$root/usr/share/man/man1/$p.1.gz" 2>/dev/null | col -b) || fail "man -l $p.1.gz"
  grep -q "^NAME" <<<"$page" || fail "$p.1: no NAME section"
  grep -qE "^ *$p +- " <<<"$page" || fail "$p.1: NAME does not name $p"
  grep -q -- "--version" <<<"$page" || fail "$p.1: options missing"
done
# The installed completion file, under each name, completes the extracted
# program's options.
if [ -f /usr/share/bash-completion/bash_completion ]; then
  for p in "${programs[@]}"; do
    bash --norc --noprofile -c "source /usr/share/bash-completion/bash_completion
      source '$root/usr/share/bash-completion/completions/$p'
      complete -p $p >/dev/null" || fail "completion file $p does not register $p"
  done
  got=$(bash --norc --noprofile -c "source /usr/share/bash-completion/bash_completion
    source '$root/usr/share/bash-completion/completions/vtsend'
    COMP_WORDS=('$root/usr/bin/vtsend' --re); COMP_CWORD=1; COMP_LINE='vtsend --re'; COMP_POINT=\${#COMP_LINE}
    _vantrel_tool '$root/usr/bin/vtsend' --re vtsend; printf '%s\n' \"\${COMPREPLY[@]}\"")
  grep -qx -- --register <<<"$got" || fail "vtsend --re<TAB> does not offer --register: $got"
fi

echo "package-test: ok ($deb)"
