#!/bin/sh
# Seeds of the pack fuzzer: the build's memory packs, each behind the flag
# bytes that read it (fallback packs without a key) and a few variants.
set -eu
packs=$1
out=$2
mkdir -p "$out"
seed() {  # flag byte (octal), pack, name
  { printf "\\$1"; cat "$2"; } > "$out/$3"
}
for p in "$packs"/*.mem; do
  name=$(basename "$p" .mem)
  case $name in
    *_fallback) base=001 ;;
    *) base=000 ;;
  esac
  seed $base "$p" "$name"
  seed 002 "$p" "$name.in_place"
  seed 014 "$p" "$name.fixed_sdk_graph"
  case $name in
    *_default) seed 030 "$p" "$name.fixed_checksums" ;;
  esac
done
