"""Writer of model graph files.

Build a graph with the methods of Graph (each returns the vars it numbers),
name its outputs, then call Graph.to_bytes(). Every encoding choice of the
format can be made explicitly, including those the C++ dumper never makes:

    g = Graph()
    x = g.host_input("x", shape=(2, 3))
    w = g.shared_tensor(np.ones((2, 3), np.float32))
    y = g.elemwise("ADD", [x, w], name="y", comp_node="cpu1")
    g.output(y)
    data = g.to_bytes(FileOptions(version=801101))
"""
import struct

import numpy as np
import xxhash

from . import constants as C
from .encoding import DType, dtype_of, string, varint

# Comp-node forms of an operator record (the config byte).


class NewLocator:
    """Config byte 0 and the locator text; appended to the table even if known."""

    def __init__(self, locator):
        self.locator = locator


class TableEntry:
    """Config byte 2 | index << 2 (the index is not checked)."""

    def __init__(self, index):
        self.index = index


class Locators:
    """Config byte 1 | n << 2 and n locator texts, kept out of the table."""

    def __init__(self, *locators):
        self.locators = list(locators)


# Comp-node forms of a tensor record.


class TensorTableEntry:
    """Byte 0x80 | index, even for entry 0 (which could use flag bit 2)."""

    def __init__(self, index):
        self.index = index


class TensorInline:
    """Length byte and the locator text, appended to the table even if known."""

    def __init__(self, locator):
        self.locator = locator


class Tensor:
    """A tensor record. value: a numpy array (or raw bytes with shape and
    dtype, needed for the 4-bit dtypes); has_value False writes the
    description only."""

    def __init__(self, value=None, shape=None, dtype=None, name=None,
                 comp_node="cpu0", has_value=True, ndim_code3=False,
                 dtype_record=False):
        if value is not None and not isinstance(value, (bytes, bytearray)):
            value = np.asarray(value)
            if dtype is None:
                dtype = dtype_of(value.dtype)
            if shape is None:
                shape = value.shape
        self.dtype = dtype_of(dtype if dtype is not None else np.float32)
        if shape is None:
            raise ValueError("tensor needs a shape")
        self.shape = tuple(int(s) for s in shape)
        self.value = value
        self.name = name
        self.comp_node = comp_node
        self.has_value = has_value and value is not None
        self.ndim_code3 = ndim_code3
        self.dtype_record = dtype_record

    def nr_elems(self):
        n = 1
        for s in self.shape:
            n *= s
        return n if self.shape else 0

    def value_bytes(self):
        if isinstance(self.value, (bytes, bytearray)):
            data = bytes(self.value)
        else:
            np_type = self.dtype.np
            if np_type is None:
                raise ValueError("%s values are given as raw bytes" % self.dtype.name)
            data = np.ascontiguousarray(self.value, dtype=np_type).tobytes()
        if len(data) != self.dtype.span(self.nr_elems()):
            raise ValueError("value of %d bytes for %s %s" % (len(data), self.dtype, self.shape))
        return data


class Var:
    """A var of the var table: its 0-based number."""

    def __init__(self, number):
        self.number = number

    def __repr__(self):
        return "Var(%d)" % self.number


class Opr:
    """One operator record. params is a list of parts: bytes, or
    ("tensor", Tensor) / ("shared", Tensor) for tensor records.

    The keywords every Graph method takes:
      name           operator name (feature has_opr_names); None: "opr<index>"
      comp_node      None (no config byte), a locator text (new or table
                     entry, as the dumper does), NewLocator, TableEntry, Locators
      priority       i32, written with FileOptions(opr_priority=True)
      output_dtype   DType or DTypeEnum: listed in field 7, record in the operator
      var_names      one name per output var (header bit 4)
      type_code      None (as the dumper), 0-5 (that dictionary entry), 7
                     (append the id), or (6, index) for any index
      end_byte       in place of 0x65
      long_input_count  input code 7 and a varint count even for <= 6 inputs
    """

    def __init__(self, type_id, inputs, params, nr_outputs, name=None,
                 comp_node=None, priority=0, output_dtype=None, var_names=None,
                 type_code=None, end_byte=None, long_input_count=False):
        self.type_id = type_id
        self.inputs = list(inputs)
        self.params = params
        self.nr_outputs = nr_outputs
        self.name = name
        self.comp_node = comp_node
        self.priority = priority
        self.output_dtype = dtype_of(output_dtype) if output_dtype is not None else None
        self.var_names = var_names
        self.type_code = type_code
        self.end_byte = end_byte
        self.long_input_count = long_input_count


class FileOptions:
    """Choices of the file as a whole.

    legacy: the 8-byte legacy magic (every feature off; the feature options
      below are then ignored).
    version: stored model version, or None for no field 2.
    dtype_map: list of 7 DTypeEnum values, "auto" (by frequency, padded with
      8) or None (no field 6: identity map).
    dictionary: list of up to 6 type ids, or None (by frequency).
    opr_names, opr_priority: features has_opr_names / has_opr_priority.
    aligned: feature aligned; values get the padding the rule asks.
    graph_hash, shared_count: stored in place of the computed ones.
    feature_or: bits OR-ed into the feature byte (rev0 for instance).
    """

    def __init__(self, legacy=False, version=C.MODEL_VERSION, dtype_map="auto",
                 dictionary=None, opr_names=True, opr_priority=False,
                 aligned=False, graph_hash=None, shared_count=None, feature_or=0,
                 magic=None, trailing=b""):
        self.legacy = legacy
        self.version = version
        self.dtype_map = dtype_map
        self.dictionary = dictionary
        self.opr_names = opr_names
        self.opr_priority = opr_priority
        self.aligned = aligned
        self.graph_hash = graph_hash
        self.shared_count = shared_count
        self.feature_or = feature_or
        self.magic = magic
        self.trailing = trailing


class _Sink:
    """Output bytes with the running graph hash beside them."""

    def __init__(self):
        self.buf = bytearray()
        self.hash = xxhash.xxh64(seed=C.GRAPH_HASH_SEED)

    def hashed(self, data):
        self.buf += data
        self.hash.update(bytes(data))

    def unhashed(self, data):
        self.buf += data

    def tell(self):
        return len(self.buf)


class Graph:
    """Operators in file order; every input must be a var made before."""

    def __init__(self):
        self.oprs = []
        self.nr_vars = 0
        self.outputs = []       # (var number, output id)
        self.output_names = []  # (name, output id)
        # filled by to_bytes: (offset of the first value byte, value length,
        # padding bytes) of each tensor value, in file order
        self.value_offsets = []

    # -- operators --------------------------------------------------------

    def add_opr(self, opr):
        for v in opr.inputs:
            if not 0 <= v.number < self.nr_vars:
                raise ValueError("input %r is not a var made before" % v)
        self.oprs.append(opr)
        out = [Var(self.nr_vars + i) for i in range(opr.nr_outputs)]
        self.nr_vars += opr.nr_outputs
        return out

    def host_input(self, name, shape=None, dtype=None, value=None,
                   value_dumped=None, value_infer=False, host_memory_forwarding=True,
                   tensor_comp_node="cpu0", ndim_code3=False, dtype_record=False,
                   **opr_kw):
        """HostToDeviceCopy; its tensor record is named after the operator.
        With a value the record carries it (default_value_dumped 1)."""
        if value_dumped is None:
            value_dumped = value is not None
        if value is not None and dtype is not None:
            value = np.asarray(value, dtype=dtype_of(dtype).np)
        t = Tensor(value if value_dumped else None,
                   shape=shape if shape is not None else np.shape(value),
                   dtype=dtype if dtype is not None else
                   (np.asarray(value).dtype if value is not None else np.float32),
                   name=name, comp_node=tensor_comp_node, has_value=value_dumped,
                   ndim_code3=ndim_code3, dtype_record=dtype_record)
        rec = bytes([int(bool(value_infer)), int(bool(value_dumped)),
                     int(bool(host_memory_forwarding))])
        opr_kw.setdefault("name", name)
        return self.add_opr(Opr(C.TYPE_HOST_TO_DEVICE_COPY, [], [rec, ("tensor", t)],
                                1, **opr_kw))[0]

    def shared_tensor(self, value, tensor=None, **opr_kw):
        """SharedDeviceTensor; tensor: a Tensor for full control of the record."""
        t = tensor or Tensor(value)
        return self.add_opr(Opr(C.TYPE_SHARED_DEVICE_TENSOR, [], [("shared", t)],
                                1, **opr_kw))[0]

    def immutable(self, value, tensor=None, **opr_kw):
        """ImmutableTensor; its record is anonymous."""
        t = tensor or Tensor(value)
        return self.add_opr(Opr(C.TYPE_IMMUTABLE_TENSOR, [], [("tensor", t)],
                                1, **opr_kw))[0]

    def holder(self, values, tensors=None, count=None, **opr_kw):
        """MultipleDeviceTensorHolder of shared records; count: the count
        stored in the block, if not the number of tensors."""
        ts = tensors or [Tensor(v) for v in values]
        n = len(ts) if count is None else count
        params = [struct.pack("<II", 4, n)] + [("shared", t) for t in ts]
        return self.add_opr(Opr(C.TYPE_MULTIPLE_DEVICE_TENSOR_HOLDER, [], params,
                                len(ts), **opr_kw))

    def elemwise(self, mode, inputs, **opr_kw):
        m = C.ELEMWISE_MODES[mode] if isinstance(mode, str) else mode
        return self.add_opr(Opr(C.TYPE_ELEMWISE, inputs, [struct.pack("<I", m)],
                                1, **opr_kw))[0]

    def raw_opr(self, type_id, inputs, params=b"", nr_outputs=1, **opr_kw):
        """Any type: params bytes as they stand, nr_outputs vars numbered."""
        parts = params if isinstance(params, list) else [params]
        return self.add_opr(Opr(type_id, inputs, parts, nr_outputs, **opr_kw))

    # -- outputs ----------------------------------------------------------

    def output(self, var, output_id=None):
        """Field 9 entry; the id defaults to the var's number."""
        number = var.number if isinstance(var, Var) else var
        oid = number if output_id is None else output_id
        self.outputs.append((number, oid))
        return oid

    def output_name(self, name, output_id):
        """Field 10 entry (feature has_output_names)."""
        self.output_names.append((name, output_id))

    # -- bytes ------------------------------------------------------------

    def _tensors(self):
        for opr in self.oprs:
            for part in opr.params:
                if isinstance(part, tuple):
                    yield part[1]

    def _dictionary(self, opts):
        if opts.dictionary is not None:
            if len(opts.dictionary) > 6:
                raise ValueError("at most 6 dictionary ids")
            return list(opts.dictionary)
        counts = {}
        for opr in self.oprs:
            counts[opr.type_id] = counts.get(opr.type_id, 0) + 1
        order = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
        return [tid for tid, _ in order[:6]]

    def _dtype_map(self, opts):
        if opts.legacy or opts.dtype_map is None:
            return None
        if opts.dtype_map != "auto":
            if len(opts.dtype_map) != 7:
                raise ValueError("the dtype map has 7 entries")
            return list(opts.dtype_map)
        counts = {}
        for t in self._tensors():
            if not t.dtype.quantized:
                counts[t.dtype.enum] = counts.get(t.dtype.enum, 0) + 1
        order = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
        entries = [e for e, _ in order[:7]]
        return entries + [BYTE_FILLER] * (7 - len(entries))

    def to_bytes(self, opts=None):
        opts = opts or FileOptions()
        legacy = opts.legacy
        dmap = self._dtype_map(opts)
        out_dtype_oprs = [i for i, o in enumerate(self.oprs) if o.output_dtype is not None]
        feature = 0
        if not legacy:
            if opts.aligned:
                feature |= C.FEATURE_ALIGNED
            if dmap is not None:
                feature |= C.FEATURE_HAS_DTYPE_MAP
            if opts.opr_priority:
                feature |= C.FEATURE_HAS_OPR_PRIORITY
            if opts.version is not None:
                feature |= C.FEATURE_HAS_MODEL_VERSION
            if out_dtype_oprs:
                feature |= C.FEATURE_HAS_OUTPUT_DTYPE
            if self.output_names:
                feature |= C.FEATURE_HAS_OUTPUT_NAMES
            if opts.opr_names:
                feature |= C.FEATURE_HAS_OPR_NAMES
            feature |= opts.feature_or
        elif out_dtype_oprs or self.output_names:
            raise ValueError("a legacy file has no output dtypes or output names")
        state = _State(self, opts, feature, dmap)
        s = state.sink
        if legacy:
            s.hashed(opts.magic or C.LEGACY_MAGIC)
        else:
            s.hashed(opts.magic or C.MODEL_MAGIC)
            s.unhashed(bytes([feature]))
            if opts.version is not None:
                s.unhashed(struct.pack("<I", opts.version))
        fixup = s.tell()
        s.hashed(bytes(16))
        dictionary = self._dictionary(opts)
        for tid in dictionary:
            s.hashed(struct.pack("<Q", tid))
        if len(dictionary) < 6:
            s.hashed(struct.pack("<Q", 0))
        state.type_index = {}
        for i, tid in enumerate(dictionary):
            state.type_index.setdefault(tid, i)
        state.dictionary = list(dictionary)
        if dmap is not None:
            s.hashed(bytes(dmap))
        if feature & C.FEATURE_HAS_OUTPUT_DTYPE:
            s.hashed(varint(len(out_dtype_oprs)) + b"".join(varint(i) for i in out_dtype_oprs))
        s.hashed(varint(len(self.oprs)))
        base = 0
        for idx, opr in enumerate(self.oprs):
            state.write_opr(opr, idx, base, opr.output_dtype is not None and
                            bool(feature & C.FEATURE_HAS_OUTPUT_DTYPE))
            base += opr.nr_outputs
        s.hashed(varint(len(self.outputs)))
        for number, oid in self.outputs:
            s.hashed(varint(number) + varint(oid))
        if feature & C.FEATURE_HAS_OUTPUT_NAMES:
            s.hashed(varint(len(self.output_names)))
            for name, oid in self.output_names:
                s.hashed(string(name) + varint(oid))
        digest = s.hash.intdigest() or 1
        ghash = digest if opts.graph_hash is None else opts.graph_hash
        count = state.nr_shared if opts.shared_count is None else opts.shared_count
        s.buf[fixup:fixup + 16] = struct.pack("<QQ", ghash, count)
        self.value_offsets = state.value_offsets
        self.graph_hash = digest
        return bytes(s.buf) + opts.trailing


BYTE_FILLER = 8


class _State:
    """Tables of one to_bytes run."""

    def __init__(self, graph, opts, feature, dmap):
        self.graph = graph
        self.opts = opts
        self.feature = feature
        self.sink = _Sink()
        self.dmap = dmap if dmap is not None else list(range(7))
        self.has_dmap = dmap is not None
        self.cn_table = []
        self.nr_shared = 0
        self.value_offsets = []

    def write_opr(self, opr, index, base, with_dtype):
        s = self.sink
        idx = self.type_index.get(opr.type_id)
        code = opr.type_code
        if isinstance(code, tuple):  # (6, index): any index, checked by nobody
            code, idx = code
        elif code is None:
            code = 7 if idx is None else (idx if idx < 6 else 6)
        elif code < 6:
            if code >= len(self.dictionary) or self.dictionary[code] != opr.type_id:
                raise ValueError("type code %d does not name %x" % (code, opr.type_id))
        elif code == 6 and idx is None:
            raise ValueError("type %x is not in the dictionary yet" % opr.type_id)
        if code == 7:
            self.type_index.setdefault(opr.type_id, len(self.dictionary))
            self.dictionary.append(opr.type_id)
        nin = len(opr.inputs)
        long_count = nin > 6 or opr.long_input_count
        header = code | ((7 if long_count else nin) << 5)
        if opr.comp_node is not None:
            header |= 0x08
        if opr.var_names is not None:
            header |= 0x10
        s.hashed(bytes([header]))
        if code == 7:
            s.hashed(struct.pack("<Q", opr.type_id))
        elif code == 6:
            s.hashed(varint(idx))
        if long_count:
            s.hashed(varint(nin))
        for v in opr.inputs:
            s.hashed(varint(base - v.number))
        if opr.comp_node is not None:
            self.write_opr_comp_node(opr.comp_node)
        if with_dtype:
            s.hashed(opr.output_dtype.record())
        if self.feature & C.FEATURE_HAS_OPR_NAMES:
            # an unnamed operator gets a name as the dumper would give it;
            # name="" writes the empty string
            s.hashed(string("opr%d" % index if opr.name is None else opr.name))
        for part in opr.params:
            if isinstance(part, tuple):
                self.write_tensor(part[1], shared=part[0] == "shared")
            else:
                s.hashed(part)
        if opr.var_names is not None:
            if len(opr.var_names) != opr.nr_outputs:
                raise ValueError("one name per output")
            for n in opr.var_names:
                s.hashed(string(n))
        if self.feature & C.FEATURE_HAS_OPR_PRIORITY:
            s.hashed(struct.pack("<i", opr.priority))
        s.hashed(bytes([C.OPR_END_BYTE if opr.end_byte is None else opr.end_byte]))

    def write_opr_comp_node(self, cn):
        s = self.sink
        if isinstance(cn, Locators):
            s.hashed(bytes([1 | len(cn.locators) << 2]))
            for loc in cn.locators:
                s.hashed(string(loc))
        elif isinstance(cn, TableEntry):
            s.hashed(bytes([2 | cn.index << 2]))
        elif isinstance(cn, NewLocator) or cn not in self.cn_table:
            loc = cn.locator if isinstance(cn, NewLocator) else cn
            self.cn_table.append(loc)
            s.hashed(b"\0" + string(loc))
        else:
            s.hashed(bytes([2 | self.cn_table.index(cn) << 2]))

    def write_tensor(self, t, shared):
        s = self.sink
        cn = t.comp_node
        flags = 0
        name = t.name or ""
        if name:
            flags |= 1
        if t.has_value:
            flags |= 2
        entry0 = isinstance(cn, str) and self.cn_table[:1] == [cn]
        if entry0:
            flags |= 4
        ndim = len(t.shape)
        if not t.ndim_code3 and ndim in (1, 2, 4):
            flags |= {1: 0, 2: 1, 4: 2}[ndim] << 3
        else:
            flags |= 3 << 3
        code = 7
        if not t.dtype_record and not t.dtype.quantized and t.dtype.enum in self.dmap:
            code = self.dmap.index(t.dtype.enum)
        flags |= code << 5
        s.hashed(bytes([flags]))
        if name:
            s.hashed(string(name))
        if not entry0:
            if isinstance(cn, TensorTableEntry):
                s.hashed(bytes([0x80 | cn.index]))
            elif isinstance(cn, TensorInline) or cn not in self.cn_table:
                loc = cn.locator if isinstance(cn, TensorInline) else cn
                data = loc.encode()
                if len(data) >= 0x80:
                    raise ValueError("locator text too long for a tensor record")
                self.cn_table.append(loc)
                s.hashed(bytes([len(data)]) + data)
            else:
                s.hashed(bytes([0x80 | self.cn_table.index(cn)]))
        if flags & 0x18 == 0x18:
            s.hashed(varint(ndim))
        if code == 7:
            s.hashed(t.dtype.record())
        for d in t.shape:
            s.hashed(varint(d))
        if shared:
            self.nr_shared += 1
        if not t.has_value:
            return
        data = t.value_bytes()
        pad = 0
        if self.feature & C.FEATURE_ALIGNED:
            pad = (32 - s.tell() % 32) % 32
            if pad and 8 * pad > len(data):
                pad = 0
            s.unhashed(bytes(pad))
        self.value_offsets.append((s.tell(), len(data), pad))
        s.unhashed(data)
