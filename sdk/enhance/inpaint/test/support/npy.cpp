/*
 * Reads .npy arrays into OpenCV matrices and reports where two matrices differ. load() takes the
 * text header apart with field(), maps the element type with type_of(), and then reads the data in
 * one piece. Read errors become non-fatal test failures, so a test goes on with whatever load()
 * returned. A static initialiser sets OpenCV's thread count before the tests run.
 */
#include "support/npy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace inpaint_test {

namespace {
// OpenCV's own thread pool is not instrumented for ThreadSanitizer: every
// OpenCV call of these tests runs on the thread that makes it.
const int kOpenCvThreads = (cv::setNumThreads(1), 1);
}  // namespace

std::string oracle_path(const std::string& name) {
    return std::string(INPAINT_ORACLE_DIR) + "/" + name + ".npy";
}

namespace {

// Data bytes are copied unswapped, so only little-endian or single-byte types are listed. The
// failure value is -1 because CV_8U is itself 0.
int type_of(const std::string& descr) {
    if (descr == "|u1") return CV_8U;
    if (descr == "<i4") return CV_32S;
    if (descr == "<f4") return CV_32F;
    if (descr == "<f8") return CV_64F;
    return -1;
}

// Finds a value in the header, which is the text of a Python dict. Quotes and parentheses are
// stripped, so 'shape': (256, 256, 3) gives "256, 256, 3"; a bare value such as False runs to the
// next comma. A missing key gives "".
std::string field(const std::string& header, const std::string& key) {
    size_t at = header.find("'" + key + "'");
    if (at == std::string::npos) return "";
    at = header.find(':', at) + 1;
    while (header[at] == ' ') ++at;
    if (header[at] == '\'') return header.substr(at + 1, header.find('\'', at + 1) - at - 1);
    if (header[at] == '(') return header.substr(at + 1, header.find(')', at) - at - 1);
    return header.substr(at, header.find(',', at) - at);
}

}  // namespace

cv::Mat load(const std::string& name) {
    std::ifstream in(oracle_path(name), std::ios::binary);
    char magic[8] = {};
    // Six bytes of signature and two of version, followed by the two-byte header length.
    in.read(magic, 8);
    uint16_t length = 0;
    in.read(reinterpret_cast<char*>(&length), 2);
    std::string header(length, '\0');
    in.read(&header[0], length);
    const int depth = type_of(field(header, "descr"));
    // One test covers the earlier reads too: a file that did not open leaves the header empty, so
    // the type is -1. The first signature byte is not text and is skipped.
    if (!in || std::string(magic + 1, 5) != "NUMPY" || depth < 0 ||
        field(header, "fortran_order") != "False") {
        ADD_FAILURE() << "cannot read " << oracle_path(name);
        return cv::Mat();
    }
    std::vector<int> dims;
    std::stringstream shape(field(header, "shape"));
    // A 1-D shape is written "(5,)"; blank pieces are skipped, and stoi accepts the space before
    // later numbers.
    for (std::string d; std::getline(shape, d, ',');)
        if (d.find_first_not_of(' ') != std::string::npos) dims.push_back(std::stoi(d));
    int rows = 1, cols = 1, channels = 1;
    if (dims.size() == 1) cols = dims[0];
    if (dims.size() >= 2) rows = dims[0], cols = dims[1];
    if (dims.size() == 3) channels = dims[2];
    // The third dimension varies fastest in C order, just as interleaved channels do, and a new
    // matrix has no row gaps, so a single read fills it.
    cv::Mat m(rows, cols, CV_MAKETYPE(depth, channels));
    in.read(reinterpret_cast<char*>(m.data), std::streamsize(m.total() * m.elemSize()));
    if (!in) ADD_FAILURE() << "short file " << oracle_path(name);
    return m;
}

// Size and type are compared first, since the loop indexes both matrices alike. A difference equal
// to the tolerance still passes.
std::string first_difference(const cv::Mat& a, const cv::Mat& b, double tolerance) {
    if (a.size() != b.size() || a.type() != b.type()) {
        std::ostringstream s;
        s << "shape " << a.rows << "x" << a.cols << " type " << a.type() << " against "
          << b.rows << "x" << b.cols << " type " << b.type();
        return s.str();
    }
    cv::Mat fa, fb;
    // Channels become columns, and double holds each supported type exactly. With 3 channels, c =
    // 7 is reported as column 2, channel 1.
    a.reshape(1).convertTo(fa, CV_64F);
    b.reshape(1).convertTo(fb, CV_64F);
    for (int r = 0; r < fa.rows; ++r)
        for (int c = 0; c < fa.cols; ++c)
            if (std::abs(fa.at<double>(r, c) - fb.at<double>(r, c)) > tolerance) {
                std::ostringstream s;
                s << "row " << r << " column " << c / a.channels() << " channel "
                  << c % a.channels() << ": " << fa.at<double>(r, c) << " against "
                  << fb.at<double>(r, c);
                return s.str();
            }
    return "";
}

}  // namespace inpaint_test
