#!/usr/bin/env bash
# Installs every package that building, running and testing trevanik and parvolet need on Debian 12.
# Quick when everything is already there: it only calls apt-get/npm for what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # build and tests
  build-essential cmake ninja-build ccache lld pkg-config git libgtest-dev libgmock-dev binutils
  # fuzz targets: clang with libFuzzer and the sanitizer run-times
  clang-14 libclang-rt-14-dev
  # libraries
  nlohmann-json3-dev libfmt-dev libboost1.81-dev libssl-dev zlib1g-dev
  # status window
  qt6-base-dev qt6-qpa-plugins libxcb1-dev xvfb xauth imagemagick
  # web pages drawn on a private X display and read back through shared memory, their sound
  # recorded from a sound server of the run's own
  libxcb-shm0-dev pulseaudio-utils
  # segmenter: FFmpeg headers at build time, the libraries and the ffmpeg command at run time and in tests
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  # capture layer and live preview: encoders, audio capture, WebRTC transport
  libvpx-dev libopus-dev libpulse-dev pulseaudio libnice-dev libsrtp2-dev libglib2.0-dev
  # browser tests, the second WebRTC peer and the real OBS Studio peer
  python3-aiortc chromium fonts-dejavu-core fonts-noto-color-emoji obs-studio libgl1-mesa-dri iproute2 openssl curl
  # browser libraries of the console
  nodejs
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's own nodejs comes without npm; the machine's nodejs may bring its own.
if ! command -v npm >/dev/null; then
  SUDO=""; if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# Browser libraries and test tools from the committed lock file (exact versions).
if [[ -f package-lock.json ]]; then
  if [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
