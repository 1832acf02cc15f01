#!/usr/bin/env bash
# Makes the two icon groups of zelkor.exe from the logo: the blue logo
# (connected, and the window's icon) and the same picture in grey (idle),
# each with sizes 16 to 256.
#   make_icons.sh LOGO.svg OUTDIR
set -euo pipefail
svg="$1" out="$2"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sizes=(16 20 24 32 40 48 64 128 256)
for colour in blue grey; do
  src="$work/$colour.svg"
  if [ "$colour" = grey ]; then sed 's/#1B6BF4/#8A9099/g' "$svg" >"$src"; else cp "$svg" "$src"; fi
  pngs=()
  for s in "${sizes[@]}"; do
    rsvg-convert -w "$s" -h "$s" "$src" -o "$work/$colour-$s.png"
    # The largest size is stored as PNG inside the icon, as Windows expects.
    if [ "$s" = 256 ]; then pngs+=(-r "$work/$colour-$s.png"); else pngs+=("$work/$colour-$s.png"); fi
  done
  icotool -c -o "$out/zelkor-$colour.ico.tmp" "${pngs[@]}"
  mv "$out/zelkor-$colour.ico.tmp" "$out/zelkor-$colour.ico"
done
