/*
 * Hashes a byte buffer word by word into a 32-bit digest, returned with the last word mixed, and
 * registers the operator that wraps this.
 */
#include "fallback/checksum.h"

#include <cstring>
#include <memory>

#include "dnn/handle.h"

namespace dnn {
namespace fallback {

Checksum::Result checksum_bytes(const void* ptr, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(ptr);
    Checksum::Result ret;
    if (!size)
        return ret;
    size_t nr_words = size / 4, tail = size % 4;
    uint32_t h = 0x811c9dc5u, word = 0;
    auto mix = [&h](uint32_t w, uint32_t pos) {
        // position enters the digest, so swapped words change it
        h ^= w + 0x9e3779b9u + pos * 0x85ebca6bu;
        h = (h << 13 | h >> 19) * 0xc2b2ae35u;
    };
    for (size_t i = 0; i < nr_words; ++i) {
        // Copying instead of casting lets ptr have any alignment.
        std::memcpy(&word, bytes + i * 4, 4);
        mix(word, static_cast<uint32_t>(i));
    }
    if (tail) {
        // Clears the previous word's bytes: for 7 bytes, the second word is bytes 4 to 6 and a
        // zero.
        word = 0;
        std::memcpy(&word, bytes + nr_words * 4, tail);
        mix(word, static_cast<uint32_t>(nr_words));
    }
    // Zero padding makes 3 bytes and those 3 plus a zero mix alike; the length tells them apart.
    h ^= static_cast<uint32_t>(size);
    ret.checksum = h;
    std::memcpy(&ret.last_val, &word, sizeof(word));
    return ret;
}

Checksum::Result ChecksumImpl::exec(const TensorRef& data, const Workspace& workspace) {
    check_exec(data.layout, workspace.size);
    // Axis 0 alone gives the byte count.
    return checksum_bytes(data.raw_ptr, data.layout.shape[0]);
}

void register_checksum_creator() {
    register_auxiliary_creator(OprKind::Checksum,
                               [](Handle* handle) -> std::unique_ptr<OperatorBase> {
                                   return std::make_unique<ChecksumImpl>(handle);
                               });
}

}  // namespace fallback
}  // namespace dnn
