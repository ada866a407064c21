#!/usr/bin/env bash
# Installs a build the way the README's install section says, by running its
# lines as written with HOME in a temporary directory, then uses the install
# the way an application would: the examples built against the installed
# CMake package and a program built with messagebus.pc (both made by those
# lines), a consumer whose project default is C++14, and the installed
# messagebusd with a runtime directory of its own; it checks that what the
# example publisher, the pkg-config built one and the installed `mbus pub`
# push reaches the example subscribers and `mbus sub`.
#
#   scripts/check-install.sh [BUILD_DIR]        default: build/default
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/default}
topic=install/check

work=$(mktemp -d "${TMPDIR:-/tmp}/messagebus-install.XXXXXX")
# Ends the programs this script started and still runs (its own jobs, by
# process id), then removes everything it made.
cleanup() {
  local pid
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  for pid in $(jobs -p); do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "check-install: $*" >&2
  exit 1
}

# Waits up to 20 s for a line of FILE that starts with TEXT.
wait_for_line() {
  local file=$1 text=$2
  for _ in $(seq 200); do
    grep -q "^$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line '$text' in $file: $(tr '\n' '|' <"$file")"
}

# Waits up to 20 s for background process PID to end with status 0.
wait_for_exit() {
  local pid=$1 what=$2
  for _ in $(seq 200); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" || fail "$what exited with status $?"
      return 0
    fi
    sleep 0.1
  done
  fail "$what did not finish"
}

# The README's lines refer to build/default and examples/ in the source tree
# and write to build/; a tree of links keeps the real one untouched.
tree=$work/tree
mkdir -p "$tree/build" "$work/home"
ln -s "$(pwd)/examples" "$tree/examples"
ln -s "$(cd "$build_dir" && pwd)" "$tree/build/default"
lines=$(awk '/^<!-- install-check:begin/ { inside = 1; next }
             /^<!-- install-check:end/ { inside = 0 }
             inside && !/^```/' README.md)
[ -n "$lines" ] || fail "no install-check lines in README.md"

echo "check-install: the README's install lines, with HOME=$work/home"
(cd "$tree" && env -u PKG_CONFIG_PATH HOME="$work/home" bash -euo pipefail -c "$lines") >"$work/readme.out" 2>&1 ||
  fail "the README's install lines failed: $(tail -n 20 "$work/readme.out")"
prefix=$work/home/.local
examples=$tree/build/examples
pc_publisher=$tree/build/publisher

[ "$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=cxx_std messagebus)" = c++17 ] ||
  fail "messagebus.pc does not state the language level the headers need"

echo "check-install: a consumer whose project default is C++14"
mkdir -p "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 14)
find_package(messagebus CONFIG REQUIRED)
add_executable(consumer consumer.cpp)
target_link_libraries(consumer PRIVATE messagebus::messagebus)
CMAKE
cat >"$work/consumer/consumer.cpp" <<'CXX'
#include <messagebus/message_bus.h>
int main() {
    std::shared_ptr<message_bus::IProviderFactory> factory;
    return message_bus::ToInt(message_bus::ResultCode::Ok) + (factory ? 1 : 0);
}
CXX
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer/build" >"$work/consumer.out" 2>&1 ||
  fail "the C++14 consumer did not build: $(tail -n 20 "$work/consumer.out")"
"$work/consumer/build/consumer" || fail "the C++14 consumer failed"

export RUX_IPC_DIR=$work/ipc
"$prefix/bin/messagebusd" >"$work/daemon.out" &
wait_for_line "$work/daemon.out" ready

echo "check-install: example subscriber and publisher through the installed messagebusd"
"$examples/subscriber" "$topic" 3 >"$work/subscriber.out" &
subscriber=$!
wait_for_line "$work/subscriber.out" "subscribed to $topic"
timeout 20 "$examples/publisher" "$topic" 3 >/dev/null || fail "the example publisher failed"
wait_for_exit "$subscriber" "the example subscriber"
expected=$(printf 'subscribed to %s\n%s 1\n%s 2\n%s 3' "$topic" "$topic" "$topic" "$topic")
[ "$(cat "$work/subscriber.out")" = "$expected" ] ||
  fail "the example subscriber got: $(tr '\n' '|' <"$work/subscriber.out")"

echo "check-install: example await_bundle stops its runner from its callback"
"$examples/await_bundle" "$topic" 2 >"$work/await.out" &
subscriber=$!
wait_for_line "$work/await.out" "awaiting 2 on $topic"
timeout 20 "$examples/publisher" "$topic" 3 >/dev/null || fail "the example publisher failed"
wait_for_exit "$subscriber" "the example await_bundle"
expected=$(printf 'awaiting 2 on %s\n%s 1\n%s 2' "$topic" "$topic" "$topic")
[ "$(cat "$work/await.out")" = "$expected" ] ||
  fail "the example await_bundle got: $(tr '\n' '|' <"$work/await.out")"

echo "check-install: installed mbus sub and mbus pub, and the pkg-config built publisher"
"$prefix/bin/mbus" sub --name check "$topic" --count 3 >"$work/mbus_sub.out" 2>"$work/mbus_sub.err" &
subscriber=$!
wait_for_line "$work/mbus_sub.err" "mbus sub: subscribed"
timeout 20 "$prefix/bin/mbus" pub "$topic" 7 8 >/dev/null || fail "mbus pub failed"
timeout 20 "$pc_publisher" "$topic" 1 >/dev/null || fail "the pkg-config built publisher failed"
wait_for_exit "$subscriber" "mbus sub"
[ "$(cat "$work/mbus_sub.out")" = "$(printf '%s 7\n%s 8\n%s 1' "$topic" "$topic" "$topic")" ] ||
  fail "mbus sub got: $(tr '\n' '|' <"$work/mbus_sub.out")"

echo "check-install: passed"
