"""Plaintext model streams: what a driver reads from its model of a pack.

Every stream is: the model kind, the description, the driver's settings, the
network section (a 4-byte word nobody reads, then the model graph file) and
the driver's trailing fields. One function per driver kind gives its settings
in the driver's order; later drivers add theirs beside these."""
from .pack import f32, i32, string, u32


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


def densebox(graph, kind="det/densebox", name="densebox", color_space=1, box_adjust=0,
             stride=None):
    """Densebox detectors: the name, the network, then i32 input colour space,
    i32 box_adjust and (not for the plain kind) i32 stride."""
    trailing = i32(color_space) + i32(box_adjust)
    if kind != "det/densebox":
        trailing += i32(stride)
    return model_stream(kind, name, b"", graph, trailing)


def legacy(graph, name="legacy"):
    return model_stream("det/legacy", name, b"", graph)


def retina(graph, name="retina", input_name="image", color_space=1, stride=32, angle=1,
           threshold=0.0, reserved=0):
    """The retina detector: its fields all come before the network."""
    settings = (string(input_name) + i32(color_space) + i32(stride) + i32(angle) +
                i32(reserved) + f32(threshold))
    return model_stream("det/retina", name, settings, graph)


def rect_landmark(graph, description="rect landmark"):
    return model_stream("lmk/rect_landmark", description, b"", graph)


def rect_score_landmark(graph, description="rect score landmark", input_size=64,
                        color_space=None):
    """"/2" when a colour space is given; the side (and it) follow the network."""
    kind = "lmk/rect_score_landmark" + ("/2" if color_space is not None else "")
    trailing = i32(input_size) + (i32(color_space) if color_space is not None else b"")
    return model_stream(kind, description, b"", graph, trailing)


def score_landmark(graph, description="score landmark", use_sdk_operators=0, input_size=96,
                   color_space=None, kind="lmk/score_landmark"):
    """i32 use_sdk_operators, i32 side and, for "/2", i32 colour space, then the
    network."""
    settings = i32(use_sdk_operators) + i32(input_size)
    if kind == "lmk/score_landmark/2":
        settings += i32(color_space)
    return model_stream(kind, description, settings, graph)


def extend_landmark(graph, description="extend landmark", use_sdk_operators=0, input_size=64,
                    head_mask=0):
    """i32 use_sdk_operators, i32 side, i32 head mask, then the network."""
    return model_stream("lmk/extend_landmark", description,
                        i32(use_sdk_operators) + i32(input_size) + i32(head_mask), graph)


def dense_landmark(graph, description="dense landmark", use_sdk_operators=0, input_size=64,
                   tag_count=92):
    return model_stream("lmk/dense_landmark", description,
                        i32(use_sdk_operators) + i32(input_size) + i32(tag_count), graph)


def fine_whole_face(graph, description="fine whole face", alignment=1, input_size=64,
                    crop_scale=1.0):
    """The fields follow the network."""
    return model_stream("lmk/fine_landmark/whole_face", description, b"", graph,
                        i32(alignment) + i32(input_size) + f32(crop_scale))


def fine_component(graph, description="fine component"):
    return model_stream("lmk/fine_landmark/component", description, b"", graph)


def pose_landmark(graph, description="pose landmark", input_size=64):
    return model_stream("lmk/pose_landmark", description, i32(input_size), graph)


def patch_cropper(input_name="face", input_size=32, color_space=1, alignment=3, crop_scale=1.0,
                  magic="PC"):
    return (string(magic) + string(input_name) + i32(input_size) + i32(color_space) +
            i32(alignment) + f32(crop_scale))


def rc_landmark(graph, cropper, description="rc landmark", kind="lmk/rc_lmk",
                use_sdk_operators=0, reserved=0):
    """The patch cropper, i32 use_sdk_operators, i32 reserved, the network."""
    return model_stream(kind, description, cropper + i32(use_sdk_operators) + i32(reserved),
                        graph)


def face_detail(graph, kind="lmk/eye", description="face detail", batch=1, color_space=1,
                crop_height=48, crop_width=64):
    return model_stream(kind, description,
                        i32(batch) + i32(color_space) + i32(crop_height) + i32(crop_width), graph)


def score(graph, description="score", kind="attr/score", crop_scale=1.35, alignment=0,
          input_size=45, score_mode=0):
    """"attr/score/2" carries its four fields after the network."""
    trailing = b""
    if kind == "attr/score/2":
        trailing = f32(crop_scale) + i32(alignment) + i32(input_size) + i32(score_mode)
    return model_stream(kind, description, b"", graph, trailing)
