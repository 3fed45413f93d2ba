#!/bin/sh
# Makes a fresh libFuzzer corpus in $2 from the model files under $1 and its
# folders: each file three times, once per input file kind (the target's
# first byte).
set -eu
src=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
find "$src" -name '*.bin' | sort | while read -r f; do
  rel=${f#"$src"/}
  name=$(printf '%s' "${rel%.bin}" | tr / _)
  for k in 0 1 2; do
    { printf "\\00$k"; cat "$f"; } >"$out/$name.$k"
  done
done
