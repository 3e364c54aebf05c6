#!/usr/bin/env bash
# Installs what is missing, builds the standalone application, gives a new user example models, and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARELON_BUILD_TESTS=OFF
cmake --build build -j "$(nproc)" --target Varelon_Standalone make-example-models

models="${XDG_CONFIG_HOME:-$HOME/.config}/Fenwa/Varelon/models"
if ! compgen -G "$models/*.pt" > /dev/null; then
    mkdir -p "$models"
    build/tools/make-example-models "$models"
fi

exec build/Source/Varelon_artefacts/RelWithDebInfo/Standalone/Varelon
