#pragma once
// Test control of the engine stand-in: every call is recorded byte for byte,
// results are scripted, and the processed output is a recognisable transform
// of the input (each written byte is 255 minus the input byte), so that a
// frame the engine made is told apart from a copy.
#include <stdint.h>

#include <string>
#include <vector>

namespace platform {
namespace oxlvord {

struct InitCall {
    std::vector<uint8_t> paramListDesc;  // the 24 bytes as passed
    std::vector<uint8_t> aiModelDesc;
    std::vector<uint8_t> calibDesc;
    std::string paramListPath;
    std::string aiModelPath;
    std::vector<uint8_t> calibBytes;  // what the calibration descriptor pointed at
    int32_t mode = 0;
    int32_t reserved = 0;
};

struct ProcessCall {
    float zoomRatio = 0;
    float one = 0;
    uint32_t handle = 0;
    std::vector<uint8_t> inputDesc;  // the 152 bytes as passed
    std::vector<uint8_t> outputDesc;
    int32_t rotation = 0;
    bool hasFaces = false;
    std::vector<uint8_t> faceList;  // the 132 bytes, when given
    int32_t faceFlag = 0;
    // The input frame as the engine saw it: luma rows, then chroma rows,
    // each cut to the image width.
    std::vector<uint8_t> inputFrame;
};

// Clears the records and restores the default results (0) and texts.
void reset();
void set_init_result(int result);
void set_process_result(int result);
// From now on each process call spins until `calls` calls are inside, so that
// that many threads leave the engine together; 0 turns it off.
void set_process_rendezvous(uint32_t calls);

std::vector<InitCall> init_calls();
std::vector<ProcessCall> process_calls();
std::vector<uint32_t> version_queries();  // handles asked for
std::vector<uint32_t> uninit_calls();
uint32_t live_handles();  // initialised and not yet released

extern const char* const kVersionText;
extern const char* const kBuildDateText;

}  // namespace oxlvord
}  // namespace platform
