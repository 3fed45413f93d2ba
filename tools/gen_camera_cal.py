#!/usr/bin/python3
"""Writes the calibration memories, side files and expected records that the
camera module parser tests read (camera/modules/eeprom/test/data/).

Everything here is computed independently of the C++ parsers: the memories
are laid out field by field, CRCs are computed here (and checked against
python3-crcmod), and the expected records are built byte by byte with float32
arithmetic through numpy. Every record starts as 0xA5 bytes, as the tests
pre-fill them, so what an operation clears and writes is visible.

cases.txt lists one scenario per line:
  lib op memory size_delta sideset expected_record status0,...,status10
Each scenario runs in a fresh process: the library is opened, the operation
called once on a buffer of exactly (memory size + size_delta) bytes, the
record compared with the expected one and the eleven status words read back.

Run: /usr/bin/python3 tools/gen_camera_cal.py  (from the top of the tree)
"""
import os
import random
import shutil
import struct

import crcmod.predefined
import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "camera", "modules", "eeprom", "test", "data")
F32 = np.float32
FILL = 0xA5
CAM = "data/vendor/camera"
DUALCAL = "mnt/vendor/persist/camera/dualcal"
VENDOR = "vendor/etc/camera"

# ---------------------------------------------------------------- CRC rules

def crc16_msb(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8005) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def reflect(v, bits):
    return int(format(v, "0%db" % bits)[::-1], 2)


def crc16_reflected(data):
    return reflect(crc16_msb(bytes(reflect(b, 8) for b in data)), 16)


def check_crc_rules():
    buypass = crcmod.predefined.mkPredefinedCrcFun("crc-16-buypass")
    arc = crcmod.predefined.mkPredefinedCrcFun("crc-16")
    assert crc16_msb(b"123456789") == 0xFEE8 == buypass(b"123456789")
    assert crc16_reflected(b"123456789") == 0xBB3D == arc(b"123456789")
    rng = random.Random(7)
    for n in (0, 1, 2, 37, 300):
        data = bytes(rng.randrange(256) for _ in range(n))
        assert crc16_msb(data) == buypass(data) and crc16_reflected(data) == arc(data)


def put16(m, at, v):
    m[at] = (v >> 8) & 0xFF
    m[at + 1] = v & 0xFF


def be16(m, at):
    return m[at] << 8 | m[at + 1]


def seal(m, first, last, crc_at, reflected=False):
    data = bytes(m[first:last + 1])
    put16(m, crc_at, crc16_reflected(data) if reflected else crc16_msb(data))


def break_crc(m, first, last, crc_at):
    data = bytes(m[first:last + 1])
    bad = (be16(m, crc_at) ^ 0x0101) & 0xFFFF
    assert bad not in (crc16_msb(data), crc16_reflected(data))
    put16(m, crc_at, bad)


# ---------------------------------------------------------------- records

class Record:
    """A framework record as the test leaves it: 0xA5 wherever nothing wrote."""

    def __init__(self, size, clear=None):
        self.b = bytearray([FILL] * size)
        if clear is not None:
            self.clear(*clear)

    def clear(self, first, count):
        self.b[first:first + count] = bytes(count)

    def u8(self, at, v):
        self.b[at] = v

    def u16(self, at, v):
        self.b[at:at + 2] = struct.pack("<H", v)

    def u32(self, at, v):
        self.b[at:at + 4] = struct.pack("<I", v)

    def f32(self, at, v):
        self.b[at:at + 4] = struct.pack("<f", F32(v))

    def text(self, field, s):
        raw = s.encode("latin-1")
        assert len(raw) < 40
        at = 40 * field
        self.b[at:at + len(raw) + 1] = raw + b"\0"


WB_SIZE, LSC_SIZE, AF_SIZE, PDAF_SIZE, MNF_SIZE, AEC_SIZE, STEREO_SIZE = 20, 3568, 156, 5168, 400, 520, 2053
F_INTEGRATOR, F_SERIAL, F_REVISION, F_PART, F_ACTUATOR, F_LENS, F_FACTORY, F_LINE, F_DATE = 0, 1, 3, 4, 5, 6, 7, 8, 9
MNF, WB, AF, LSC, PDAF, DUAL, OIS, STEREO, XTALK = range(9)
REC_SIZE = {"mnf": MNF_SIZE, "wb": WB_SIZE, "af": AF_SIZE, "lsc": LSC_SIZE, "pdaf": PDAF_SIZE, "dual": AEC_SIZE,
            "stereo": STEREO_SIZE}
OP_WORD = {"mnf": MNF, "wb": WB, "af": AF, "lsc": LSC, "pdaf": PDAF, "dual": DUAL, "stereo": STEREO}


def statuses(**words):
    s = [-1] * 8 + [0, 0, 0]
    for k, v in words.items():
        s[{"mnf": MNF, "wb": WB, "af": AF, "lsc": LSC, "pdaf": PDAF, "dual": DUAL, "stereo": STEREO,
           "xtalk": XTALK}[k]] = v
    return s


def ratio16(code):
    return F32(code) / F32(16384)


def wb_record_written(rec, unit, golden):
    rec.u32(0, 1)
    rec.u32(4, 3)
    for i in range(3):
        rec.f32(8 + 4 * i, F32(unit[i]) / F32(golden[i]))


# ---------------------------------------------------------------- s5kjn1 / hi1634q

JN1_SIZE, HI_SIZE = 14791, 4389
JN1_LENS = {0: "XuYe", 32: "Sunnys", 41: "Sunny 39292A-400", 66: "Largan 50281A3", 96: "SEMCO", 128: "ZET",
            129: "AAC 505265C01", 160: "Genius", 192: "AAC", 224: "Kolen"}
JN1_ACTUATOR = {0xFF: "N/A", 48: "Dongwoo"}
JN1_INTEGRATOR = {b"OF": "Ofilm", b"QT": "Qtech", b"SE": "Semco", b"SU": "Sunny"}
HI_LENS = {0: "XuYe", 32: "Sunnys", 64: "Largan", 96: "SEMCO", 128: "ZET", 130: "AAC", 192: "AAC", 160: "Genius",
           224: "Kolen", 226: "OF1630A"}
HI_ACTUATOR = {0xFF: "N/A"}
HI_INTEGRATOR = {b"OF": "OFilm", b"QT": "Qtech", b"SU": "Sunny"}

JN1_BLOCKS = {  # name: (first, last, crc_at)
    "mnf": (0, 36, 37), "af": (39, 62, 63), "wb": (65, 107, 108), "lsc": (247, 2014, 2015),
    "pdaf": (2017, 2909, 2910), "dcc": (2912, 3013, 3014), "afsync": (6390, 6405, 6406),
    "xtc": (6429, 9040, 9041), "sxtc": (9043, 9810, 9811), "pdxtc": (9813, 13812, 13813),
    "swggc": (13815, 14440, 14441),
}
HI_BLOCKS = {k: JN1_BLOCKS[k] for k in ("mnf", "wb", "lsc")}


def identity_fields(m, serial, lens=41, actuator=48, integrator=b"SU"):
    m[0] = 0x1B
    m[3:11] = b"JN1A07QX"
    m[11] = actuator
    m[12] = lens
    m[13:15] = integrator
    m[15:17] = b"F3"
    m[17] = 7
    m[18:21] = bytes([23, 5, 17])
    m[21:37] = serial


def wb_fields(m, golden, unit, tol):
    m[71:75] = bytes(tol)
    for i in range(3):
        put16(m, 83 + 2 * i, golden[i])
        put16(m, 97 + 2 * i, unit[i])


def jn1_memory(rng, size=JN1_SIZE, blocks=JN1_BLOCKS, serial=None, pdaf=(17, 13, 10, 12), **kw):
    m = bytearray(rng.randrange(256) for _ in range(size))
    identity_fields(m, serial if serial is not None else bytes(rng.randrange(256) for _ in range(16)),
                    **kw.get("ids", {}))
    wb_fields(m, kw.get("golden", (0x2000, 0x2000, 0x4000)), kw.get("unit", (0x2100, 0x1F00, 0x3FF0)),
              kw.get("tol", (125, 125, 125, 125)))
    if "af" in blocks:
        macro, inf = kw.get("macro_inf", (700, 220))
        put16(m, 41, macro << 6 | rng.randrange(64))
        put16(m, 43, inf << 6 | rng.randrange(64))
        for i, (dist, pos) in enumerate([(100, 690), (300, 450), (1500, 260), (65535, 215)]):
            put16(m, 6390 + 4 * i, dist)
            put16(m, 6392 + 4 * i, pos << 6 | rng.randrange(64))
        w, h, dw, dh = pdaf
        m[2017:2020] = bytes([0x11, 0x22, 0x01])
        put16(m, 2020, 0x0102)
        put16(m, 2022, w)
        put16(m, 2024, h)
        put16(m, 2912, 8)
        put16(m, 2914, dw)
        put16(m, 2916, dh)
    for i, name in enumerate(blocks):
        seal(m, *blocks[name], reflected=i % 2 == 1)
    return m


def mnf_expected(rec, m, lens_table, actuator_table, integrator_table):
    rec.text(F_REVISION, "0x%x" % m[0])
    rec.text(F_PART, "SC" + bytes(m[3:11]).decode("latin-1"))
    rec.text(F_ACTUATOR, actuator_table.get(m[11], "Unknown"))
    rec.text(F_LENS, lens_table.get(m[12], "Unknown"))
    rec.text(F_INTEGRATOR, integrator_table.get(bytes(m[13:15]), "Unknown"))
    rec.text(F_FACTORY, bytes(m[15:17]).decode("latin-1"))
    rec.text(F_LINE, "%u" % m[17])
    rec.text(F_DATE, "20%u/%u/%u" % (m[18], m[19], m[20]))
    rec.text(F_SERIAL, bytes(m[21:37]).hex())


def crc_ok(m, block):
    first, last, at = block
    data = bytes(m[first:last + 1])
    return be16(m, at) in (crc16_msb(data), crc16_reflected(data))


def jn1_like_wb(m, rec, blocks):
    """White balance of the s5kjn1 and hi1634q rules; returns the status."""
    if not crc_ok(m, blocks["wb"]):
        return 1
    tol = [F32(m[71 + i]) / F32(1000) for i in range(4)]
    golden = [ratio16(be16(m, 83 + 2 * i)) for i in range(3)]
    unit = [ratio16(be16(m, 97 + 2 * i)) for i in range(3)]
    ok = (F32(golden[0] - tol[0]) <= unit[0] <= F32(golden[0] + tol[1]) and
          F32(golden[1] - tol[2]) <= unit[1] <= F32(golden[1] + tol[3]))
    if not ok:
        return 2
    wb_record_written(rec, unit, golden)
    return 0


def jn1_expected(op, m, size_ok=True):
    """(record, status words) after one s5kjn1 operation in a fresh process."""
    rec = Record(REC_SIZE[op], clear=(0, REC_SIZE[op]))
    if not size_ok:
        return rec, statuses(**{op: 3})
    B = JN1_BLOCKS
    if op == "mnf":
        if not crc_ok(m, B["mnf"]):
            return rec, statuses(mnf=1)
        mnf_expected(rec, m, JN1_LENS, JN1_ACTUATOR, JN1_INTEGRATOR)
        return rec, statuses(mnf=0)
    if op == "wb":
        st = jn1_like_wb(m, rec, B)
        xtalk = 0
        if st == 0 and not all(crc_ok(m, B[k]) for k in ("xtc", "sxtc", "pdxtc", "swggc")):
            xtalk = 1
        return rec, statuses(wb=st, xtalk=xtalk)
    if op == "af":
        if not crc_ok(m, B["af"]) or not crc_ok(m, B["afsync"]):
            return rec, statuses(af=1)
        rec.u32(128, 4)
        for i in range(4):
            rec.u32(8 + 12 * i, be16(m, 6390 + 4 * i) // 10)
            rec.u16(12 + 12 * i, be16(m, 6392 + 4 * i) >> 6)
        macro, inf = be16(m, 41) >> 6, be16(m, 43) >> 6
        if inf >= macro:
            return rec, statuses(af=2)
        rec.u16(4, macro)
        rec.u16(6, inf)
        rec.u32(0, 1)
        rec.f32(132, 0.12)
        rec.f32(136, -0.08)
        return rec, statuses(af=0)
    if op == "lsc":
        if not crc_ok(m, B["lsc"]):
            return rec, statuses(lsc=1)
        for c in range(4):
            for i in range(221):
                rec.f32(12 + 884 * c + 4 * i, be16(m, 247 + 442 * c + 2 * (220 - i)))
        rec.u32(0, 1)
        rec.u32(4, 3)
        rec.u16(8, 221)
        return rec, statuses(lsc=0)
    if op == "pdaf":
        if not crc_ok(m, B["pdaf"]) or not crc_ok(m, B["dcc"]):
            return rec, statuses(pdaf=1)
        w, h, dw, dh = be16(m, 2022), be16(m, 2024), be16(m, 2914), be16(m, 2916)
        rec.u16(4, be16(m, 2020))
        rec.u16(6, w)
        rec.u16(8, h)
        rec.u16(3262, be16(m, 2912))
        rec.u16(3264, dw)
        rec.u16(3266, dh)
        if w > 25 or h > 19 or dw * dh > 200:
            return rec, statuses(pdaf=3)
        n = w * h
        for i in range(n):
            rec.u16(10 + 2 * i, be16(m, 2026 + 2 * i))
            rec.u16(960 + 2 * i, be16(m, 2026 + 2 * n + 2 * i))
        for i in range(dw * dh):
            rec.u16(2860 + 2 * i, be16(m, 2918 + 2 * i))
        rec.u32(0, 1)
        return rec, statuses(pdaf=0)
    raise ValueError(op)


def hi_expected(op, m, size_ok=True):
    if op == "mnf":
        rec = Record(MNF_SIZE)
    elif op == "wb":
        rec = Record(WB_SIZE, clear=(0, 4))
    else:
        rec = Record(LSC_SIZE)
    if not size_ok:
        return rec, statuses(**{op: 3})
    if op == "mnf":
        if not crc_ok(m, HI_BLOCKS["mnf"]):
            return rec, statuses(mnf=1)
        mnf_expected(rec, m, HI_LENS, HI_ACTUATOR, HI_INTEGRATOR)
        return rec, statuses(mnf=0)
    if op == "wb":
        return rec, statuses(wb=jn1_like_wb(m, rec, HI_BLOCKS))
    if not crc_ok(m, HI_BLOCKS["lsc"]):
        return rec, statuses(lsc=1)
    for c in range(4):
        for i in range(221):
            rec.f32(12 + 884 * c + 4 * i, be16(m, 247 + 442 * c + 2 * i))
    rec.u32(0, 1)
    rec.u32(4, 3)
    rec.u16(8, 221)
    return rec, statuses(lsc=0)


# ---------------------------------------------------------------- s5k4h7

H7_SIZE = 6027
H7_LENS = {32: "Sunny 3557A", 33: "Sunny 3557C", 36: "Sunny 3891A-400", 40: "Sunny 38106A-400", 64: "Largan 60025B",
           65: "Largan 60097A", 96: "AAC 054012A02", 97: "AAC 054012A02-11-X3", 160: "XA-0856A"}
H7_INTEGRATOR = {b"HO": "Holitech", b"OF": "OFilm", b"QT": "Qtech", b"SU": "Sunny"}


def h7_page(m, p, serial, rng, tol=(0, 125, 0, 125, 0), golden=(0x2000, 0x2000, 0x4000),
            unit=(0x2080, 0x1F80, 0x3FF0), mnf_flag=0x40, wb_flag=0x40, lens=36, integrator=b"OF"):
    b = 238 * p
    m[b] = mnf_flag
    m[b + 1] = 0x20 + p
    m[b + 4:b + 12] = b"4H7W%04d" % (p + 1)
    m[b + 13] = lens
    m[b + 14:b + 16] = integrator
    m[b + 16:b + 18] = b"K%d" % p
    m[b + 18] = 3
    m[b + 19:b + 22] = bytes([22, 11, 30])
    m[b + 22:b + 30] = serial
    m[b + 34:b + 39] = bytes(tol)
    m[b + 56] = wb_flag
    for i in range(3):
        put16(m, b + 65 + 2 * i, golden[i])
        put16(m, b + 93 + 2 * i, unit[i])
    seal(m, b, b + 30, b + 31, reflected=p == 1)
    seal(m, b + 56, b + 112, b + 113, reflected=p == 2)


def h7_memory(rng, pages=None, lsc_flags=(0x40, 0x40, 0x40)):
    m = bytearray(rng.randrange(256) for _ in range(H7_SIZE))
    serials = [bytes(rng.randrange(256) for _ in range(8)) for _ in range(3)]
    for p in range(3):
        h7_page(m, p, serials[p], rng, **(pages[p] if pages else {}))
    for q in range(3):
        g = 714 + 1771 * q
        m[g] = lsc_flags[q]
        seal(m, g, g + 1768, g + 1769, reflected=q == 0)
    return m


def h7_mnf_ok(m, p):
    b = 238 * p
    return crc_ok(m, (b, b + 30, b + 31)) and m[b] == 0x40


def h7_wb_ok(m, p):
    b = 238 * p
    return crc_ok(m, (b + 56, b + 112, b + 113)) and m[b + 56] == 0x40


def h7_lsc_ok(m, q):
    g = 714 + 1771 * q
    return crc_ok(m, (g, g + 1768, g + 1769)) and m[g] == 0x40


def first(pred, m):
    return next((p for p in range(3) if pred(m, p)), 3)


def h7_expected(op, m, size_ok=True):
    """(record, status words) of one s5k4h7 OTP operation in a fresh process."""
    rec = Record(REC_SIZE[op], clear=(0, 4) if op == "wb" else None)
    if not size_ok:
        return rec, statuses(**{op: 3})
    if op == "mnf":
        p = first(h7_mnf_ok, m)
        if p == 3:
            return rec, statuses(mnf=1)
        b = 238 * p
        rec.text(F_REVISION, "0x%x" % m[b + 1])
        rec.text(F_PART, "SC" + bytes(m[b + 4:b + 12]).decode("latin-1"))
        rec.text(F_LENS, H7_LENS.get(m[b + 13], "Unknown"))
        rec.text(F_INTEGRATOR, H7_INTEGRATOR.get(bytes(m[b + 14:b + 16]), "Unknown"))
        rec.text(F_FACTORY, bytes(m[b + 16:b + 18]).decode("latin-1"))
        rec.text(F_LINE, "%u" % m[b + 18])
        rec.text(F_DATE, "20%u/%u/%u" % (m[b + 19], m[b + 20], m[b + 21]))
        rec.text(F_SERIAL, bytes(m[b + 22:b + 30]).hex())
        return rec, statuses(mnf=0)
    if op == "wb":
        p = first(h7_wb_ok, m)
        if p == 3:
            return rec, statuses(wb=1)
        b = 238 * p
        golden = [ratio16(be16(m, b + 65 + 2 * i)) for i in range(3)]
        unit = [ratio16(be16(m, b + 93 + 2 * i)) for i in range(3)]
        t = [F32(be16(m, b + 34 + i) / 1000.0) for i in range(4)]
        if (F32(golden[0] - t[0]) > unit[0] or F32(golden[0] + t[1]) < unit[0] or
                F32(golden[1] - t[2]) > unit[1] or F32(golden[1] + t[3]) < unit[1]):
            return rec, statuses(wb=2)
        if 0 in (golden[0], golden[1], golden[2]):
            return rec, statuses(wb=2)
        wb_record_written(rec, unit, golden)
        return rec, statuses(wb=0)
    if op == "lsc":
        q = first(h7_lsc_ok, m)
        if q == 3:
            return rec, statuses(lsc=1)
        g = 714 + 1771 * q
        for c in range(4):
            for i in range(221):
                rec.f32(12 + 884 * c + 4 * i, be16(m, g + 1 + 442 * c + 2 * i))
        rec.u32(0, 1)
        rec.u32(4, 3)
        rec.u16(8, 221)
        return rec, statuses(lsc=0)
    raise ValueError(op)


def aec_expected(data):
    rec = Record(AEC_SIZE, clear=(0, AEC_SIZE))
    if data is None:
        return rec, statuses(dual=-1)
    d = data
    rec.f32(476, F32(d[0] * 256 + d[1]) / F32(1024))
    rec.f32(480, F32(d[2] * 256 + d[3]) / F32(1024))
    rec.f32(484, d[4] * 256 + d[5])
    rec.f32(488, F32(d[6] * 256 + d[7]) / F32(1024))
    rec.f32(492, d[8] * 256 + d[9])
    rec.u32(0, 1)
    return rec, statuses(dual=0)


def stereo_expected(data):
    rec = Record(STEREO_SIZE)
    rec.u32(2048, 0)
    rec.u8(2052, 0)
    if data is None:
        return rec, statuses(stereo=3)
    rec.b[0:2048] = data
    rec.u32(2048, 2048)
    rec.u8(2052, 1)
    return rec, statuses(stereo=0)


# ---------------------------------------------------------------- ov02b10

def ov_memory(rng, flag, g1=None, g2=None, sum1=None, sum2=None):
    m = bytearray(rng.randrange(256) for _ in range(31))
    m[16] = flag
    if g1 is not None:
        m[17:23] = bytes(g1)
    if g2 is not None:
        m[24:30] = bytes(g2)
    m[23] = sum(m[16:23]) % 255 + 1 if sum1 is None else sum1
    m[30] = sum(m[24:30]) % 255 + 1 if sum2 is None else sum2
    return m


def ov_expected(m, size_ok=True):
    rec = Record(WB_SIZE, clear=(0, 4))
    if not size_ok:
        return rec, statuses(wb=3)
    flag = m[16]
    if flag >> 6 & 3 == 1:
        o = 0
        if m[23] != sum(m[16:23]) % 255 + 1:
            return rec, statuses(wb=1)
    elif flag >> 4 & 3 == 1:
        o = 7
        if m[30] != sum(m[24:30]) % 255 + 1:
            return rec, statuses(wb=1)
    else:
        o = 0
    g = m[17 + o:23 + o]
    golden_rg = F32(g[0] | (g[1] >> 4) << 8) / F32(4096)
    golden_bg = F32(g[2] | (g[1] & 0xF) << 8) / F32(4096)
    unit_rg = F32(g[3] | (g[4] >> 4) << 8) / F32(4096)
    unit_bg = F32(g[5] | (g[4] & 0xF) << 8) / F32(4096)
    if golden_rg == 0 or golden_bg == 0:
        return rec, statuses(wb=2)
    rec.u32(0, 1)
    rec.u32(4, 3)
    rec.f32(8, unit_rg / golden_rg)
    rec.f32(12, unit_bg / golden_bg)
    rec.f32(16, 1.0)
    return rec, statuses(wb=0)


# ---------------------------------------------------------------- output

class Writer:
    def __init__(self):
        self.cases = []
        self.records = set()

    def memory(self, name, m):
        with open(os.path.join(OUT, name + ".bin"), "wb") as f:
            f.write(bytes(m))

    def case(self, lib, op, mem, rec_st, size_delta=0, sideset="-", name=None):
        rec, st = rec_st
        name = name or "%s_%s_%s" % (mem, op, "short" if size_delta else "full")
        assert name not in self.records, name
        self.records.add(name)
        with open(os.path.join(OUT, "expected", name + ".rec"), "wb") as f:
            f.write(bytes(rec.b))
        self.cases.append("%s %s %s %d %s %s %s" % (lib, op, mem, size_delta, sideset, name,
                                                    ",".join(str(v) for v in st)))

    def side(self, sideset, rel, data):
        path = os.path.join(OUT, "sides", sideset, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(bytes(data))

    def finish(self):
        with open(os.path.join(OUT, "cases.txt"), "w") as f:
            f.write("# lib op memory size_delta sideset expected_record status0..status10\n")
            f.write("\n".join(self.cases) + "\n")


def write_jn1(w, rng):
    main_serial = bytes(range(0xA0, 0xB0))
    valid = jn1_memory(rng, serial=main_serial)
    w.memory("s5kjn1_valid", valid)
    for op in ("mnf", "wb", "af", "lsc", "pdaf"):
        w.case("s5kjn1", op, "s5kjn1_valid", jn1_expected(op, valid))
        w.case("s5kjn1", op, "s5kjn1_valid", jn1_expected(op, valid, size_ok=False), size_delta=-1)
    # A bad CRC per block, each in its own memory.
    for block, op in (("mnf", "mnf"), ("wb", "wb"), ("af", "af"), ("afsync", "af"), ("lsc", "lsc"),
                      ("pdaf", "pdaf"), ("dcc", "pdaf"), ("xtc", "wb"), ("sxtc", "wb"), ("pdxtc", "wb"),
                      ("swggc", "wb")):
        m = bytearray(valid)
        break_crc(m, *JN1_BLOCKS[block])
        name = "s5kjn1_badcrc_" + block
        w.memory(name, m)
        w.case("s5kjn1", op, name, jn1_expected(op, m))
    # White balance on a limit and 0.001 past it: 0.5 - 0.125 and 0.5 + 0.25
    # are exact in float32, so the unit values sit exactly on the limits.
    for name, tol in (("s5kjn1_wb_on_limits", (125, 0, 0, 250)), ("s5kjn1_wb_past_low", (124, 0, 0, 250)),
                      ("s5kjn1_wb_past_high", (125, 0, 0, 249))):
        m = jn1_memory(random.Random(1), golden=(0x2000, 0x2000, 0x4000), unit=(0x1800, 0x3000, 0x4000), tol=tol)
        w.memory(name, m)
        w.case("s5kjn1", "wb", name, jn1_expected("wb", m))
    assert jn1_expected("wb", bytearray(open(os.path.join(OUT, "s5kjn1_wb_on_limits.bin"), "rb").read()))[1][WB] == 0
    # Crosstalk is checked only after a white balance that passed: with the
    # white balance off its limits or its CRC bad, a bad crosstalk block
    # leaves the crosstalk word at 0.
    for name, base in (("s5kjn1_wb_past_low_badcrc_xtc", "s5kjn1_wb_past_low"),
                       ("s5kjn1_badcrc_wb_xtc", "s5kjn1_badcrc_wb")):
        m = bytearray(open(os.path.join(OUT, base + ".bin"), "rb").read())
        break_crc(m, *JN1_BLOCKS["xtc"])
        w.memory(name, m)
        w.case("s5kjn1", "wb", name, jn1_expected("wb", m))
    m = jn1_memory(random.Random(2), macro_inf=(300, 300))
    w.memory("s5kjn1_af_inf_eq_macro", m)
    w.case("s5kjn1", "af", "s5kjn1_af_inf_eq_macro", jn1_expected("af", m))
    for name, pdaf in (("s5kjn1_pdaf_max", (25, 19, 10, 20)), ("s5kjn1_pdaf_dcc_15x14", (25, 19, 15, 14)),
                       ("s5kjn1_pdaf_w26", (26, 1, 1, 1)), ("s5kjn1_pdaf_h20", (1, 20, 1, 1)),
                       ("s5kjn1_pdaf_dcc_wrap", (1, 1, 0xFFFF, 0xFFFF))):
        m = jn1_memory(random.Random(3), pdaf=pdaf)
        w.memory(name, m)
        w.case("s5kjn1", "pdaf", name, jn1_expected("pdaf", m))
    m = jn1_memory(random.Random(4), ids={"lens": 5, "actuator": 0x11, "integrator": b"ZZ"})
    w.memory("s5kjn1_unknown_ids", m)
    w.case("s5kjn1", "mnf", "s5kjn1_unknown_ids", jn1_expected("mnf", m))
    m = jn1_memory(random.Random(5), ids={"lens": 224, "actuator": 0xFF, "integrator": b"SE"})
    w.memory("s5kjn1_other_ids", m)
    w.case("s5kjn1", "mnf", "s5kjn1_other_ids", jn1_expected("mnf", m))
    return main_serial


def write_hi(w, rng):
    valid = jn1_memory(rng, size=HI_SIZE, blocks=HI_BLOCKS, ids={"lens": 130, "actuator": 0xFF, "integrator": b"QT"})
    w.memory("hi1634q_valid", valid)
    for op in ("mnf", "wb", "lsc"):
        w.case("hi1634q", op, "hi1634q_valid", hi_expected(op, valid))
        w.case("hi1634q", op, "hi1634q_valid", hi_expected(op, valid, size_ok=False), size_delta=-1)
        m = bytearray(valid)
        break_crc(m, *HI_BLOCKS[op])
        w.memory("hi1634q_badcrc_" + op, m)
        w.case("hi1634q", op, "hi1634q_badcrc_" + op, hi_expected(op, m))
    for lens, actuator, integrator in ((192, 0x30, b"SE"), (226, 0xFF, b"OF"), (7, 0xFF, b"SU")):
        m = jn1_memory(random.Random(lens), size=HI_SIZE, blocks=HI_BLOCKS,
                       ids={"lens": lens, "actuator": actuator, "integrator": integrator})
        name = "hi1634q_ids_%d" % lens
        w.memory(name, m)
        w.case("hi1634q", "mnf", name, hi_expected("mnf", m))
    for name, tol in (("hi1634q_wb_on_limits", (125, 0, 0, 250)), ("hi1634q_wb_past_low", (124, 0, 0, 250))):
        m = jn1_memory(random.Random(6), size=HI_SIZE, blocks=HI_BLOCKS, golden=(0x2000, 0x2000, 0x4000),
                       unit=(0x1800, 0x3000, 0x4000), tol=tol)
        w.memory(name, m)
        w.case("hi1634q", "wb", name, hi_expected("wb", m))


def write_h7(w, rng, main_serial):
    valid = h7_memory(rng)
    w.memory("s5k4h7_valid", valid)
    for op in ("mnf", "wb", "lsc"):
        w.case("s5k4h7", op, "s5k4h7_valid", h7_expected(op, valid))
        w.case("s5k4h7", op, "s5k4h7_valid", h7_expected(op, valid, size_ok=False), size_delta=-1)
    # Page 0 identity unwritten (its CRC still good), page 1 valid; white
    # balance of page 0 valid with values of its own, so a white-balance call
    # that took the identity's page instead shows; lens shading group 0
    # unwritten.
    m = h7_memory(random.Random(10), pages=[{"mnf_flag": 0x00, "unit": (0x2040, 0x1FC0, 0x3FE0)}, {}, {}],
                  lsc_flags=(0x00, 0x40, 0x40))
    w.memory("s5k4h7_page0_unwritten", m)
    for op in ("mnf", "wb", "lsc"):
        w.case("s5k4h7", op, "s5k4h7_page0_unwritten", h7_expected(op, m))
    m = h7_memory(random.Random(11))
    break_crc(m, 56, 112, 113)
    break_crc(m, 714, 714 + 1768, 714 + 1769)
    w.memory("s5k4h7_page0_badcrc", m)
    for op in ("wb", "lsc"):
        w.case("s5k4h7", op, "s5k4h7_page0_badcrc", h7_expected(op, m))
    m = h7_memory(random.Random(12))
    for p in range(3):
        break_crc(m, 238 * p, 238 * p + 30, 238 * p + 31)
        break_crc(m, 238 * p + 56, 238 * p + 112, 238 * p + 113)
        g = 714 + 1771 * p
        break_crc(m, g, g + 1768, g + 1769)
    w.memory("s5k4h7_all_bad", m)
    for op in ("mnf", "wb", "lsc"):
        w.case("s5k4h7", op, "s5k4h7_all_bad", h7_expected(op, m))
    # Tolerance pairs overlap: bytes 0,125,0,125,0 give 125, 32000, 125, 32000.
    base = {"golden": (0x2000, 0x2000, 0x4000), "unit": (0x1800, 0x1800, 0x4000)}
    for name, tol in (("s5k4h7_wb_on_limit", (0, 125, 0, 125, 0)), ("s5k4h7_wb_past_rg", (0, 124, 0, 125, 0)),
                      ("s5k4h7_wb_past_bg", (0, 125, 0, 124, 0))):
        m = h7_memory(random.Random(13), pages=[dict(base, tol=tol)] * 3)
        w.memory(name, m)
        w.case("s5k4h7", "wb", name, h7_expected("wb", m))
    m = h7_memory(random.Random(14), pages=[{"golden": (0x2000, 0x2000, 0), "unit": (0x2000, 0x2000, 0x4000)}] * 3)
    w.memory("s5k4h7_golden_zero", m)
    w.case("s5k4h7", "wb", "s5k4h7_golden_zero", h7_expected("wb", m))
    m = h7_memory(random.Random(15), pages=[{"lens": 1, "integrator": b"XX"}] * 3)
    w.memory("s5k4h7_unknown_ids", m)
    w.case("s5k4h7", "mnf", "s5k4h7_unknown_ids", h7_expected("mnf", m))

    # Side files of dual calibration. The recorded serials are those of the
    # two valid memories, so a phone carrying both modules matches.
    wide_serial = bytes(valid[22:30])
    srng = random.Random(20)
    aec = {"golden": bytes([0x04, 0x00, 0x05, 0x80, 0x01, 0x2C, 0x04, 0x40, 0x00, 0xFA]),
           "factory": bytes([0x04, 0x33, 0x06, 0x01, 0x01, 0x90, 0x05, 0x00, 0x01, 0x2D])}
    stereo = {k: bytes(srng.randrange(256) for _ in range(2048)) for k in ("golden", "factory")}

    def put_set(name, golden=True, factory=True, ids=True, main=True, wide=True, main_value=main_serial,
                wide_value=wide_serial):
        os.makedirs(os.path.join(OUT, "sides", name), exist_ok=True)
        if golden:
            w.side(name, VENDOR + "/aec_golden_wide.bin", aec["golden"])
            w.side(name, VENDOR + "/dual_golden_wide.bin", stereo["golden"])
        if factory:
            w.side(name, DUALCAL + "/dual_cal_aec_data_wide.bin", aec["factory"])
            w.side(name, DUALCAL + "/dual_cal_data_wide.bin", stereo["factory"])
        if ids:
            w.side(name, DUALCAL + "/module_id_main.bin", main_serial)
            w.side(name, DUALCAL + "/module_id_wide.bin", wide_serial)
        if main:
            w.side(name, CAM + "/serial_number_main.bin", main_value)
        if wide:
            w.side(name, CAM + "/serial_number_wide.bin", wide_value)

    put_set("factory")
    put_set("golden_only", factory=False)
    put_set("no_main_serial", main=False)
    put_set("serial_mismatch", main_value=bytes(15) + b"\x01")
    # Serials that differ only in their last byte: the comparisons cover all
    # 16 and all 8 bytes.
    put_set("main_serial_last_byte", main_value=main_serial[:15] + bytes([main_serial[15] ^ 1]))
    put_set("wide_serial_last_byte", wide_value=wide_serial[:7] + bytes([wide_serial[7] ^ 1]))
    put_set("factory_only_unmatched", golden=False, main=False)
    put_set("none", golden=False, factory=False, ids=False, main=False, wide=False)
    put_set("dualcal_only", main=False, wide=False)
    w.side("short_golden", VENDOR + "/aec_golden_wide.bin", aec["golden"][:9])
    w.side("short_golden", VENDOR + "/dual_golden_wide.bin", stereo["golden"][:2047])
    for sideset, src in (("factory", "factory"), ("golden_only", "golden"), ("no_main_serial", "golden"),
                         ("serial_mismatch", "golden"), ("main_serial_last_byte", "golden"),
                         ("wide_serial_last_byte", "golden"), ("factory_only_unmatched", None), ("none", None),
                         ("short_golden", None), ("dualcal_only", "golden")):
        w.case("s5k4h7", "dual", "s5k4h7_valid", aec_expected(aec[src] if src else None), sideset=sideset,
               name="s5k4h7_dual_" + sideset)
        w.case("s5k4h7", "stereo", "s5k4h7_valid", stereo_expected(stereo[src] if src else None),
               sideset=sideset, name="s5k4h7_stereo_" + sideset)
    # Expected records when the two parsers have written the phone's serials
    # into a root that holds only the dual-calibration files.
    rec, _ = aec_expected(aec["factory"])
    with open(os.path.join(OUT, "expected", "s5k4h7_dual_after_serials.rec"), "wb") as f:
        f.write(bytes(rec.b))
    rec, _ = stereo_expected(stereo["factory"])
    with open(os.path.join(OUT, "expected", "s5k4h7_stereo_after_serials.rec"), "wb") as f:
        f.write(bytes(rec.b))


def write_ov(w, rng):
    # The worked example: flag 0x40, bytes 17-22, checksum 0xF8 at byte 23.
    m = ov_memory(rng, 0x40, g1=(0x10, 0x11, 0x22, 0x30, 0x11, 0x33))
    assert m[23] == 0xF8
    w.memory("ov02b10_worked", m)
    w.case("ov02b10", "wb", "ov02b10_worked", ov_expected(m))
    w.case("ov02b10", "wb", "ov02b10_worked", ov_expected(m, size_ok=False), size_delta=-1)
    m = ov_memory(rng, 0x10, g1=(0, 0, 0, 0, 0, 0), g2=(0x80, 0x21, 0x40, 0x90, 0x12, 0x50))
    w.memory("ov02b10_group2", m)
    w.case("ov02b10", "wb", "ov02b10_group2", ov_expected(m))
    good = sum([0x00, 0x10, 0x11, 0x22, 0x30, 0x11, 0x33]) % 255 + 1
    m = ov_memory(rng, 0x00, g1=(0x10, 0x11, 0x22, 0x30, 0x11, 0x33), sum1=good ^ 0xFF)
    w.memory("ov02b10_flag0", m)
    w.case("ov02b10", "wb", "ov02b10_flag0", ov_expected(m))
    m = ov_memory(rng, 0x40, g1=(0x10, 0x11, 0x22, 0x30, 0x11, 0x33), sum1=0xF7)
    w.memory("ov02b10_badsum", m)
    w.case("ov02b10", "wb", "ov02b10_badsum", ov_expected(m))
    m = ov_memory(rng, 0x10, g2=(0x80, 0x21, 0x40, 0x90, 0x12, 0x50), sum2=0x00)
    w.memory("ov02b10_badsum2", m)
    w.case("ov02b10", "wb", "ov02b10_badsum2", ov_expected(m))
    m = ov_memory(rng, 0x40, g1=(0x10, 0x10, 0x00, 0x30, 0x11, 0x33))
    w.memory("ov02b10_golden_bg_zero", m)
    w.case("ov02b10", "wb", "ov02b10_golden_bg_zero", ov_expected(m))


def main():
    check_crc_rules()
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(os.path.join(OUT, "expected"))
    with open(os.path.join(OUT, ".gitattributes"), "w") as f:
        f.write("# Memories, side files and records are raw bytes.\n*.bin binary\n*.rec binary\n")
    w = Writer()
    rng = random.Random(35)
    main_serial = write_jn1(w, rng)
    write_hi(w, rng)
    write_h7(w, rng, main_serial)
    write_ov(w, rng)
    w.finish()


if __name__ == "__main__":
    main()
