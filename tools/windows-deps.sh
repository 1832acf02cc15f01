#!/usr/bin/env bash
# Cross-builds the libraries the Windows build needs that are not header-only,
# from Debian's own sources, into a cache folder (default .deps/windows).
# A second run with the cache in place does nothing.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PREFIX="${ZELKOR_WIN_DEPS:-$ROOT/.deps/windows}"
WORK="$PREFIX/src"
TOOLCHAIN="$ROOT/cmake/mingw-w64-x86_64.cmake"
STAMP="$PREFIX/.complete-v1"

[ -f "$STAMP" ] && exit 0
mkdir -p "$PREFIX/include" "$PREFIX/lib" "$WORK"

# nlohmann-json is header-only, but its own CMake package points at
# /usr/include, which must never be on the mingw include path.
rm -rf "$PREFIX/include/nlohmann"
cp -r /usr/include/nlohmann "$PREFIX/include/nlohmann"

# libyaml from Debian's source package.
if [ ! -f "$PREFIX/lib/libyaml.a" ]; then
  rm -rf "$WORK/libyaml" && mkdir -p "$WORK/libyaml"
  (cd "$WORK/libyaml" && apt-get source -qq libyaml >/dev/null 2>&1)
  src="$(find "$WORK/libyaml" -maxdepth 1 -mindepth 1 -type d -name 'libyaml-*' | head -1)"
  [ -n "$src" ] || { echo "windows-deps: apt-get source libyaml failed" >&2; exit 1; }
  cmake -S "$src" -B "$WORK/libyaml-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DINSTALL_CMAKE_DIR=lib/cmake/yaml \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" >/dev/null
  cmake --build "$WORK/libyaml-build" >/dev/null
  cmake --install "$WORK/libyaml-build" >/dev/null
fi

# GoogleTest and GoogleMock from Debian's packaged sources.
if [ ! -f "$PREFIX/lib/libgtest.a" ]; then
  cmake -S /usr/src/googletest -B "$WORK/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" >/dev/null
  cmake --build "$WORK/gtest-build" >/dev/null
  cmake --install "$WORK/gtest-build" >/dev/null
fi

rm -rf "$WORK"
touch "$STAMP"
