"""Plaintext model streams: what a driver reads from its model of a pack.

Every stream is: the model kind, the description, the driver's settings, the
network section (a 4-byte word nobody reads, then the model graph file) and
the driver's trailing fields. One function per driver kind gives its settings
in the driver's order; later drivers add theirs beside these."""
from .pack import i32, string, u32


def model_stream(kind, description, settings=b"", graph=b"", trailing=b"", section_word=0):
    return (string(kind) + string(description) + bytes(settings) + u32(section_word) +
            bytes(graph) + bytes(trailing))


def test_net(graph, description="test net", quantized=0, channels=1, height=8, width=8, tail=0,
             kind="test/net"):
    """The test driver of the SDK tests: i32 quantized (values behind the
    method byte of the SDK's quantized reader), i32 channels, height and
    width of its input "data" (for the warm-up; 0 for none), the network,
    then an i32 tail."""
    return model_stream(kind, description,
                        i32(quantized) + i32(channels) + i32(height) + i32(width), graph,
                        i32(tail))
