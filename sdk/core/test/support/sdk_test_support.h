#pragma once
// Shared helpers of the SDK core tests: SDK log lines as the log capture
// records them, standard output of a call, and a context family for tests
// only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/context.h"
#include "sdk/device_option.h"
#include "vynbase_fd.h"

namespace sdk_test {

// One line of tag "SDK", split into prefix, time field and text; the time
// field is checked against "HH:MM:SS.uuuuuu ".
struct SdkLine {
    int priority;
    std::string prefix, time, text;
};

// Runs fn under the log capture; every line it logged under the tag "SDK".
std::vector<SdkLine> sdk_lines_of(const std::function<void()>& fn);
// The same as "prefix + text" (without the time field).
std::vector<std::string> sdk_texts_of(const std::function<void()>& fn);

// What fn printed on standard output. fn must hold no assertion (their
// messages would be captured too) and must not capture output itself; what
// it throws is rethrown once the capture ended.
std::string stdout_of(const std::function<void()>& fn);

// The calling thread's id (gettid).
long thread_id();

// Sets the SDK log level for a scope.
class ScopedSdkLogLevel {
public:
    explicit ScopedSdkLogLevel(int level);
    ~ScopedSdkLogLevel();

private:
    int m_old;
};

// The test family's pack is a script: its text names the step that fails.
//   "ok"         a context holding the caller's device option (bad ids fail)
//                or the default device
//   "missing"    the pack cannot be opened: Error[9] (file maker only)
//   "kind"       unknown configuration kind: Error[4], before the context
// and, after the context was made and counted:
//   "count"      Error[6] ConfigLoader too much models
//   "engine"     an engine error
//   "kernel"     a kernel's "... not supported in this build"
//   "bad_alloc"  std::bad_alloc
struct Script {
    std::string text;
};

class TestContext final : public sdk::ContextBase {
public:
    explicit TestContext(const std::string& script);
    const char* describe() override { return m_description.c_str(); }
    int color_spaces() override { return 2; }
    void hold(const DeviceOption* option);
    const sdk::DeviceOptionHolder& device_option() const { return m_device_option; }

private:
    std::string m_description;
    sdk::DeviceOptionHolder m_device_option{true};
};

struct TestFamily {
    using Option = DeviceOption;
    using Reader = Script;
    static std::unique_ptr<Script> open_file(const std::string& path);
    static std::unique_ptr<Script> open_memory(const void* data);
    static std::unique_ptr<sdk::ContextBase> make(Script& script, const DeviceOption* option);
};

// The family's two makers, as a family's exported entries are written.
int make_test_context_from_file(const char* config_path, const DeviceOption* option,
                                void** result);
int make_test_context_from_memory(const void* config_data, const DeviceOption* option,
                                  void** result);

}  // namespace sdk_test
