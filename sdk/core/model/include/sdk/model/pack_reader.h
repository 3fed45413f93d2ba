#pragma once
// Model packs: a configuration (magic, model table, kind, the context's own
// settings) and one model file per network, either as files beside the
// configuration file or inside one memory blob. The reader checks every
// model's hash over its stored bytes, then hands out deciphering streams,
// and keeps the registry of load contexts keyed "mh<hash>/<n>".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/model/cipher.h"
#include "sdk/model/stream.h"

namespace sdk {

class LoadContext;

constexpr int kMaxPackModels = 100;

// Used by one thread, the maker's.
class FileConfigReader {
public:
    FileConfigReader(std::unique_ptr<InputStream> config, std::string kind,
                     std::vector<std::unique_ptr<InputStream>> models,
                     std::vector<uint64_t> hashes);
    FileConfigReader(const FileConfigReader&) = delete;
    FileConfigReader& operator=(const FileConfigReader&) = delete;
    // Closes every stream.
    virtual ~FileConfigReader();

    virtual const std::string& kind() const { return m_kind; }
    // Positioned after the kind.
    virtual InputStream* config_stream() { return m_config.get(); }
    // Error[6] "FileConfigReader exceeds number of models" outside the pack.
    virtual InputStream* model_stream(int i);
    // "mh" and model i's hash in unsigned decimal.
    virtual std::string model_name(int i) const;
    // The registry's load context for (model i, slot n), made on first use;
    // valid while the reader lives, even when removed from the registry.
    virtual LoadContext* load_context(int i, int n);
    // The same; made tells whether this call put it in the registry.
    LoadContext* load_context(int i, int n, bool& made);
    virtual uint64_t model_count() const { return m_model_count; }

private:
    void check_index(int i) const;

    uint64_t m_model_count;
    std::vector<std::unique_ptr<InputStream>> m_models;
    std::vector<uint64_t> m_hashes;
    std::string m_kind;
    std::unique_ptr<InputStream> m_config;
    // What load_context handed out: releases and shutdown may take them out
    // of the registry while the maker still loads through them.
    std::vector<std::shared_ptr<LoadContext>> m_held;
};

class ConfigLoader {
public:
    // A configuration file; the model files lie beside it. key null: the
    // fallback key for kind-1 packs.
    static std::unique_ptr<FileConfigReader> from_file(const std::string& path,
                                                        const EncryptionKey* key);
    // A memory pack whose size is not known (the exported makers): the size
    // word, offsets and sizes are checked for sign, and every model region
    // for an end past 2^31 - 1 (Error[6] "Bad memory pack: ..."); the rest
    // is trusted.
    static std::unique_ptr<FileConfigReader> from_memory(const void* data,
                                                          const EncryptionKey* key);
    // A memory pack of size bytes: every region must lie inside it, and end
    // at 2^31 - 1 at most.
    static std::unique_ptr<FileConfigReader> from_memory(const void* data, size_t size,
                                                          const EncryptionKey* key);
};

// 1 or 2; Error[4] "Bad vynbase config magic ..." for anything else.
int classify_config_magic(const uint8_t (&magic)[8]);

// Hashes the stream's bytes from its position to its end and puts the
// position back; Error[6] with both hashes when the hash is not expected.
void check_model_hash(uint64_t expected, InputStream& plain);

// The directory part of a configuration path: up to and including its last
// '/', else its last '\', else nothing.
std::string model_directory(const std::string& config_path);

// Registry of load contexts (one mutex guards it).
void unregister_load_context(LoadContext* ctx);
void clear_load_contexts();
size_t registered_load_contexts();

// The families' makers read their packs with the default model key.
struct DefaultKeyPack {
    using Reader = FileConfigReader;
    static std::unique_ptr<FileConfigReader> open_file(const std::string& path);
    static std::unique_ptr<FileConfigReader> open_memory(const void* data);
};

// The liveness families read theirs with the liveness key.
struct LivenessKeyPack {
    using Reader = FileConfigReader;
    static std::unique_ptr<FileConfigReader> open_file(const std::string& path);
    static std::unique_ptr<FileConfigReader> open_memory(const void* data);
};

}  // namespace sdk
