/*
 * Checks where UndistortImpl::draw writes when it marks a face box on a luma and a chroma plane.
 * Each case gives an image size, a box and the expected planes as text; the test draws on zeroed
 * buffers, turns the result back into text with picture and compares. The instance is built
 * directly and gets no init call, since draw works on the buffers passed in. The cases cover
 * outlines, a filled box, narrow boxes, clipping at the borders and boxes that leave nothing to
 * draw.
 */
#include <string>
#include <vector>

#include "dewarp_fixture.h"

namespace dewarp_test {
namespace {

// Planes drawn as text: '#' a byte set to 255, '.' one left at 0.
struct DrawCase {
    const char* what;
    int width;
    int height;
    // Left, top, right, bottom, with right and bottom inclusive: {2, 2, 13, 12} covers columns 2
    // to 13 and rows 2 to 12. A bottom above the top, as in {1, 5, 6, 4}, draws nothing.
    UndistortFace face;
    bool filled;
    // One string per row. In an outline the left and top edges are 4 pixels thick, the right and
    // bottom ones 3. Clipping keeps the edges where the unclipped box has them: for {-2, -3, 5, 4}
    // the left edge spans columns -2 to 1, so two columns survive, and the top edge spans rows -3
    // to 0, so one row does.
    std::vector<std::string> luma;
    std::vector<std::string> chroma;  // height/2 rows, interleaved pairs
};

std::vector<std::string> picture(const std::vector<uint8_t>& plane, int width, int rows, int stride) {
    std::vector<std::string> out;
    for (int y = 0; y < rows; ++y) {
        std::string row;
        // Anything but 255 prints as '.', so a wrong value inside a box shows up as a gap.
        for (int x = 0; x < width; ++x) row += plane[static_cast<size_t>(y * stride + x)] == 255 ? '#' : '.';
        out.push_back(row);
    }
    return out;
}

class DrawTest : public ::testing::TestWithParam<DrawCase> {};

TEST_P(DrawTest, OutlineGeometry) {
    const DrawCase& c = GetParam();
    const int stride = c.width + 3;  // bytes past the width must stay untouched
    // Planes exactly as large as the image, so a write outside shows under ASan.
    std::vector<uint8_t> luma(static_cast<size_t>(stride * c.height), 0);
    // Half the rows at the same stride: an interleaved pair takes two bytes for two luma pixels.
    std::vector<uint8_t> chroma(static_cast<size_t>(stride * (c.height / 2)), 0);
    UndistortImpl impl(0);
    impl.draw(luma.data(), chroma.data(), stride, 0, c.face, c.filled, c.width, c.height);
    EXPECT_EQ(c.luma, picture(luma, c.width, c.height, stride));
    EXPECT_EQ(c.chroma, picture(chroma, c.width, c.height / 2, stride));
    // The text comparison stops at width, so the three padding bytes of each luma row are checked
    // here.
    for (int y = 0; y < c.height; ++y) {
        for (int x = c.width; x < stride; ++x) ASSERT_EQ(0, luma[static_cast<size_t>(y * stride + x)]);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Shapes, DrawTest, ::testing::Values(
    DrawCase{"outline 4 and 3 pixels", 16, 14, {2, 2, 13, 12}, false,
             {"................",
              "................",
              "..############..",
              "..############..",
              "..############..",
              "..############..",
              "..####.....###..",
              "..####.....###..",
              "..####.....###..",
              "..####.....###..",
              "..############..",
              "..############..",
              "..############..",
              "................"},
             {"................",
              "..############..",
              "..############..",
              "..##............",
              "..##............",
              "..############..",
              "................"}},
    DrawCase{"one middle row", 12, 10, {1, 1, 9, 8}, false,
             {"............",
              ".#########..",
              ".#########..",
              ".#########..",
              ".#########..",
              ".####..###..",
              ".#########..",
              ".#########..",
              ".#########..",
              "............"},
             {".########...",
              ".########...",
              ".##.........",
              ".########...",
              "............"}},
    DrawCase{"narrower than 7", 10, 10, {1, 0, 5, 9}, false,
             {".#####....",
              ".#####....",
              ".#####....",
              ".#####....",
              ".#####....",
              ".#####....",
              ".#####....",
              ".#####....",
              ".#####....",
              ".#####...."},
             {".####.....",
              ".####.....",
              ".##.......",
              ".##.......",
              ".####....."}},
    DrawCase{"narrower than 3", 8, 10, {3, 0, 4, 9}, false,
             {"...##...",
              "...##...",
              "...##...",
              "...##...",
              "...##...",
              "...##...",
              "...##...",
              "...##...",
              "...##...",
              "...##..."},
             {"...##...",
              "...##...",
              "...##...",
              "...##...",
              "...##..."}},
    DrawCase{"filled", 12, 10, {1, 1, 9, 8}, true,
             {"............",
              ".#########..",
              ".#########..",
              ".#########..",
              ".#########..",
              ".#########..",
              ".#########..",
              ".#########..",
              ".#########..",
              "............"},
             {".########...",
              ".########...",
              ".########...",
              ".########...",
              "............"}},
    DrawCase{"crossing the top left", 8, 8, {-2, -3, 5, 4}, false,
             {"######..",
              "##.###..",
              "######..",
              "######..",
              "######..",
              "........",
              "........",
              "........"},
             {"######..",
              "........",
              "######..",
              "........"}},
    DrawCase{"crossing the bottom right", 8, 8, {5, 5, 12, 12}, false,
             {"........",
              "........",
              "........",
              "........",
              "........",
              ".....###",
              ".....###",
              ".....###"},
             {"........",
              "........",
              ".....###",
              ".....###"}},
    DrawCase{"empty height", 8, 8, {1, 5, 6, 4}, false,
             {"........", "........", "........", "........", "........", "........", "........", "........"},
             {"........", "........", "........", "........"}},
    DrawCase{"far outside", 8, 8, {INT32_MIN, INT32_MIN, INT32_MAX, -1}, true,
             {"........", "........", "........", "........", "........", "........", "........", "........"},
             {"........", "........", "........", "........"}}),
    [](const ::testing::TestParamInfo<DrawCase>& info) {
        // GoogleTest accepts letters, digits and underscores in a parameter name, so "empty
        // height" becomes empty_height. The descriptions have to stay distinct after this
        // replacement, because duplicate names are rejected.
        std::string name;
        // isalnum is undefined for negative values other than EOF, hence the cast to unsigned
        // char.
        for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });
// clang-format on

}  // namespace
}  // namespace dewarp_test
