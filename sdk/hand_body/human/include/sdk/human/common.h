#pragma once
// What the human-body contexts share: the family of their makers, the frame
// of a context around one driver, and the row lists over a float map.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/tensor.h"
#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/family.h"
#include "sdk/model/pack_reader.h"

namespace sdk {

// The makers' family: out argument "result"; with kLowersLogLevel the
// memory maker sets the engine log level to 2 before it reads the pack,
// so also when the pack is then refused.
template <typename Context, bool kLowersLogLevel = true, typename KeyPack = DefaultKeyPack>
struct HumanFamily : KeyPack {
    using Option = DeviceOption;
    static std::unique_ptr<FileConfigReader> open_memory(const void* data);
    static std::unique_ptr<ContextBase> make(FileConfigReader& reader, const DeviceOption* option) {
        return std::make_unique<Context>(reader, option);
    }
};

void lower_engine_log_level();

template <typename Context, bool kLowersLogLevel, typename KeyPack>
std::unique_ptr<FileConfigReader> HumanFamily<Context, kLowersLogLevel, KeyPack>::open_memory(
        const void* data) {
    if (kLowersLogLevel) lower_engine_log_level();
    return KeyPack::open_memory(data);
}

// Packs read with the fallback key (method 0), made for each read.
struct FallbackKeyPack {
    using Reader = FileConfigReader;
    static std::unique_ptr<FileConfigReader> open_file(const std::string& path);
    static std::unique_ptr<FileConfigReader> open_memory(const void* data);
};

// A context around one driver of model 0: describe "", colour spaces 2, a
// mutex its entries hold for a whole call. Members go in reverse: the
// device option before the driver.
template <typename DriverT>
class HumanContext : public ContextBase {
public:
    using Factory = std::function<std::unique_ptr<DriverT>(InputStream&, LoadContext&,
                                                           const DeviceOption&)>;
    const char* describe() override { return ""; }
    int color_spaces() override { return 2; }
    DriverT& driver() { return *m_driver; }

protected:
    HumanContext(FileConfigReader& reader, const DeviceOption* option, const char* class_name) {
        check_single_model(reader, class_name);
        m_device_option = hold_device_option(option);
        m_driver = make_model_driver<DriverT>(reader, m_device_option);
    }
    HumanContext(FileConfigReader& reader, const DeviceOption* option, const char* class_name,
                 const Factory& factory) {
        check_single_model(reader, class_name);
        m_device_option = hold_device_option(option);
        m_driver = factory(*reader.model_stream(0), *reader.load_context(0, 0),
                           m_device_option.value());
    }

    std::unique_ptr<DriverT> m_driver;
    DeviceOptionHolder m_device_option{true};
    std::mutex m_mutex;  // held for a whole entry
};

// The row list of a map of count rows of width floats: row i at data + i x
// width; the map must hold them (else an un-numbered failure naming what).
std::vector<const float*> map_rows(const engine::HostTensor& map, uint64_t count, uint64_t width,
                                   const char* what);
// Fails unless the tensor holds at least n elements.
void require_elements(const engine::HostTensor& t, uint64_t n, const char* what);

}  // namespace sdk
