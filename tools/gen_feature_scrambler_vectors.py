#!/usr/bin/python3
"""Writes sdk/attribute/test/scrambler_vectors.h: keystreams of the feature
scrambler for a few lengths, from a Python model of its generator (an RC4
output stage whose key bytes come from xorshift32 seeded with the length,
and a length-dependent drop), with the seed of sdk/attribute's
feature_format.h.

    gen_feature_scrambler_vectors.py OUT.h
"""
import os
import re
import sys

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sdk", "attribute",
                      "include", "sdk", "attribute", "feature_format.h")
LENGTHS = [0, 1, 4, 512, 2048]
M32 = 0xFFFFFFFF


def feature_seed(path=HEADER):
    """The built-in seed: the #else branch's one-line constant."""
    with open(path, encoding="ascii") as f:
        for line in f:
            m = re.match(r"^\s*constexpr uint32_t kFeatureSeed = (0x[0-9a-fA-F]+)u;\s*$", line)
            if m:
                return int(m.group(1), 16)
    raise ValueError("no kFeatureSeed literal in " + path)


def step(g):
    g ^= (g << 13) & M32
    g ^= g >> 17
    g ^= (g << 5) & M32
    return g


def keystream(n, seed):
    s = list(range(256))
    g = (n & M32) ^ seed
    j = 0
    for i in range(256):
        g = step(g)
        key = (g >> (8 * (i % 4))) & 0xFF
        j = (j + s[i] + key) % 256
        s[i], s[j] = s[j], s[i]
    drop = (step(g) & 0xFFF) + 800
    i = j = 0
    for _ in range(drop):
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
    out = bytearray(n)
    for k in range(n):
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out[k] = s[(s[i] + s[j]) % 256]
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    seed = feature_seed()
    lines = ["// Written by tools/gen_feature_scrambler_vectors.py; do not edit.",
             "#pragma once", "#include <cstdint>", "#include <vector>", "",
             "namespace scrambler_vectors {", "",
             "constexpr uint32_t kSeed = 0x%08xu;" % seed, "",
             "struct Vector {", "    uint64_t length;", "    std::vector<uint8_t> keystream;",
             "};", "", "inline const std::vector<Vector>& vectors() {",
             "    static const std::vector<Vector> v = {"]
    for n in LENGTHS:
        ks = keystream(n, seed)
        lines.append("        {%d, {" % n)
        for k in range(0, n, 16):
            lines.append("            " + ", ".join("0x%02x" % b for b in ks[k:k + 16]) + ",")
        lines.append("        }},")
    lines += ["    };", "    return v;", "}", "", "}  // namespace scrambler_vectors", ""]
    with open(sys.argv[1], "w", encoding="ascii") as f:
        f.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
