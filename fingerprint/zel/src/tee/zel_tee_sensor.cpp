// Sensor control over the group 10 commands and the interrupt line, and the
// sensor-test commands of group 5.
#include "zel_tee_sensor.h"

#include <cutils/properties.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

#include "platform/clock.h"
#include "tee_internal.h"

using namespace zel;

namespace {

constexpr uint32_t kGroupSensor = 10;
constexpr uint32_t kGroupSensorTest = 5;
constexpr int64_t kQualifyResetMs = 500;
constexpr int32_t kBoostMs = 2000;
// Reaches to the end of the last word these commands use, at offset 48: 48 + 4 = 52.
constexpr size_t kSensorTestClear = 52;

// The values go into the message header as they are, so they cannot be renumbered on this side
// alone.
enum SensorCommand : uint32_t {
    kInit = 0,
    kCheckFingerLost = 1,
    kArmFingerUp = 2,
    kArmFingerDown = 3,
    kCapture = 4,
    kDeepSleep = 5,
    kOtp = 6,
    kEarlyStop = 7,
    kForceValue = 8,
    kForceSupported = 9,
    kMqt = 10,
    kInterruptCause = 11,
};

// Function and context are stored and copied as a pair, so a capture cannot mix two registrations.
// A copy may still be called after a new registration, so the old context must stay valid until
// running captures have ended.
struct Boost {
    zel_boost_fn_t fn = nullptr;
    void* context = nullptr;
};
std::mutex g_boost_mutex;  // guards g_boost; the function is called outside it
Boost g_boost;

Boost registered_boost() {
    std::lock_guard<std::mutex> lock(g_boost_mutex);
    return g_boost;
}

// Fractions of a millisecond are cut: 2 s and 345678901 ns give 2345.
int64_t now_ms(clockid_t clock) {
    struct timespec ts {};
    vyn_clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool usable(const zel_tee_sensor_t* s) { return s && tee_usable(s->tee); }

// True if decoding changes the number and the plain value is above zero. sensor_exchange asks this
// first, so that such an answer is neither repeated nor logged as an error, whatever its raw sign.
bool encoded_positive(int32_t raw) {
    const int32_t plain = zel_decode_result(raw);
    return plain != raw && plain > 0;
}

// One sensor command under the TEE lock: fill writes the request fields
// (again before a retry), read takes the reply while the lock is held.
template <typename Fill, typename Read>
int32_t sensor_exchange(zel_tee_sensor_t* s, uint32_t command, Fill fill, Read read) {
    if (!usable(s)) return ZEL_ERROR_PARAMETER;
    zel_tee_t* tee = s->tee;
    // The cancel calls take sensor_lock and not this one, so a cancel can be set while a transfer
    // is running.
    Lock lock(&tee->lock);
    uint8_t* m = cmd_data(tee);
    // Request and reply share one buffer, so header and fields are written anew for the second
    // send.
    auto send = [&] {
        put_header(m, kGroupSensor, command);
        fill(m);
        return cmd_transfer(tee);
    };
    int32_t result = send();
    bool at_once = encoded_positive(result);
    // An SPI error gets one more try after 10 ms. If that ends the same way, the call waits
    // another 20 ms and reports ZEL_ERROR_SENSOR instead. Other results are returned as received,
    // still encoded if they came encoded.
    if (!at_once && zel_decode_result(result) == ZEL_ERROR_SPI) {
        vyn_usleep(10 * 1000);
        result = send();
        at_once = encoded_positive(result);
        if (!at_once && zel_decode_result(result) == ZEL_ERROR_SPI) {
            vyn_usleep(20 * 1000);
            result = ZEL_ERROR_SENSOR;
        }
    }
    if (!at_once && result < 0)
        LOGE("%s, Failed to send command: %d to TA, status code: %d", "sensor_command", static_cast<int>(command),
             result);
    // Every reader applies its own rule to the result, still under the lock.
    read(m, result);
    return result;
}

const auto kNoFill = [](uint8_t*) {};
const auto kNoRead = [](const uint8_t*, int32_t) {};
// The early-stop byte and the force-support answer are taken on any result of
// 0 or more.
bool answered(int32_t result) { return result >= 0; }

// Group 5 commands in the shared command buffer; the caller serialises them.
template <typename Fill, typename Read>
int32_t sensortest_exchange(zel_tee_sensor_t* s, uint32_t command, bool clear, Fill fill, Read read) {
    // There is no repeat here, unlike in sensor_exchange. read runs only on result 0, so after an
    // error the caller's outputs keep their values. The clearing has to come before the header,
    // which lies inside the cleared range.
    if (!usable(s)) return ZEL_ERROR_PARAMETER;
    uint8_t* m = cmd_data(s->tee);
    if (clear) memset(m, 0, kSensorTestClear);
    put_header(m, kGroupSensorTest, command);
    fill(m);
    const int32_t result = cmd_transfer(s->tee);
    if (result == 0) read(m);
    return result;
}

// Test 1 goes out as 7 and other numbers are unchanged, so 1 and 7 ask for the same test.
uint32_t wire_test(uint32_t test) { return test == 1 ? 7 : test; }

}  // namespace

extern "C" void registerBoostCallback(zel_boost_fn_t fn, void* context) {
    std::lock_guard<std::mutex> lock(g_boost_mutex);
    // A null fn switches the boost off, as the capture tests it before the call.
    g_boost = Boost{fn, context};
}

// For commands whose whole answer is the status.
extern "C" int32_t sensor_command(zel_tee_sensor_t* sensor, uint32_t command) {
    return sensor_exchange(sensor, command, kNoFill, kNoRead);
}

// Sends the init command, opens the interrupt line and puts the sensor into deep sleep; each step
// runs only if the one before it worked. calloc leaves irq null until the line is opened. A
// failure frees the object and returns null. tee is only borrowed and must outlive the sensor.
extern "C" zel_tee_sensor_t* zel_tee_sensor_init(zel_tee_t* tee) {
    auto* s = static_cast<zel_tee_sensor_t*>(calloc(1, sizeof(zel_tee_sensor_t)));
    if (!s) return nullptr;
    s->tee = tee;
    pthread_mutex_init(&s->sensor_lock, nullptr);
    bool ok = sensor_command(s, kInit) == 0;
    if (ok) s->irq = zel_irq_init();
    ok = ok && s->irq && sensor_command(s, kDeepSleep) == 0;
    if (!ok) {
        LOGE("%s failed", __func__);
        zel_irq_release(s->irq);
        pthread_mutex_destroy(&s->sensor_lock);
        free(s);
        return nullptr;
    }
    return s;
}

// Deep sleep is sent first, while the object is still whole. No other thread may be inside a call
// on this sensor, because its mutex and memory go away. The tee is left to its owner.
extern "C" void zel_tee_sensor_release(zel_tee_sensor_t* sensor) {
    if (!sensor) return;
    sensor_command(sensor, kDeepSleep);
    pthread_mutex_destroy(&sensor->sensor_lock);
    zel_irq_release(sensor->irq);
    free(sensor);
}

// The flag serves loops that look at it between commands; the interrupt cancel serves a thread
// blocked in the wait. Both change under one lock, so they stay in step. They remain set until
// zel_tee_clear_cancel, which therefore has to come before the next finger wait.
extern "C" int32_t zel_tee_set_cancel(zel_tee_sensor_t* sensor) {
    if (!sensor) return ZEL_ERROR_PARAMETER;
    Lock lock(&sensor->sensor_lock);
    sensor->cancel = 1;
    return zel_irq_set_cancel(sensor->irq);
}

extern "C" int32_t zel_tee_clear_cancel(zel_tee_sensor_t* sensor) {
    if (!sensor) return ZEL_ERROR_PARAMETER;
    Lock lock(&sensor->sensor_lock);
    sensor->cancel = 0;
    return zel_irq_clear_cancel(sensor->irq);
}

extern "C" uint32_t zel_tee_sensor_cancelled(zel_tee_sensor_t* sensor) {
    if (!sensor) return 0;
    Lock lock(&sensor->sensor_lock);
    return sensor->cancel;
}

// A negative value is an error, otherwise it is the pin level, which self_test compares with 0.
extern "C" int32_t zel_tee_status_irq(zel_tee_sensor_t* sensor) {
    if (!sensor || !sensor->irq) return ZEL_ERROR_PARAMETER;
    return zel_irq_status(sensor->irq);
}

extern "C" int32_t zel_tee_deep_sleep(zel_tee_sensor_t* sensor) { return sensor_command(sensor, kDeepSleep); }

// Above 0 the finger is gone, 0 means it is still there, and below 0 is an error. The waiting
// loops and the finger check before a test rely on these three cases.
extern "C" int32_t zel_tee_check_finger_lost(zel_tee_sensor_t* sensor) {
    const int32_t r = sensor_command(sensor, kCheckFingerLost);
    if (r < 0) LOGE("%s Failed to check finger lost, status code: %d", __func__, r);
    return r;
}

extern "C" int32_t zel_tee_wait_finger_lost(zel_tee_sensor_t* sensor) {
    if (!usable(sensor)) return ZEL_ERROR_PARAMETER;
    for (;;) {
        // Asked before arming, so a finger that has already gone ends the call without an
        // interrupt.
        int32_t r = zel_tee_check_finger_lost(sensor);
        if (r < 0) return r;
        if (r > 0) return 0;
        r = sensor_command(sensor, kArmFingerUp);
        if (r != 0) return r;
        // Checked after arming, so a cancel set during the two commands is noticed before the
        // thread blocks.
        if (zel_tee_sensor_cancelled(sensor)) return ZEL_ERROR_CANCELLED;
        r = zel_irq_wait(sensor->irq, 1);
        if (r != 0) return r;
        // Only a positive cause ends the wait. After 0 or an error the loop starts over, and the
        // check at its top returns an error that persists.
        r = sensor_command(sensor, kInterruptCause);
        if (r > 0) return 0;
        LOGE("%s, DWN_UP_INT_CMD error status: %d", __func__, r);
    }
}

extern "C" int32_t zel_tee_wait_finger_down(zel_tee_sensor_t* sensor) {
    static const char kName[] = "zel_tee_wait_finger_down_internal";
    if (!usable(sensor)) return ZEL_ERROR_PARAMETER;
    for (;;) {
        // The interrupt wait ends with -7 on a cancel; this check also ends a
        // loop whose interrupts keep reporting no cause.
        if (zel_tee_sensor_cancelled(sensor)) return ZEL_ERROR_CANCELLED;
        // Armed again in each round, because an interrupt with cause 0 leads back here. Unlike in
        // zel_tee_wait_finger_lost, a negative cause ends the call.
        int32_t r = sensor_command(sensor, kArmFingerDown);
        if (r != 0) {
            LOGE("%s, wake up setup error status: %d", kName, r);
            return r;
        }
        r = zel_irq_wait(sensor->irq, 1);
        if (r != 0) {
            LOGE("%s, irq wait error status: %d", kName, r);
            return r;
        }
        r = sensor_command(sensor, kInterruptCause);
        if (r < 0) {
            LOGE("%s,  check int error status: %d", kName, r);
            return r;
        }
        if (r > 0) return 0;
    }
}

extern "C" int32_t zel_tee_capture_image_internal(zel_tee_sensor_t* sensor, uint8_t wait, uint32_t* milliseconds,
                                                  uint8_t deep_sleep) {
    // With wait set, the order is finger up, finger down, boost, capture; without it, only the
    // last two. A failed step leaves the loop but still reaches the deep sleep at the end, whose
    // own result is dropped so that the caller gets the status of the wait or capture.
    if (!usable(sensor)) return ZEL_ERROR_PARAMETER;
    int32_t status = 0;
    // A finger still resting on the sensor has to lift first, so that the capture belongs to a new
    // touch.
    if (wait) status = zel_tee_wait_finger_lost(sensor);  // interrupt wake-up is always on here
    if (wait && status == 0) LOGD("%s, finger up", __func__);
    // Counts captures, not repeats: a limit of 3 would allow three, since the third brings retries
    // to 3, no longer below the limit. Without wait there is a single capture.
    const int limit = wait ? MAX_QUALIFY_CAPTURE_RETRIES : 1;
    int retries = 0;
    while (status == 0) {
        if (wait) {
            const int64_t start = now_ms(CLOCK_MONOTONIC_RAW);
            status = sensor_command(sensor, kArmFingerDown);
            if (status != 0) {
                LOGE("%s, wake up setup error status: %d", __func__, status);
                break;
            }
            status = zel_irq_wait(sensor->irq, 1);
            if (status != 0) {
                LOGE("%s, irq wait error status: %d", __func__, status);
                break;
            }
            // More than 500 ms of arming and waiting counts as a new touch with a full set of
            // tries; exactly 500 does not. Only tries in quick succession use up the limit.
            if (now_ms(CLOCK_MONOTONIC_RAW) - start > kQualifyResetMs) {
                LOGD("Waited more than %d ms, reset qualification counter", static_cast<int>(kQualifyResetMs));
                retries = 0;
            }
            LOGE("%s, finger down", __func__);
        }
        // Called for each try and before t0 is taken, so the callback's own time is not part of
        // milliseconds.
        const Boost boost = registered_boost();
        if (boost.fn) boost.fn(boost.context, kBoostMs);
        LOGD("%s, start capture", __func__);
        // Cleared so that an older value cannot pass for this capture's if the exchange returns
        // before its reader runs.
        sensor->last_cac_result = 0;
        const int64_t t0 = now_ms(CLOCK_MONOTONIC_RAW);
        // The reply word is taken whatever the capture's status.
        status = sensor_exchange(
                sensor, kCapture,
                [&](uint8_t* m) {
                    // The wrappers set capture_no_wait to the opposite of wait: wait 0 gives 1. It
                    // is not derived here, so a direct caller has to set it first.
                    m[8] = wait;
                    put_u32(m, 12, 0);
                    put_u32(m, 20, sensor->capture_no_wait);
                },
                [&](const uint8_t* m, int32_t) { sensor->last_cac_result = get_u32(m, 16); });
        // Covers the latest try alone, including the wait for the TEE lock and a repeat after an
        // SPI error. It is not written if a finger wait fails before the first capture.
        if (milliseconds) *milliseconds = static_cast<uint32_t>(now_ms(CLOCK_MONOTONIC_RAW) - t0);
        // Compared in its plain form: the application may encode it.
        if (zel_decode_result(status) != ZEL_STATUS_WAIT_TIME) break;
        // Status goes back to 0 to keep the loop running. At the limit it is left alone, so the
        // caller receives the wait-time status.
        if (++retries < limit) {
            status = 0;
            continue;
        }
        LOGE("%s Qualify capture exceeded MAX_QUALIFY_CAPTURE_RETRIES", __func__);
        break;
    }
    if (deep_sleep) {
        LOGD("%s, enter deep", __func__);
        sensor_command(sensor, kDeepSleep);
    }
    return status;
}

extern "C" int32_t zel_tee_capture_image_with_time(zel_tee_sensor_t* sensor, uint8_t wait, uint32_t* milliseconds,
                                                   uint8_t deep_sleep) {
    // Null has to be caught here, because capture_no_wait is written before the inner function
    // makes its own check.
    if (!sensor) {
        LOGE("%s, input is null", __func__);
        return ZEL_ERROR_PARAMETER;
    }
    sensor->capture_no_wait = wait == 0;
    LOGD("--> %s", __func__);
    const int32_t status = zel_tee_capture_image_internal(sensor, wait, milliseconds, deep_sleep);
    LOGD("<-- %s", __func__);
    return status;
}

extern "C" int32_t zel_tee_capture_image(zel_tee_sensor_t* sensor, uint8_t wait) {
    if (!sensor) {
        LOGE("%s, input is null", __func__);
        return ZEL_ERROR_PARAMETER;
    }
    sensor->capture_no_wait = wait == 0;
    LOGD("--> %s", __func__);
    // Reports no time and asks for deep sleep at the end; zel_tee_capture_image_with_time leaves
    // both to its caller.
    const int32_t status = zel_tee_capture_image_internal(sensor, wait, nullptr, 1);
    LOGD("<-- %s", __func__);
    return status;
}

// Belongs to the latest capture try, even a failed one; a null sensor also gives 0.
extern "C" uint32_t zel_tee_get_last_cac_result(zel_tee_sensor_t* sensor) {
    return sensor ? sensor->last_cac_result : 0;
}

// value is request and answer in one: the byte is sent, then replaced by the returned one unless
// the result is negative.
extern "C" int32_t zel_tee_early_stop_ctrl(zel_tee_sensor_t* sensor, uint8_t* value) {
    if (!value) return ZEL_ERROR_PARAMETER;
    const int32_t r = sensor_exchange(
            sensor, kEarlyStop, [&](uint8_t* m) { m[8] = *value; },
            [&](const uint8_t* m, int32_t res) {
                if (answered(res)) *value = m[8];
            });
    if (r < 0) LOGE("%s, Failed to send command: EARLY_STOP_CTRL_CMD to TA, status code: %d", __func__, r);
    return r;
}

extern "C" int32_t zel_tee_get_sensor_force_value(zel_tee_sensor_t* sensor, uint8_t* force) {
    if (!force) return ZEL_ERROR_PARAMETER;
    // Any result but 0 leaves force as the caller set it.
    const int32_t r = sensor_exchange(sensor, kForceValue, kNoFill, [&](const uint8_t* m, int32_t res) {
        if (res == 0) *force = m[8];
    });
    if (r < 0) LOGE("%s, Failed to fetch sensor force value, status code: %d", __func__, r);
    return r;
}

extern "C" int32_t zel_tee_is_sensor_force_supported(zel_tee_sensor_t* sensor, uint8_t* supported) {
    if (!supported) return ZEL_ERROR_PARAMETER;
    // Here the status itself is the answer, not a reply field: a result of 1 stores 1, and 0
    // stores 0. An error leaves supported unwritten.
    const int32_t r = sensor_exchange(sensor, kForceSupported, kNoFill,
                                      [&](const uint8_t*, int32_t res) {
                                          if (answered(res)) *supported = static_cast<uint8_t>(res);
                                      });
    if (r < 0) LOGE("%s, Failed to check sensor force support, status code: %d", __func__, r);
    return r;
}

namespace {

// Polls with no pause of its own; a round costs one exchange, or two when waiting for down. The
// order of the checks decides which ending wins: error, lost finger, cancel, timeout, then
// threshold. A force reached in a round that ends past the time limit is thus reported as
// ZEL_ERROR_TIMEDOUT.
int32_t wait_force(zel_tee_sensor_t* sensor, uint32_t timeout_ms, uint8_t threshold, bool down, const char* name) {
    // A timeout of 0 ends the call before a command is sent, even with a null sensor.
    if (timeout_ms == 0) return ZEL_ERROR_TIMEDOUT;
    if (!usable(sensor)) return ZEL_ERROR_PARAMETER;
    const int64_t start = now_ms(CLOCK_MONOTONIC);
    for (;;) {
        uint8_t force = 0;
        int32_t r = zel_tee_get_sensor_force_value(sensor, &force);
        if (r != 0) return r;
        LOGD("%s force:%u th:%u\n", name, force, threshold);
        // A lifted finger is an ending of its own only while a press is awaited; for a release,
        // falling force is the goal.
        if (down) {
            r = sensor_command(sensor, kCheckFingerLost);
            if (r < 0) return r;
            if (r > 0) return ZEL_STATUS_FINGER_LOST;
        }
        if (zel_tee_sensor_cancelled(sensor)) return ZEL_ERROR_CANCELLED;
        if (now_ms(CLOCK_MONOTONIC) - start >= static_cast<int64_t>(timeout_ms)) return ZEL_ERROR_TIMEDOUT;
        // Both comparisons are strict: with threshold 50, down needs at least 51 and up at most
        // 49. Threshold 255 for down or 0 for up cannot be met, which leaves only the other
        // endings.
        if (down ? force > threshold : force < threshold) return 0;
    }
}

}  // namespace

extern "C" int32_t zel_tee_wait_for_button_down_force(zel_tee_sensor_t* sensor, uint32_t timeout_ms,
                                                      uint8_t threshold) {
    return wait_force(sensor, timeout_ms, threshold, true, __func__);
}

extern "C" int32_t zel_tee_wait_for_button_up_force(zel_tee_sensor_t* sensor, uint32_t timeout_ms,
                                                    uint8_t threshold) {
    return wait_force(sensor, timeout_ms, threshold, false, __func__);
}

extern "C" int32_t zel_tee_get_sensor_otp_info(zel_tee_sensor_t* sensor, zel_otp_info_t* otp) {
    if (!otp) return ZEL_ERROR_PARAMETER;
    // The caller's bytes go out with the request, so otp has to be set beforehand; readHardwareID
    // passes a zeroed one. Only result 0 replaces them.
    const int32_t r = sensor_exchange(
            sensor, kOtp, [&](uint8_t* m) { memcpy(m + 8, otp->bytes, sizeof otp->bytes); },
            [&](const uint8_t* m, int32_t res) {
                if (res == 0) memcpy(otp->bytes, m + 8, sizeof otp->bytes);
            });
    if (r < 0) LOGE("%s, Failed to fetch sensor otp data, status code: %d", __func__, r);
    return r;
}

extern "C" int32_t zel_tee_get_mqt_limits(zel_tee_sensor_t* sensor, zel_mqt_limits_t* limits) {
    if (!limits) return ZEL_ERROR_PARAMETER;
    // limits is sent and overwritten in place like the OTP data. A positive status is not logged
    // as an error, yet it brings no new limits either.
    const int32_t r = sensor_exchange(
            sensor, kMqt, [&](uint8_t* m) { memcpy(m + 8, limits->bytes, sizeof limits->bytes); },
            [&](const uint8_t* m, int32_t res) {
                if (res == 0) memcpy(limits->bytes, m + 8, sizeof limits->bytes);
            });
    if (r < 0) LOGE("%s, Failed to get MQT Limits, status code: %d", __func__, r);
    return r;
}

// Publishes the sensor's OTP data as one line of text in a property. A failed read returns early,
// so the property keeps its former value.
extern "C" void readHardwareID(zel_tee_sensor_t* sensor) {
    LOGI("%s.enter", __func__);
    zel_otp_info_t otp{};
    const int32_t r = zel_tee_get_sensor_otp_info(sensor, &otp);
    if (r != 0) {
        LOGE("fail to get sensor OTP info, %d", r);
        return;
    }
    const uint8_t* b = otp.bytes;
    uint16_t id;
    memcpy(&id, b, 2);
    // The texts carry no terminator of their own: bounded to their fields.
    char hwid[92];
    // Fields by offset: id at 0, seven characters at 2, one byte at 9, signed 16-bit numbers at 10
    // and 12, thirteen characters at 14. An id of 0x1a is printed as 001a. The longest possible
    // line has 46 characters, so it fits hwid uncut.
    snprintf(hwid, sizeof hwid, "%04x %.7s-%d-(%d,%d) %.13s", id, reinterpret_cast<const char*>(b + 2), b[9],
             get_i16(b, 10), get_i16(b, 12), reinterpret_cast<const char*>(b + 14));
    LOGI("set %s: [%s]", ZEL_HWID_PROPERTY, hwid);
    property_set(ZEL_HWID_PROPERTY, hwid);
}

// ---- group 5

extern "C" int32_t zel_tee_sensortest_is_test_supported(zel_tee_sensor_t* sensor, uint32_t test,
                                                        uint32_t* supported) {
    LOGD("%s", __func__);
    if (!usable(sensor)) return ZEL_ERROR_PARAMETER;
    uint8_t* m = cmd_data(sensor->tee);
    // Sent directly, because the answer is a status of 0 or more, while sensortest_exchange calls
    // its reader only for 0.
    put_header(m, kGroupSensorTest, 3);
    put_u32(m, 8, wire_test(test));
    const int32_t r = cmd_transfer(sensor->tee);
    if (r >= 0 && supported) *supported = static_cast<uint32_t>(r);
    return r;
}

extern "C" int32_t zel_tee_sensortest_capture_uncalibrated(zel_tee_sensor_t* sensor) {
    LOGD("%s", __func__);
    // The command has no fields of its own, so only the header is written and nothing is read
    // back.
    return sensortest_exchange(sensor, 6, false, [](uint8_t*) {}, [](const uint8_t*) {});
}

extern "C" int32_t zel_tee_sensortest_get_log(zel_tee_sensor_t* sensor, uint32_t* length, uint8_t* out) {
    LOGD("%s", __func__);
    if (!usable(sensor) || !length) return ZEL_ERROR_PARAMETER;
    if (!zel_tee_engineering_enabled(sensor->tee)) return ZEL_ERROR_NOT_SUPPORTED;
    uint32_t size = 0;
    // The extra 52 bytes hold the fields in front of the text and keep the clearing below inside
    // the buffer even for *length 0.
    if (!add_u32(*length, 52, &size)) return ZEL_ERROR_PARAMETER;
    OwnBuffer buf(sensor->tee, size);
    if (!buf.ok()) return ZEL_ERROR_MEMORY;
    uint8_t* m = buf.data();
    memset(m, 0, kSensorTestClear);
    put_header(m, kGroupSensorTest, 7);
    put_u32(m, 8, *length);
    const int32_t r = zel_tac_transfer(sensor->tee->tac, buf.get());
    // A failed transfer leaves *length as it was, whereas a reply refused below sets it to 0.
    if (r != 0) return r;
    const uint32_t reported = get_u32(m, 8);
    // The reported length must fit both the caller's room and the buffer. With *length 1000, 1052
    // bytes are requested, yet a report of 1001 is refused because out ends at 1000. A log that
    // does not fit is not copied in part.
    if (!out || *length < reported || reported > buf.length() - 12) {
        *length = 0;
        return ZEL_ERROR_PARAMETER;
    }
    memcpy(out, m + 12, reported);
    *length = reported;
    return 0;
}

extern "C" int32_t zel_tee_sensortest_test_command(zel_tee_sensor_t* sensor, uint32_t command, uint32_t* value) {
    LOGD("%s", __func__);
    // The word at offset 44 is sent and read back. A null value sends 0 and drops the reply.
    const uint32_t in = value ? *value : 0;
    // Cleared like the other self-test commands (it sends the cleanup).
    return sensortest_exchange(
            sensor, command, true, [&](uint8_t* m) { put_u32(m, 44, in); },
            [&](const uint8_t* m) {
                if (value) *value = get_u32(m, 44);
            });
}

namespace {

// Sends init (0), test (1) and cleanup (2) and reads the interrupt pin after each, expecting 0,
// above 0, and 0 again. The return value tells that a step could not be carried out; *result tells
// that the test ran and failed, with 6 for a wrong pin level. A wrong level returns 0, so callers
// have to look at both.
int32_t self_test(zel_tee_sensor_t* s, uint32_t* out, uint32_t* result) {
    static const char kName[] = "zel_tee_sensortest_run_test";
    *out = 0;
    int32_t code = 0;
    uint32_t init_value = 0;
    // The word returned by init is kept and handed back to the cleanup; if init fails, the cleanup
    // gets 0.
    int32_t r = sensortest_exchange(
            s, 0, true,
            [](uint8_t* m) {
                put_u32(m, 44, 0);
                put_u32(m, 48, 0);
            },
            [&](const uint8_t* m) { init_value = get_u32(m, 44); });
    if (r != 0) {
        LOGE("%s ZEL_TA_SENSORTEST_SELF_TEST_INIT failed! Status = %d", kName, r);
        code = 7;
    } else if (int32_t pin = zel_tee_status_irq(s); pin < 0) {
        LOGE("%s IRQ TEST READ INITIAL -> ZEL_ERROR_SENSOR", kName);
        code = 7;
    } else if (pin != 0) {
        LOGE("%s IRQ TEST READ INITIAL -> ZEL_SELFTEST_IRQ_FAIL pin = %d should be 0", kName, pin);
        *result = 6;
    } else {
        // *result is an input too: the caller's value goes out with the test. reply starts with
        // the same number, so a failed exchange leaves *result unchanged.
        const uint32_t in = *result;
        uint32_t reply = in;
        code = sensortest_exchange(
                s, 1, true, [&](uint8_t* m) { put_u32(m, 44, in); }, [&](const uint8_t* m) { reply = get_u32(m, 44); });
        *result = reply;
        if (code != 0 || reply != 0) LOGE("%s Selftest failed status = %d result = %d", kName, code, reply);
        if (code == 0 && reply == 0) {
            pin = zel_tee_status_irq(s);
            if (pin < 0) {
                LOGE("%s IRQ TEST READ AFTER -> ZEL_ERROR_SENSOR", kName);
                code = 7;
            } else if (pin == 0) {
                LOGE("%s IRQ TEST READ AFTER -> ZEL_SELFTEST_IRQ_FAIL pin = %d should be > 0", kName, pin);
                *result = 6;
            } else {
                uint32_t value = init_value;
                if (zel_tee_sensortest_test_command(s, 2, &value) != 0) {
                    LOGE("%s ZEL_TA_SENSORTEST_SELF_TEST_CLEANUP failed", kName);
                    // Returns at once, since the code at the end would only send the same cleanup
                    // again.
                    return 7;
                }
                pin = zel_tee_status_irq(s);
                if (pin < 0) {
                    LOGE("%s IRQ TEST READ END -> ZEL_ERROR_SENSOR", kName);
                    code = 7;
                } else if (pin != 0) {
                    LOGE("%s IRQ TEST READ END -> ZEL_SELFTEST_IRQ_FAIL pin = %d should be 0", kName, pin);
                    *result = 6;
                } else {
                    // Only a full pass gets here, with the cleanup already done.
                    readHardwareID(s);
                    return 0;
                }
            }
        }
    }
    // Failures other than a failed cleanup end up here. The cleanup is sent even if init failed,
    // and for a second time if the pin was wrong at the end. Its own error is only logged, so the
    // caller sees the first cause.
    uint32_t value = init_value;
    if (zel_tee_sensortest_test_command(s, 2, &value) != 0)
        LOGE("%s ZEL_TA_SENSORTEST_SELF_TEST_CLEANUP failed, ignoring", kName);
    return code;
}

}  // namespace

extern "C" int32_t zel_tee_sensortest_run_test(zel_tee_sensor_t* sensor, uint32_t test, uint32_t wait_ms,
                                               zel_sensortest_input_t* input, uint32_t* out, uint32_t* result,
                                               uint32_t* out2) {
    if (!usable(sensor) || !input || !out || !result || !out2) return ZEL_ERROR_PARAMETER;
    *out2 = 0;
    // The answer is dropped, so neither a finger nor an error stops test 6 at this point.
    if (test == 6) zel_tee_check_finger_lost(sensor);
    // wait_ms is a delay after the touch, not a limit on waiting for it: a non-zero value first
    // blocks until a finger, a cancel or an error comes. 1500 then becomes 1 s and 500000000 ns,
    // as tv_nsec must stay below one billion.
    if (wait_ms) {
        const int32_t r = zel_tee_wait_finger_down(sensor);
        if (r != 0) {
            LOGE("%s zel_tee_wait_finger_down failed %d", __func__, r);
            return r;
        }
        struct timespec ts {};
        ts.tv_sec = static_cast<time_t>(wait_ms / 1000);
        ts.tv_nsec = static_cast<long>(wait_ms % 1000) * 1000000L;
        vyn_nanosleep(&ts, nullptr);
    }
    if (test == 1 || test == 7) {
        // 0 means that a finger is on the sensor, and these two tests are refused in that case.
        if (zel_tee_check_finger_lost(sensor) == 0) {
            LOGE("%s: Please move off your finger from sensor!", __func__);
            return ZEL_ERROR_TEST_FAILED;
        }
    }
    // Test 0 is the sequence in self_test; input is required by the check above but not used for
    // it.
    if (test == 0) return self_test(sensor, out, result);
    return sensortest_exchange(
            sensor, 4, true,
            [&](uint8_t* m) {
                // The bytes at 12 must end before the word at 40, so input->bytes may hold no more
                // than 28. The reply uses the same places.
                put_u32(m, 8, wire_test(test));
                memcpy(m + 12, input->bytes, sizeof input->bytes);
            },
            [&](const uint8_t* m) {
                // Runs only on result 0. Otherwise input, out and result keep the caller's values,
                // while out2 is already 0.
                memcpy(input->bytes, m + 12, sizeof input->bytes);
                *out = get_u32(m, 40);
                *result = get_u32(m, 44);
                *out2 = get_u32(m, 48);
            });
}
