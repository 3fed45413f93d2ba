"""Writer of model packs for tests, from the pack format alone (the only C++
file read is sdk/core/model/include/sdk/model/pack_format.h, or a key file)."""
from .cipher import Generator, decipher, encipher, method2_limit, mix, model_hash
from .constants import Constants
from .pack import Model, Pack, f32, i32, string, u32, u64
from . import streams
from .streams import model_stream, test_net

__all__ = ["Constants", "Generator", "Model", "Pack", "decipher", "encipher", "f32", "i32",
           "method2_limit", "mix", "model_hash", "model_stream", "streams", "string", "test_net", "u32",
           "u64"]
