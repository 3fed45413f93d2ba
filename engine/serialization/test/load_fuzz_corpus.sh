#!/bin/sh
# Makes a fresh libFuzzer corpus in $2 from the model files under $1 and its
# folders: each file eight times, once per input file kind with and without
# a value reader (the target's first byte).
set -eu
src=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
find "$src" -name '*.bin' | sort | while read -r f; do
  rel=${f#"$src"/}
  name=$(printf '%s' "${rel%.bin}" | tr / _)
  for k in 0 1 2 3 4 5 6 7; do
    { printf "\\00$k"; cat "$f"; } >"$out/$name.$k"
  done
done
