"""Model streams and context settings of the analysis families (liveness,
classifiers, monitoring), each laid out as its driver reads it. Unlike the
streams of streams.py these carry no kind and no description: a driver reads
its own header fields, then the network section (a 4-byte word nobody reads
and the model graph file), then its trailing fields."""
import struct

from .pack import f32, i32, string, u32


def network_section(graph, word=0):
    return u32(word) + bytes(graph)


def beauty_stream(graph):
    """Beauty: the network alone."""
    return network_section(graph)


def beauty_settings(gray, second=0):
    """Beauty's context settings: i32 gray flag (0 BGR, 1 gray), i32 second word."""
    return i32(gray) + i32(second)


def diffusor_stream(graph):
    """Diffusor: the network alone."""
    return network_section(graph)


def qrcode_stream(graph, height, width):
    """QR code: i32 input height, i32 input width, the network."""
    return i32(height) + i32(width) + network_section(graph)


def scene_segment_stream(graph, name="segment"):
    """Scene segmentation: a string read and ignored, the network."""
    return string(name) + network_section(graph)


def driver_status_stream(graph, color_space, height, width, side, top, bottom,
                         kind="drv/driver_status", name="driver status"):
    """Driver status: kind, name, i32 colour space, i32 H, i32 W, f32 side,
    top and bottom margins, the network."""
    return (string(kind) + string(name) + i32(color_space) + i32(height) + i32(width) +
            f32(side) + f32(top) + f32(bottom) + network_section(graph))


def driver_status_settings(first, second):
    """Driver status's context settings: the two f32 thresholds."""
    return f32(first) + f32(second)


def perclos_stream(graph, height, width, kind="drv/perclos", name="perclos"):
    """PERCLOS: kind, name, i32 H, i32 W, the network."""
    return string(kind) + string(name) + i32(height) + i32(width) + network_section(graph)


def human_attr_stream(graph, name="human attributes"):
    """Human attributes: a string read and ignored, the network."""
    return string(name) + network_section(graph)


def c_opr_param(mode, shape=(), nr_output=1, fill=0.0):
    """The test plug-in's parameter blob (sdk/test/plugin/analysis_c_opr.h)."""
    dims = list(shape) + [0] * (5 - len(shape))
    return (struct.pack("<III", mode, nr_output, len(shape)) + struct.pack("<5I", *dims) +
            struct.pack("<f", fill))


def extern_c_section(param):
    """An extern-C model: i32 size n, then n parameter bytes."""
    return i32(len(param)) + bytes(param)


def optical_flow_stream(word, in_dims, out_dims, body, kind="seg/human", name="flow"):
    """Optical flow: kind, name, device word, the two dimension texts, then
    the network ("tqr") or an extern-C section (body as given)."""
    return (string(kind) + string(name) + string(word) + string(in_dims) + string(out_dims) +
            bytes(body))


def scene_settings(word, height, width, classes, shown):
    """Scene classification's context settings: the device word, i32 H, i32 W,
    then two texts of an i32 length each (bytes given as they are)."""
    return (string(word) + i32(height) + i32(width) + i32(len(classes)) + bytes(classes) +
            i32(len(shown)) + bytes(shown))


def neuron_aia_section(scale, zero_point, param):
    """A "neuron-aia" scene model: the scale and zero-point texts, then the
    extern-C section."""
    return string(scale) + string(zero_point) + extern_c_section(param)
# The human-body families' streams: kind, description, then their fields.

def human_stream(kind, graph, name="human"):
    """The graph drivers of "seg/human", "nml/human", "ct_upper/human",
    "inpainting/human" and "seg/human2": kind, name, the network."""
    return string(kind) + string(name) + network_section(graph)


def tarvo_stream(graph, name="tarvo"):
    """Tarvo: a text read and ignored, the name, the network."""
    return string("tarvo") + string(name) + network_section(graph)


def seg_c_opr_param(mode, nr_output=0, shape=(), fill=0.0):
    """The fake plug-in's blob, its output count first (sdk/test/plugin/analysis_c_opr.h)."""
    dims = list(shape) + [0] * (5 - len(shape))
    return (u32(mode) + u32(nr_output) + u32(len(shape)) + b"".join(u32(d) for d in dims) +
            f32(fill))


def extern_seg_stream(word, blob=b"", scale=None, zero_point=None, graph=None, name="extern"):
    """"seg/human" for the extern-C and AIA contexts: kind, name, device
    word; "neuron-aia" adds the scale and zero-point texts; plug-in words
    the i32 size and blob, "tqr" a network section."""
    s = string("seg/human") + string(name) + string(word)
    if scale is not None:
        s += string(scale) + string(zero_point)
    if graph is not None:
        return s + network_section(graph)
    return s + (i32(len(blob)) + bytes(blob) if blob else b"")


def dla_stream(word, count, scales, zero_points, blob, name="dla"):
    """"seg/human_dla": kind, name, word, then for "neuron-aia" the count,
    scale and zero-point texts and the blob."""
    s = string("seg/human_dla") + string(name) + string(word)
    if word != "neuron-aia":
        return s
    return (s + string(count) + string(scales) + string(zero_points) + i32(len(blob)) +
            bytes(blob))
def liveness_stream(kind, graph, name="liveness net", word=7):
    """A liveness classifier: the model kind, an i32 header word, the name,
    the network."""
    return string(kind) + i32(word) + string(name) + network_section(graph)


def fmp_stream(graph, flag, words=(), name="panorama net", kind="panorama"):
    """The panorama driver: the kind, i32 flag, the flag's words (ints as
    i32, floats as f32), the name, the network."""
    body = b"".join(f32(w) if isinstance(w, float) else i32(w) for w in words)
    return string(kind) + i32(flag) + body + string(name) + network_section(graph)


def nnp_stream(graph):
    """NNP: the network alone."""
    return network_section(graph)
# The enhancement families' streams.

def general_stream(graph):
    """General: the network alone (no kind, no name)."""
    return network_section(graph)


def raw_settings(height, width, params=None):
    """Denoise and flare context settings: i32 height, i32 width, then the
    four i32 params where the kind reads them."""
    return i32(height) + i32(width) + (b"".join(i32(p) for p in params) if params else b"")


HEXAGON_HEADER = 1024


def hexagon_stream(header_word, params=(0.0, 1.0, -1.0, 0.0, 1.0), body=b"", size=None,
                   tail=None):
    """The Hexagon NN model: i32 size, the blob (u32 header word, five f32,
    reserved bytes to 1024, the body; tail f32 pairs end the blob)."""
    blob = u32(header_word) + b"".join(f32(p) for p in params)
    blob += bytes(HEXAGON_HEADER - len(blob)) + bytes(body)
    if tail is not None:
        blob += b"".join(f32(t) for t in tail)
    if size is not None:
        blob = blob[:size]
    return i32(len(blob)) + blob


def hexagon_body(mode=0, out_bytes=0):
    """The fake library's control words (sdk/test/plugin/hexagon_nn_fake.h)."""
    return u32(mode) + u32(out_bytes)


def pair_settings(first, second):
    """HDR (height, width) and SR (gray flag, second value) settings: two i32."""
    return i32(first) + i32(second)


def yuv_sr_stream(graph, kind="yuv/sr", name="yuv sr", second="second"):
    """YUV SR: kind, name, a second text, the network."""
    return string(kind) + string(name) + string(second) + network_section(graph)


def fullnr_stream(graph, channels, texts=("full", "nr")):
    """Full-NR: two texts, i32 channels, the network."""
    return string(texts[0]) + string(texts[1]) + i32(channels) + network_section(graph)


def yuv_denoise_stream(graph, kind="denoise/yuv", name="yuv denoise"):
    """YUV denoise: kind, name, the network."""
    return string(kind) + string(name) + network_section(graph)


def adapter_stream(texts, body=b""):
    """The adapter: the texts the option bytes announce (kind, name, device
    word, None for absent), then the section (a network, or i32 n and the
    blob for plug-in words)."""
    return b"".join(string(t) for t in texts if t is not None) + bytes(body)


def deflare_stream(word, blob=None, kind=None, scale=None, zero_point=None, name="deflare"):
    """Deflare: [kind], name, word, ["neuron-aia": scale and zero-point
    texts], [i32 n and the blob]."""
    s = (string(kind) if kind is not None else b"") + string(name) + string(word)
    if scale is not None:
        s += string(scale) + string(zero_point)
    return s + (extern_c_section(blob) if blob is not None else b"")


def skeleton_stream(graph, extra=0, gray=0, height=64, width=48, name="skeleton"):
    """The skeleton keypoint driver: a kind read and ignored, the name, i32
    extra_channels, gray_input, input height and width, the network."""
    return (string("skeleton/human") + string(name) + i32(extra) + i32(gray) + i32(height) +
            i32(width) + network_section(graph))


# The glare pipeline's streams.

def inpaint_driver_stream(kind, graph, name=None):
    """The discriminator, occlusion and transparency drivers: kind, name,
    the network."""
    return string(kind) + string(name or kind + " net") + network_section(graph)
