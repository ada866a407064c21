#!/usr/bin/env bash
# Checks the built client library: its SONAME, the .product_name section that
# identifies the build, and that it exports the public API and nothing else.
set -euo pipefail
lib=${1:?usage: check_library_exports.sh path/to/libmessagebus.so}
fail() { echo "FAIL: $*" >&2; exit 1; }

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname =~ ^libmessagebus\.so\.[0-9]+$ ]] || fail "SONAME is '$soname'"

# [Nr] Name Type Address Offset / Size EntSize Flags Link Info Align (wide: one line)
section=$(readelf -W -S "$lib" | grep ' \.product_name ') || fail "no .product_name section"
read -r size_hex flags align < <(echo "$section" | sed 's/^.*\]//' | awk '{print $5, $7, $NF}')
size=$((16#$size_hex))
[[ $flags == *A* ]] || fail ".product_name is not allocated (flags $flags)"
# SHF_GNU_RETAIN shows as R, or as o (OS-specific) in older readelf.
[[ $flags == *R* || $flags == *o* ]] || fail ".product_name is not marked for retention (flags $flags)"
[[ $align == 16 ]] || fail ".product_name is aligned to $align"
[[ $size == 42 ]] || fail ".product_name holds $size bytes"

symbol=$(nm -D --defined-only "$lib" | awk '$3 == "sdkProdName" {print $2}')
[[ $symbol == R ]] || fail "sdkProdName is not an exported read-only object ($symbol)"
text=$(objcopy -O binary --only-section=.product_name "$lib" /dev/stdout | tr -d '\0')
[[ ${#text} == 41 ]] || fail "product name '$text' is not 41 characters"
[[ $text =~ ^RuxOS-SDK-[A-Za-z]+-Platform:[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  fail "product name '$text' has the wrong form"

exports=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3-)
unexpected=$(echo "$exports" |
  grep -vE '^(message_bus::|(vtable|typeinfo|typeinfo name|non-virtual thunk to) for message_bus::|non-virtual thunk to message_bus::|sdkProdName$)' || true)
[[ -z $unexpected ]] || fail "unexpected exports:"$'\n'"$unexpected"
for required in 'message_bus::InitConnection(' 'message_bus::MessageBusClient::Instance()' \
                'message_bus::MessageBusClient::WaitLoop(' 'vtable for message_bus::MessageBusClient'; do
  grep -qF "$required" <<<"$exports" || fail "missing export $required"
done
echo "library exports: OK ($soname, product name $text)"
