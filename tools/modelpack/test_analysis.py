"""Self-test of the analysis families' stream writers: each stream's byte
layout as its driver reads it."""
import struct
import unittest

from modelpack import analysis

GRAPH = b"graph-bytes"


class StreamLayouts(unittest.TestCase):
    def test_network_only_streams(self):
        for stream in (analysis.beauty_stream(GRAPH), analysis.diffusor_stream(GRAPH)):
            self.assertEqual(b"\0\0\0\0" + GRAPH, stream)

    def test_qrcode_reads_height_and_width_first(self):
        s = analysis.qrcode_stream(GRAPH, 24, -32)
        self.assertEqual((24, -32, 0), struct.unpack_from("<iiI", s))
        self.assertEqual(GRAPH, s[12:])

    def test_scene_segment_string_then_network(self):
        s = analysis.scene_segment_stream(GRAPH, "seg")
        self.assertEqual(b"\x03seg\0\0\0\0" + GRAPH, s)

    def test_beauty_settings(self):
        self.assertEqual(struct.pack("<ii", 1, -7), analysis.beauty_settings(1, -7))

    def test_liveness_kind_word_name_network(self):
        s = analysis.liveness_stream("rgb_ir", GRAPH, "n", word=-2)
        self.assertEqual(b"\x06rgb_ir" + struct.pack("<i", -2) + b"\x01n\0\0\0\0" + GRAPH, s)

    def test_fmp_words_keep_their_types(self):
        s = analysis.fmp_stream(GRAPH, 0, (1, 1.5, 2.0, 64, 48), "p")
        head = b"\x08panorama" + struct.pack("<iiffii", 0, 1, 1.5, 2.0, 64, 48)
        self.assertEqual(head + b"\x01p\0\0\0\0" + GRAPH, s)


if __name__ == "__main__":
    unittest.main()
