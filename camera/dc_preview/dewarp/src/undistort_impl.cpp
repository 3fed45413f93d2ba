/*
 * Runs frames through the oxlVORD engine and looks after its instance, settings and debug dumps.
 * init must succeed before run: it reads the system properties, loads the calibration file and
 * obtains the engine handle that run, uninit and the destructor use. run checks both records, lets
 * process choose the engine call by mode and portrait setting, and writes dumps before and after
 * it. A dump in a mode other than 1 arms a flag shared by all instances, which the next live run
 * consumes. Exceptions in createInstance, init and run end there as null or -1.
 */
#include <android/log.h>
#include <cutils/properties.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dewarp/undistort.h"
#include "oxlvord/oxlvord.h"
#include "platform/path_root.h"

#define LOG_TAG "OXL_UNDISTORT"
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
// Debug lines only with "debug.undistort.log.enable".
#define LOGD(...)                                                        \
    do {                                                                 \
        if (mLogEnabled) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__); \
    } while (0)

namespace {

const char kCalibPath[] = "/vendor/etc/camera/VordCalib.bin";
const char kParamListPath[] = "/vendor/etc/camera/VordParamList.txt";
const char kAiModelPath[] = "/vendor/etc/camera/VordAIMod.bin";
// write_dump must pass its arguments in this order: milliseconds, direction, camera, mode, width,
// height. A 640x480 still input at 12345 ms on camera 0 becomes
// 0000012345_undistort_input_cameraid_0_still_0640x0480.yuv.
const char kDumpPattern[] = "/data/vendor/camera/%010lu_undistort_%s_cameraid_%d_%s_%04dx%04d.yuv";

// atoi turns text without a leading number into 0, so a switch set to "true" reads as off.
int read_property(const char* key, const char* fallback) {
    char value[PROPERTY_VALUE_MAX];
    property_get(key, value, fallback);
    return std::atoi(value);
}

unsigned long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long>(ts.tv_sec) * 1000UL + static_cast<unsigned long>(ts.tv_nsec / 1000000);
}

// Reads the whole file; false when it cannot be opened or read.
bool read_file(const std::string& path, std::vector<uint8_t>* out, bool* opened) {
    *opened = false;
    // `opened` lets init log a missing file differently from one that opens but cannot be read.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    *opened = true;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    long size = ok ? std::ftell(f) : -1;
    // init passes the size on as int32_t, so anything larger is refused before memory is reserved.
    ok = ok && size >= 0 && size <= INT32_MAX && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out->resize(static_cast<size_t>(size));
        // An empty file counts as read; fread is skipped because data() may be null then.
        ok = out->empty() || std::fread(out->data(), 1, out->size(), f) == out->size();
    }
    std::fclose(f);
    return ok;
}

// Copies pointers, not pixels, so the engine works directly on the client's planes. At most two
// planes are passed on; fields not set here stay zero.
OxlImageDesc descriptor_of(const UndistortOneData& d) {
    OxlImageDesc desc{};
    desc.format = d.format;
    desc.width = d.width;
    desc.height = d.height;
    for (int i = 0; i < 2 && i < d.planeCount; ++i) {
        desc.plane[i] = d.plane[i];
        desc.stride[i] = d.stride[i];
    }
    return desc;
}

// Marks bytes [from, to) of one row, clipped to [0, limit).
void fill_span(uint8_t* row, int64_t from, int64_t to, int64_t limit) {
    // Clipping both ends lets draw pass spans that lie partly or wholly outside the row. From -2
    // to 2 with limit 640 sets bytes 0 and 1; a span past the limit ends up with from >= to and
    // writes nothing.
    from = std::max<int64_t>(from, 0);
    to = std::min(to, limit);
    if (from < to) std::memset(row + from, 255, static_cast<size_t>(to - from));
}

}  // namespace

std::atomic<bool> UndistortImpl::mCaptureTrig{false};

// The mode is not checked here; init refuses values outside 0 to 2.
IUndistortImpl* IUndistortImpl::createInstance(int mode) {
    try {
        return new UndistortImpl(mode);
    } catch (...) {
        return nullptr;
    }
}

UndistortImpl::UndistortImpl(int mode) : mMode(mode) {}

UndistortImpl::~UndistortImpl() {
    // A caller that skipped uninit must not leave the engine instance behind.
    if (mInitialised) oxlVORDUninit(mEngineHandle);
}

// The object must have come from new, as createInstance makes it, and must not be touched after
// this call. The destructor releases an engine instance that is still held.
void UndistortImpl::destoryInstance() { delete this; }

// mInitialised is set only after the engine has accepted everything, so each failing return leaves
// the object uninitialised. This also holds for a repeated init: the earlier instance is already
// gone when the new attempt fails.
int UndistortImpl::init(int instanceId) {
    try {
        if (mInitialised) {
            // Initialising again replaces the engine instance.
            oxlVORDUninit(mEngineHandle);
            mInitialised = 0;
            mEngineHandle = 0xFFFFFFFFu;
        }
        // Properties are read only here, so a change takes effect at the next init and not between
        // frames. Portrait protection is the one switch that defaults to on.
        int liveDisable = read_property("debug.undistort.algo.live.disable", "0");
        int stillDisable = read_property("debug.undistort.algo.still.disable", "0");
        mLogEnabled = read_property("debug.undistort.log.enable", "0");
        mDumpEnabled = read_property("debug.undistort.dump", "0");
        mContinuousDump = read_property("debug.undistort.continous.dump", "0");
        mPortraitProtect = read_property("persist.vendor.camera.undistort.portrait.protect", "1");
        mInstanceId = instanceId;
        LOGD("[%s] E Mode %d", __func__, mMode);

        // Mode 2 has no disable switch. This check comes after the properties are stored, so the
        // log setting already applies to an init that is turned down here.
        if ((stillDisable && mMode == 0) || (liveDisable && mMode == 1)) return -1;

        // The buffer lives until init returns; the engine keeps its own copy.
        std::vector<uint8_t> calib;
        bool opened = false;
        if (!read_file(platform::rooted_path(kCalibPath), &calib, &opened)) {
            if (opened) {
                LOGE("[%s] Cannot read calib file", __func__);
            } else {
                LOGE("[%s] Cannot open calib filen", __func__);
            }
            return -1;
        }
        if (mMode < 0 || mMode > 2) {
            LOGE("[%s] invalid mode %d", __func__, mMode);
            return -1;
        }

        // The descriptors hold bare pointers into these strings, so the strings must be named
        // locals that outlive the oxlVORDInit call.
        std::string paramList = platform::rooted_path(kParamListPath);
        std::string aiModel = platform::rooted_path(kAiModelPath);
        OxlPathDesc paramDesc{};
        paramDesc.path = paramList.c_str();
        OxlPathDesc aiDesc{};
        aiDesc.path = aiModel.c_str();
        OxlCalibDesc calibDesc{};
        calibDesc.data = calib.data();
        calibDesc.size = static_cast<int32_t>(calib.size());
        calibDesc.one = 1;
        // A local handle keeps mEngineHandle at its invalid value when the engine refuses to
        // start.
        uint32_t handle = 0xFFFFFFFFu;
        int ret = oxlVORDInit(&paramDesc, &aiDesc, &calibDesc, mMode, 0, &handle);
        if (ret != 0) {
            LOGE("[%s] Init failed ret %d", __func__, ret);
            return -1;
        }
        mEngineHandle = handle;
        const OxlVersion* version = oxlVORDGetVersion(mEngineHandle);
        if (version) {
            LOGD("[%s] VORD Version: %s\n", __func__, version->version ? version->version : "");
            LOGD("[%s] Build Date: %s\n", __func__, version->buildDate ? version->buildDate : "");
        }
        mInitialised = 1;
        LOGD("[%s] X init %d", __func__, 0);
        LOGD("[%s] X Mode %d", __func__, mMode);
        return 0;
    } catch (...) {
        LOGE("[%s] init aborted", __func__);
        return -1;
    }
}

// A second call skips the engine, as the first one cleared mInitialised. The engine's own result
// is only logged; the caller gets 0 either way.
int UndistortImpl::uninit() {
    LOGD("[%s]  E Mode %d ", __func__, mMode);
    int ret = 0;
    if (mInitialised) {
        ret = oxlVORDUninit(mEngineHandle);
        mInitialised = 0;
        mEngineHandle = 0xFFFFFFFFu;
    }
    LOGD("[%s]  X exit ret %d ", __func__, ret);
    LOGD("[%s]  X Mode %d ", __func__, mMode);
    return 0;
}

float UndistortImpl::elapsed(const struct timeval& start) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The microsecond difference may be negative and is balanced by the seconds: from 10 s 900000
    // us to 11 s 100000 us gives 1000000 - 800000 = 200000 us, or 200 ms.
    int64_t us = (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000000 + (now.tv_usec - start.tv_usec);
    return static_cast<float>(us) / 1000.0f;
}

// Returns the engine's raw result, which run reduces to 0 or -1. Both records must have passed
// fits_planes, as nothing is checked again here.
int UndistortImpl::process(const UndistortOneData& input, const UndistortOneData& output) {
    static const char kFn[] = "run";  // logged as part of run
    OxlImageDesc in = descriptor_of(input);
    OxlImageDesc out = descriptor_of(output);
    in.tuning[0] = 50;
    in.tuning[1] = 70;
    int rotation = static_cast<int32_t>(input.rotation);
    if (mMode == 1) return oxlVORDProcess(input.zoomRatio, 1.0f, mEngineHandle, &in, &out, rotation, nullptr, 0);
    // Mode 2 comes this way as well, although the log lines say still mode. Without protection the
    // engine gets no face list and a last argument of 0.
    if (!mPortraitProtect || mInstanceId == 6) {
        LOGI("[%s] still mode portrait protect off", kFn);
        return oxlVORDProcess(input.zoomRatio, 1.0f, mEngineHandle, &in, &out, rotation, nullptr, 0);
    }
    // The record has room for 8 faces, so a faceCount of 12 passes on the first 8; the log line
    // below still shows 12.
    uint32_t count = std::min<uint32_t>(input.faceCount, UndistortOneData::kMaxFaces);
    LOGI("[%s] still mode enable portrait protect on. fd num %d Rotation %d", kFn, input.faceCount, rotation);
    OxlFaceList faces{};
    for (uint32_t i = 0; i < count; ++i) {
        const UndistortFace& f = input.faces[i];
        faces.faces[i] = OxlFaceRect{f.left, f.top, f.right, f.bottom};
        LOGD("[%s] still mode fd[%d]: left %d top %d right %d bottom %d", kFn, i, f.left, f.top, f.right,
             f.bottom);
    }
    faces.count = count;
    return oxlVORDProcess(input.zoomRatio, 1.0f, mEngineHandle, &in, &out, rotation, &faces, 1);
}

int UndistortImpl::run(UndistortOneData* input, UndistortOneData* output) {
    try {
        if (!mInitialised) {
            LOGE("[%s] undistort not inited! %s mode", __func__, mMode == 0 ? "still" : "live");
            return -1;
        }
        // The engine reads luma and chroma through the first two planes.
        if (!input || !output || !input->fits_planes() || !output->fits_planes() || input->planeCount < 2 ||
            output->planeCount < 2) {
            LOGE("[%s] image record does not fit its planes", __func__);
            return -1;
        }
        LOGD("[%s] E Mode %d", __func__, mMode);
        for (int i = 0; i < input->planeCount; ++i) {
            LOGD("[%s] in image size:%dx%d, plane_count %d, stride[%d] size: %d, plane[%d] size: %lld  addr: %p, fmt %d",
                 __func__, input->width, input->height, input->planeCount, i, input->stride[i], i,
                 static_cast<long long>(input->planeSize[i]), static_cast<void*>(input->plane[i]), input->format);
        }
        for (int i = 0; i < output->planeCount; ++i) {
            LOGD("[%s] out image size:%dx%d, plane_count %d, stride[%d] size: %d, plane[%d] size: %lld  addr: %p, fmt %d",
                 __func__, output->width, output->height, output->planeCount, i, output->stride[i], i,
                 static_cast<long long>(output->planeSize[i]), static_cast<void*>(output->plane[i]), output->format);
        }
        LOGD("[%s] rotation %d, mMode %d", __func__, input->rotation, mMode);

        // Written before the timer starts, so file output does not count towards the logged engine
        // time.
        if (mDumpEnabled && mMode != 1) dump_plane(input, false);

        struct timeval start;
        gettimeofday(&start, nullptr);
        LOGD("[%s] input zoomRatio %f", __func__, input->zoomRatio);
        int ret = process(*input, *output);
        LOGD("[%s] oxlVORDProcess %s algo used %f ms", __func__, mMode == 1 ? "live mode" : "still mode",
             elapsed(start));

        // Comes before the check of ret, so the output is dumped even when the engine reports a
        // failure. Storing the flag makes the next live run, on whichever instance, dump its frame
        // too.
        if (mDumpEnabled && mMode != 1) {
            dump_plane(output, true);
            mCaptureTrig.store(true);
        }
        if (mMode == 1) {
            // exchange reads and clears the flag in one step, so when two live instances run at
            // once only one of them takes the request. Live dumps do not depend on mDumpEnabled.
            if (mCaptureTrig.exchange(false)) {
                dump_plane(input, false);
                dump_plane(output, true);
            }
            // Only the value 1 turns this on. A frame that also took the one-shot request is
            // dumped a second time.
            if (mContinuousDump == 1) {
                dump_plane(input, false);
                dump_plane(output, true);
            }
        }

        if (ret != 0) {
            LOGE("[%s] process failed ret %d", __func__, ret);
            return -1;
        }
        LOGD("[%s] process ret %d ", __func__, ret);
        LOGD("[%s] X Mode %d", __func__, mMode);
        return 0;
    } catch (...) {
        LOGE("[%s] run aborted", __func__);
        return -1;
    }
}

void UndistortImpl::dump_plane(const UndistortOneData* data, bool isOutput) {
    // Callers can reach this method without going through run, and write_dump indexes the planes
    // without checks of its own, so the record is tested here.
    if (!data || !data->fits_planes()) return;
    // A debug dump that cannot get its memory is dropped; the frame goes on.
    try {
        write_dump(*data, isOutput);
    } catch (const std::bad_alloc&) {
        LOGE("[%s] no memory for the dump", __func__);
    }
}

void UndistortImpl::write_dump(const UndistortOneData& record, bool isOutput) {
    const UndistortOneData* data = &record;
    char name[256];
    std::snprintf(name, sizeof(name), kDumpPattern, monotonic_ms(), isOutput ? "output" : "input",
                  data->cameraId, mMode == 1 ? "preview" : "still", data->width, data->height);
    const std::string path = platform::rooted_path(name);
    FILE* f = std::fopen(path.c_str(), "wb+");
    if (!f) return;
    // Closes the file on every way out, including a bad_alloc from the plane copies below.
    std::unique_ptr<FILE, int (*)(FILE*)> file(f, std::fclose);

    // Face boxes go into a private copy: the record's planes are the frame the
    // engine is about to process.
    UndistortOneData view = *data;
    // Copying the record copied only its plane pointers. These buffers must stay alive until the
    // write loop ends, because view points into them once faces are drawn.
    std::vector<uint8_t> copies[UndistortOneData::kMaxPlanes];
    bool drawFaces = !isOutput && mPortraitProtect && mMode != 1;
    if (drawFaces) {
        uint32_t count = std::min<uint32_t>(data->faceCount, UndistortOneData::kMaxFaces);
        LOGD("[%s] dump_plane draw start %s, nFaceNum %d", __func__, isOutput ? "output" : "input", data->faceCount);
        for (int i = 0; i < data->planeCount; ++i) {
            int64_t rows = i == 0 ? data->height : data->height / 2;
            // Chroma is drawn with the luma stride, so its copy holds that too.
            int64_t pitch = i == 0 ? data->stride[0] : std::max(data->stride[0], data->stride[i]);
            // With a luma stride of 4096, a chroma stride of 2048 and a height of 3000, the chroma
            // copy gets 1500 * 4096 bytes. The pixels are still copied at their own stride, so
            // view.stride stays right for the write loop.
            copies[i].assign(static_cast<size_t>(rows * pitch), 0);
            // An empty vector may return a null pointer, and memcpy must not be given one even for
            // zero bytes. A height of 1 gives zero chroma rows.
            if (rows) std::memcpy(copies[i].data(), data->plane[i], static_cast<size_t>(rows * data->stride[i]));
            view.plane[i] = copies[i].data();
        }
        for (uint32_t k = 0; k < count; ++k) {
            draw(view.plane[0], view.planeCount > 1 ? view.plane[1] : nullptr, data->stride[0], 0, data->faces[k],
                 false, static_cast<int>(data->width), static_cast<int>(data->height));
        }
        LOGD("[%s] dump_plane draw done", __func__);
    }

    for (int i = 0; i < view.planeCount; ++i) {
        int64_t rows = i == 0 ? view.height : view.height / 2;
        int64_t bytes = (i == 0 || view.format == 0 || view.format == 1) ? view.width : view.width / 2;
        LOGD("[%s] plane height %d width %d stride[%d]  %d  plane_count %d addr %p", __func__,
             static_cast<int>(rows), static_cast<int>(bytes), i, view.stride[i], view.planeCount,
             static_cast<void*>(data->plane[i]));
        // Only the visible bytes of each row go out, so the file has no padding: 640x480 in format
        // 0 gives 640 * 480 + 640 * 240 = 460800 bytes.
        for (int64_t r = 0; r < rows; ++r) {
            if (std::fwrite(view.plane[i] + r * view.stride[i], 1, static_cast<size_t>(bytes), f) !=
                static_cast<size_t>(bytes)) {
                break;
            }
        }
    }
}

void UndistortImpl::draw(uint8_t* luma, uint8_t* chroma, int stride, int unused, const UndistortFace& face,
                         bool filled, int width, int height) {
    (void)unused;
    // Edges are inclusive, hence the + 1: left 10 and right 19 give 10 columns. Widening first
    // keeps extreme coordinates from overflowing.
    int64_t w = static_cast<int64_t>(face.right) - face.left + 1;
    int64_t h = static_cast<int64_t>(face.bottom) - face.top + 1;
    LOGD("[%s] %d %d %d %d, w*h %d %d", __func__, face.left, face.top, face.right, face.bottom,
         static_cast<int>(w), static_cast<int>(h));
    // Spans are clipped to width and not to stride, so a stride below width would let them run
    // into the next row. Inverted rectangles are dropped here too.
    if (h < 1 || w < 1 || stride < width || width <= 0 || height <= 0) return;
    int64_t left = face.left;
    int64_t top = face.top;
    // Narrow rectangles keep the right edge from reaching into the left one.
    int64_t rightStart = std::max<int64_t>(w - 3, 4);

    if (luma) {
        // r counts from the top of the face, not of the image, so a border that lies outside is
        // cut off instead of moving to the image edge. With top -5, h 20 and height 480, r runs
        // from 5 to 19 and touches image rows 0 to 14.
        int64_t first = std::max<int64_t>(0, -top);
        int64_t last = std::min<int64_t>(h, height - top);
        for (int64_t r = first; r < last; ++r) {
            uint8_t* row = luma + (top + r) * stride;
            // The outline is 4 rows thick at the top and 3 at the bottom.
            if (filled || r < 4 || r >= h - 3) {
                fill_span(row, left, left + w, width);
            } else {
                fill_span(row, left, left + std::min<int64_t>(4, w), width);
                fill_span(row, left + rightStart, left + w, width);
            }
        }
    }
    if (chroma) {
        // Interleaved pairs at half height; the outline has no right edge.
        int64_t rows = h / 2;
        // One pair covers two luma columns in two bytes, so `left` serves as the byte offset here
        // as well. An odd width is rounded down: 11 columns give 10 bytes.
        int64_t pairsBytes = (w / 2) * 2;
        int64_t chromaTop = top / 2;
        int64_t first = std::max<int64_t>(0, -chromaTop);
        int64_t last = std::min<int64_t>(rows, height / 2 - chromaTop);
        for (int64_t r = first; r < last; ++r) {
            uint8_t* row = chroma + (chromaTop + r) * stride;
            // Half height also thins the outline, to two rows at the top and one at the bottom.
            if (filled || r < 2 || r == rows - 1) {
                fill_span(row, left, left + pairsBytes, width);
            } else {
                fill_span(row, left, left + std::min<int64_t>(2, pairsBytes), width);
            }
        }
    }
}
