#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12
# machine. Safe to run again: it only installs what is missing.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

PACKAGES=(
  build-essential cmake ninja-build pkg-config dpkg-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64
  nlohmann-json3-dev libyaml-dev libcurl4-openssl-dev libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev
  clang-14 libclang-rt-14-dev
  openssl ca-certificates iproute2 procps python3 python3-yaml
  chromium fonts-noto-cjk
  xvfb xauth xdotool imagemagick librsvg2-bin icoutils
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev dbus-daemon libglib2.0-bin
  libnftables-dev nftables libsecret-1-dev gnome-keyring dbus-x11 gsettings-desktop-schemas libcap2-bin desktop-file-utils
)
# Node.js and npm for the page's tests: the machine's own when it has them,
# else Debian's.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Source entries beside the machine's own binary ones (same archives, same
# suites), so that libraries we cross-build for Windows come from Debian's
# own sources.
SRC=/etc/apt/sources.list.d/zelkor-src.sources
need_update=0
if [ ! -f "$SRC" ]; then
  entries=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q '^Types:.*\bdeb\b' "$f" || continue
    entries+="$(sed -e 's/^Types:.*/Types: deb-src/' "$f")"$'\n\n'
  done
  if [ -f /etc/apt/sources.list ]; then
    lines="$(grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' || true)"
    [ -n "$lines" ] && echo "$lines" | $SUDO tee /etc/apt/sources.list.d/zelkor-src.list >/dev/null
  fi
  [ -n "$entries" ] && printf '%s' "$entries" | $SUDO tee "$SRC" >/dev/null
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  $SUDO apt-get update -qq >/dev/null
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
