#pragma once
// Test control of the kit: CPU-mappable buffers, a record of every mapping,
// and allocation failures on demand.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace chihost {

// A buffer that CHIBufferManager can map: handle, bytes and their count.
void RegisterHostBuffer(void* handle, void* data, size_t size);
void UnregisterHostBuffer(void* handle);

struct MappingRecord {
    bool put;  // false: GetCPUAddress, true: PutCPUAddress
    void* handle;
    size_t size;
    void* address;  // null for a refused GetCPUAddress
};
std::vector<MappingRecord> TakeMappingRecords();
// GetCPUAddress results not yet given back with PutCPUAddress.
size_t OutstandingMappings();

// The allocation after the next `skip` ones fails (ChxUtils::Calloc);
// negative: none fails.
void FailAllocationAfter(int skip);
// Blocks handed out by ChxUtils::Calloc and not yet freed.
long OutstandingAllocations();

}  // namespace chihost
