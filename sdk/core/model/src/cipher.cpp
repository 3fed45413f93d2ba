/*
 * Wraps an InputStream so that its bytes come out deciphered, and supplies the word mix behind
 * both the model hash and the checksums of methods 0 and 1. The key's method number picks the
 * stream class, whose constructor does the set-up: methods 0 and 1 read the inner stream through
 * to its trailing 8 bytes, go back and seed their generators, while method 2 only works out how
 * far its mask reaches. Reads then pass through read_through to decipher, which changes the buffer
 * and advances the position. Generators only run forward, so a position token carries copies of
 * them.
 */
#include "sdk/model/cipher.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/error.h"
#include "sdk/log.h"
#include "sdk/model/pack_format.h"

namespace sdk {

namespace pf = pack_format;

namespace {

// Must stay a multiple of 8: checksum_pass drops a partial word at the end of a chunk, which may
// happen only in the last one.
constexpr size_t kChecksumChunk = 1024;
constexpr size_t kReadChunk = 2048;
constexpr size_t kInPlaceStep = 16384;

// Copies instead of casting, so p needs no alignment.
uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

}  // namespace

EncryptionKey::EncryptionKey(int method, const uint8_t (&bytes)[16]) : m_method(method) {
    std::memcpy(m_bytes, bytes, sizeof(m_bytes));
}

uint64_t EncryptionKey::word0() const { return load_le64(m_bytes); }
uint64_t EncryptionKey::word1() const { return load_le64(m_bytes + 8); }

// One key shared by all callers, built on the first call; the make_ functions below give each
// caller a key of its own.
const EncryptionKey& default_model_key() {
    static const EncryptionKey key(pf::kDefaultModelKeyMethod, pf::kDefaultModelKey);
    return key;
}

std::unique_ptr<EncryptionKey> make_fallback_key() {
    return std::make_unique<EncryptionKey>(pf::kFallbackKeyMethod, pf::kFallbackKey);
}

std::unique_ptr<EncryptionKey> make_liveness_key() {
    return std::make_unique<EncryptionKey>(pf::kLivenessKeyMethod, pf::kLivenessKey);
}

std::unique_ptr<EncryptionKey> make_kind2_key() {
    return std::make_unique<EncryptionKey>(pf::kKind2KeyMethod, pf::kKind2Key);
}

// Products wrap modulo 2^64 as part of the mix. Each result is the next call's h, so the order of
// the words matters.
uint64_t mix_word(uint64_t h, uint64_t w) {
    uint64_t s = (w ^ (w >> 23)) * pf::kMixM1;
    return pf::kMixM2 * (h ^ s ^ (s >> 47));
}

ModelHasher::ModelHasher() : m_h(pf::kHashSeed) {}

// A tail is padded with zeros to a full word: 12 bytes mix one whole word, then 4 bytes and 4
// zeros. Only the last call may therefore have a length that is not a multiple of 8; the assertion
// stops a later one.
void ModelHasher::feed(const uint8_t* data, size_t n) {
    engine_assert(!m_tail_seen, "model hash fed after its partial last word");
    size_t words = n / 8;
    uint64_t h = m_h;
    for (size_t k = 0; k < words; ++k) h = mix_word(h, load_le64(data + 8 * k));
    if (size_t tail = n % 8) {
        uint8_t last[8] = {};
        std::memcpy(last, data + 8 * words, tail);
        h = mix_word(h, load_le64(last));
        m_tail_seen = true;
    }
    m_h = h;
}

// The RC4 key schedule, with the 8 bytes of k, lowest first, repeated over the 256 entries.
void KeyStreamGenerator::seed(uint64_t k) {
    for (int n = 0; n < 256; ++n) m_s[n] = static_cast<uint8_t>(n);
    uint8_t j = 0;
    for (int n = 0; n < 256; ++n) {
        j = static_cast<uint8_t>(j + m_s[n] + static_cast<uint8_t>(k >> (8 * (n % 8))));
        std::swap(m_s[n], m_s[j]);
    }
    m_i = m_j = 0;
    uint8_t last = 0;
    for (uint32_t n = 0; n < pf::kGeneratorDiscard; ++n) last = next();
    // The last discarded output sets how many more are dropped: if it is 3, 259 outputs go in
    // total.
    for (uint32_t n = 0; n < last; ++n) next();
}

uint8_t KeyStreamGenerator::next() {
    uint8_t out = 0;
    apply(&out, 1);
    return out;
}

// XORs key bytes into data. The indices carry over between calls, so 3 bytes and then 5 give the
// same result as 8 at once.
void KeyStreamGenerator::apply(uint8_t* data, size_t n) {
    uint8_t* s = m_s;
    uint8_t i = m_i, j = m_j;
    for (size_t k = 0; k < n; ++k) {
        i = static_cast<uint8_t>(i + 1);
        uint8_t si = s[i];
        j = static_cast<uint8_t>(j + si);
        uint8_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        // a = S[i], b = S[j] after the swap
        uint8_t t = s[static_cast<uint8_t>(sj + si)];
        // The casts wrap each index into the 256-entry table: i = 1, j = 16 look up entries 34 and
        // 0. The sum is cut to a byte before the mask is applied.
        uint8_t u = static_cast<uint8_t>(s[static_cast<uint8_t>((i << 5) | (j >> 3))] +
                                         s[static_cast<uint8_t>((j << 5) | (i >> 3))]) ^
                    pf::kGeneratorMask;
        data[k] ^= static_cast<uint8_t>(s[u] + t) ^ s[static_cast<uint8_t>(j + sj)];
    }
    m_i = i;
    m_j = j;
}

uint64_t KeyStreamGenerator::next_word() {
    uint8_t b[8] = {};
    apply(b, sizeof(b));
    return load_le64(b);
}

namespace {

struct DecryptingToken final : PositionToken {
    std::unique_ptr<PositionToken> inner;
    KeyStreamGenerator a, b;
    uint64_t position = 0;
};

// The part every method shares: the inner stream, a copy of the key bytes
// and the position, whose state a token saves with the generators'.
class DecryptingStream : public InputStream {
public:
    // Reads the position through m_inner, since inner is already moved from; this relies on
    // m_inner being declared before m_position.
    DecryptingStream(std::unique_ptr<InputStream> inner, const EncryptionKey& key)
            : m_inner(std::move(inner)), m_position(m_inner->position()) {
        std::memcpy(m_key, key.bytes(), sizeof(m_key));
    }

    // Data ends where the trailer starts.
    void read(void* buffer, size_t n) override {
        if (n > bytes_left()) fail_eof();
        read_through(buffer, n);
    }

    // Bounded by the inner stream only: the in-place pass deciphers the
    // trailer too.
    void read_through(void* buffer, size_t n) {
        if (buffer) {
            m_inner->read(buffer, n);
            decipher(static_cast<uint8_t*>(buffer), n);
            return;
        }
        // A skip still deciphers into a scratch buffer, because the generators must advance by as
        // many bytes as the inner stream.
        uint8_t chunk[kReadChunk];
        for (size_t done = 0; done < n;) {
            size_t k = std::min(kReadChunk, n - done);
            m_inner->read(chunk, k);
            decipher(chunk, k);
            done += k;
        }
    }

    std::unique_ptr<PositionToken> save_position() override {
        auto t = std::make_unique<DecryptingToken>();
        t->inner = m_inner->save_position();
        t->a = m_a;
        t->b = m_b;
        t->position = m_position;
        return t;
    }

    void restore_position(const PositionToken& token) override {
        const auto* t = dynamic_cast<const DecryptingToken*>(&token);
        if (!t) sdk_fail("position token of another stream");
        m_inner->restore_position(*t->inner);
        m_a = t->a;
        m_b = t->b;
        m_position = t->position;
    }

    uint64_t size() override {
        uint64_t s = m_inner->size();
        // Leaves out the trailer: 100 stored bytes give 92. Without the test a shorter stream
        // would wrap to a huge size.
        return s < 8 ? 0 : s - 8;
    }

    uint64_t position() override { return m_position; }

protected:
    uint64_t word0() const { return load_le64(m_key); }
    uint64_t word1() const { return load_le64(m_key + 8); }

    // n = inner size - 8 bytes from the inner position, whole words passed
    // to on_word (a final partial word is not), then the trailing word; the
    // inner position is back where it was.
    template <typename OnWord>
    uint64_t checksum_pass(OnWord&& on_word) {
        std::unique_ptr<PositionToken> start = m_inner->save_position();
        // This is the whole stream's size, so the inner stream has to be at its start; from a
        // later position the reads would run past the end.
        uint64_t total = m_inner->size();
        if (total < 8) fail_eof();
        uint64_t n = total - 8;
        uint8_t chunk[kChecksumChunk];
        for (uint64_t done = 0; done < n;) {
            size_t k = static_cast<size_t>(std::min<uint64_t>(kChecksumChunk, n - done));
            m_inner->read(chunk, k);
            // With 20 data bytes, two words are passed on and the last 4 bytes are only read over
            // to reach the trailer.
            for (size_t w = 0; w + 8 <= k; w += 8) on_word(load_le64(chunk + w));
            done += k;
        }
        uint64_t trailer = read_value<uint64_t>(*m_inner);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
        trailer = __builtin_bswap64(trailer);
#endif
        m_inner->restore_position(*start);
        return trailer;
    }

    // Overrides must add n to m_position, which read uses for its bound.
    virtual void decipher(uint8_t* data, size_t n) = 0;

    std::unique_ptr<InputStream> m_inner;
    uint8_t m_key[16];
    KeyStreamGenerator m_a, m_b;
    uint64_t m_position;
};

class Method1Stream final : public DecryptingStream {
public:
    Method1Stream(std::unique_ptr<InputStream> inner, const EncryptionKey& key)
            : DecryptingStream(std::move(inner), key) {
        uint64_t h = word0();
        // The checksum starts from the key's first word and covers the stored, still enciphered
        // bytes, so a mismatch fails before any data is handed out.
        uint64_t trailer = checksum_pass([&](uint64_t w) { h = mix_word(h, w); });
        if (h != trailer)
            sdk_fail("The checksum of the file cannot be verified. The file may be encrypted in "
                     "the wrong algorithm or different keys.");
        m_a.seed(word1());
    }

private:
    void decipher(uint8_t* data, size_t n) override {
        m_a.apply(data, n);
        m_position += n;
    }
};

class Method0Stream final : public DecryptingStream {
public:
    Method0Stream(std::unique_ptr<InputStream> inner, const EncryptionKey& key)
            : DecryptingStream(std::move(inner), key) {
        KeyStreamGenerator l(word1());
        uint64_t h = word0();
        uint64_t trailer = checksum_pass([&](uint64_t w) { h = mix_word(h, w ^ l.next_word()); });
        // The trailer is not compared but goes into this seed, so a wrong key gives wrong bytes
        // instead of a failure here. The pass drew one word of l per data word, and this takes the
        // one after: the third for 24 stored bytes.
        m_b.seed(h ^ l.next_word() ^ trailer);
        m_a.seed(word1());
    }

private:
    void decipher(uint8_t* data, size_t n) override {
        // Both generators must advance by the same n; the order of the two XORs does not matter.
        m_b.apply(data, n);
        m_a.apply(data, n);
        m_position += n;
    }
};

class Method2Stream final : public DecryptingStream {
public:
    Method2Stream(std::unique_ptr<InputStream> inner, const EncryptionKey& key)
            : DecryptingStream(std::move(inner), key) {
        // below one word the count of words less one would be negative:
        // nothing is masked
        uint64_t c = m_inner->size();
        // Masks about the first tenth, in whole words: 1000 stored bytes are 125 words, (125 - 1)
        // / 10 = 12, so 96 bytes. Below 88 bytes the limit is 0.
        m_limit = c < 8 ? 0 : 8 * ((c / 8 - 1) / 10);
    }

private:
    void decipher(uint8_t* data, size_t n) override {
        uint64_t p = m_position;
        // The mask depends on the absolute position alone, so position 13 uses key byte 13,
        // however the reads are split.
        for (size_t k = 0; k < n && p + k < m_limit; ++k) data[k] ^= m_key[8 + (p + k) % 8];
        m_position = p + n;
    }

    uint64_t m_limit = 0;
};

// Returns the concrete base, not InputStream, because decipher_in_place needs read_through.
std::unique_ptr<DecryptingStream> decrypting_stream(std::unique_ptr<InputStream> inner,
                                                    const EncryptionKey& key) {
    switch (key.method()) {
        case 0:
            return std::make_unique<Method0Stream>(std::move(inner), key);
        case 1:
            return std::make_unique<Method1Stream>(std::move(inner), key);
        case 2:
            return std::make_unique<Method2Stream>(std::move(inner), key);
        default:
            sdk_fail("InputStream unknown encryption method");
    }
}

}  // namespace

std::unique_ptr<InputStream> make_decrypting_stream(std::unique_ptr<InputStream> inner,
                                                    const EncryptionKey& key) {
    return decrypting_stream(std::move(inner), key);
}

void decipher_in_place(void* data, size_t size, const EncryptionKey& key) {
    // The constructor finishes its checksum pass over the stored bytes before the loop overwrites
    // any of them.
    std::unique_ptr<DecryptingStream> dec =
            decrypting_stream(std::make_unique<MemoryInputStream>(data, size), key);
    uint8_t* p = static_cast<uint8_t*>(data);
    std::vector<uint8_t> step(std::min(size, kInPlaceStep));
    for (size_t done = 0; done < size;) {
        size_t n = std::min(kInPlaceStep, size - done);
        // The stream reads from the region being rewritten, so each step is deciphered in a buffer
        // and copied back over bytes already consumed. 40000 bytes take steps of 16384, 16384 and
        // 7232; read would refuse the last 8.
        dec->read_through(step.data(), n);
        std::memcpy(p + done, step.data(), n);
        done += n;
    }
}

}  // namespace sdk
