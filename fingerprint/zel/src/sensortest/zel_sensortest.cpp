// Sensor-test module: the built-in test table, the supported-test scan, test
// runs and the test capture, all on the HAL worker.
#include "zel_sensortest.h"

#include <android/log.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zel_lock.h"
#include "zel_tee_sensor.h"

// Lists, runs and cancels sensor tests and test captures by passing table row numbers to the
// trusted application. The entry points check their arguments, take the HAL lock and go idle; runs
// and captures then store the request in the module and queue a worker function. That worker reads
// the request back, reports through the stored callbacks and clears them, so the module holds one
// request of each kind at a time. The module quality test also sends limits, read from the trusted
// application and then overridden by the caller's text. Images and logs are attached only when
// engineering is enabled.
#define SLOGD(...) __android_log_print(ANDROID_LOG_DEBUG, nullptr, __VA_ARGS__)
#define SLOGE(...) __android_log_print(ANDROID_LOG_ERROR, nullptr, __VA_ARGS__)

static_assert(sizeof(zel_hal_ext_sensortest_test_t) == 257, "one test is 257 bytes");
// The worker copies the limits into the input area and back as raw bytes, so a difference in size
// would read or write past one of the two.
static_assert(sizeof(zel_mqt_test_limits_t) == sizeof(zel_sensortest_input_t), "limits fill the input area");

namespace {

// Compared with Row::number, which is also the number sent to the trusted application. It selects
// the limits, the wait time and the stamp flag.
constexpr uint32_t kModuleQualityRow = 6;
// Used unless the input text carries a valid stabilizationms item. Other tests run with a wait of
// 0.
constexpr uint32_t kModuleQualityWaitMs = 500;

struct Row {
    uint32_t number;
    const char* name;
    const char* description;
    const char* stamp_text;  // only the module quality test
};

// Searched in this order; the first row whose name starts the request wins.
const Row zel_sensor_test_table[] = {
        {0, "Self Test", "Tests the sensor response and interrupt signal", nullptr},
        {1, "Checkerboard Test", "Takes an sensor internal image and analyze to find dead pixels", nullptr},
        {2, "Image Quality Test", "Takes an image with square pattern stamp and analyze to find coating issues",
         nullptr},
        {3, "Image Reset Pixel Test", "Takes an sensor internal image and analyze to find faulty pixels", nullptr},
        {4, "AFD Calibration Test", "Tests the calibration of AFD", nullptr},
        {5, "AFD Cal Test", "Validates analog finger detection function of sensor module.", nullptr},
        {6, "Module Quality Test",
         "Takes an image with zebra pattern stamp and determine the SNR (signal to noise ratio) value",
         "Zebra pattern stamp"},
        {7, "Defective Pixels Test", "Verifies that the number of pixel errors or dead pixels are within limits",
         nullptr},
        {8, "OTP Validation Test",
         "Checks the OTP memory for manufacturing defects and the wafer contains relevant information", nullptr},
        {9, "TXPulse Checkerboard Test", "Takes an sensor internal image and analyze to find dead pixels (TXPULSE)",
         nullptr},
        {10, "ESD Check Pre Test", "Read all of the RW registers and store those", nullptr},
        {11, "ESD Check Test",
         "Verifies latch up or bit-shift of sensor internal status and must run ESD Check Pre first", nullptr},
        {12, "ESD Check Post Test",
         "If ESD test fail and resume by reset the sensor and download the registers dumped before", nullptr},
};

using zel::Lock;

// Cuts the text to size - 1 characters and terminates it; a null source gives an empty string.
void copy_text(char* out, size_t size, const char* in) {
    snprintf(out, size, "%s", in ? in : "");
}

// Gives the codes for a run that did not complete: 2 cancelled, 3 not supported, 4 anything else.
// Codes 0 and 1 are left for completed runs and are set by do_run_sensor_test. The raw value must
// be decoded before it is compared.
uint32_t result_code_of(int32_t failure) {
    const int32_t plain = zel_decode_result(failure);
    if (plain == ZEL_ERROR_CANCELLED) return 2;
    if (plain == ZEL_ERROR_NOT_SUPPORTED) return 3;
    return 4;
}

// Parses all of text as a decimal in [lo, hi].
bool parse_long(const char* text, long lo, long hi, long* out) {
    // strtol turns an empty text into 0 with end on the terminator, which the test below would
    // accept as a number.
    if (!*text) return false;
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    // The whole text must be used up, so "12x" fails. On failure the output is not written, which
    // lets callers keep their earlier value.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_float(const char* text, float* out) {
    if (!*text) return false;
    char* end = nullptr;
    errno = 0;
    const float v = strtof(text, &end);
    // The comparison of v with itself is true only for NaN, which strtof accepts as text and which
    // would make every later comparison with the threshold false.
    if (errno != 0 || *end != '\0' || v != v) return false;
    *out = v;
    return true;
}

// On a match, rest points into item just behind the prefix, so it lives only as long as item.
// Without a match it is not touched.
bool starts(const char* item, const char* prefix, const char** rest) {
    const size_t n = strlen(prefix);
    if (strncmp(item, prefix, n) != 0) return false;
    *rest = item + n;
    return true;
}

void apply_cropping(const char* rest, zel_mqt_test_limits_t* limits) {
    static const char kName[] = "get_mqt_config";
    char copy[ZEL_SENSORTEST_INPUT_MAX];
    // strtok_r writes into its text, so it works on a copy. The prefix has already been removed,
    // so the rest fits without being cut.
    copy_text(copy, sizeof copy, rest);
    int32_t* fields[4] = {&limits->snr_cropping_left, &limits->snr_cropping_top, &limits->snr_cropping_right,
                          &limits->snr_cropping_bottom};
    char* save = nullptr;
    int i = 0;
    // Values are taken in the order left, top, right, bottom. A token that is no number keeps its
    // field but uses up the position: "1,x,3" sets left to 1 and right to 3. strtok_r joins
    // neighbouring commas, so "1,,3" sets left and top. Tokens after the fourth are ignored.
    for (char* tok = strtok_r(copy, ",", &save); tok && i < 4; tok = strtok_r(nullptr, ",", &save), ++i) {
        long v;
        if (parse_long(tok, INT32_MIN, INT32_MAX, &v)) *fields[i] = static_cast<int32_t>(v);
    }
    SLOGD("%s override snr_cropping left:%d top:%d right:%d bottom:%d ", kName, limits->snr_cropping_left,
          limits->snr_cropping_top, limits->snr_cropping_right, limits->snr_cropping_bottom);
}

// Fills the limits in two layers, first the trusted application's values and then the overrides
// from m->input. A failed query returns its code before anything is written.
int32_t get_mqt_config(zel_sensortest_t* m, zel_mqt_test_limits_t* limits, uint32_t* wait_ms) {
    zel_mqt_limits_t ta = {};
    const int32_t r = zel_tee_get_mqt_limits(m->hal->sensor, &ta);
    if (r != 0) return r;
    int32_t words[6];
    float threshold;
    // The first 24 bytes are six 4-byte words: a float threshold, the preset and four cropping
    // values. Word 0 is thus copied a second time as a float, and memcpy avoids alignment and
    // aliasing trouble.
    memcpy(words, ta.bytes, sizeof words);
    memcpy(&threshold, ta.bytes, sizeof threshold);
    limits->snr_limit_preset = words[1];
    limits->snr_threshold = threshold;
    limits->snr_cropping_left = words[2];
    limits->snr_cropping_top = words[3];
    limits->snr_cropping_right = words[4];
    limits->snr_cropping_bottom = words[5];
    *wait_ms = kModuleQualityWaitMs;
    // Must come last, or the values assigned above would replace the caller's overrides.
    zel_sensortest_apply_overrides(m->input, sizeof m->input, limits, wait_ms);
    return 0;
}

int32_t get_sensor_info(zel_sensortest* m, zel_otp_info_t* otp) {
    SLOGD("%s", "get_sensor_info");
    if (!m || !otp) return ZEL_ERROR_PARAMETER;
    Lock lock(&m->hal->lock);
    fingerprint_hal_goto_idle(m->hal);
    const int32_t r = zel_tee_get_sensor_otp_info(m->hal->sensor, otp);
    if (r != 0) SLOGE("%s, Failed to fetch hw otp data code: %d\n", "get_sensor_info", r);
    fingerprint_hal_resume(m->hal);
    return r;
}

// Appends at list->count and does not reset it, so the caller must pass a list with a valid count.
// The return value is the status of the last support query; rows added before a failure stay in
// the list.
int32_t get_sensor_tests(zel_sensortest* m, zel_hal_ext_sensortest_tests_t* list) {
    static const char kName[] = "get_sensor_tests";
    SLOGD("%s", kName);
    if (!m || !list) return ZEL_ERROR_PARAMETER;
    Lock lock(&m->hal->lock);
    fingerprint_hal_goto_idle(m->hal);
    int32_t status = 0;
    for (const Row& row : zel_sensor_test_table) {
        uint32_t supported = 0;
        status = zel_tee_sensortest_is_test_supported(m->hal->sensor, row.number, &supported);
        if (status < 0) {
            SLOGE("%s Failed checking support for test %d", kName, static_cast<int>(row.number));
            break;
        }
        if (!supported) continue;
        SLOGD("%s", "add_sensor_test");
        // Checked before the slot is addressed, so a full list ends the scan without a write past
        // the array. The status remains that of the successful query.
        if (list->count >= TESTS_MAX) {
            SLOGE("%s, size >= TESTS_MAX\n", "add_sensor_test");
            break;
        }
        zel_hal_ext_sensortest_test_t& t = list->tests[list->count];
        memset(&t, 0, sizeof t);
        copy_text(t.name, sizeof t.name, row.name);
        copy_text(t.description, sizeof t.description, row.description);
        t.stamp = row.number == kModuleQualityRow ? 1 : 0;
        if (row.stamp_text) copy_text(t.stamp_text, sizeof t.stamp_text, row.stamp_text);
        ++list->count;
    }
    fingerprint_hal_resume(m->hal);
    return status;
}

void deliver(zel_sensortest_t* m, zel_hal_ext_sensortest_test_result_t* result) {
    if (m->result_cb) m->result_cb(m->result_context, result);
}

// Runs on the worker with the module as argument and handles one request from lookup to cleanup.
// An unknown name or a failed allocation delivers a null result, so the callback must accept null.
// Otherwise the result belongs to this function and is freed after delivery; a callback that needs
// it longer must copy it.
void do_run_sensor_test(void* argument) {
    static const char kName[] = "do_run_sensor_test";
    auto* m = static_cast<zel_sensortest_t*>(argument);
    SLOGD("%s: %s start", kName, m->test.name);
    const Row* row = nullptr;
    for (const Row& r : zel_sensor_test_table)
        if (strncmp(m->test.name, r.name, strlen(r.name)) == 0) {
            row = &r;
            break;
        }
    const bool engineering = zel_tee_engineering_enabled(m->hal->tee) != 0;
    zel_hal_ext_sensortest_test_result_t* result = nullptr;
    if (!row) {
        SLOGE("%s Invalid test case %s", kName, m->test.name);
        deliver(m, nullptr);
    } else if (!(result = static_cast<zel_hal_ext_sensortest_test_result_t*>(calloc(1, sizeof *result)))) {
        SLOGE("%s failed to allocate test_result", kName);
        deliver(m, nullptr);
    } else {
        uint32_t wait_ms = row->number == kModuleQualityRow ? kModuleQualityWaitMs : 0;
        zel_mqt_test_limits_t limits = {};
        bool run = true;
        if (row->number == kModuleQualityRow) {
            // If the limits cannot be fetched the test is not started, but the result is still
            // delivered with the failure in both code fields.
            const int32_t r = get_mqt_config(m, &limits, &wait_ms);
            if (r != 0) {
                SLOGE("%s Unable to get parameters", kName);
                result->result_code = result_code_of(r);
                result->error_code = r;
                run = false;
            }
        }
        if (run) {
            zel_sensortest_input_t input;
            memcpy(input.bytes, &limits, sizeof input.bytes);
            uint32_t image_taken = 0, test_result = 0, log_size = 0;
            const int32_t r = zel_tee_sensortest_run_test(m->hal->sensor, row->number, wait_ms, &input, &image_taken,
                                                          &test_result, &log_size);
            // The same area carries data both ways: after the run it is copied back so that
            // snr_error can be read from it below.
            memcpy(&limits, input.bytes, sizeof limits);
            SLOGD("%s: %s finished with status: %d result: %d", kName, m->test.name, r, static_cast<int>(test_result));
            result->image_present = image_taken != 0;
            // Written only for a module quality test that completed with a failing verdict. An
            // snr_error of 7 gives "SNR Error:-7".
            if (engineering && row->number == kModuleQualityRow && r == 0 && test_result != 0)
                snprintf(result->error_text, sizeof result->error_text, "SNR Error:-%d", limits.snr_error);
            // Here r tells whether the test could be run, while test_result is its verdict. A
            // completed run gives 1 for a non-zero verdict and 0 otherwise, and error_code stays
            // 0.
            if (r != 0) {
                result->result_code = result_code_of(r);
                result->error_code = r;
            } else {
                result->result_code = test_result != 0 ? 1 : 0;
            }
            if (!engineering) {
                // Clearing the flag hides the image from the callback and also skips the release
                // of an image that was never fetched.
                result->image_present = 0;
            } else {
                if (result->image_present && m->engineering)
                    zel_hal_ext_get_raw_image(m->engineering, &result->image);
                // The size is the application's word: beyond the transfer cap
                // nothing is allocated or fetched, as for every other transfer.
                if (log_size > ZEL_TRANSFER_SIZE_CAP) {
                    SLOGE("%s failed getting log %d", kName, ZEL_ERROR_PARAMETER);
                } else if (log_size != 0) {
                    // The extra zeroed byte ends the log as a string even when the log fills its
                    // whole size: 100 bytes of log get a buffer of 101.
                    result->log = static_cast<char*>(calloc(static_cast<size_t>(log_size) + 1, 1));
                    if (!result->log) {
                        SLOGE("%s Failed to allocated log buffer (%d)", kName, static_cast<int>(log_size));
                    } else {
                        uint32_t length = log_size;
                        const int32_t lr =
                                zel_tee_sensortest_get_log(m->hal->sensor, &length, reinterpret_cast<uint8_t*>(result->log));
                        if (lr != 0) {
                            SLOGE("%s failed getting log %d", kName, lr);
                            // A log that could not be fetched is dropped rather than delivered in
                            // part. The verdict is unaffected, and the null pointer keeps the
                            // later free harmless.
                            free(result->log);
                            result->log = nullptr;
                        }
                    }
                }
            }
        }
        // Delivery comes before the image, log and result are released, because the callback
        // receives pointers into them.
        deliver(m, result);
        if (result->image_present) zel_hal_ext_free_image(&result->image);
        free(result->log);
        free(result);
    }
    m->result_context = nullptr;
    m->result_cb = nullptr;
}

// A return of 0 means only that the test was queued; its outcome arrives through result_cb.
// Missing arguments give -22 before the lock is taken, and the callback is not called for them.
int32_t run_sensor_test(zel_sensortest* m, const zel_hal_ext_sensortest_test_t* test, const char* input,
                        void* context, zel_sensortest_result_cb_t result_cb) {
    static const char kName[] = "run_sensor_test";
    SLOGD("%s", kName);
    if (!m) return -22;
    if (!test) {
        SLOGE("%s failed test is NULL\n", kName);
        return -22;
    }
    if (!context) {
        SLOGE("%s failed ctx is NULL\n", kName);
        return -22;
    }
    if (!result_cb) {
        SLOGE("%s failed result_cb is NULL\n", kName);
        return -22;
    }
    SLOGD("%s %s\n", kName, test->name);
    Lock lock(&m->hal->lock);
    // The idle step precedes the writes below because the worker reads these same module fields
    // while it handles a request.
    fingerprint_hal_goto_idle(m->hal);
    // The request is kept by value, so the caller may release test once this returns. The three
    // terminators matter because the worker prints and compares the copy as C strings.
    memcpy(&m->test, test, sizeof m->test);
    m->test.name[sizeof m->test.name - 1] = '\0';
    m->test.description[sizeof m->test.description - 1] = '\0';
    m->test.stamp_text[sizeof m->test.stamp_text - 1] = '\0';
    if (input) {
        // The caller's text may be shorter than the field: copy up to its end.
        copy_text(m->input, sizeof m->input, input);
    }
    m->result_context = context;
    m->result_cb = result_cb;
    // Queued last, when every field the worker reads has been set.
    fingerprint_hal_do_async_work(m->hal, do_run_sensor_test, m, 1);
    return 0;
}

// Sends no result itself. A run that ends with ZEL_ERROR_CANCELLED is reported by the worker as
// result code 2.
void cancel_sensor_test(zel_sensortest* m) {
    SLOGD("%s", "cancel_sensor_test");
    if (!m) return;
    Lock lock(&m->hal->lock);
    fingerprint_hal_goto_idle(m->hal);
    fingerprint_hal_resume(m->hal);
}

void do_capture(void* argument) {
    static const char kName[] = "do_capture";
    auto* m = static_cast<zel_sensortest_t*>(argument);
    int32_t r;
    if (m->uncalibrated) {
        r = zel_tee_sensortest_capture_uncalibrated(m->hal->sensor);
    } else if (m->wait_for_finger) {
        // A lost finger or a bad-quality image starts another capture; any other status, including
        // an error or a cancel, ends the loop. Bad quality therefore reaches the evaluation below
        // only from the other branches.
        for (;;) {
            r = zel_tee_capture_image(m->hal->sensor, 1);
            const int32_t plain = zel_decode_result(r);
            if (plain == ZEL_STATUS_FINGER_LOST) {
                SLOGD("%s zel_tee_capture_image finger removed too fast.", kName);
                continue;
            }
            if (plain != ZEL_STATUS_BAD_QUALITY) break;
        }
    } else {
        r = zel_tee_capture_image(m->hal->sensor, 0);
        if (r != 0) SLOGE("%s zel_capture_image failed: %i \n", kName, r);
    }
    const int32_t plain = zel_decode_result(r);
    // Bad quality and wait time still count as an acquisition but are reported as 2, and a good
    // image as 0. The image subscription is served after that callback, when an engineering module
    // is present.
    if (plain == 0 || plain == ZEL_STATUS_WAIT_TIME || plain == ZEL_STATUS_BAD_QUALITY) {
        if (m->acquired_cb) m->acquired_cb(m->capture_context, plain == 0 ? 0 : 2);
        if (m->engineering && m->engineering->ops.handle_image_subscription)
            m->engineering->ops.handle_image_subscription(m->engineering);
    } else if (plain == ZEL_ERROR_CANCELLED || plain == ZEL_ERROR_IO) {
        // A cancelled capture and an I/O error both reach the caller as code 5.
        if (m->error_cb) m->error_cb(m->capture_context, 5);
    } else {
        SLOGE("%s status code = %d", kName, r);
    }
    m->capture_context = nullptr;
    m->acquired_cb = nullptr;
    m->error_cb = nullptr;
}

// Queues a capture and returns 0, with the outcome sent later to one of the callbacks. Both
// callbacks and the context are required; otherwise the call returns -22 and leaves the module
// unchanged.
int32_t capture(zel_sensortest* m, uint8_t wait_for_finger, uint8_t uncalibrated, void* context,
                zel_sensortest_code_cb_t acquired_cb, zel_sensortest_code_cb_t error_cb) {
    static const char kName[] = "capture";
    SLOGD("%s", kName);
    SLOGD("%s wait_for_finger: %d, uncalibrated: %d\n", kName, wait_for_finger, uncalibrated);
    if (!m) return -22;
    if (!context) {
        SLOGE("%s failed ctx is NULL\n", kName);
        return -22;
    }
    if (!acquired_cb) {
        SLOGE("%s failed acquired_cb is NULL\n", kName);
        return -22;
    }
    if (!error_cb) {
        SLOGE("%s failed error_cb is NULL\n", kName);
        return -22;
    }
    // Waiting for a finger and an uncalibrated capture exclude each other, so the pair is refused
    // before any state changes.
    if (wait_for_finger && uncalibrated) {
        SLOGE("%s wait_for_finger can not be used together with uncalibrated\n", kName);
        return -22;
    }
    Lock lock(&m->hal->lock);
    fingerprint_hal_goto_idle(m->hal);
    m->wait_for_finger = wait_for_finger;
    m->uncalibrated = 0;  // as the request leaves it: the uncalibrated branch stays unused
    m->capture_context = context;
    m->acquired_cb = acquired_cb;
    m->error_cb = error_cb;
    fingerprint_hal_do_async_work(m->hal, do_capture, m, 1);
    return 0;
}

void cancel_capture(zel_sensortest* m) {
    SLOGD("%s", "cancel_capture");
    if (!m) return;
    Lock lock(&m->hal->lock);
    fingerprint_hal_goto_idle(m->hal);
    fingerprint_hal_resume(m->hal);
}

}  // namespace

// Reads up to four items separated by semicolons and changes only the values they name.
// "snr=4.5;stabilizationms=200" sets the threshold to 4.5 and the wait to 200 ms and leaves the
// preset and cropping alone. Unknown items and values that do not parse are skipped, and of two
// items with the same key the later one wins.
extern "C" void zel_sensortest_apply_overrides(const char* input, size_t size, zel_mqt_test_limits_t* limits,
                                               uint32_t* wait_ms) {
    static const char kName[] = "get_mqt_config";
    if (!input || !limits || !wait_ms) return;
    char copy[ZEL_SENSORTEST_INPUT_MAX + 1];
    const size_t n = size < ZEL_SENSORTEST_INPUT_MAX ? size : ZEL_SENSORTEST_INPUT_MAX;
    // The length is limited by size as well as by the terminator, so input need not be terminated
    // within its field. The copy has one byte more than the maximum for its own terminator.
    size_t len = 0;
    while (len < n && input[len] != '\0') ++len;
    memcpy(copy, input, len);
    copy[len] = '\0';
    // Empty items count: "a;;b" holds three.
    char* item = copy;
    for (int items = 0; item && items < 4; ++items) {
        char* next = strchr(item, ';');
        // Ends the current item in the copy and moves next past the separator. Without a separator
        // next is null, which ends the loop after this item.
        if (next) *next++ = '\0';
        const char* rest = nullptr;
        long v;
        float f;
        // The equals sign is part of the prefix, so "snr=" does not also catch "snrlimitpreset="
        // or "snrcropping=".
        if (starts(item, "snr=", &rest)) {
            if (parse_float(rest, &f)) {
                limits->snr_threshold = f;
                SLOGD("%s: override snr_threshold: %f", kName, static_cast<double>(f));
            }
        } else if (starts(item, "snrlimitpreset=", &rest)) {
            if (parse_long(rest, INT32_MIN, INT32_MAX, &v)) {
                limits->snr_limit_preset = static_cast<int32_t>(v);
                SLOGD("%s: override snr_limit_preset: %d", kName, limits->snr_limit_preset);
            }
        } else if (starts(item, "snrcropping=", &rest)) {
            apply_cropping(rest, limits);
        } else if (starts(item, "stabilizationms=", &rest)) {
            if (parse_long(rest, 0, UINT32_MAX, &v)) {
                *wait_ms = static_cast<uint32_t>(v);
                SLOGD("%s: override stabilizationms: %d", kName, static_cast<int>(*wait_ms));
            }
        }
        item = next;
    }
}

// Returns null for a null context or a failed allocation. The zeroed memory gives the module empty
// input and no callbacks.
extern "C" zel_sensortest_t* zel_sensortest_new(zel_hal_context_t* hal) {
    SLOGD("%s", "zel_sensortest_new");
    if (!hal) return nullptr;
    auto* m = static_cast<zel_sensortest_t*>(calloc(1, sizeof(zel_sensortest_t)));
    if (!m) return nullptr;
    // Filled by position, so the order must match the members of ops.
    m->ops = {get_sensor_info, get_sensor_tests, run_sensor_test, cancel_sensor_test, capture, cancel_capture};
    m->hal = hal;
    // Taken once, so hal->engineering must be set before this call; a later change in the context
    // is not seen here.
    m->engineering = hal->engineering;
    return m;
}

// Frees the module alone, not the HAL context. A queued worker holds the module pointer as its
// argument, so no test or capture may be pending.
extern "C" void zel_sensortest_destroy(zel_sensortest_t* module) {
    SLOGD("%s", "zel_sensortest_destroy");
    free(module);
}
