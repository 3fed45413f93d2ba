// Writes the graphs of the feature tests' networks into a folder;
// tools/make_feature_test_packs.py packs them.
#include <cstdio>
#include <exception>

#include "support/feature_nets.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    try {
        feature_nets::write_graphs(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
