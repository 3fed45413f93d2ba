#pragma once
// Parameter record of Linspace.
namespace dnn {
namespace param {

struct Linspace {
    double start = 0.0;
    double stop = 1.0;
    bool include_stop = true;  // stop is the last element
};

}  // namespace param
}  // namespace dnn
