#!/usr/bin/env bash
# Installs what is missing, builds trevanik and parvolet, and runs trevanik from the folder "run/".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# The same folder and the same settings as scripts/test.sh (unity build, LLVM's linker where it is
# installed), so that each script reuses what the other built. A first configure leaves the tests
# out; a folder that is already configured keeps its settings (those of scripts/test.sh included),
# since changing them here would rebuild what the test script built.
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREVANIK_BUILD_TESTS=OFF \
    -DCMAKE_UNITY_BUILD=ON
fi
cmake --build build -j "$(nproc)" --target trevanik parvolet

mkdir -p run
if [[ ! -f run/config.json ]]; then
  cp config.example.json run/config.json
  echo "run.sh: created run/config.json from config.example.json; edit it for your OBS Studio"
fi
# An empty schedule (the form a commit from the console writes), so that the first start finds a
# schedule file to load and watch.
if [[ ! -e run/schedule.json && ! -L run/schedule.json ]]; then
  printf '{\n  "version": "1.0",\n  "scheduleName": "Schedule",\n  "schedule": []\n}' >run/schedule.json
  echo "run.sh: created an empty run/schedule.json"
fi
cd run
exec ../build/main/trevanik "$@"
