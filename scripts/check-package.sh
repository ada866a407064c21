#!/usr/bin/env bash
# Checks the Debian package that `make package` built: the files it must hold,
# the unit's readiness type and daemon path, dependencies that dpkg-shlibdeps
# found (runtime libraries only, no -dev package), and that the programs run
# from the unpacked package: the daemon starts in a runtime directory of its
# own and `mbus stat --json` reads it.
#
#   scripts/check-package.sh [PACKAGE_BUILD_DIR]     default: build/package
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/package}

fail() {
  echo "check-package: $*" >&2
  exit 1
}

shopt -s nullglob
debs=("$build_dir"/messagebus_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one messagebus_*.deb in $build_dir, found ${#debs[@]}"
deb=${debs[0]}

work=$(mktemp -d "${TMPDIR:-/tmp}/messagebus-package.XXXXXX")
daemon=
cleanup() {
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
libdir=$(printf '%s\n' "$contents" | sed -n 's|^\(/usr/lib/[^/]*\)/libmessagebus\.so\.1$|\1|p')
[ -n "$libdir" ] || fail "no libmessagebus.so.1 under /usr/lib"
for file in /usr/bin/messagebusd /usr/bin/mbus "$libdir/libmessagebus.so" "$libdir/librux_platform.so.1" \
            /usr/include/messagebus/message_bus.h /usr/include/rux/ipc.h \
            "$libdir/pkgconfig/messagebus.pc" "$libdir/cmake/messagebus/messagebusConfig.cmake" \
            /usr/lib/systemd/user/messagebusd.service; do
  printf '%s\n' "$contents" | grep -qxF "$file" || fail "$file is missing from $deb"
done

depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libstdc++6 libfmt libprometheus-cpp-pull libsystemd0; do
  [[ ",$depends" == *", $package"* || "$depends" == "$package"* ]] || fail "Depends lacks $package: $depends"
done
[[ "$depends" != *-dev* ]] || fail "Depends names a -dev package: $depends"

dpkg-deb -x "$deb" "$work/root"
unit=$work/root/usr/lib/systemd/user/messagebusd.service
grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
grep -qx 'ExecStart=/usr/bin/messagebusd' "$unit" || fail "the unit does not start /usr/bin/messagebusd"

# The unpacked programs find their libraries through their RPATH.
mkdir -m 700 "$work/ipc"
export RUX_IPC_DIR=$work/ipc
"$work/root/usr/bin/messagebusd" --connection package.check >"$work/daemon.out" 2>&1 &
daemon=$!
for _ in $(seq 100); do
  grep -qx ready "$work/daemon.out" && break
  sleep 0.1
done
grep -qx ready "$work/daemon.out" || fail "the packaged messagebusd did not start: $(cat "$work/daemon.out")"
stat=$("$work/root/usr/bin/mbus" stat --json --connection package.check) ||
  fail "the packaged mbus could not read the packaged daemon"
[[ "$stat" == *'"federation": null'* ]] || fail "unexpected mbus stat output: $stat"
echo "check-package: $(basename "$deb") holds what it should and runs; Depends: $depends"
