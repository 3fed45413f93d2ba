/*
 * Opens a model pack, either a configuration file with its models in the same folder or one memory
 * block, and returns a reader holding a stream for each model and the configuration stream. Both
 * ways run alike: the magic gives the pack's kind and so the key, the count follows, and each
 * model's stored bytes are hashed against the table before they are deciphered. The hashes also
 * name the models, and these names key a process-wide registry of load contexts, so readers of
 * equal models share contexts. A mutex guards the registry, while each reader holds its own
 * references to the contexts it gave out.
 */
#include "sdk/model/pack_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "sdk/log.h"
#include "sdk/model/load_context.h"
#include "sdk/model/pack_format.h"

namespace sdk {

namespace pf = pack_format;

namespace {

constexpr size_t kHashChunk = 16384;

// Kind-1 magics first: the order they are compared in. Built on first use.
const std::array<std::string, 4>& accepted_magics() {
    // The length of 8 is given outright, so a zero byte inside a magic wouldn't cut it short.
    static const std::array<std::string, 4> magics = {
            std::string(pf::kMagicKind1A, 8), std::string(pf::kMagicKind1B, 8),
            std::string(pf::kMagicKind2A, 8), std::string(pf::kMagicKind2B, 8)};
    return magics;
}

// An entry stays until it is unregistered or the map is cleared, even when no reader holds its
// context any more.
struct Registry {
    std::mutex mutex;  // guards contexts
    std::map<std::string, std::shared_ptr<LoadContext>> contexts;
};

// A local static is built on first use, and the language makes that safe when several threads
// arrive together.
Registry& registry() {
    static Registry r;
    return r;
}

// The key a pack's models are deciphered with; made keys live in holder.
const EncryptionKey& choose_key(int kind, const EncryptionKey* caller,
                                std::unique_ptr<EncryptionKey>& holder) {
    // Kind 2 ignores the caller's key; kind 1 uses it, or a made key when it is null. The result
    // may point into holder, so holder has to live as long as the reference is used.
    if (kind == 2) {
        holder = make_kind2_key();
    } else if (!caller) {
        holder = make_fallback_key();
    } else {
        return *caller;
    }
    return *holder;
}

// Consumes the eight magic bytes, which leaves the stream at the model count.
int read_kind(InputStream& config) {
    uint8_t magic[8];
    config.read(magic, sizeof(magic));
    return classify_config_magic(magic);
}

// The stored word is signed but compared as unsigned: a count of -1 becomes 4294967295 and meets
// the same upper limit.
void read_model_count(InputStream& config, uint32_t& count) {
    count = static_cast<uint32_t>(read_value<int32_t>(config));
    if (count > kMaxPackModels) sdk_error(6, "ConfigLoader too much models");
}

// Names stay inside the configuration's folder.
bool is_bare_name(const std::string& name) {
    // "a.bin" passes; "", "..", "../a.bin" and "sub\\a.bin" don't.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos;
}

// Streams and hashes are added in pairs, so index i means the same model in both lists. finish()
// moves the lists out, so a builder serves for one pack.
class PackBuilder {
public:
    void add(std::unique_ptr<InputStream> stream, uint64_t hash) {
        m_models.push_back(std::move(stream));
        m_hashes.push_back(hash);
    }
    std::unique_ptr<FileConfigReader> finish(std::unique_ptr<InputStream> config) {
        // The kind string follows the model table, so this works only after every entry has been
        // read, and it must come before config is moved into the reader.
        std::string kind = read_string(*config);
        return std::make_unique<FileConfigReader>(std::move(config), std::move(kind),
                                                  std::move(m_models), std::move(m_hashes));
    }

private:
    std::vector<std::unique_ptr<InputStream>> m_models;
    std::vector<uint64_t> m_hashes;
};

}  // namespace

// m_model_count has to be set before models is moved from. Members are initialized in the order
// the class declares them, not in the order of this list, so the count must be declared ahead of
// m_models.
FileConfigReader::FileConfigReader(std::unique_ptr<InputStream> config, std::string kind,
                                   std::vector<std::unique_ptr<InputStream>> models,
                                   std::vector<uint64_t> hashes)
        : m_model_count(models.size()),
          m_models(std::move(models)),
          m_hashes(std::move(hashes)),
          m_kind(std::move(kind)),
          m_config(std::move(config)) {}

FileConfigReader::~FileConfigReader() = default;

void FileConfigReader::check_index(int i) const {
    if (i < 0 || static_cast<uint64_t>(i) >= m_model_count)
        sdk_error(6, "FileConfigReader exceeds number of models");
}

// The stream is lent: the reader owns it, and the pointer ends with the reader.
InputStream* FileConfigReader::model_stream(int i) {
    check_index(i);
    return m_models[static_cast<size_t>(i)].get();
}

// Built from the hash alone, so equal model bytes get the same name in different packs; hash 42
// gives "mh42".
std::string FileConfigReader::model_name(int i) const {
    check_index(i);
    return "mh" + std::to_string(m_hashes[static_cast<size_t>(i)]);
}

LoadContext* FileConfigReader::load_context(int i, int n) {
    bool made = false;
    return load_context(i, n, made);
}

// Finds or makes the context under a key such as "mh42/0", and made tells whether this call
// created it. The raw pointer holds as long as this reader lives, since m_held keeps a reference
// even after the context is unregistered.
LoadContext* FileConfigReader::load_context(int i, int n, bool& made) {
    std::string key = model_name(i) + "/" + std::to_string(n);
    std::shared_ptr<LoadContext> ctx;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        std::shared_ptr<LoadContext>& slot = r.contexts[key];
        made = !slot;
        if (made) slot = std::make_shared<LoadContext>();
        ctx = slot;
    }
    // A context is held once, however often it is asked for. m_held belongs to this reader, and
    // the registry's lock doesn't cover it.
    if (std::find(m_held.begin(), m_held.end(), ctx) == m_held.end()) m_held.push_back(ctx);
    return ctx.get();
}

// Relies on the order of accepted_magics(): positions 0 and 1 give kind 1, positions 2 and 3 give
// kind 2. Anything else raises error 4.
int classify_config_magic(const uint8_t (&magic)[8]) {
    const auto& magics = accepted_magics();
    for (size_t k = 0; k < magics.size(); ++k)
        if (!std::memcmp(magic, magics[k].data(), 8)) return k < 2 ? 1 : 2;
    sdk_error(4, "Bad vynbase config magic " +
                         std::string(reinterpret_cast<const char*>(magic), 8) + " (expected [" +
                         magics[0] + ", " + magics[2] + ", " +
                         "). The config file you are using is not in the valid format.");
}

// Hashes the bytes from the current position to the end as they are stored, before deciphering,
// and leaves the stream where it was so that the caller can go on from there.
void check_model_hash(uint64_t expected, InputStream& plain) {
    ModelHasher hasher;
    const void* mem = nullptr;
    size_t left = 0;
    if (plain.get_memory(mem, left)) {
        hasher.feed(static_cast<const uint8_t*>(mem), left);
    } else {
        std::unique_ptr<PositionToken> start = plain.save_position();
        std::vector<uint8_t> chunk(kHashChunk);
        // 20000 bytes are fed as 16384 and then 3616, so a large file is never held whole.
        for (uint64_t n = plain.bytes_left(); n;) {
            size_t k = static_cast<size_t>(std::min<uint64_t>(kHashChunk, n));
            plain.read(chunk.data(), k);
            hasher.feed(chunk.data(), k);
            n -= k;
        }
        // Without this the deciphering would start at the end of the file.
        plain.restore_position(*start);
    }
    uint64_t h = hasher.value();
    if (h != expected)
        sdk_error(6, "The hash of the model to be loaded is [" + std::to_string(h) +
                             "] , while the hash stored in the config is [" +
                             std::to_string(expected) +
                             "].Please ensure that you have updated the configs and models at "
                             "the same time.");
}

// Keeps the separator, so a name can be appended directly: "conf/a.cfg" gives "conf/", and "a.cfg"
// gives "". A backslash counts only when the path has no slash.
std::string model_directory(const std::string& config_path) {
    size_t at = config_path.rfind('/');
    if (at == std::string::npos) at = config_path.rfind('\\');
    return at == std::string::npos ? std::string() : config_path.substr(0, at + 1);
}

// The layout fixes the order of reads: magic, count, a name and a 64-bit hash for each model, then
// the kind string in finish(). One model that fails makes the whole call fail.
std::unique_ptr<FileConfigReader> ConfigLoader::from_file(const std::string& path,
                                                          const EncryptionKey* key) {
    std::unique_ptr<InputStream> config = std::make_unique<FileInputStream>(path);
    std::unique_ptr<EncryptionKey> made;
    const EncryptionKey& model_key = choose_key(read_kind(*config), key, made);
    std::string directory = model_directory(path);
    uint32_t count = 0;
    read_model_count(*config, count);
    PackBuilder pack;
    for (uint32_t i = 0; i < count; ++i) {
        std::string name = read_string(*config);
        uint64_t hash = read_value<uint64_t>(*config);
        std::string model_path = directory + name;
        if (!is_bare_name(name)) sdk_error(9, "Cannot open " + model_path);
        // one handle: hashed, put back to its start, then deciphered
        auto stream = std::make_unique<FileInputStream>(model_path);
        check_model_hash(hash, *stream);
        pack.add(make_decrypting_stream(std::move(stream), model_key), hash);
    }
    return pack.finish(std::move(config));
}

// With no size known, the largest size_t stands for it, so only the checks on the pack's own
// numbers can refuse anything.
std::unique_ptr<FileConfigReader> ConfigLoader::from_memory(const void* data,
                                                            const EncryptionKey* key) {
    return from_memory(data, std::numeric_limits<size_t>::max(), key);
}

// The block starts with a 32-bit configuration size and then the configuration; model offsets
// count from the start of the block. Nothing is copied for the configuration stream, so the block
// must outlive the reader.
std::unique_ptr<FileConfigReader> ConfigLoader::from_memory(const void* data, size_t size,
                                                            const EncryptionKey* key) {
    // with global option 5 the regions are deciphered in place: the blob is
    // the client's, given as const
    uint8_t* blob = static_cast<uint8_t*>(const_cast<void*>(data));
    if (size < 4) fail_eof();
    int32_t config_size;
    // Copied byte by byte because the block need not be aligned for an int32_t.
    std::memcpy(&config_size, blob, sizeof(config_size));
    if (config_size < 0)
        sdk_error(6, "Bad memory pack: configuration size " + std::to_string(config_size));
    // size is at least 4 here, so the subtraction can't wrap.
    if (static_cast<uint64_t>(config_size) > size - 4) fail_eof();
    auto config = std::make_unique<MemoryInputStream>(blob + 4, static_cast<size_t>(config_size));
    std::unique_ptr<EncryptionKey> made;
    const EncryptionKey& model_key = choose_key(read_kind(*config), key, made);
    uint32_t count = 0;
    read_model_count(*config, count);
    PackBuilder pack;
    for (uint32_t i = 0; i < count; ++i) {
        int32_t offset = read_value<int32_t>(*config);
        int32_t length = read_value<int32_t>(*config);
        uint64_t hash = read_value<uint64_t>(*config);
        // The end in 64 bits: the table's words address a blob of at most
        // 2^31 - 1 bytes, which holds also where the maker knows no size.
        const bool negative = offset < 0 || length < 0;
        // Offset 100 with length 50 ends at 150 and fits a block of 150 bytes. Offset 2147483600
        // with length 100 ends at 2147483700, above 2147483647, and is refused, where a 32-bit sum
        // would have overflowed.
        const uint64_t end = negative ? 0 : uint64_t(offset) + uint64_t(length);
        if (negative || end > uint64_t(std::numeric_limits<int32_t>::max()))
            sdk_error(6, "Bad memory pack: model " + std::to_string(i) + " at offset " +
                                 std::to_string(offset) + " of size " + std::to_string(length));
        if (end > size) fail_eof();
        MemoryInputStream plain(blob + offset, static_cast<size_t>(length));
        // Must come before open_memory_stream(): the hash is over the stored bytes, and with
        // option 5 that call deciphers the region in place.
        check_model_hash(hash, plain);
        pack.add(open_memory_stream(blob + offset, static_cast<size_t>(length), &model_key), hash);
    }
    return pack.finish(std::move(config));
}

// Gives up only the registry's reference: readers that hold the context keep it alive. A pointer
// that isn't registered changes nothing.
void unregister_load_context(LoadContext* ctx) {
    Registry& r = registry();
    std::shared_ptr<LoadContext> gone;  // released after the lock is
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto it = r.contexts.begin(); it != r.contexts.end(); ++it) {
            if (it->second.get() == ctx) {
                gone = std::move(it->second);
                r.contexts.erase(it);
                // The loop has to stop here, because erase() has made the iterator invalid.
                break;
            }
        }
    }
}

// The contexts are swapped out under the lock and released after it, so other threads don't wait
// for their destruction. The next load_context() makes new ones.
void clear_load_contexts() {
    Registry& r = registry();
    std::map<std::string, std::shared_ptr<LoadContext>> gone;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        gone.swap(r.contexts);
    }
}

size_t registered_load_contexts() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.contexts.size();
}

// The key given here counts for kind 1 only; choose_key() takes another for kind 2.
std::unique_ptr<FileConfigReader> DefaultKeyPack::open_file(const std::string& path) {
    return ConfigLoader::from_file(path, &default_model_key());
}

std::unique_ptr<FileConfigReader> DefaultKeyPack::open_memory(const void* data) {
    return ConfigLoader::from_memory(data, &default_model_key());
}

// The key's bytes are built at each use, and go with the key object.
std::unique_ptr<FileConfigReader> LivenessKeyPack::open_file(const std::string& path) {
    // The temporary key object lives until the end of the full expression, so the pointer holds
    // for the whole call.
    return ConfigLoader::from_file(path, make_liveness_key().get());
}

std::unique_ptr<FileConfigReader> LivenessKeyPack::open_memory(const void* data) {
    return ConfigLoader::from_memory(data, make_liveness_key().get());
}

}  // namespace sdk
