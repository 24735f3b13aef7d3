#!/usr/bin/env bash
# Regenerates every application icon from icon.svg.
# Needs rsvg-convert (librsvg2-bin), convert (imagemagick) and png2icns (icnsutils).
set -euo pipefail
cd "$(dirname "$0")"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() { rsvg-convert --width "$1" --height "$1" --format png --output "$2" icon.svg; }

# Each size is drawn from the vector on its own rather than scaled down from
# the largest, which keeps the small ones sharp.
for size in 16 24 32 48 64 128 256 512; do
  render "$size" "$tmp/$size.png"
done

cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
cp "$tmp/256.png" 128x128@2x.png

convert "$tmp"/{16,24,32,48,64,256}.png icon.ico
png2icns icon.icns "$tmp"/{16,32,48,128,256,512}.png >/dev/null
