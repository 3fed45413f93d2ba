// The four vendor extension services and their module callbacks.
#include <android/log.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "platform/clock.h"
#include "zel_extension.h"

// Connects four HIDL services to vendor modules reached through tables of function pointers.
// Client calls go out through m_module->ops. In the engineering and sensor test services, results
// come back through static functions that cast self to the service object, copy the client
// reference under m_lock and call the client after releasing it. The add_* calls create each
// service once and later only rebind it to a new module. The remove_* calls detach the module but
// leave the object in place. g_services_lock guards the four global references, while m_lock
// guards the callback slots and activity flags of one object.
#define XLOGD(...) __android_log_print(ANDROID_LOG_DEBUG, ZEL_EXTENSION_TAG, __VA_ARGS__)
#define XLOGE(...) __android_log_print(ANDROID_LOG_ERROR, ZEL_EXTENSION_TAG, __VA_ARGS__)

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBase;
using ::android::hardware::Return;
using ::android::hardware::Void;
namespace ext = zel_extension::ext;

namespace {

// Singletons, made once each by their add_* call.
std::mutex g_services_lock;
sp<FingerprintEngineering> g_engineering;
sp<FingerprintNavigation> g_navigation;
sp<FingerprintSenseTouch> g_sense_touch;
sp<FingerprintSensorTest> g_sensortest;

// The argument is a reference to one of the globals, so the global is first read when the return
// value is copied, which happens under the lock. Taking it by value would read the global before
// the lock is held. The caller gets its own strong reference, or null before the matching add_*
// call and after reset_services.
template <typename T>
sp<T> get_service(const sp<T>& s) {
    std::lock_guard<std::mutex> lock(g_services_lock);
    return s;
}

// The one injection target; set while the injector runs.
std::mutex g_inject_lock;
zel_hal_img_data_t* sImageInjectData = nullptr;

// Compares the underlying nodes rather than the interface pointers. A null slot never matches, nor
// does a dead object whose weak reference can no longer be promoted.
bool same_object(const sp<IBase>& a, const wp<IBase>& who) {
    if (!a) return false;
    sp<IBase> b = who.promote();
    return b && a->hidl_node() == b->hidl_node();
}

// Reads fixed-width fields that may fill their whole width without a terminator. The bound is
// tested before the byte is read, so p[max] is never touched. With max 7, "AB" followed by a zero
// gives two characters, and seven nonzero bytes give all seven.
std::string bounded_text(const uint8_t* p, size_t max) {
    size_t n = 0;
    while (n < max && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Copies the bytes instead of casting the pointer, because a byte array guarantees neither the
// alignment nor the type that a direct 16-bit read needs. The value is taken in the byte order of
// the host, matching how otp_defaults writes it.
uint16_t u16_at(const uint8_t* b, size_t off) {
    uint16_t v;
    memcpy(&v, b + off, 2);
    return v;
}

int16_t i16_at(const uint8_t* b, size_t off) {
    int16_t v;
    memcpy(&v, b + off, 2);
    return v;
}

// Makes a copy, so the result doesn't depend on the module's buffer after the call. A null buffer
// or a zero size gives an empty vector.
hidl_vec<uint8_t> image_bytes(const zel_hal_img_data_t& img) {
    if (!img.buffer || !img.size) return hidl_vec<uint8_t>();
    return hidl_vec<uint8_t>(img.buffer, img.buffer + img.size);
}

// Copies one module record into its HIDL form, delivers it, then sleeps on the calling thread.
// Callers must have released m_lock first, or every other method of the service that needs the
// lock would wait through both the client call and the pause.
void sendCaptureCallback(const zel_capture_data_t* d, const sp<ext::IImageCaptureCallback>& cb) {
    ext::ImageCaptureData data{};
    data.mode = d->mode;
    data.captureStatus = d->capture_status;
    data.identifyStatus = d->identify_status;
    data.templateUpdateStatus = d->template_update_status;
    data.enrollStatus = d->enrol_status;
    data.cacResult = d->cac_result;
    data.fingerId = d->finger_id;
    data.remaining = d->remaining;
    data.statistic1 = d->statistic1;
    data.statistic2 = d->statistic2;
    data.rawImage = image_bytes(d->raw);
    data.enhancedImage = image_bytes(d->enhanced);
    // A failed delivery is only logged. The capture state is not changed here, and the pause below
    // still follows.
    if (!cb->onImageCaptured(data).isOk()) XLOGE("%s Sending callback failed", "sendCaptureCallback");
    vyn_usleep(ZEL_CAPTURE_DELIVERY_PAUSE_US);
}

}  // namespace

// ---------------------------------------------------------------- OTP record

namespace zel_extension {

// Fills the record that get_sensor_info is given, so fields the module leaves alone read as these
// presets. Seen through sensor_info_from_otp, an untouched record gives hwIdWord 65535, hwIdByte
// 255, hwIdX and hwIdY 32767 and word28 65535. All its texts are empty, and so is bytes38, because
// the length at offset 70 is zero.
zel_otp_info_t otp_defaults() {
    zel_otp_info_t otp;
    memset(&otp, 0, sizeof otp);
    const uint16_t ffff = 0xFFFF;
    const int16_t max16 = 0x7FFF;
    memcpy(otp.bytes + 0, &ffff, 2);
    otp.bytes[9] = 0xFF;
    memcpy(otp.bytes + 10, &max16, 2);
    memcpy(otp.bytes + 12, &max16, 2);
    memcpy(otp.bytes + 28, &ffff, 2);
    return otp;
}

// Unpacks the record by fixed offsets that must stay in step with otp_defaults. The text fields
// sit directly against their neighbours: the 7 bytes from offset 2 end at 8, just before hwIdByte
// at 9, and the 13 from offset 14 end at 26, just before byte27. The last read covers offsets 80
// to 83, so the record must hold at least 84 bytes.
ext::SensorInfo sensor_info_from_otp(const zel_otp_info_t& otp) {
    const uint8_t* b = otp.bytes;
    ext::SensorInfo info{};
    info.byte27 = b[27];
    info.hwIdWord = u16_at(b, 0);
    info.hwIdText1 = bounded_text(b + 2, 7);
    info.hwIdByte = b[9];
    info.hwIdX = i16_at(b, 10);
    info.hwIdY = i16_at(b, 12);
    info.hwIdText2 = bounded_text(b + 14, 13);
    info.byte37 = b[37];
    info.word28 = u16_at(b, 28);
    info.text30 = bounded_text(b + 30, 7);
    info.byte71 = b[71];
    // The length byte comes from the record itself and can be as high as 255. Capping it at 32
    // keeps the copy out of offset 70 and beyond: a stored 40 yields 32 bytes, a stored 5 yields
    // 5.
    const size_t count = std::min<size_t>(b[70], 32);  // offsets 38..69 at most
    info.bytes38 = hidl_vec<uint8_t>(std::vector<uint8_t>(b + 38, b + 38 + count));
    memcpy(&info.bytes72, b + 72, 8);
    memcpy(&info.word80, b + 80, 4);
    return info;
}

// Drops only the global references. An object that someone else still holds lives on, while the
// next add_* call finds a null global and creates a new one.
void reset_services() {
    std::lock_guard<std::mutex> lock(g_services_lock);
    g_engineering.clear();
    g_navigation.clear();
    g_sense_touch.clear();
    g_sensortest.clear();
}

}  // namespace zel_extension

// ---------------------------------------------------------------- engineering

sp<FingerprintEngineering> FingerprintEngineering::getInstance() { return get_service(g_engineering); }

uint8_t FingerprintEngineering::captureActive() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_captureActive;
}

// Without a module the client still gets an answer, with width and height both 0.
Return<void> FingerprintEngineering::getSensorSize(getSensorSize_cb _hidl_cb) {
    uint16_t w = 0, h = 0;
    if (m_module) m_module.load()->ops.get_sensor_size(m_module, &w, &h);
    _hidl_cb(ext::SensorSize{w, h});
    return Void();
}

namespace {
// Swaps the stored callback for `next`, moving the death link with it.
template <typename T>
void replace_callback(sp<T>& stored, const sp<T>& next, const sp<::android::hardware::hidl_death_recipient>& self) {
    // Callers hold m_lock. Unlinking comes first so that registering the same callback again ends
    // with one death link, not two. Either side may be null: a null stored means there is nothing
    // to unlink, and a null next simply empties the slot.
    if (stored) stored->unlinkToDeath(self);
    stored = next;
    // The cookie is 0 for every slot, so serviceDied can't tell from it which callback died and
    // has to compare objects.
    if (stored) stored->linkToDeath(self, 0);
}
}  // namespace

// The client is stored before the module is hooked up, so an image that arrives at once already
// finds its receiver. The module call is made outside m_lock because onImage takes that lock and
// std::mutex is not recursive.
Return<void> FingerprintEngineering::startImageSubscription(const sp<ICapture>& callback) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        replace_callback(m_subscription, callback, this);
    }
    if (m_module) m_module.load()->ops.set_img_subscr_cb(m_module, onImage, this);
    return Void();
}

// Works in the reverse sense of the start: once the slot is empty, an image that arrives before
// the module drops its hook finds no client in onImage and is discarded.
Return<void> FingerprintEngineering::stopImageSubscription() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        replace_callback(m_subscription, sp<ICapture>(), this);
    }
    if (m_module) m_module.load()->ops.set_img_subscr_cb(m_module, nullptr, nullptr);
    return Void();
}

// Registers onInject and onCancel together with this as their context. As with the subscription,
// the slot is filled first, so the first request for an image finds the client.
Return<void> FingerprintEngineering::startImageInjection(const sp<IInject>& callback) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        replace_callback(m_injection, callback, this);
    }
    if (m_module) m_module.load()->ops.set_img_inj_cb(m_module, onInject, onCancel, this);
    return Void();
}

// Between emptying the slot and removing the hooks, a request from the module can still arrive.
// onInject then returns 0 and leaves the image as it was.
Return<void> FingerprintEngineering::stopImageInjection() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        replace_callback(m_injection, sp<IInject>(), this);
    }
    if (m_module) m_module.load()->ops.set_img_inj_cb(m_module, nullptr, nullptr, nullptr);
    return Void();
}

Return<void> FingerprintEngineering::startCapture(const sp<ICapture>& callback, uint32_t mode) {
    bool active;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        active = m_captureActive != 0;
    }
    // A running capture ends first, so that its last record still reaches
    // its own client and not the new one.
    if (active && m_module) m_module.load()->ops.cancel_capture(m_module);
    {
        // The new client and the active flag are set in one locked step before the module starts,
        // so a record delivered from within start_capture meets a consistent state.
        std::lock_guard<std::mutex> lock(m_lock);
        replace_callback(m_capture, callback, this);
        m_captureActive = 1;
    }
    if (m_module) m_module.load()->ops.start_capture(m_module, onCapture, mode, this);
    return Void();
}

// The module is cancelled before the slot is emptied, so a final record sent during cancel_capture
// can still reach its client. That call runs without m_lock because onCapture takes the same lock.
// The slot is emptied even when no capture was active.
Return<void> FingerprintEngineering::cancelCapture() {
    bool active;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        active = m_captureActive != 0;
    }
    if (active && m_module) m_module.load()->ops.cancel_capture(m_module);
    std::lock_guard<std::mutex> lock(m_lock);
    if (active) m_captureActive = 0;
    replace_callback(m_capture, sp<ICapture>(), this);
    return Void();
}

Return<void> FingerprintEngineering::setEnrollToken(const hidl_vec<uint8_t>& token) {
    if (m_module) m_module.load()->ops.set_enroll_token(m_module, token.data(), static_cast<uint32_t>(token.size()));
    return Void();
}

Return<void> FingerprintEngineering::getEnrollChallenge(getEnrollChallenge_cb _hidl_cb) {
    uint64_t challenge = 0;
    // On a nonzero status the value is set back to 0, so whatever the module may have written
    // before failing is not passed on as a challenge.
    if (m_module && m_module.load()->ops.get_enroll_challenge(m_module, &challenge) != 0) challenge = 0;
    _hidl_cb(challenge);
    return Void();
}

Return<void> FingerprintEngineering::getBuildInfo(getBuildInfo_cb _hidl_cb) {
    // The lambda captures nothing, which lets it serve as a plain function pointer; the address of
    // text travels as the context argument instead. The characters are copied into text inside the
    // callback. Without a module the client receives an empty string.
    std::string text;
    if (m_module)
        m_module.load()->ops.get_build_info(
                m_module, [](const char* t, void* out) { *static_cast<std::string*>(out) = t; }, &text);
    _hidl_cb(hidl_string(text));
    return Void();
}

// Finds the slot of the dead client by comparing objects, then ends that activity the way the
// client itself would have. The slots are copied under m_lock and compared after it is released,
// since the stop and cancel methods take the lock themselves. One notice releases at most one
// slot, tried in the order subscription, injection, capture.
void FingerprintEngineering::serviceDied(uint64_t, const wp<IBase>& who) {
    sp<ICapture> sub, cap;
    sp<IInject> inj;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        sub = m_subscription;
        inj = m_injection;
        cap = m_capture;
    }
    if (same_object(sub, who)) {
        stopImageSubscription();
    } else if (same_object(inj, who)) {
        stopImageInjection();
    } else if (same_object(cap, who)) {
        cancelCapture();
    }
}

// The local strong reference keeps the client alive during delivery, even if stopImageSubscription
// empties the slot meanwhile.
void FingerprintEngineering::onImage(void* self, zel_capture_data_t* data) {
    auto* s = static_cast<FingerprintEngineering*>(self);
    sp<ICapture> cb;
    {
        std::lock_guard<std::mutex> lock(s->m_lock);
        cb = s->m_subscription;
    }
    if (cb) sendCaptureCallback(data, cb);
}

void FingerprintEngineering::onCapture(void* self, zel_capture_data_t* data) {
    auto* s = static_cast<FingerprintEngineering*>(self);
    sp<ICapture> cb;
    {
        std::lock_guard<std::mutex> lock(s->m_lock);
        cb = s->m_capture;
        // A remaining count of 0 marks the last record. With counts 2, 1, 0 the first two leave
        // the slot alone, and the third empties it and clears the active flag before delivery. The
        // client can therefore start a new capture from inside its callback without the old one
        // being seen as active. The local cb still carries this last record to it.
        if (data->remaining == 0) {
            replace_callback(s->m_capture, sp<ICapture>(), s);
            if (cb) s->m_captureActive = 0;
        }
    }
    if (cb) sendCaptureCallback(data, cb);
}

// Asks the client for an image and lets onInjectCallback write it into the module's structure.
// That callback is a static function with no context argument, so the target has to pass through
// sImageInjectData. g_inject_lock is held for the whole request, which means one request at a time
// across all callers. The result is 0 whether or not an image was supplied.
int32_t FingerprintEngineering::onInject(void* self, zel_hal_img_data_t* image) {
    auto* s = static_cast<FingerprintEngineering*>(self);
    sp<IInject> cb;
    {
        std::lock_guard<std::mutex> lock(s->m_lock);
        cb = s->m_injection;
    }
    if (!cb) return 0;
    std::lock_guard<std::mutex> lock(g_inject_lock);
    sImageInjectData = image;
    if (!cb->onImageRequested(onInjectCallback).isOk()) XLOGE("%s Sending callback failed", "onInject");
    // The target belongs to the caller of onInject, so the pointer must not outlast the request.
    // onInjectCallback treats null as having no target.
    sImageInjectData = nullptr;
    return 0;
}

// Under g_inject_lock (called from inside onImageRequested).
void FingerprintEngineering::onInjectCallback(const hidl_vec<uint8_t>& image) {
    zel_hal_img_data_t* target = sImageInjectData;
    if (!target) {
        XLOGE("sImageInjectData is NULL.");
        return;
    }
    if (image.size() == 0) {
        XLOGD("No image data received");
        target->buffer = nullptr;
        target->size = 0;
        return;
    }
    if (image.size() > UINT32_MAX) {
        target->size = 0;
        return;
    }
    // Has to run while target still holds its previous buffer, because the next assignment
    // overwrites that pointer.
    zel_hal_ext_free_image(target);
    target->buffer = static_cast<uint8_t*>(malloc(image.size()));
    if (!target->buffer) {
        XLOGE("Memory allocation failed");
        // Buffer and size are kept in agreement: a failed allocation leaves a null buffer with
        // size 0, not the old length. On success the size is set only after the bytes are in
        // place.
        target->size = 0;
        return;
    }
    memcpy(target->buffer, image.data(), image.size());
    target->size = static_cast<uint32_t>(image.size());
}

// Only tells the client that the injection was cancelled. The slot stays filled, so later requests
// still go to the same client until stopImageInjection or its death.
void FingerprintEngineering::onCancel(void* self) {
    auto* s = static_cast<FingerprintEngineering*>(self);
    sp<IInject> cb;
    {
        std::lock_guard<std::mutex> lock(s->m_lock);
        cb = s->m_injection;
    }
    if (cb && !cb->onInjectionCancelled().isOk()) XLOGE("%s Sending callback failed", "onCancel");
}

// ---------------------------------------------------------------- navigation

sp<FingerprintNavigation> FingerprintNavigation::getInstance() { return get_service(g_navigation); }

Return<void> FingerprintNavigation::setNavigation(bool enabled) {
    if (m_module) m_module.load()->ops.set_enabled(m_module, enabled ? 1 : 0);
    return Void();
}

Return<void> FingerprintNavigation::getNavigationConfig(getNavigationConfig_cb _hidl_cb) {
    if (!m_module) return Void();
    // Starts from zeros, so bytes that get_config doesn't write reach the client as 0 and not as
    // leftover stack contents.
    zel_nav_config_t cfg = {};
    m_module.load()->ops.get_config(m_module, &cfg);
    ext::NavigationConfig out{};
    memcpy(out.data.data(), cfg.bytes, sizeof cfg.bytes);
    _hidl_cb(out);
    return Void();
}

Return<void> FingerprintNavigation::setNavigationConfig(const ext::NavigationConfig& config) {
    if (!m_module) return Void();
    zel_nav_config_t cfg;
    // The length comes from the module's structure, so the HIDL array must be at least as long as
    // cfg.bytes. The same holds for the copy in getNavigationConfig. The bytes pass through
    // uninterpreted in both directions.
    memcpy(cfg.bytes, config.data.data(), sizeof cfg.bytes);
    m_module.load()->ops.set_config(m_module, &cfg);
    return Void();
}

Return<void> FingerprintNavigation::isEnabled(isEnabled_cb _hidl_cb) {
    _hidl_cb(m_module ? m_module.load()->ops.get_enabled(m_module) != 0 : false);
    return Void();
}

// ---------------------------------------------------------------- sense touch

sp<FingerprintSenseTouch> FingerprintSenseTouch::getInstance() { return get_service(g_sense_touch); }

Return<void> FingerprintSenseTouch::getForce(getForce_cb _hidl_cb) {
    uint8_t force = 0;
    // A missing module and a failed read both report 0, so the client can't tell either from a
    // real force of 0.
    if (!m_module || m_module.load()->ops.get_force(m_module, &force) != 0) force = 0;
    _hidl_cb(force);
    return Void();
}

Return<void> FingerprintSenseTouch::isSupported(isSupported_cb _hidl_cb) {
    uint8_t answer = 0;
    if (m_module) m_module.load()->ops.is_supported(m_module, &answer);
    // Only the exact answer 1 counts as supported. An answer of 0 or 2, or one the module never
    // wrote, gives false.
    _hidl_cb(answer == 1);
    return Void();
}

Return<void> FingerprintSenseTouch::finishCalibration(uint32_t ground, uint32_t threshold,
                                                      finishCalibration_cb _hidl_cb) {
    static const char kName[] = "finishCalibration";
    XLOGE("Enter %s ground: %d, threshold: %d", kName, static_cast<int>(ground), static_cast<int>(threshold));
    // Only the low byte of each value reaches the module: a ground of 300 is logged as 300 but
    // stored as 44. Without a module the status is -1, which the client sees as false. Unlike most
    // calls here, this one passes no module pointer.
    const int32_t status = m_module ? m_module.load()->ops.store_calibration_data(static_cast<uint8_t>(ground & 0xFF),
                                                                           static_cast<uint8_t>(threshold & 0xFF))
                                    : -1;
    XLOGE("Exit %s status: %d", kName, status);
    _hidl_cb(status == 0);
    return Void();
}

Return<void> FingerprintSenseTouch::setAuthMode(ext::SenseTouchAuthenticationMode mode, uint32_t timeout,
                                                setAuthMode_cb _hidl_cb) {
    if (!m_module) {
        _hidl_cb(false);
        return Void();
    }
    // Splits the mode into two flags. NORMAL gives trigger 0 and release 0, RELEASE gives 1 and 1,
    // and any other mode gives 1 and 0. The timeout is handed on unchanged.
    const uint8_t trigger = mode != ext::SenseTouchAuthenticationMode::NORMAL;
    const uint8_t release = mode == ext::SenseTouchAuthenticationMode::RELEASE;
    _hidl_cb(m_module.load()->ops.set_auth_mode(trigger, release, timeout) == 0);
    return Void();
}

Return<void> FingerprintSenseTouch::readConfig(readConfig_cb _hidl_cb) {
    static const char kName[] = "readConfig";
    XLOGD("Enter %s", kName);
    ext::SenseTouchConfig out{};
    int32_t status = -1;
    zel_sense_touch_config_t cfg = {};
    // The assignment inside the condition is intended: without a module it is skipped and status
    // keeps its -1 for the exit log. Unless the read returns 0, out stays at its zero values with
    // valid false, and the client still gets its answer.
    if (m_module && (status = m_module.load()->ops.read_config(&cfg)) == 0) {
        out.valid = true;
        out.version = cfg.version;
        out.ground = cfg.ground;
        out.pressThreshold = cfg.press_threshold;
        out.releaseThreshold = cfg.release_threshold;
        out.trigger = cfg.trigger != 0;
        out.release = cfg.release != 0;
        out.timeout = cfg.timeout_ms;
    }
    _hidl_cb(out);
    XLOGD("Exit %s status: %d", kName, status);
    return Void();
}

// ---------------------------------------------------------------- sensor test

sp<FingerprintSensorTest> FingerprintSensorTest::getInstance() { return get_service(g_sensortest); }

uint8_t FingerprintSensorTest::testRunning() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_testRunning;
}

uint8_t FingerprintSensorTest::captureActive() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_captureActive;
}

Return<void> FingerprintSensorTest::getSensorInfo(getSensorInfo_cb _hidl_cb) {
    if (!m_module) return Void();
    // The presets go in first, so a field the module doesn't fill is reported with its default
    // from otp_defaults.
    zel_otp_info_t otp = zel_extension::otp_defaults();
    m_module.load()->ops.get_sensor_info(m_module, &otp);
    _hidl_cb(zel_extension::sensor_info_from_otp(otp));
    return Void();
}

Return<void> FingerprintSensorTest::getSensorTests(getSensorTests_cb _hidl_cb) {
    std::vector<ext::SensorTest> tests;
    if (m_module) {
        // The list is a large fixed table, so it lives on the heap. It is zeroed so that a module
        // that writes nothing leaves count at 0 and the client gets an empty list, as it also does
        // when the allocation fails.
        auto* list = static_cast<zel_hal_ext_sensortest_tests_t*>(calloc(1, sizeof(zel_hal_ext_sensortest_tests_t)));
        if (list) {
            m_module.load()->ops.get_sensor_tests(m_module, list);
            // The count is supplied by the module and is capped at TESTS_MAX, the bound used for
            // reading the table.
            const uint32_t count = std::min<uint32_t>(list->count, TESTS_MAX);
            for (uint32_t i = 0; i < count; ++i) {
                const zel_hal_ext_sensortest_test_t& t = list->tests[i];
                ext::SensorTest out;
                out.name = bounded_text(reinterpret_cast<const uint8_t*>(t.name), sizeof t.name);
                out.description = bounded_text(reinterpret_cast<const uint8_t*>(t.description), sizeof t.description);
                out.stampNeeded = t.stamp != 0;
                out.stamp = bounded_text(reinterpret_cast<const uint8_t*>(t.stamp_text), sizeof t.stamp_text);
                tests.push_back(out);
            }
            free(list);
        }
    }
    _hidl_cb(hidl_vec<ext::SensorTest>(tests));
    return Void();
}

// Stores the client, checks that the texts fit the module's fixed buffers, then starts the test.
// The client is stored before the start so that testOnResult can find it even if the result
// arrives during the call.
Return<void> FingerprintSensorTest::runSensorTest(const sp<ITest>& callback, const ext::SensorTest& test,
                                                  const ext::SensorTestInput& input) {
    static const char kName[] = "runSensorTest";
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_test = callback;
    }
    XLOGD("--> %s", kName);
    if (m_module) {
        zel_hal_ext_sensortest_test_t t;
        memset(&t, 0, sizeof t);
        char text[ZEL_SENSORTEST_INPUT_MAX];
        memset(text, 0, sizeof text);
        bool ok = true;
        // The comparison is >= because one byte must stay free for the terminating zero: a name of
        // sizeof t.name - 1 characters just fits. Despite the wording of the logs, nothing is
        // shortened. A text that is too long stops the test from being started, and all three are
        // checked so that each one gets its own log line.
        if (test.name.size() >= sizeof t.name) {
            XLOGE("Test name truncated");
            ok = false;
        }
        if (test.description.size() >= sizeof t.description) {
            XLOGE("Test description truncated");
            ok = false;
        }
        if (input.input.size() >= sizeof text) {
            XLOGE("Test limits truncated");
            ok = false;
        }
        if (ok) {
            // No terminator is copied. It comes from the memset calls above, which zeroed both
            // buffers.
            memcpy(t.name, test.name.c_str(), test.name.size());
            memcpy(t.description, test.description.c_str(), test.description.size());
            t.stamp = test.stampNeeded ? 1 : 0;
            memcpy(text, input.input.c_str(), input.input.size());
            // Marked before the call: the result may arrive before it returns.
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_testRunning = 1;
            }
            if (m_module.load()->ops.run_sensor_test(m_module, &t, text, this, testOnResult) != 0) {
                // A nonzero return means the test did not start, so the mark set just before the
                // call is taken back.
                std::lock_guard<std::mutex> lock(m_lock);
                m_testRunning = 0;
            }
        }
    }
    XLOGD("<-- %s", kName);
    return Void();
}

// Clearing m_test first means a result that arrives from now on finds no client and is dropped in
// testOnResult. The module is told only if a test was marked as running, and outside the lock,
// since testOnResult needs it.
Return<void> FingerprintSensorTest::cancelSensorTest() {
    bool running;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_test.clear();
        running = m_testRunning != 0;
    }
    if (m_module && running) m_module.load()->ops.cancel_sensor_test(m_module);
    return Void();
}

Return<void> FingerprintSensorTest::capture(const sp<ICapture>& callback, bool waitForFinger, bool uncalibrated) {
    // Marked before the call: the capture may end before it returns.
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_capture = callback;
        // Without a module nothing will start, so the flag is set to 0 here and the call below is
        // skipped.
        m_captureActive = m_module ? 1 : 0;
    }
    if (m_module && m_module.load()->ops.capture(m_module, waitForFinger, uncalibrated, this, captureOnAcquired,
                                          captureOnError) != 0) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_captureActive = 0;
    }
    return Void();
}

// The client is released before the module is told, so an acquired or error code raised by the
// cancellation itself is not delivered. This differs from the engineering service, which keeps its
// client until the module call has returned.
Return<void> FingerprintSensorTest::cancelCapture() {
    bool active;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_capture.clear();
        active = m_captureActive != 0;
    }
    if (m_module && active) m_module.load()->ops.cancel_capture(m_module);
    return Void();
}

// Clears the running mark before calling the client, so a client that starts its next test from
// inside onResult doesn't have the new mark wiped afterwards.
void FingerprintSensorTest::testOnResult(void* self, zel_hal_ext_sensortest_test_result_t* result) {
    auto* s = static_cast<FingerprintSensorTest*>(self);
    sp<ITest> cb;
    {
        std::lock_guard<std::mutex> lock(s->m_lock);
        cb = s->m_test;
        if (cb) s->m_testRunning = 0;
    }
    if (!cb) return;
    ext::SensorTestResult out{};
    // A null result is still reported, with result code 4 and error code -1, so the client isn't
    // left waiting.
    if (!result) {
        out.resultCode = 4;
        out.errorCode = -1;
    } else {
        out.resultCode = result->result_code;
        out.resultString = bounded_text(reinterpret_cast<const uint8_t*>(result->result_text), sizeof result->result_text);
        out.errorCode = result->error_code;
        out.errorString = bounded_text(reinterpret_cast<const uint8_t*>(result->error_text), sizeof result->error_text);
        // The image is read only when the module marks it as present, and the log only when its
        // pointer is set. Otherwise those fields stay empty.
        if (result->image_present) out.image = image_bytes(result->image);
        if (result->log) out.log = result->log;
    }
    if (!cb->onResult(out).isOk()) XLOGE("%s callback failed", "testOnResult");
}

// Either callback, this one or captureOnError, ends the capture as far as the active flag is
// concerned. The client stays stored, since only cancelCapture, a new capture or unbind replaces
// it.
void FingerprintSensorTest::captureOnAcquired(void* self, int32_t code) {
    auto* s = static_cast<FingerprintSensorTest*>(self);
    sp<ICapture> cb;
    {
        std::lock_guard<std::mutex> lock(s->m_lock);
        cb = s->m_capture;
        if (cb) s->m_captureActive = 0;
    }
    if (cb && !cb->onAcquired(code).isOk()) XLOGE("%s callback failed", "captureOnAcquired");
}

void FingerprintSensorTest::captureOnError(void* self, int32_t code) {
    auto* s = static_cast<FingerprintSensorTest*>(self);
    sp<ICapture> cb;
    {
        std::lock_guard<std::mutex> lock(s->m_lock);
        cb = s->m_capture;
        if (cb) s->m_captureActive = 0;
    }
    if (cb && !cb->onError(code).isOk()) XLOGE("%s callback failed", "captureOnError");
}

// ---------------------------------------------------------------- creation

void FingerprintEngineering::bind(zel_engineering_t* module) { m_module.store(module); }

// The module is about to be freed: what the client registered over it ends.
void FingerprintEngineering::unbind(zel_engineering_t* module) {
    // Acts only if this module is still the bound one. If module A was replaced by B through bind,
    // a late unbind of A fails the exchange and returns, leaving B and its clients untouched. On a
    // match the pointer becomes null before the slots are emptied, so new calls already see no
    // module.
    if (!m_module.compare_exchange_strong(module, nullptr)) return;
    std::lock_guard<std::mutex> lock(m_lock);
    replace_callback(m_subscription, sp<ICapture>(), this);
    replace_callback(m_injection, sp<IInject>(), this);
    replace_callback(m_capture, sp<ICapture>(), this);
    m_captureActive = 0;
}

void FingerprintSensorTest::bind(zel_sensortest_t* module) { m_module.store(module); }

// Same rule as in the engineering service: an outdated module changes nothing. There are no death
// links to undo here, so the slots are simply cleared.
void FingerprintSensorTest::unbind(zel_sensortest_t* module) {
    if (!m_module.compare_exchange_strong(module, nullptr)) return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_test.clear();
    m_capture.clear();
    m_testRunning = 0;
    m_captureActive = 0;
}

// A later open hands its new module to the existing object.
void add_engineering_service(zel_engineering_t* module) {
    // Check and creation happen under one lock, so two opens at the same time can't both create
    // the object.
    std::lock_guard<std::mutex> lock(g_services_lock);
    if (!g_engineering)
        g_engineering = new FingerprintEngineering(module);
    else
        g_engineering->bind(module);
}

void add_navigation_service(zel_navigation_t* module) {
    std::lock_guard<std::mutex> lock(g_services_lock);
    if (!g_navigation)
        g_navigation = new FingerprintNavigation(module);
    else
        g_navigation->bind(module);
}

// Of the four add_* calls, this is the one that registers its object with the HIDL service
// manager, and only when the object is first created. A later open just rebinds the module, since
// the registered object stays the same.
void add_sense_touch_service(zel_sense_touch_t* module) {
    sp<FingerprintSenseTouch> made;
    {
        std::lock_guard<std::mutex> lock(g_services_lock);
        if (g_sense_touch) {
            g_sense_touch->bind(module);
            return;
        }
        // The second reference keeps the object alive for the registration below, which runs after
        // the lock is released. getInstance and the other add_* calls are therefore not held up
        // while the service manager answers.
        made = g_sense_touch = new FingerprintSenseTouch(module);
    }
    if (made->registerAsService("default") != ::android::OK) XLOGE("Failed to register FingerprintSenseTouch");
}

void add_sensortest_service(zel_sensortest_t* module) {
    XLOGE("add_sensortest_service");
    {
        std::lock_guard<std::mutex> lock(g_services_lock);
        if (!g_sensortest)
            g_sensortest = new FingerprintSensorTest(module);
        else
            g_sensortest->bind(module);
    }
    XLOGD(" unregister any zel extension service duo to enable kesto service");
}

// get_service returns a strong reference and releases g_services_lock before unbind runs, so the
// two locks are not nested here. The object stays in its global, ready for the next add_* call to
// bind a new module. Without an object there is nothing to do.
void remove_engineering_service(zel_engineering_t* module) {
    if (sp<FingerprintEngineering> s = get_service(g_engineering)) s->unbind(module);
}

void remove_navigation_service(zel_navigation_t* module) {
    if (sp<FingerprintNavigation> s = get_service(g_navigation)) s->unbind(module);
}

void remove_sense_touch_service(zel_sense_touch_t* module) {
    if (sp<FingerprintSenseTouch> s = get_service(g_sense_touch)) s->unbind(module);
}

void remove_sensortest_service(zel_sensortest_t* module) {
    if (sp<FingerprintSensorTest> s = get_service(g_sensortest)) s->unbind(module);
}
