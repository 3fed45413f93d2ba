"""Model streams and context settings of the analysis families (liveness,
classifiers, monitoring), each laid out as its driver reads it. Unlike the
streams of streams.py these carry no kind and no description: a driver reads
its own header fields, then the network section (a 4-byte word nobody reads
and the model graph file), then its trailing fields."""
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
