#!/bin/sh
# Writes a small libFuzzer corpus of profile-cache blobs into $1: empty, one
# category with entries, a repeated key, a name with a NUL byte, a truncated
# blob.
set -eu
out=$1
rm -rf "$out"
mkdir -p "$out"
printf '\000\000\000\000' >"$out/empty"
printf '\001\000\000\000\004\000\000\000conv\002\000\000\000\001\000\000\000k\002\000\000\000v1\000\000\000\000\000\000\000\000' >"$out/one_category"
printf '\002\000\000\000\002\000\000\000mm\001\000\000\000\001\000\000\000a\001\000\000\000x\003\000\000\000c\000d\002\000\000\000\001\000\000\000a\001\000\000\000y\001\000\000\000a\001\000\000\000z' >"$out/two_categories"
printf '\001\000\000\000\004\000\000\000conv\001\000\000\000\010\000\000\000short' >"$out/truncated"
