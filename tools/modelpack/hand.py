"""Model streams and context settings of the hand contexts, each laid out as
its driver reads it: the model kind and name texts first, then the driver's
fields and the network section in the driver's order."""
from .pack import f32, i32, string
from .analysis import network_section


def _head(kind, name):
    return string(kind) + string(name)


def detmode_stream(graph, color_space, adjust, alignment, row_width, name="hand grid"):
    """Grid detector: network, colour space, box adjustment, alignment, row width."""
    return (_head("hand/detmode", name) + network_section(graph) + i32(color_space) +
            i32(adjust) + i32(alignment) + i32(row_width))


def retina_stream(graph, color_space, width, height, name="hand anchors"):
    """Anchor detector: colour space, input width and height, network."""
    return (_head("hand/detmode/retina", name) + i32(color_space) + i32(width) + i32(height) +
            network_section(graph))


def gesture_stream(graph, color_space, classes, side, name="hand gesture"):
    """Gesture: network, colour space, class count, input size."""
    return (_head("hand/gesture", name) + network_section(graph) + i32(color_space) +
            i32(classes) + i32(side))


def keypoint_stream(graph, color_space, side, map_side, name="hand keypoint"):
    """Key points: network, colour space, input size, heat-map size."""
    return (_head("hand/keypoint", name) + network_section(graph) + i32(color_space) +
            i32(side) + i32(map_side))


def skele_stream(graph, color_space, side, map_side, name="hand skele"):
    """Key points of the symmetric crop: colour space, sizes, network."""
    return (_head("hand/keypoint/skele", name) + i32(color_space) + i32(side) + i32(map_side) +
            network_section(graph))


def detector_settings(nms, confidence):
    """The hand detector's pack settings: f32 NMS and confidence thresholds."""
    return f32(nms) + f32(confidence)
