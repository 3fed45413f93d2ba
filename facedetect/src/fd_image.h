#pragma once
// Image objects over the client's pixels and their conversion to images of
// the analysis library.
#include <cstdint>
#include <vector>

#include "VynFaceDetect.h"
#include "vynbase_fd.h"

struct VYN_FD_IMAGE {
    int32_t width = 0;
    int32_t height = 0;
    ImageDesc desc{};
    // scratch, reused from call to call (guarded by the API lock)
    std::vector<uint8_t> subsampled;
    std::vector<uint8_t> gray;
    std::vector<uint8_t> resized;
};

namespace faced {

int create_image(int32_t width, int32_t height, VYN_FD_IMAGE** out);
int set_image_data(VYN_FD_IMAGE* image, const uint8_t* pixels, int32_t format);
int release_image(VYN_FD_IMAGE** image);

// Flag 1, 2, 4, 16 or 32 with its plane given.
bool has_pixel_data(const VYN_FD_IMAGE& image);

// Subsampling form: the client's pixels as they are (factor 1) or every
// factor-th pixel. Null when the analysis library makes no image.
Image* to_vynimage(VYN_FD_IMAGE& image, int factor, int* out_width, int* out_height);
// Detection form: gray, the shorter side scaled to 480; back_scale maps
// converted coordinates back to the client's. Null on failure (a frame
// below 2 pixels on a side, one scaled past VYN_MAX_SCALED_PIXELS, a
// format without pixels).
Image* to_vynimage_detect(VYN_FD_IMAGE& image, int* out_width, int* out_height,
                          float* back_scale);

// Releases a converted image when the call that made it ends.
struct ImageRelease {
    Image* image;
    ~ImageRelease() { VYN_release(image); }
};

}  // namespace faced
