#!/usr/bin/env bash
# Gives the installed Linux client the one privilege that global mode and
# the kill switch need, CAP_NET_ADMIN, as a file capability. The client
# hands it on to the core it starts as an ambient capability; the core file
# itself gets none, so only a core started by the client can make the TUN
# device. Run as root once after installing and after every update (a
# replaced file loses its capability).
#
#   sudo tools/grant-caps.sh [--group GROUP] [--remove] [CLIENT]
#
# CLIENT is the installed zelkor (default: /usr/local/bin/zelkor, else
# /usr/bin/zelkor). --group lets only GROUP's members run it (mode 0750), so
# no other user on the machine gets the privilege; --remove takes it away.
set -euo pipefail

group="" remove=0 exe=""
while [ $# -gt 0 ]; do
  case "$1" in
    --group) group="${2:?--group needs a group}"; shift 2 ;;
    --remove) remove=1; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) exe="$1"; shift ;;
  esac
done
if [ -z "$exe" ]; then
  for c in /usr/local/bin/zelkor /usr/bin/zelkor; do [ -x "$c" ] && exe="$c" && break; done
fi
die() { echo "grant-caps: $*" >&2; exit 1; }
[ -n "$exe" ] || die "no installed zelkor found; name it"
[ "$(id -u)" -eq 0 ] || die "run as root (sudo)"
command -v setcap >/dev/null || die "setcap is missing (Debian: libcap2-bin)"
exe="$(readlink -f "$exe")"
[ -f "$exe" ] || die "$exe is not a file"
core="$(dirname "$exe")/zelkor-core"

if [ $remove -eq 1 ]; then
  setcap -r "$exe" 2>/dev/null || true
  echo "grant-caps: removed from $exe"
  exit 0
fi

# A privilege on a file that others can change, or in a folder where they
# can replace it, would be theirs.
for p in "$exe" "$(dirname "$exe")"; do
  [ "$(stat -c %u "$p")" -eq 0 ] || die "$p must belong to root"
  perms="$(stat -c %A "$p")"
  [ "${perms:5:1}" != w ] && [ "${perms:8:1}" != w ] || die "$p must not be writable by group or others"
done

if [ -n "$group" ]; then
  getent group "$group" >/dev/null || die "no group $group"
  chgrp "$group" "$exe"
  chmod 0750 "$exe"
fi
setcap cap_net_admin=ep "$exe"
# The core gets the privilege from the client only.
[ -f "$core" ] && setcap -r "$core" 2>/dev/null || true
getcap "$exe"
echo "grant-caps: $exe may now change the network; restart KestravaVPN"
