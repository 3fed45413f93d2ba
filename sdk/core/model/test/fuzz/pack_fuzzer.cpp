// libFuzzer target of the pack reader and its streams: a memory pack read
// with its size, every model stream read, saved and restored, and every
// model loaded through the test driver.
//
// Input: one flag byte, then the blob.
//   bit 0  no caller key (kind-1 packs use the fallback key)
//   bit 1  global option 5 (in-place deciphering, graphs from pack memory)
//   bit 2  global option 6 (the SDK builds the graphs)
//   bit 3  rewrite the table's hashes to match the regions, so that mutated
//          models get past the hash check
//   bit 4  with bit 3: rewrite method-1 checksums of the default key first
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sdk/entry.h"
#include "sdk/log.h"
#include "sdk/model/cipher.h"
#include "sdk/model/pack_reader.h"
#include "sdk/options.h"
#include "support/model_kit.h"

namespace {

constexpr int kMaxModels = 4;

template <typename T>
bool get(const std::vector<uint8_t>& b, size_t at, T& v) {
    if (at > b.size() || sizeof(T) > b.size() - at) return false;
    std::memcpy(&v, b.data() + at, sizeof(T));
    return true;
}

void fix_checksum(uint8_t* region, size_t n) {
    if (n < 8) return;
    uint64_t h = sdk::default_model_key().word0();
    for (size_t w = 0; w + 8 <= n - 8; w += 8) {
        uint64_t v;
        std::memcpy(&v, region + w, 8);
        h = sdk::mix_word(h, v);
    }
    std::memcpy(region + n - 8, &h, 8);
}

void fix_table(std::vector<uint8_t>& blob, bool checksums) {
    int32_t config_size = 0, count = 0;
    if (!get(blob, 0, config_size) || !get(blob, 12, count) || count < 0) return;
    for (int32_t i = 0; i < count && i < sdk::kMaxPackModels; ++i) {
        size_t entry = 16 + 16 * size_t(i);
        int32_t offset = 0, length = 0;
        if (entry + 16 > blob.size() || entry + 16 > size_t(config_size) + 4 ||
            !get(blob, entry, offset) ||
            !get(blob, entry + 4, length))
            return;
        if (offset < 0 || length < 0 || size_t(offset) > blob.size() ||
            size_t(length) > blob.size() - size_t(offset))
            continue;
        uint8_t* region = blob.data() + offset;
        if (checksums) fix_checksum(region, size_t(length));
        sdk::ModelHasher h;
        h.feed(region, size_t(length));
        uint64_t hash = h.value();
        std::memcpy(blob.data() + entry + 8, &hash, 8);
    }
}

void read_streams(sdk::FileConfigReader& reader) {
    sdk::InputStream& config = *reader.config_stream();
    uint8_t buf[64];
    config.read(buf, static_cast<size_t>(std::min<uint64_t>(sizeof(buf), config.bytes_left())));
    DeviceOption device{VYN_DEVICE_CPU, VYN_DEFAULT_CPU_DEVICE, 0, 0, nullptr};
    int n = static_cast<int>(std::min<uint64_t>(reader.model_count(), kMaxModels));
    for (int i = 0; i < n; ++i) {
        sdk::InputStream& s = *reader.model_stream(i);
        auto start = s.save_position();
        s.read(buf, static_cast<size_t>(std::min<uint64_t>(sizeof(buf), s.bytes_left())));
        s.restore_position(*start);
        try {
            sdk_test::TestNetDriver driver(s, *reader.load_context(i, 0), device);
        } catch (...) {
            // every failure is an orderly one; the sanitizers judge the rest
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        setenv("RUNTIME_OVERRIDE_LOG_LEVEL", "4", 1);
        sdk::start_engine();
        sdk::set_log_level(5);
        return true;
    }();
    (void)started;
    if (size < 1) return 0;
    uint8_t flags = data[0];
    std::vector<uint8_t> blob(data + 1, data + size);
    if (flags & 8) fix_table(blob, flags & 16);
    sdk::set_global_option(5, flags & 2);
    sdk::set_global_option(6, flags & 4);
    try {
        const sdk::EncryptionKey* key = flags & 1 ? nullptr : &sdk::default_model_key();
        auto reader = sdk::ConfigLoader::from_memory(blob.data(), blob.size(), key);
        read_streams(*reader);
    } catch (...) {
    }
    sdk::clear_load_contexts();
    return 0;
}
