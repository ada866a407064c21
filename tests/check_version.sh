#!/usr/bin/env bash
# Checks that the version of the newest release in CHANGELOG.md is the
# project's version, and that the CMake package version file, the pkg-config
# file and the shared library's SONAME (its major version) carry it too.
#
#   check_version.sh CHANGELOG.md PROJECT_VERSION BUILD_DIR path/to/libmessagebus.so
set -euo pipefail
changelog=${1:?usage: check_version.sh CHANGELOG.md VERSION BUILD_DIR LIBRARY}
version=${2:?}
build_dir=${3:?}
lib=${4:?}
fail() { echo "FAIL: $*" >&2; exit 1; }

# The first "## [X.Y.Z]" heading; "## [Unreleased]" holds what is not released yet.
released=$(sed -n 's/^## \[\([0-9][0-9.]*\)\].*/\1/p' "$changelog" | head -n 1)
[[ -n $released ]] || fail "no released version (## [X.Y.Z] - date) in $changelog"
[[ $released == "$version" ]] ||
  fail "newest release in $(basename "$changelog") is $released, the project's version is $version"
grep -q '^## \[Unreleased\]' "$changelog" || fail "no '## [Unreleased]' section in $changelog"

package=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/messagebusConfigVersion.cmake")
[[ $package == "$version" ]] || fail "messagebusConfigVersion.cmake has version '$package'"

pc=$(sed -n 's/^Version: //p' "$build_dir/messagebus.pc.in")
[[ $pc == "$version" ]] || fail "messagebus.pc has version '$pc'"

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == "libmessagebus.so.${version%%.*}" ]] || fail "SONAME is '$soname' for version $version"

echo "version: OK ($version in the changelog, package, pkg-config file; SONAME $soname)"
