"""Writes the face-detect library's combined model packs over the SDK test
packs: u32 model count, u32 table offset, {u32 type bit, u32 size} per entry,
then the sub-packs back to back.

    make_facedetect_packs.py --contexts SDK_CONTEXT_PACK_DIR [--features DIR] --out DIR

Each pack of PACKS is written as DIR/NAME.pack; DIR/stamp marks the end."""
import argparse
import os
import struct

# type bit: sub-pack (SDK_CONTEXT_PACK_DIR/NAME.mem). A family whose packs
# the SDK build does not write gets STAND_IN, which its maker refuses.
STAND_IN = "attribute_plain"
ALL = [
    (0x1, "attribute"),          # pose: the landmark attribute context
    (0x2, "eye_status"),
    (0x4, "mouth_status"),
    (0x8, "minority"),
    (0x10, "blurness"),
    (0x20, "age_gender"),
    (0x40, "feat_gray"),         # feature (from --features)
    (0x80, "trk_flags3"),        # fast tracker (mode 3)
    (0x100, "trk_flags3"),       # robust tracker (mode 4)
    (0x200, "rect"),             # rect detector (mode 5)
    (0x1000, "det_flags1"),      # still-image detector (mode 0)
    (0x8000, "trk_v2_code0"),    # tracker (mode 6)
    (0x10000, "attribute"),      # smile
    (0x40000, "rc"),             # race
]

PACKS = {
    "all": ALL,
    "detector": [(0x1000, "det_flags1")],
    "trackers": [(0x80, "trk_flags3"), (0x8000, "trk_v2_code0")],
    "empty": [],
}


def combined(entries, table_offset=0):
    out = struct.pack("<II", len(entries), table_offset) + b"\0" * table_offset
    out += b"".join(struct.pack("<II", bit, len(blob)) for bit, blob in entries)
    return out + b"".join(blob for _, blob in entries)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--contexts", required=True)
    ap.add_argument("--features", default="")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    for name, entries in PACKS.items():
        blobs = []
        for bit, sub in entries:
            folder = a.features if bit == 0x40 and a.features else a.contexts
            path = os.path.join(folder, sub + ".mem")
            if not os.path.exists(path):
                path = os.path.join(a.contexts, STAND_IN + ".mem")
            with open(path, "rb") as f:
                blobs.append((bit, f.read()))
        with open(os.path.join(a.out, name + ".pack"), "wb") as f:
            f.write(combined(blobs))
    open(os.path.join(a.out, "stamp"), "w").close()


if __name__ == "__main__":
    main()
