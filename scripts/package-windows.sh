#!/usr/bin/env bash
# Builds the Windows program and writes dist/velmo-hub-0.1.0-win64.zip with the installed folder:
# velmo-hub.exe, the WebView2 loader and app-image/Velmo Hub/ (where the installation puts the hub
# server's launcher, "Velmo Hub.exe").
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-win
bash scripts/fetch-webview2-sdk.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DVELMO_WERROR=ON >/dev/null
cmake --build "$build" -j2 --target velmo-hub
version=$(sed -n 's/^project(VelmoHub VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage="$build/package/velmo-hub-$version-win64"
rm -rf "$build/package"
cmake --install "$build" --prefix "$stage" >/dev/null
x86_64-w64-mingw32-strip "$stage/velmo-hub.exe"
mkdir -p dist
archive="$PWD/dist/velmo-hub-$version-win64.zip"
rm -f "$archive"
# Python's zipfile: no zip tool is needed on the machine.
python3 - "$build/package" "velmo-hub-$version-win64" "$archive" <<'PY'
import os, sys, zipfile
base, top, archive = sys.argv[1:4]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, files in os.walk(os.path.join(base, top)):
        rel = os.path.relpath(folder, base)
        if not files and not dirs:
            z.write(folder, rel + "/")
        for name in sorted(files):
            z.write(os.path.join(folder, name), os.path.join(rel, name))
PY
echo "wrote $archive"
