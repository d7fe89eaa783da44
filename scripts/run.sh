#!/usr/bin/env bash
# Installs what is missing, builds trevanik and parvolet, and runs trevanik from the folder "run/".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target trevanik parvolet

mkdir -p run
if [[ ! -f run/config.json ]]; then
  cp config.example.json run/config.json
  echo "run.sh: created run/config.json from config.example.json; edit it for your OBS Studio"
fi
cd run
exec ../build/main/trevanik "$@"
