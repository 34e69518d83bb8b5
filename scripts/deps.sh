#!/usr/bin/env bash
# Installs every Debian package the project builds, tests or runs with.
# Safe to run again: only what is missing is installed.
set -euo pipefail

packages=(
  # toolchain (ccache: CMake uses it when present; the cache is the user's own)
  build-essential cmake ninja-build pkg-config git ccache
  clang-16 libclang-rt-16-dev
  # libraries; a package joins this list with the first target that uses it
  libasio-dev libsodium-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libopenh264-dev libx264-dev
  libsqlite3-dev libargon2-dev libcurl4-openssl-dev libturbojpeg0-dev
  libxcb1-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-xfixes0-dev libxcb-xtest0-dev
  libxcb-keysyms1-dev libxcb-shape0-dev
  # the desktop application's shell
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libyuv-dev
  xvfb x11-utils xterm xdotool iproute2 util-linux procps
  # the desktop pages' tests: headless Chromium driven from node (tests/web)
  chromium nodejs
  # the pages' Chinese texts in headless screenshots
  fonts-wqy-microhei
  # scripts/lint (the .clang-format is written for clang-format 14; clang-19 preprocesses
  # for the clang-tidy cache)
  clang-format-14 clang-tidy-19 clang-19 python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The machine's node may come with its own npm; Debian's nodejs needs the npm package.
if ! command -v npm >/dev/null; then
  missing+=(npm)
fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
