#!/usr/bin/env bash
# Builds the API reference of the installed headers with Doxygen
# (docs/Doxyfile) into build/docs/html, and fails on any warning, such as a
# public declaration without documentation.
#
#   scripts/build-docs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v doxygen >/dev/null || { echo "docs: doxygen is missing (make deps)" >&2; exit 1; }
MESSAGEBUS_VERSION=$(sed -n 's/^project(messagebus VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
export MESSAGEBUS_VERSION
rm -rf build/docs
mkdir -p build/docs
doxygen docs/Doxyfile || { echo "docs: fix the warnings above" >&2; exit 1; }
echo "docs: build/docs/html/index.html"
