#pragma once
// Keys, the key-stream generator, the 64-bit mix and the deciphering streams
// of model files. Method 1 checks a trailing checksum (with a message),
// method 0 folds it into its key stream (no message: a wrong key or a damaged
// file deciphers to garbage), method 2 unmasks a leading part and has no
// checksum. None of it is a protection (see pack_format.h).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sdk/model/stream.h"

namespace sdk {

class EncryptionKey {
public:
    EncryptionKey(int method, const uint8_t (&bytes)[16]);
    virtual ~EncryptionKey() = default;
    virtual int method() const { return m_method; }

    const uint8_t* bytes() const { return m_bytes; }
    uint64_t word0() const;
    uint64_t word1() const;

private:
    int m_method;
    uint8_t m_bytes[16];
};

// Method 1; made once per process on first use.
const EncryptionKey& default_model_key();
// New objects on every call, their bytes built now.
std::unique_ptr<EncryptionKey> make_fallback_key();  // method 0
std::unique_ptr<EncryptionKey> make_liveness_key();  // method 1
std::unique_ptr<EncryptionKey> make_kind2_key();     // method 2

// h' = M2 * (h ^ s ^ (s >> 47)) with s = M1 * (w ^ (w >> 23)), modulo 2^64.
uint64_t mix_word(uint64_t h, uint64_t w);

// Incremental model hash: whole words of the bytes fed so far, and at the
// end a partial last word zero-padded. Feed in multiples of 8 bytes except
// for the last piece.
class ModelHasher {
public:
    ModelHasher();
    void feed(const uint8_t* data, size_t n);
    uint64_t value() const { return m_h; }

private:
    uint64_t m_h;
    bool m_tail_seen = false;
};

// 256-byte permutation and two byte counters, fed by one u64 seed.
class KeyStreamGenerator {
public:
    KeyStreamGenerator() = default;
    explicit KeyStreamGenerator(uint64_t seed) { this->seed(seed); }
    void seed(uint64_t k);
    uint8_t next();
    // XORs n outputs into data.
    void apply(uint8_t* data, size_t n);
    // The next 8 outputs as a little-endian word.
    uint64_t next_word();

private:
    uint8_t m_s[256] = {};
    uint8_t m_i = 0;
    uint8_t m_j = 0;
};

// Wraps inner by key.method(): 0, 1 or 2, else "InputStream unknown
// encryption method". The stream keeps a copy of the key's bytes. Its size
// is the inner size minus 8: a read into the trailer is Error[6].
std::unique_ptr<InputStream> make_decrypting_stream(std::unique_ptr<InputStream> inner,
                                                    const EncryptionKey& key);

// Deciphers [data, data + size) over itself, the trailer included (for
// methods 0 and 1 it then holds unusable bytes).
void decipher_in_place(void* data, size_t size, const EncryptionKey& key);

}  // namespace sdk
