"""Reader of model graph files, with the graph hash recomputed.

The hash covers every byte from the first magic byte to the end of the
output names, except the feature byte, the model version, and the value
bytes of tensor records with the alignment padding before them; the graph
hash and the shared tensor count enter as sixteen zero bytes. A digest of
0 is stored as 1.

Parameter bytes are parsed for the types this package knows; any other type
id stops the parse (the format does not say how long their records are).
"""
import struct

import numpy as np
import xxhash

from . import constants as C
from .encoding import Cursor, DType, FormatError


class TensorRecord:
    def __init__(self):
        self.name = ""
        self.has_value = False
        self.comp_node = None
        self.dtype = None
        self.shape = ()
        self.value = None      # raw bytes
        self.value_offset = None
        self.padding = 0
        self.shared = False
        self.offset = 0         # of the flags byte

    def array(self):
        """The value as a numpy array (raw bytes for 4-bit dtypes)."""
        if self.value is None or self.dtype.np is None:
            return self.value
        return np.frombuffer(self.value, dtype=self.dtype.np).reshape(self.shape)


class OprRecord:
    def __init__(self):
        self.type_id = 0
        self.type_code = 0
        self.inputs = []        # var numbers
        self.comp_nodes = []    # locator texts
        self.config_byte = None
        self.output_dtype = None
        self.name = None
        self.params = b""       # fixed record bytes (Elemwise mode, H2D param, count block)
        self.tensors = []
        self.var_names = None
        self.priority = 0
        self.outputs = []       # var numbers
        self.offset = 0         # of the header byte

    @property
    def type_name(self):
        return C.TYPE_NAMES.get(self.type_id, "%016x" % self.type_id)

    @property
    def mode(self):
        """Elemwise mode number."""
        return struct.unpack("<I", self.params)[0]


class Model:
    def __init__(self):
        self.legacy = False
        self.feature = 0
        self.version = None
        self.graph_hash = 0
        self.shared_count = 0
        self.dictionary = []
        self.dtype_map = list(range(7))
        self.output_dtype_oprs = []
        self.oprs = []
        self.nr_vars = 0
        self.outputs = []        # (var number, output id)
        self.output_names = None  # [(name, output id)]
        self.computed_hash = 0
        self.end = 0             # offset after the last field
        self.comp_node_table = []

    @property
    def hash_ok(self):
        return self.graph_hash == self.computed_hash

    def feature_set(self, bit):
        return bool(self.feature & bit)


class _Reader:
    def __init__(self, data):
        self.c = Cursor(bytes(data))
        self.m = Model()
        self.skip = []   # (begin, end) ranges left out of the hash
        self.zero = None  # (begin, end) of fields 3 and 4

    def run(self):
        c, m = self.c, self.m
        head = c.take(8, "magic")
        if head == C.LEGACY_MAGIC:
            m.legacy = True
        elif head[:7] != C.MODEL_MAGIC:
            raise FormatError("magic check failed: get %s" % head.hex())
        else:
            m.feature = head[7]
            self.skip.append((7, 8))
        if m.feature & C.FEATURE_REV0:
            raise FormatError("unsupported feature")
        if m.feature & C.FEATURE_HAS_MODEL_VERSION:
            begin = c.pos
            m.version = c.unpack("<I")
            self.skip.append((begin, c.pos))
        self.zero = (c.pos, c.pos + 16)
        m.graph_hash = c.unpack("<Q")
        m.shared_count = c.unpack("<Q")
        while len(m.dictionary) < 6:
            tid = c.unpack("<Q")
            if tid == 0:
                break
            m.dictionary.append(tid)
        if m.feature & C.FEATURE_HAS_DTYPE_MAP:
            m.dtype_map = list(c.take(7, "dtype map"))
        if m.feature & C.FEATURE_HAS_OUTPUT_DTYPE:
            n = c.varint()
            m.output_dtype_oprs = [c.varint() for _ in range(self._count(n))]
        nr_oprs = c.varint()
        for i in range(self._count(nr_oprs)):
            m.oprs.append(self.opr(i))
        n = c.varint()
        for _ in range(self._count(n)):
            number, oid = c.varint(), c.varint()
            if number >= m.nr_vars:
                raise FormatError("output var %d of %d" % (number, m.nr_vars))
            m.outputs.append((number, oid))
        if m.feature & C.FEATURE_HAS_OUTPUT_NAMES:
            n = c.varint()
            m.output_names = []
            for _ in range(self._count(n)):
                name = c.string().decode("utf-8", "replace")
                m.output_names.append((name, c.varint()))
        m.end = c.pos
        m.computed_hash = self.digest()
        return m

    def _count(self, n):
        # each element takes at least one byte
        if n > len(self.c.data) - self.c.pos:
            raise FormatError("count %d beyond the file" % n)
        return n

    def digest(self):
        data = bytearray(self.c.data[:self.m.end])
        b, e = self.zero
        data[b:e] = bytes(e - b)
        h = xxhash.xxh64(seed=C.GRAPH_HASH_SEED)
        pos = 0
        for b, e in sorted(self.skip):
            h.update(bytes(data[pos:b]))
            pos = e
        h.update(bytes(data[pos:]))
        return h.intdigest() or 1

    def opr(self, index):
        c, m = self.c, self.m
        r = OprRecord()
        r.offset = c.pos
        header = c.u8()
        r.type_code = header & 7
        if r.type_code < 6:
            idx = r.type_code
        elif r.type_code == 6:
            idx = c.varint()
        else:
            m.dictionary.append(c.unpack("<Q"))
            idx = len(m.dictionary) - 1
        if idx >= len(m.dictionary):
            raise FormatError("type-id dictionary index %d of %d" % (idx, len(m.dictionary)))
        r.type_id = m.dictionary[idx]
        nin = header >> 5
        if nin == 7:
            nin = self._count(c.varint())
        for _ in range(nin):
            d = c.varint()
            if not 1 <= d <= m.nr_vars:
                raise FormatError("input distance %d with %d vars" % (d, m.nr_vars))
            r.inputs.append(m.nr_vars - d)
        if header & 0x08:
            cfg = c.u8()
            r.config_byte = cfg
            if cfg & 1:
                r.comp_nodes = [c.string().decode() for _ in range(cfg >> 2)]
            elif cfg & 2:
                if cfg >> 2 >= len(m.comp_node_table):
                    raise FormatError("comp-node index %d of %d" % (cfg >> 2, len(m.comp_node_table)))
                r.comp_nodes = [m.comp_node_table[cfg >> 2]]
            else:
                loc = c.string().decode()
                m.comp_node_table.append(loc)
                r.comp_nodes = [loc]
        if index in m.output_dtype_oprs:
            r.output_dtype = c.dtype_record()
        if m.feature & C.FEATURE_HAS_OPR_NAMES:
            r.name = c.string().decode("utf-8", "replace")
        nr_out = self.params(r)
        if header & 0x10:
            r.var_names = [c.string().decode("utf-8", "replace") for _ in range(nr_out)]
        if m.feature & C.FEATURE_HAS_OPR_PRIORITY:
            r.priority = c.unpack("<i")
        end = c.u8()
        if end != C.OPR_END_BYTE:
            raise FormatError("corrupted model: end byte %02x at %d" % (end, c.pos - 1))
        r.outputs = list(range(m.nr_vars, m.nr_vars + nr_out))
        m.nr_vars += nr_out
        return r

    def params(self, r):
        """Reads the parameter bytes; returns the number of numbered outputs."""
        c = self.c
        t = r.type_id
        if t == C.TYPE_ELEMWISE:
            r.params = c.take(4, "Elemwise record")
            return 1
        if t == C.TYPE_HOST_TO_DEVICE_COPY:
            r.params = c.take(3, "HostToDeviceCopy record")
            r.tensors.append(self.tensor())
            return 1
        if t in (C.TYPE_SHARED_DEVICE_TENSOR, C.TYPE_IMMUTABLE_TENSOR):
            r.tensors.append(self.tensor(shared=t == C.TYPE_SHARED_DEVICE_TENSOR))
            return 1
        if t == C.TYPE_MULTIPLE_DEVICE_TENSOR_HOLDER:
            r.params = c.take(8, "count block")
            size, n = struct.unpack("<II", r.params)
            if size != 4:
                raise FormatError("count block of %d bytes" % size)
            for _ in range(self._count(n)):
                r.tensors.append(self.tensor(shared=True))
            return n
        raise FormatError("no parameter layout known for type %s" % r.type_name)

    def tensor(self, shared=False):
        c, m = self.c, self.m
        t = TensorRecord()
        t.shared = shared
        t.offset = c.pos
        flags = c.u8()
        if flags & 1:
            t.name = c.string().decode("utf-8", "replace")
        t.has_value = bool(flags & 2)
        if flags & 4:
            if not m.comp_node_table:
                raise FormatError("comp-node table entry 0 of an empty table")
            t.comp_node = m.comp_node_table[0]
        else:
            b = c.u8()
            if b >= 0x80:
                if b - 0x80 >= len(m.comp_node_table):
                    raise FormatError("comp-node index %d of %d" % (b - 0x80, len(m.comp_node_table)))
                t.comp_node = m.comp_node_table[b - 0x80]
            else:
                t.comp_node = c.take(b, "locator").decode()
                m.comp_node_table.append(t.comp_node)
        ndim_code = (flags >> 3) & 3
        ndim = (1, 2, 4)[ndim_code] if ndim_code < 3 else c.varint()
        if ndim > 7:
            raise FormatError("tensor of %d dimensions" % ndim)
        code = flags >> 5
        if code == 7:
            t.dtype = c.dtype_record()
        else:
            try:
                t.dtype = DType(m.dtype_map[code])
            except ValueError:
                raise FormatError("bad DTypeEnum value %d" % m.dtype_map[code]) from None
        t.shape = tuple(c.varint() for _ in range(ndim))
        if t.has_value:
            n = 1
            for s in t.shape:
                n *= s
            size = t.dtype.span(n if ndim else 0)
            begin = c.pos
            if m.feature & C.FEATURE_ALIGNED:
                pad = (32 - c.pos % 32) % 32
                if pad and 8 * pad <= size:
                    c.take(pad, "padding")
                    t.padding = pad
            t.value_offset = c.pos
            t.value = c.take(size, "tensor value")
            self.skip.append((begin, c.pos))
        return t


def read(data):
    """Parses a whole model file (bytes); raises FormatError."""
    return _Reader(data).run()


def read_file(path):
    with open(path, "rb") as f:
        return read(f.read())
