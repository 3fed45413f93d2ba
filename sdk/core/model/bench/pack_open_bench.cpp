// Opening a pack with one 16 MiB method-1 model and reading the model
// through its stream, from memory and from a file, against a plain loop that
// runs the hash, checksum and key-stream passes over the same bytes. The
// in-place case (option 5) reports the largest allocation it made.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "sdk/model/cipher.h"
#include "sdk/model/pack_format.h"
#include "sdk/model/pack_reader.h"
#include "sdk/options.h"

namespace {

// Times three ways of opening the same encrypted model and a baseline of the bare passes. One
// lazily built fixture makes the model, wraps it as a memory pack and writes it as files; the
// benchmarks share it, so the blob has to stay enciphered between them. The memory and file cases
// drain the model stream in chunks, while the in-place case only opens it. For that case the
// replaced operator new records the largest request in two atomics, and only while counting is
// switched on.
std::atomic<size_t> g_largest{0};
std::atomic<bool> g_counting{false};

}  // namespace

// The replaced pair is malloc and free; GCC sees only the free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) {
        // A failed exchange reloads cur, so the loop ends once this size is stored or another
        // thread has recorded one at least as large.
        size_t cur = g_largest.load(std::memory_order_relaxed);
        while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {
        }
    }
    // malloc(0) may return null, which would look like exhaustion here, so a zero-size request
    // asks for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace sdk;

// 16777216 bytes, a multiple of both 8 and kChunk, so the word and chunk loops below need no
// remainder step.
constexpr size_t kModelSize = 16u << 20;
constexpr size_t kChunk = 64 * 1024;

// Copies rather than casts, because the model starts at offset 38 in the blob and its words are
// unaligned there.
uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

struct Fixture {
    std::vector<uint8_t> blob;  // the memory pack
    std::string dir, config_path;
    size_t region = 0;

    Fixture() {
        const EncryptionKey& key = default_model_key();
        // The extra 8 bytes hold the checksum trailer.
        std::vector<uint8_t> model(kModelSize + 8);
        // The fixed seed gives the same model on each run, so timings compare like with like.
        std::mt19937_64 rng(7);
        for (size_t i = 0; i < kModelSize; i += 8) {
            uint64_t v = rng();
            std::memcpy(model.data() + i, &v, 8);
        }
        // The order matters: encipher first, then checksum the enciphered words starting from
        // word0, then append the result. The model hash comes last because it also covers the
        // trailer.
        KeyStreamGenerator(key.word1()).apply(model.data(), kModelSize);
        uint64_t h = key.word0();
        for (size_t i = 0; i < kModelSize; i += 8) h = mix_word(h, load64(model.data() + i));
        std::memcpy(model.data() + kModelSize, &h, 8);
        ModelHasher hasher;
        hasher.feed(model.data(), model.size());
        uint64_t hash = hasher.value();

        // A length byte and five characters; the copies take 6 bytes and leave out the terminating
        // zero.
        const char kind[] = "\x05" "ctx/b";
        std::vector<uint8_t> config(pack_format::kMagicKind1A, pack_format::kMagicKind1A + 8);
        int32_t one = 1;
        config.insert(config.end(), reinterpret_cast<uint8_t*>(&one),
                      reinterpret_cast<uint8_t*>(&one) + 4);
        // Kept as an index, since the later insert may reallocate the vector. The 16 bytes
        // reserved here are filled once the config size is known.
        size_t table = config.size();
        config.resize(config.size() + 16);
        config.insert(config.end(), kind, kind + 6);
        int32_t s = static_cast<int32_t>(config.size());
        // Offsets count from the start of the blob, including its 4-byte size prefix: the config
        // is 8 + 4 + 16 + 6 = 34 bytes, so the model starts at 38.
        region = 4 + config.size();
        int32_t entry[2] = {static_cast<int32_t>(region), static_cast<int32_t>(model.size())};
        std::memcpy(config.data() + table, entry, 8);
        std::memcpy(config.data() + table + 8, &hash, 8);
        blob.resize(4);
        std::memcpy(blob.data(), &s, 4);
        blob.insert(blob.end(), config.begin(), config.end());
        blob.insert(blob.end(), model.begin(), model.end());

        // the same model as a file pack
        char tmpl[] = "/tmp/vyn_pack_bench_XXXXXX";
        dir = mkdtemp(tmpl) ? std::string(tmpl) + "/" : std::string("/tmp/");
        config_path = dir + "pack.cfg";
        std::vector<uint8_t> file_config(pack_format::kMagicKind1A, pack_format::kMagicKind1A + 8);
        file_config.insert(file_config.end(), reinterpret_cast<uint8_t*>(&one),
                           reinterpret_cast<uint8_t*>(&one) + 4);
        const char name[] = "\x09" "model.bin";
        file_config.insert(file_config.end(), name, name + 10);
        file_config.insert(file_config.end(), reinterpret_cast<uint8_t*>(&hash),
                           reinterpret_cast<uint8_t*>(&hash) + 8);
        file_config.insert(file_config.end(), kind, kind + 6);
        write(config_path, file_config);
        write(dir + "model.bin", model);
    }
    ~Fixture() {
        // The files go first, as rmdir removes only an empty directory.
        std::remove(config_path.c_str());
        std::remove((dir + "model.bin").c_str());
        rmdir(dir.c_str());
    }
    static void write(const std::string& path, const std::vector<uint8_t>& b) {
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
};

// Built on the first call, which each benchmark makes before its timed loop; destroyed at exit,
// which removes the files.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void read_through(InputStream& s, std::vector<uint8_t>& buf) {
    for (uint64_t left = s.size(); left;) {
        // The last piece is cut to what is left, so no read goes past size() into the trailer.
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        s.read(buf.data(), n);
        left -= n;
    }
}

void BM_open_baseline(benchmark::State& state) {
    Fixture& f = fixture();
    const EncryptionKey& key = default_model_key();
    std::vector<uint8_t> buf(kChunk);
    for (auto _ : state) {
        const uint8_t* m = f.blob.data() + f.region;
        ModelHasher hasher;
        // The hash includes the trailer; the checksum and key-stream passes below stop before it.
        hasher.feed(m, kModelSize + 8);
        uint64_t h = key.word0();
        for (size_t i = 0; i < kModelSize; i += 8) h = mix_word(h, load64(m + i));
        KeyStreamGenerator a(key.word1());
        for (size_t i = 0; i < kModelSize; i += kChunk) {
            // The key stream is applied to a copy, so the shared blob stays enciphered for the
            // next iteration.
            std::memcpy(buf.data(), m + i, kChunk);
            a.apply(buf.data(), kChunk);
        }
        benchmark::DoNotOptimize(hasher.value() + h + buf[0]);
    }
}
BENCHMARK(BM_open_baseline)->Name("open16m/baseline")->Unit(benchmark::kMillisecond);

void BM_open_memory(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<uint8_t> buf(kChunk);
    for (auto _ : state) {
        auto reader = ConfigLoader::from_memory(f.blob.data(), f.blob.size(), &default_model_key());
        read_through(*reader->model_stream(0), buf);
    }
}
BENCHMARK(BM_open_memory)->Name("open16m/memory")->Unit(benchmark::kMillisecond);

void BM_open_file(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<uint8_t> buf(kChunk);
    for (auto _ : state) {
        auto reader = ConfigLoader::from_file(f.config_path, &default_model_key());
        read_through(*reader->model_stream(0), buf);
    }
}
BENCHMARK(BM_open_file)->Name("open16m/file")->Unit(benchmark::kMillisecond);

// Deciphers into the blob: a fresh copy per run, outside the timing.
void BM_open_in_place(benchmark::State& state) {
    Fixture& f = fixture();
    // Allocated before counting starts, so this 16 MiB copy does not show up in the reported
    // figure.
    std::vector<uint8_t> blob = f.blob;
    set_global_option(5, 1);
    size_t largest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The previous iteration left deciphered bytes and a spent trailer here, which would not
        // open again.
        std::memcpy(blob.data(), f.blob.data(), blob.size());
        g_largest = 0;
        g_counting = true;
        state.ResumeTiming();
        auto reader = ConfigLoader::from_memory(blob.data(), blob.size(), &default_model_key());
        benchmark::DoNotOptimize(reader->model_stream(0)->size());
        state.PauseTiming();
        g_counting = false;
        largest = std::max(largest, g_largest.load());
        state.ResumeTiming();
    }
    // Option 5 is process-wide; left on, a later open from memory would decipher the shared
    // fixture blob itself.
    set_global_option(5, 0);
    state.counters["largest_alloc_bytes"] = static_cast<double>(largest);
}
BENCHMARK(BM_open_in_place)->Name("open16m/in_place")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
