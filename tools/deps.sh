#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if missing.
# Usage: tools/deps.sh [run|test|bench]
set -euo pipefail
what=${1:-run}
pkgs=(cmake ninja-build g++ make pkg-config gcc-arm-none-eabi picolibc-arm-none-eabi libmgba-dev libelf-dev libcapstone-dev libxbyak-dev libcli11-dev libpng-dev libsdl2-dev libzstd-dev
      libgtest-dev python3-dev pybind11-dev help2man git)
if [ "$what" = test ]; then
  # clang and its runtime (libFuzzer, sanitizers) for the fuzz targets.
  pkgs+=(cppcheck clang-format gdb-multiarch xvfb xauth tmux python3 python3-pytest python3-pytest-xdist
         man-db bsdextrautils dpkg-dev file sigrok-cli clang libclang-rt-dev)
fi
if [ "$what" = bench ]; then
  pkgs+=(time)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
