// Test control of the secure-world stand-in (QSEEComAPI.h, ion/ion.h).
// Applications are registered by name; every call is recorded and can be told
// to fail. Everything is process-wide; qsee_reset() clears it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One shared buffer of a modified command, mapped for the application.
struct QseeShared {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint32_t offset = 0;  // request word that received the token
    std::uint32_t token = 0;
    int fd = -1;  // the client's descriptor, valid during the call
};

// One command as the application sees it. The request and response lie in
// the client handle's command buffer.
struct QseeExchange {
    const std::uint8_t* request = nullptr;
    std::uint32_t request_len = 0;
    std::uint8_t* response = nullptr;
    std::uint32_t response_len = 0;
    std::vector<QseeShared> shared;
};

class QseeApp {
public:
    virtual ~QseeApp() = default;
    virtual void started() {}
    // Gets the handle's command buffer as the client left it.
    virtual void stopped(const std::vector<unsigned char>& command_buffer) { (void)command_buffer; }
    virtual bool is_64bit() const { return true; }
    // 0 when the command reached the application; any other value is the
    // library's failure result.
    virtual int exchange(QseeExchange& x) = 0;
};

enum class QseeCall { StartApp, ShutdownApp, GetAppInfo, SendCmd, SendModifiedCmd, SendModifiedCmd64 };

struct QseeCallRecord {
    explicit QseeCallRecord(QseeCall c = QseeCall::StartApp) : call(c) {}
    QseeCall call;
    std::string path;         // start_app
    std::string app;          // the application the call concerns
    std::uint32_t size = 0;   // start_app: command buffer size; send: request length
    std::uint32_t response_len = 0;
    std::vector<std::uint32_t> tokens;  // modified commands: token written per buffer
    int result = 0;
};

void qsee_register_app(const std::string& name, std::shared_ptr<QseeApp> app);
std::vector<QseeCallRecord> qsee_calls();
void qsee_clear_calls();
// After `after` matching calls, the next `times` ones (-1: all) return result
// without reaching the application.
void qsee_fail(QseeCall call, int result, int after = 0, int times = 1);
int qsee_open_handles();
// Removes applications, rules, records and open handles.
void qsee_reset();

enum class IonCall { Open, Alloc, Close };

struct IonCallRecord {
    explicit IonCallRecord(IonCall c = IonCall::Open) : call(c) {}
    IonCall call;
    std::size_t len = 0;
    std::size_t align = 0;
    unsigned heap_mask = 0;
    unsigned flags = 0;
    int result = 0;
};

std::vector<IonCallRecord> ion_calls();
// The next matching calls fail with -err.
void ion_fail(IonCall call, int err, int after = 0, int times = 1);

}  // namespace platform
