#pragma once
// Class interface of libdewarp_impl: the image record a client hands over and
// the wrapper over the outside undistortion engine.
#include <stdint.h>
#include <sys/time.h>

#include <atomic>

#define DEWARP_EXPORT __attribute__((visibility("default")))

// Inclusive pixel rectangle.
struct DEWARP_EXPORT UndistortFace {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// One frame; the record never owns its planes.
struct DEWARP_EXPORT UndistortOneData {
    static constexpr int kMaxPlanes = 3;
    static constexpr int kMaxFaces = 8;

    uint32_t cameraId = 0;  // used in dump file names
    uint32_t format = 0;    // 0 NV12, 1 NV21, other: planar chroma at half width
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t length = 0;  // bytes `dump` writes
    uint8_t* plane[kMaxPlanes] = {nullptr, nullptr, nullptr};
    int32_t stride[kMaxPlanes];     // row pitch in bytes; set by the client
    int64_t planeSize[kMaxPlanes];  // bytes; set by the client
    int32_t planeCount = 0;
    uint32_t rotation = 0;  // degrees
    UndistortFace faces[kMaxFaces];
    uint32_t faceCount = 0;
    float zoomRatio = 1.0f;  // relative to the full field of view
    uint32_t activeWidth = 3264;
    uint32_t activeHeight = 2448;
    int32_t cropLeft = 0;
    int32_t cropTop = 0;
    int32_t cropWidth = 0;
    int32_t cropHeight = 0;

    UndistortOneData() = default;
    ~UndistortOneData() {}

    // `length` bytes of plane 0. Returns 0, or -1 when nothing could be written.
    int dump(const char* path) const;
    // Every plane row by row (chroma: half the rows; half the width unless
    // the format is 0 or 1). Returns 0 or -1.
    int dump_plane(const char* path) const;
    // Whether every plane in use holds its rows at its stride.
    bool fits_planes() const;
};

class DEWARP_EXPORT IUndistortImpl {
public:
    virtual ~IUndistortImpl() {}
    virtual void destoryInstance() = 0;
    virtual int init(int instanceId) = 0;
    virtual int uninit() = 0;
    virtual int run(UndistortOneData* input, UndistortOneData* output) = 0;

    // Mode 0 still, 1 live preview, 2 the engine's third mode. Null only when
    // memory runs out.
    static IUndistortImpl* createInstance(int mode);
};

class DEWARP_EXPORT UndistortImpl : public IUndistortImpl {
public:
    explicit UndistortImpl(int mode);
    ~UndistortImpl() override;

    void destoryInstance() override;
    int init(int instanceId) override;
    int uninit() override;
    int run(UndistortOneData* input, UndistortOneData* output) override;

    // Writes a debug dump of the record under "/data/vendor/camera/".
    void dump_plane(const UndistortOneData* data, bool isOutput);
    // Sets an outline (or, when filled, the whole rectangle) of `face` to 255
    // in the luma plane and the interleaved chroma plane; pixels outside
    // width x height are left alone. `unused` is kept for callers.
    void draw(uint8_t* luma, uint8_t* chroma, int stride, int unused, const UndistortFace& face,
              bool filled, int width, int height);
    // Milliseconds since `start`.
    static float elapsed(const struct timeval& start);

    // Arms a one-shot dump of the next live frame of any instance.
    static std::atomic<bool> mCaptureTrig;

private:
    int process(const UndistortOneData& input, const UndistortOneData& output);
    void write_dump(const UndistortOneData& record, bool isOutput);

    int32_t mMode;
    int32_t mLogEnabled = 0;
    int32_t mInitialised = 0;
    int32_t mDumpEnabled = 0;
    int32_t mPortraitProtect = 0;
    int32_t mInstanceId = 0;
    int32_t mContinuousDump = 0;
    uint32_t mEngineHandle = 0xFFFFFFFFu;
};
