// The device maker's fingerprint service: finger-down events switch
// finger-lost detection off for the next touch; version texts and the unlock
// lines come from the checkin files.
#include "KestoFingerPrint.h"

#include <android/log.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fps_checkin_files.h"
#include "platform/path_root.h"
#include "zel_hal.h"

// Answers the service calls by switching finger-lost detection off or by reading small text files,
// and hands each answer to the caller's callback. The version calls read the first line of their
// files anew every time. The unlock data is different: the file is renamed to a backup first and
// read from there, so one call consumes it. Exceptions are caught inside each call, which then
// still returns normally.
#define LOG_TAG "zel_hidl"

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Void;
using namespace ::com::kestrova::hardware::biometric::fingerprint::V1_0;

namespace {

// Appended to the full path, so the backup lies in the same directory and the rename stays within
// one file system.
constexpr char kBackupSuffix[] = ".backup";

void log_exception(const char* method) {
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s: unexpected failure", method);
}

// The first line of a file without its line end; empty when it cannot be read.
std::string first_line(const char* path) {
    // A file that cannot be opened leaves the stream in a failed state, so the read is skipped and
    // the empty string is returned.
    std::ifstream in(platform::rooted_path(path));
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

}  // namespace

// Creates the service on first use. The mutex keeps two first callers from each creating one, and
// the static strong pointer keeps the object alive after callers drop theirs.
sp<KestoFingerPrint> KestoFingerPrint::getInstance() {
    static std::mutex lock;
    static sp<KestoFingerPrint> instance;
    std::lock_guard<std::mutex> guard(lock);
    if (!instance) instance = new KestoFingerPrint();
    return instance;
}

KestoFingerPrint::~KestoFingerPrint() { __android_log_print(ANDROID_LOG_VERBOSE, LOG_TAG, "~KestoFingerPrint()"); }

KestoFingerPrint::Return<void> KestoFingerPrint::sendFodEvent(IKstFodEventType eventType, const hidl_vec_u8& data,
                                                              sendFodEvent_cb _hidl_cb) {
    (void)data;
    try {
        const int type = static_cast<int>(eventType);
        if (eventType == IKstFodEventType::FINGER_DOWN) {
            __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "received event =%d \n", type);
            zel_set_finger_lost_detection(0);
        } else {
            __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, " unknown  event =%d\n", type);
        }
        if (_hidl_cb) _hidl_cb(IKstFodEventResult::SUCCESS, hidl_vec<uint8_t>());
    } catch (...) {
        log_exception(__func__);
    }
    return Void();
}

// Each version is read on its own, so a missing file leaves just its own field empty and the other
// two are still reported.
KestoFingerPrint::Return<void> KestoFingerPrint::getHardwareInfo(getHardwareInfo_cb _hidl_cb) {
    try {
        FingerHardWareInfo info;
        info.ic_ver = first_line(FPS_CHECKIN_IC_VER_FILE);
        info.tac_ver = first_line(FPS_CHECKIN_TAC_VER_FILE);
        info.ta_ver = first_line(FPS_CHECKIN_TA_VER_FILE);
        if (_hidl_cb) _hidl_cb(info);
    } catch (...) {
        log_exception(__func__);
    }
    return Void();
}

KestoFingerPrint::Return<void> KestoFingerPrint::getCheckinVersion(getCheckinVersion_cb _hidl_cb) {
    try {
        if (_hidl_cb) _hidl_cb(hidl_string(first_line(FPS_CHECKIN_EVENT_VER_FILE)));
    } catch (...) {
        log_exception(__func__);
    }
    return Void();
}

// Moves the collected lines out to the caller. Until a new data file appears, a second call finds
// nothing to rename and delivers an empty list.
KestoFingerPrint::Return<void> KestoFingerPrint::getUnlockPerformanceData(getUnlockPerformanceData_cb _hidl_cb) {
    static const char kName[] = "getUnlockPerformanceData";
    try {
        std::vector<hidl_string> lines;
        const std::string data = platform::rooted_path(FPS_CHECKIN_DATA_FILE);
        const std::string backup = data + kBackupSuffix;
        if (access(data.c_str(), R_OK | W_OK) != 0) {
            __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "[%s] bad permission for path: %s", kName,
                                FPS_CHECKIN_DATA_FILE);
        } else if (rename(data.c_str(), backup.c_str()) != 0) {
            __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "[%s] failed to rename checkin data file errno:%i", kName,
                                errno);
        } else {
            std::ifstream in(backup);
            // The state is tested before each read: a final line end gives one
            // more, empty, string.
            while (in.good()) {
                // With "a" and "b" each followed by a line end, the list holds "a", "b" and an
                // empty string; an empty file gives one empty string.
                std::string line;
                std::getline(in, line);
                lines.emplace_back(line);
            }
        }
        // Reached from the failure branches too, so the caller gets an empty list when the file is
        // missing or cannot be renamed.
        if (_hidl_cb) _hidl_cb(hidl_vec<hidl_string>(lines));
    } catch (...) {
        log_exception(__func__);
    }
    return Void();
}
