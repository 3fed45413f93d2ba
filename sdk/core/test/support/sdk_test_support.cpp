/*
 * Turns what a call logs or prints into values a test can compare, and supplies a context family
 * that fails on demand. sdk_lines_of gathers the captured records and split cuts each into its
 * fields, which sdk_texts_of joins again without the time. The family takes its script from a path
 * or from memory, and make either raises the failure the text names or returns a context holding
 * the device option. The two maker functions run the family through sdk::ContextMaker.
 */
#include "support/sdk_test_support.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <new>
#include <regex>

#include "dnn/handle.h"
#include "dnn/oprs/type_cvt.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/error.h"
#include "platform/log_capture.h"
#include "sdk/context_maker.h"
#include "sdk/log.h"

namespace sdk_test {

namespace {

const char* const kPrefixes[] = {"SDK[DBG] ", "SDK[PRF]", "SDK[INF] ", "SDK[WRN] ", "SDK[ERR] "};

// A line with no known prefix keeps its whole text and an empty time, which then fails the
// expectation below.
SdkLine split(int priority, const std::string& line) {
    SdkLine ret{priority, "", "", line};
    for (const char* p : kPrefixes) {
        std::string prefix = p;
        if (line.compare(0, prefix.size(), prefix) == 0) {
            ret.prefix = prefix;
            // After the 9 characters of "SDK[INF] " the time takes indexes 9 to 24 and the text
            // starts at 25.
            ret.time = line.substr(prefix.size(), 16);
            // substr throws when its start lies past the end, so a line cut short gets an empty
            // text instead.
            ret.text = line.size() > prefix.size() + 16 ? line.substr(prefix.size() + 16) : "";
            break;
        }
    }
    static const std::regex kTime("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} ");
    EXPECT_TRUE(std::regex_match(ret.time, kTime)) << line;
    return ret;
}

// A conversion the kernels of this build do not offer.
void run_unsupported_kernel() {
    dnn::Handle* handle = engine::CompNode::default_cpu().env().dnn_handle();
    auto opr = handle->create_operator<dnn::TypeCvt>();
    float src[4] = {};
    uint8_t dst[4] = {};
    opr->exec({src, dnn::TensorLayout({4}, dnn::dtype::Float32())},
              {dst, dnn::TensorLayout({4}, dnn::dtype::Uint8())});
}

}  // namespace

std::vector<SdkLine> sdk_lines_of(const std::function<void()>& fn) {
    platform::log_capture_start();
    fn();
    std::vector<SdkLine> ret;
    for (const platform::LogRecord& r : platform::log_capture_stop())
        if (r.tag == "SDK") ret.push_back(split(r.priority, r.text));
    return ret;
}

std::vector<std::string> sdk_texts_of(const std::function<void()>& fn) {
    std::vector<std::string> ret;
    for (const SdkLine& line : sdk_lines_of(fn)) ret.push_back(line.prefix + line.text);
    return ret;
}

std::string stdout_of(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    try {
        fn();
    } catch (...) {
        // Ends the capture and drops its text; gtest allows one stdout capture at a time, so the
        // next one would fail otherwise.
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

long thread_id() { return long(syscall(SYS_gettid)); }

ScopedSdkLogLevel::ScopedSdkLogLevel(int level) : m_old(sdk::log_level()) {
    sdk::set_log_level(level);
}

ScopedSdkLogLevel::~ScopedSdkLogLevel() { sdk::set_log_level(m_old); }

TestContext::TestContext(const std::string& script) : m_description("test context " + script) {}

void TestContext::hold(const DeviceOption* option) {
    sdk::DeviceOptionHolder holder = option ? sdk::DeviceOptionHolder(*option)
                                            : sdk::DeviceOptionHolder(false);
    // The new holder is complete before the swap, so a constructor that throws leaves the held
    // option as it was.
    m_device_option.swap(holder);
}

std::unique_ptr<Script> TestFamily::open_file(const std::string& path) {
    // The path itself is the script and no file is read. From memory "missing" is an ordinary
    // text, for which make returns a context.
    if (path == "missing") sdk::sdk_error(9, "Cannot open the file: " + path);
    return std::make_unique<Script>(Script{path});
}

std::unique_ptr<Script> TestFamily::open_memory(const void* data) {
    // No length comes with the data, so it must be a NUL-terminated string.
    return std::make_unique<Script>(Script{static_cast<const char*>(data)});
}

std::unique_ptr<sdk::ContextBase> TestFamily::make(Script& script, const DeviceOption* option) {
    const std::string& s = script.text;
    if (s == "kind") sdk::sdk_error(4, "unknown config kind: " + s);
    auto ctx = std::make_unique<TestContext>(s);
    if (s == "count") sdk::sdk_error(6, "ConfigLoader too much models");
    if (s == "engine") engine_throw("engine failure of the test family");
    if (s == "kernel") run_unsupported_kernel();
    if (s == "bad_alloc") throw std::bad_alloc();
    ctx->hold(option);
    return ctx;
}

int make_test_context_from_file(const char* config_path, const DeviceOption* option,
                                void** result) {
    return sdk::ContextMaker<TestFamily>::from_file(config_path, option, result);
}

int make_test_context_from_memory(const void* config_data, const DeviceOption* option,
                                  void** result) {
    return sdk::ContextMaker<TestFamily>::from_memory(config_data, option, result);
}

}  // namespace sdk_test
