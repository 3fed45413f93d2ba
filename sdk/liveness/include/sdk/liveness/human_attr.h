#pragma once
// The human-attribute family: the whole BGR image and every person's box
// in one run; thirteen attributes per output row, each the index of its
// group's largest value.
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/tensor.h"
#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"
#include "vynbase_fd.h"

namespace sdk {

// Values per output row: twelve groups of three, one of seven.
constexpr size_t kHumanAttributeValues = 43;

class HumanAttributeDriver final : public ModelDriver {
public:
    HumanAttributeDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }

    // "prob" after a run on the image and count boxes: rows of row_values
    // floats each, valid until the next run.
    struct Rows {
        const float* data = nullptr;
        size_t count = 0;
        size_t row_values = 0;
    };
    Rows run(const Image& image, const IntRect* rects, size_t count);

private:
    std::shared_ptr<engine::HostTensor> m_prob;
};

class HumanAttributeContext final : public ContextBase {
public:
    HumanAttributeContext(FileConfigReader& reader, const DeviceOption* option);
    const char* describe() override { return ""; }
    int color_spaces() override { return 2; }

    // count is checked by the caller (1 to VYN_MAX_CLIENT_COUNT); result.items
    // holds count items. A model of more rows than boxes, or of rows under
    // 43 values, fails before anything is written.
    void predict(const Image& image, const IntRect* rects, size_t count,
                 HumanAttributeResult& result);

private:
    std::unique_ptr<HumanAttributeDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    std::mutex m_mutex;  // held for a whole prediction
};

// One row's attributes: the first largest value of each group wins.
HumanAttributeItem human_attributes_of(const float* row);

}  // namespace sdk
