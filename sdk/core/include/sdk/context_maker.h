#pragma once
// The pair of exported makers every context family has, as one template.
//
// A family is a type with:
//   using Option = ...;  the option record of its makers (may be null)
//   using Reader = ...;  what its packs are read into
//   static std::unique_ptr<Reader> open_file(const std::string& path);
//   static std::unique_ptr<Reader> open_memory(const void* data);
//   static std::unique_ptr<ContextBase> make(Reader& reader, const Option* option);
//     (or another Releasable; null: no context, status 1)
// and optionally
//   static constexpr const char* kOutName = "ctx";  the out argument's name in
//                                                 the null-pointer line ("result")
// and its two exported entries are one line each:
//   return sdk::ContextMaker<Family>::from_file(config_path, option, result);
// The context reaches *result only once it is complete.
#include <memory>
#include <string>
#include <type_traits>

#include "sdk/context.h"
#include "sdk/entry.h"
#include "sdk/log.h"
#include "vynbase_fd.h"

namespace sdk {

namespace detail {
template <typename F, typename = void>
struct OutName {
    static constexpr const char* value = "result";
};
template <typename F>
struct OutName<F, std::void_t<decltype(F::kOutName)>> {
    static constexpr const char* value = F::kOutName;
};
}  // namespace detail

template <typename Family>
class ContextMaker {
public:
    using Option = typename Family::Option;

    static int from_file(const char* config_path, const Option* option, void** result) noexcept {
        return run_entry([&]() -> int {
            if (!config_path) return null_argument("config_path");
            if (!result) return null_argument(detail::OutName<Family>::value);
            auto reader = Family::open_file(std::string(config_path));
            return make(*reader, option, result);
        });
    }

    static int from_memory(const void* config_data, const Option* option, void** result) noexcept {
        return run_entry([&]() -> int {
            if (!config_data) return null_argument("config_data");
            if (!result) return null_argument(detail::OutName<Family>::value);
            auto reader = Family::open_memory(config_data);
            return make(*reader, option, result);
        });
    }

private:
    // A context that fails after it was counted is destroyed here, so the
    // count stays exact; the reader goes when the caller returns. A family
    // whose make declines (null, its reason logged) hands out null with
    // status 1. Contexts outside ContextBase are Releasable.
    static int make(typename Family::Reader& reader, const Option* option, void** result) {
        auto ctx = Family::make(reader, option);
        *result = static_cast<Releasable*>(ctx.release());
        return *result ? VYN_STATUS_OK : VYN_STATUS_FAILED;
    }
};

}  // namespace sdk
