/*
 * Reads the properties of one OpenCL device at construction and turns its free-form name into a
 * vendor, a series and a number. The constructor refuses anything but a GPU, fetches the vendor
 * and the lower-cased name, then runs classify, read_version and read_limits. The name must be
 * ready before classify, whose patterns are written in lower case. A known vendor's name that fits
 * no pattern gives a warning and a type that carries the name's hash, while a malformed version
 * fails an assertion. Strings keep the NUL that the driver counts, which changes the hash and has
 * to be cut off before matching.
 */
#include "opencl/device_info.h"

#include <cctype>
#include <regex>

#include "dnn/errors.h"
#include "opencl/errors.h"

namespace dnn {
namespace opencl {
namespace {

// Case-sensitive, so vendor strings are tested in the driver's own spelling.
bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// djb2 over every stored byte, the terminating NUL included.
uint32_t name_hash(const std::string& name) {
    // Wraps in 32 bits. For "a" plus its NUL: 5381 * 33 + 97 = 177670, then 177670 * 33 + 0 =
    // 5863110. The NUL therefore changes the result, and hashing a trimmed name would give a
    // different value.
    uint32_t hash = 5381;
    for (unsigned char c : name) hash = hash * 33 + c;
    return hash;
}

// The name as the patterns see it: without its terminating NUL.
std::string without_nul(const std::string& text) {
    size_t end = text.find('\0');
    return end == std::string::npos ? text : text.substr(0, end);
}

// Digits from pos on, wrapping in 32 bits; false when there is none.
bool parse_decimal(const std::string& text, size_t pos, uint32_t* value) {
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return false;
    uint32_t v = 0;
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos)
        v = v * 10 + static_cast<uint32_t>(text[pos] - '0');
    *value = v;
    return true;
}

// Gives 0 when the text does not start with a digit, as parse_decimal then leaves v alone.
uint32_t to_number(const std::string& digits) {
    uint32_t v = 0;
    parse_decimal(digits, 0, &v);
    return v;
}

void warn_unknown(const std::string& name) {
    dnn_log_warn("use unknown gpu, you should better contract with engine team to add this gpu: %s",
                 name.c_str());
}

// Compiled once per process, on first use.
const std::regex& mali_pattern() {
    static const std::regex re("mali-(t|g)(\\d+).*", std::regex::ECMAScript);
    return re;
}
const std::regex& powervr_pattern() {
    static const std::regex re(".*\\s+(ge|gt|gm|gx|g)(\\d{1,4})", std::regex::ECMAScript);
    return re;
}
const std::regex& amd_pattern() {
    static const std::regex re("gfx(\\d{3})", std::regex::ECMAScript);
    return re;
}

}  // namespace

OpenCLDeviceInfo::OpenCLDeviceInfo(cl_device_id device) : m_device_id(device) {
    cl_device_type device_type = 0;
    opencl_check(clGetDeviceInfo(m_device_id, CL_DEVICE_TYPE, sizeof(cl_device_type), &device_type,
                                 nullptr));
    // The type is a bit field and is compared as a whole, so a device that reports GPU together
    // with another bit is refused too.
    dnn_assert_expr("m_gpu_type.info.vendor != NO_GPU", device_type == CL_DEVICE_TYPE_GPU,
                    "No GPU in current device");

    std::string vendor = get_device_info_string(CL_DEVICE_VENDOR);
    // For this vendor the version string serves as the name, and classify takes the model number
    // from its digits.
    m_device_name = get_device_info_string(contains(vendor, "QUALCOMM") ? CL_DEVICE_VERSION
                                                                        : CL_DEVICE_NAME);
    for (char& c : m_device_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    classify(vendor);
    read_version();
    read_limits();
}

std::string OpenCLDeviceInfo::get_device_info_string(cl_device_info info) const {
    // The first call asks for the size alone, the second fills a buffer of exactly that size. An
    // empty property skips the second call.
    size_t res_size = 0;
    opencl_check(clGetDeviceInfo(m_device_id, info, 0, nullptr, &res_size));
    std::string res(res_size, '\0');
    if (res_size) opencl_check(clGetDeviceInfo(m_device_id, info, res_size, &res[0], nullptr));
    return res;
}

// The first vendor that matches wins. A name the vendor's pattern rejects ends in unknown, with
// series 0 and the name's hash as the number.
void OpenCLDeviceInfo::classify(const std::string& vendor) {
    const std::string& name = m_device_name;
    const std::string bare = without_nul(name);
    const uint32_t hash = name_hash(name);
    std::smatch match;
    auto unknown = [&](GPUVendor v) {
        warn_unknown(name);
        m_gpu_type = GPUType::make(v, 0, hash);
    };

    if (contains(vendor, "NVIDIA")) {
        m_gpu_type = GPUType::make(GPUVendor::NVIDIA, 0, hash);
    } else if (contains(vendor, "ARM")) {
        if (!std::regex_match(bare, match, mali_pattern())) return unknown(GPUVendor::ARM);
        // "mali-g76" gives series 2 and number 76, "mali-t880" gives series 1 and number 880.
        m_gpu_type = GPUType::make(GPUVendor::ARM, match[1] == "t" ? 1 : 2, to_number(match[2]));
    } else if (contains(vendor, "QUALCOMM")) {
        std::string digits;
        for (char c : name)
            if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
        if (digits.size() < 4) return unknown(GPUVendor::QUALCOMM);
        // The last four digits are used, whatever stands between them. "opencl 2.0 adreno 640"
        // yields "20640", then "0640", so 640: series 6, number 40.
        uint32_t device_sub_version = to_number(digits.substr(digits.size() - 4));
        dnn_assert(device_sub_version >= 100 && device_sub_version <= 899);
        m_gpu_type = GPUType::make(GPUVendor::QUALCOMM, device_sub_version / 100,
                                   device_sub_version % 100);
    } else if (contains(vendor, "Intel")) {
        // Takes the last word of the name, or the whole name if it has no space. A name with
        // "kabylake" that ends in "gt2" is accepted.
        size_t space = bare.rfind(' ');
        std::string last = space == std::string::npos ? bare : bare.substr(space + 1);
        bool gen = contains(name, "kabylake") && last.compare(0, 2, "gt") == 0;
        if (!gen) return unknown(GPUVendor::INTEL);
        m_gpu_type = GPUType::make(GPUVendor::INTEL, 1, hash);
    } else if (contains(vendor, "Imagination")) {
        if (!std::regex_match(bare, match, powervr_pattern()))
            return unknown(GPUVendor::IMAGINATION);
        static const char* const kSeries[] = {"ge", "gt", "gm", "gx", "g"};
        uint32_t series = 0;
        // The series is the position in the table plus one: "powervr rogue ge8320" gives series 1
        // and number 8320, and a plain "g" gives 5.
        for (uint32_t i = 0; i < 5; ++i)
            if (match[1] == kSeries[i]) series = i + 1;
        m_gpu_type = GPUType::make(GPUVendor::IMAGINATION, series, to_number(match[2]));
    } else if (contains(vendor, "Advanced Micro Devices")) {
        if (!std::regex_match(bare, match, amd_pattern())) return unknown(GPUVendor::AMD);
        // "gfx803" gives 803 / 100 = 8 and so series 2, "gfx900" gives series 3. A four-digit name
        // such as "gfx1030" has already failed the pattern and is merely unknown, while "gfx600"
        // fails the assertion.
        uint32_t device_version = to_number(match[1]) / 100;
        dnn_assert(device_version == 7 || device_version == 8 || device_version == 9,
                   "ROCm only support gfx7, gfx8 and gfx9 GPUS, device name(%s)", name.c_str());
        m_gpu_type = GPUType::make(GPUVendor::AMD, device_version - 6, hash);
    } else {
        // Other vendors get neither a warning nor a hash.
        m_gpu_type = GPUType::make(GPUVendor::OTHER_VENDOR, 0, 0);
    }
}

void OpenCLDeviceInfo::read_version() {
    std::string version = get_device_info_string(CL_DEVICE_VERSION);
    size_t pos = version.find('.');
    dnn_assert(pos != std::string::npos);
    // "OpenCL <major>.<minor> ...": the major number starts after "OpenCL ".
    uint32_t major = 0, minor = 0;
    // "OpenCL 1.2" has its dot at 8, so major is read at 7 and minor at 9, giving 1 * 100 + 2 =
    // 102. Major is bounded before the multiplication so that the product cannot wrap; the largest
    // result accepted is 65535.
    bool ok = parse_decimal(version, 7, &major) && parse_decimal(version, pos + 1, &minor) &&
              major <= 655 && major * 100 + minor <= UINT16_MAX;
    dnn_assert_expr("version == \"OpenCL <major>.<minor> ...\"", ok,
                    "bad CL_DEVICE_VERSION: %s", version.c_str());
    m_opencl_version = static_cast<uint16_t>(major * 100 + minor);
}

void OpenCLDeviceInfo::read_limits() {
    m_extensions = get_device_info_string(CL_DEVICE_EXTENSIONS);
    opencl_check(clGetDeviceInfo(m_device_id, CL_DEVICE_IMAGE2D_MAX_WIDTH, sizeof(size_t),
                                 &m_image2d_max_width, nullptr));
    opencl_check(clGetDeviceInfo(m_device_id, CL_DEVICE_IMAGE2D_MAX_HEIGHT, sizeof(size_t),
                                 &m_image2d_max_height, nullptr));
    opencl_check(clGetDeviceInfo(m_device_id, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof(size_t),
                                 &m_max_work_group_size, nullptr));
    unsigned long long max_alloc_size = 0;
    opencl_check(clGetDeviceInfo(m_device_id, CL_DEVICE_MAX_MEM_ALLOC_SIZE,
                                 sizeof(unsigned long long), &max_alloc_size, nullptr));
    m_max_mem_alloc_size = max_alloc_size;

    m_support_image2d_from_buffer = contains(m_extensions, "cl_khr_image2d_from_buffer");
    // The pitch alignment is queried when the extension is listed; without it the field keeps its
    // initial value.
    if (m_support_image2d_from_buffer) {
        opencl_check_text(
                "clGetDeviceInfo( m_device_id, CL_DEVICE_IMAGE_PITCH_ALIGNMENT, sizeof(size_t), "
                "&m_image_pitch_alignment, nullptr)",
                clGetDeviceInfo(m_device_id, CL_DEVICE_IMAGE_PITCH_ALIGNMENT, sizeof(size_t),
                                &m_image_pitch_alignment, nullptr));
        // A power of two shares no bit with the number below it: 64 & 63 is 0 and passes, 48 & 47
        // is 32 and fails. Zero needs its own test, as it would pass the mask.
        dnn_assert(m_image_pitch_alignment &&
                           !(m_image_pitch_alignment & (m_image_pitch_alignment - 1)),
                   "invalid CL_DEVICE_IMAGE_PITCH_ALIGNMENT: %zu", m_image_pitch_alignment);
    }
    cl_device_local_mem_type local_mem_type = CL_NONE;
    opencl_check(clGetDeviceInfo(m_device_id, CL_DEVICE_LOCAL_MEM_TYPE,
                                 sizeof(cl_device_local_mem_type), &local_mem_type, nullptr));
    // A device without local memory reports CL_NONE, and the size then keeps its initial value.
    if (local_mem_type != CL_NONE) {
        cl_ulong local_size = 0;
        opencl_check(clGetDeviceInfo(m_device_id, CL_DEVICE_LOCAL_MEM_SIZE, sizeof(cl_ulong),
                                     &local_size, nullptr));
        m_local_mem_size = local_size;
    }
}

}  // namespace opencl
}  // namespace dnn
