// Runs one kernel or geometry rule on data from standard input, for the
// numpy models of kernel_models.py:
//   kernel_tool resize MODE SRC_ROWS SRC_COLS CHANNELS DST_ROWS DST_COLS
//   kernel_tool gray bgr|rgb|rgba ROWS COLS
//   kernel_tool geometry      (162 f32 in; pitch, yaw, roll, 101 and 106 points out)
//   kernel_tool roll LEFT TOP RIGHT BOTTOM ROLL
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "handle.h"
#include "image_kernels.h"

namespace {

// Reads exactly n bytes. A short input ends the process with status 2, so no kernel runs on a
// half-filled buffer; bytes beyond n stay unread.
std::vector<uint8_t> read_all(size_t n) {
    std::vector<uint8_t> b(n);
    if (n && std::fread(b.data(), 1, n, stdin) != n) std::exit(2);
    return b;
}

void write_all(const void* p, size_t n) {
    if (n && std::fwrite(p, 1, n, stdout) != n) std::exit(2);
}

uint64_t arg(char** argv, int i) { return std::strtoull(argv[i], nullptr, 10); }

}  // namespace

// Exit status 0 comes with the raw result on standard output, 1 means the kernel refused its
// views, and 2 stands for bad arguments or a short read or write.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* what = argv[1];
    if (!std::strcmp(what, "resize") && argc == 8) {
        const int mode = int(arg(argv, 2));
        const uint64_t sr = arg(argv, 3), sc = arg(argv, 4), ch = arg(argv, 5), dr = arg(argv, 6),
                       dc = arg(argv, 7);
        // The 0xA5 fill makes bytes that the resize leaves unwritten show in the output instead of
        // passing for black pixels.
        std::vector<uint8_t> src = read_all(sr * sc * ch), dst(dr * dc * ch, 0xA5);
        if (!faced::resize_image(faced::make_view(sr, sc, ch, src.data()),
                                 faced::make_view(dr, dc, ch, dst.data()), mode))
            return 1;
        write_all(dst.data(), dst.size());
        return 0;
    }
    if (!std::strcmp(what, "gray") && argc == 5) {
        const uint64_t r = arg(argv, 3), c = arg(argv, 4);
        const bool rgba = !std::strcmp(argv[2], "rgba");
        const uint64_t ch = rgba ? 4 : 3;
        std::vector<uint8_t> src = read_all(r * c * ch), dst(r * c);
        const faced::ImageView s = faced::make_view(r, c, ch, src.data()),
                               d = faced::make_view(r, c, 1, dst.data());
        // A layout word other than bgr and rgba runs the rgb conversion, on three bytes a pixel.
        const bool ok = rgba ? faced::rgba_to_gray(s, d)
                        : !std::strcmp(argv[2], "bgr") ? faced::bgr_to_gray(s, d)
                                                       : faced::rgb_to_gray(s, d);
        if (!ok) return 1;
        write_all(dst.data(), dst.size());
        return 0;
    }
    if (!std::strcmp(what, "geometry")) {
        VYN_POINT p[81], o101[101], o106[106];
        std::vector<uint8_t> in = read_all(sizeof p);
        // The 81 points take 648 bytes, two f32 each. Copying the bytes into the array gives the
        // points their own type and alignment.
        std::memcpy(p, in.data(), sizeof p);
        const faced::Pose pose = faced::landmark_pose(p);
        faced::expand_to_101(p, o101);
        faced::expand_to_106(p, o106);
        // The output is 3 angles, then 202 and 212 coordinates: 417 f32, or 1668 bytes, without
        // separators, so the reader has to split it by these counts.
        const float angles[3] = {pose.pitch, pose.yaw, pose.roll};
        write_all(angles, sizeof angles);
        write_all(o101, sizeof o101);
        write_all(o106, sizeof o106);
        return 0;
    }
    if (!std::strcmp(what, "roll") && argc == 7) {
        const faced::Rect4 r{std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                             std::atoi(argv[5])};
        const faced::Rect4 o = faced::roll_adjust(r, std::strtof(argv[6], nullptr));
        std::printf("%d %d %d %d\n", o.left, o.top, o.right, o.bottom);
        return 0;
    }
    return 2;
}
