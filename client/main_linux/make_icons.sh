#!/usr/bin/env bash
# Makes the desktop's icons from the logo, as an hicolor theme folder: the
# blue logo under the application id (the program's icon and the tray's
# when connected) and the same picture in grey under the id with "-idle"
# (the tray's otherwise), each in sizes 16 to 256 and as SVG.
#   make_icons.sh LOGO.svg OUTDIR APPID
set -euo pipefail
svg="$1" out="$2" id="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for colour in blue grey; do
  name="$id"
  src="$work/$colour.svg"
  if [ "$colour" = grey ]; then
    name="$id-idle"
    sed 's/#1B6BF4/#8A9099/g' "$svg" >"$src"
  else
    cp "$svg" "$src"
  fi
  for s in 16 22 24 32 48 64 128 256; do
    mkdir -p "$out/hicolor/${s}x${s}/apps"
    rsvg-convert -w "$s" -h "$s" "$src" -o "$out/hicolor/${s}x${s}/apps/$name.png"
  done
  mkdir -p "$out/hicolor/scalable/apps"
  cp "$src" "$out/hicolor/scalable/apps/$name.svg"
done
# The theme's index, so that a folder of ours works as a theme of its own.
{
  echo "[Icon Theme]"
  echo "Name=hicolor"
  echo "Comment=KestravaVPN's icons"
  printf 'Directories='
  for s in 16 22 24 32 48 64 128 256; do printf '%sx%s/apps,' "$s" "$s"; done
  echo "scalable/apps"
  for s in 16 22 24 32 48 64 128 256; do printf '\n[%sx%s/apps]\nSize=%s\nType=Fixed\n' "$s" "$s" "$s"; done
  printf '\n[scalable/apps]\nSize=256\nMinSize=16\nMaxSize=512\nType=Scalable\n'
} >"$out/hicolor/index.theme"
touch "$out/.made"
