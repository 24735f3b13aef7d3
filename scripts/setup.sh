#!/usr/bin/env bash
# Installs every Debian and npm package the project needs. Safe to run again:
# when everything is present it does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  # fuzzing: clang with libFuzzer and the sanitizer runtimes (fuzz/run.sh)
  clang-16 libclang-rt-16-dev
  # libraries
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  # desktop: window, webview, its HTTP library (the media origin), and the tools the desktop tests run it with
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev xvfb xauth dbus dbus-x11 xdotool imagemagick
  # the webview's audio playback: WAV, MP3 and WebM/Opus (base, good) and M4A/AAC (libav)
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  # desktop shell: the X11 key grab, the tray's menu over D-Bus; XTest, a window manager, a system tray
  # and X tools for their tests
  libx11-dev libxtst-dev libdbusmenu-glib-dev openbox trayer x11-utils
  # desktop notifications
  libnotify-dev
  # embedded web assets: compression and the script hashes
  libbrotli-dev libsodium-dev
  # recorder: PulseAudio client library, and a sound server and tools for its tests and benchmarks
  libpulse-dev pulseaudio pulseaudio-utils sox
  # service client: HTTP, the Secret Service, a loopback test server, and a keyring for the tests
  libcurl4-openssl-dev libsecret-1-dev libcpp-httplib-dev gnome-keyring libsecret-tools curl
  # updater tests: keys and signatures made by the signing tool itself, and a
  # certificate authority of the tests' own for an https update host
  minisign openssl
  # interface tests: a browser for Playwright
  chromium
  # application icons: icons/generate.sh
  librsvg2-bin icnsutils
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The web interface's packages. Node.js comes from Debian only when the machine has none.
if ! command -v node >/dev/null 2>&1; then
  echo "setup: installing nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends nodejs npm
fi
# npm ci wipes node_modules, so it runs only when the tree is missing or was
# installed from another lock file; the marker holds that lock file's hash.
lock_hash=$(sha256sum ui/package-lock.json | cut -d' ' -f1)
marker=ui/node_modules/.kasmo-lock-sha256
if [[ ! -d ui/node_modules || "$(cat "$marker" 2>/dev/null)" != "$lock_hash" ]]; then
  echo "setup: npm ci in ui/"
  (cd ui && npm ci --no-audit --no-fund)
  echo "$lock_hash" >"$marker"
fi
