"""Encodings of the model graph file: varints, strings and dtypes."""
import struct

import numpy as np


class FormatError(Exception):
    """A file the reader cannot parse."""


def varint(value):
    """Most significant 7-bit group first, the fewest groups."""
    if value < 0 or value >= 1 << 64:
        raise ValueError("varint out of range: %d" % value)
    groups = [value & 0x7F]
    value >>= 7
    while value:
        groups.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(groups))


def string(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return varint(len(data)) + data


# DTypeEnum values.
FLOAT32, UINT8, INT8, INT16, INT32, BYTE, FLOAT16, BFLOAT16, UINT16 = 0, 1, 2, 3, 4, 8, 9, 11, 13
INTB1, INTB2, INTB4, UINTB4, BOOL = 5, 6, 7, 10, 12
QUANTIZED8_ASYMM, QUANTIZED_S32, QUANTIZED_S8 = 100000, 100001, 100002
QUANTIZED4_ASYMM, QUANTIZED_S4, QUANTIZED_S16 = 100003, 100004, 100005

# enum -> (name, numpy storage type or None for sub-byte types, parameter
# bytes after the varint, bits per element)
_TRAITS = {
    FLOAT32: ("Float32", "<f4", 0, 32),
    UINT8: ("Uint8", "u1", 0, 8),
    INT8: ("Int8", "i1", 0, 8),
    INT16: ("Int16", "<i2", 0, 16),
    INT32: ("Int32", "<i4", 0, 32),
    INTB1: ("IntB1", None, 0, 1),
    INTB2: ("IntB2", None, 0, 2),
    INTB4: ("IntB4", None, 0, 4),
    BYTE: ("Byte", "u1", 0, 8),
    FLOAT16: ("Float16", "<f2", 0, 16),
    UINTB4: ("UintB4", None, 0, 4),
    BFLOAT16: ("BFloat16", "<u2", 0, 16),
    BOOL: ("Bool", "u1", 0, 8),
    UINT16: ("Uint16", "<u2", 0, 16),
    QUANTIZED8_ASYMM: ("Quantized8Asymm", "u1", 5, 8),
    QUANTIZED_S32: ("QuantizedS32", "<i4", 4, 32),
    QUANTIZED_S8: ("QuantizedS8", "i1", 4, 8),
    QUANTIZED4_ASYMM: ("Quantized4Asymm", None, 8, 4),
    QUANTIZED_S4: ("QuantizedS4", None, 4, 4),
    QUANTIZED_S16: ("QuantizedS16", "<i2", 4, 16),
}


class DType:
    """A dtype with its quantization parameters (scale, zero point)."""

    def __init__(self, enum, scale=None, zero_point=None):
        if enum not in _TRAITS:
            raise ValueError("unknown DTypeEnum %d" % enum)
        self.enum = enum
        self.scale = scale
        self.zero_point = zero_point
        if self.quantized and scale is None:
            raise ValueError("%s needs a scale" % self.name)

    @property
    def name(self):
        return _TRAITS[self.enum][0]

    @property
    def quantized(self):
        return self.enum >= QUANTIZED8_ASYMM

    @property
    def low_bit(self):
        return _TRAITS[self.enum][1] is None

    @property
    def np(self):
        """numpy storage type; None for the 4-bit types."""
        t = _TRAITS[self.enum][1]
        return np.dtype(t) if t else None

    def span(self, nr_elems):
        """Byte span of a contiguous tensor of that many elements (sub-byte
        types rounded up to whole bytes)."""
        return (nr_elems * _TRAITS[self.enum][3] + 7) // 8

    def record(self):
        """The dtype record: varint enum, then the parameters."""
        out = varint(self.enum)
        if self.enum in (QUANTIZED8_ASYMM, QUANTIZED4_ASYMM):
            out += struct.pack("<fB", self.scale, self.zero_point or 0)
            if self.enum == QUANTIZED4_ASYMM:
                out += b"\0\0\0"
        elif self.quantized:
            out += struct.pack("<f", self.scale)
        return out

    def __eq__(self, other):
        return (isinstance(other, DType) and self.enum == other.enum and
                self.scale == other.scale and
                (self.zero_point or 0) == (other.zero_point or 0))

    def __hash__(self):
        return hash((self.enum, self.scale, self.zero_point or 0))

    def __repr__(self):
        if not self.quantized:
            return self.name
        if self.zero_point is None:
            return "%s(%g)" % (self.name, self.scale)
        return "%s(%g,%d)" % (self.name, self.scale, self.zero_point)


def dtype_of(value):
    """DType from a DType, a DTypeEnum, or a numpy dtype."""
    if isinstance(value, DType):
        return value
    if isinstance(value, int):
        return DType(value)
    npd = np.dtype(value).newbyteorder("=")
    for enum in (FLOAT32, UINT8, INT8, INT16, INT32, FLOAT16, UINT16):
        if np.dtype(_TRAITS[enum][1]).newbyteorder("=") == npd:
            return DType(enum)
    raise ValueError("no dtype for numpy %s" % npd)


class Cursor:
    """Front-to-back reads over a byte string."""

    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def take(self, n, what="bytes"):
        if n < 0 or n > len(self.data) - self.pos:
            raise FormatError("short file reading %s at %d" % (what, self.pos))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1, "byte")[0]

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt), fmt))[0]

    def varint(self):
        value = 0
        while True:
            b = self.u8()
            value = value * 128 + (b & 0x7F)
            if value >= 1 << 64:
                raise FormatError("varint beyond 64 bits at %d" % self.pos)
            if not b & 0x80:
                return value

    def string(self):
        n = self.varint()
        if n > MAX_STRING:
            raise FormatError("string too long: length=%d" % n)
        return self.take(n, "string")

    def dtype_record(self):
        enum = self.varint()
        if enum not in _TRAITS:
            raise FormatError("bad DTypeEnum value %d" % enum)
        if enum in (QUANTIZED8_ASYMM, QUANTIZED4_ASYMM):
            scale, zp = struct.unpack("<fB", self.take(5, "dtype"))
            if enum == QUANTIZED4_ASYMM:
                self.take(3, "dtype")
            return DType(enum, scale, zp)
        if enum >= QUANTIZED8_ASYMM:
            return DType(enum, self.unpack("<f"))
        return DType(enum)


from .constants import MAX_STRING_LENGTH as MAX_STRING  # noqa: E402
