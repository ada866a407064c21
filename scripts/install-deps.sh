#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any are missing: with
# apt-get as root, through sudo where available, else says what to run.
set -euo pipefail
packages=(cmake ninja-build g++ make binutils libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
          clang libclang-rt-14-dev valgrind pkg-config prometheus-cpp-dev libsystemd-dev dpkg-dev
          nlohmann-json3-dev nats-server libnats-dev libssl-dev libzmq3-dev gnuplot-nox
          iceoryx libiceoryx-posh-dev libiceoryx-hoofs-dev
          clang-format-14 clang-tidy-14 doxygen)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "Missing packages; run as root: apt-get install -y ${missing[*]}" >&2
  exit 1
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
