#pragma once
// The framework's metadata object and its metadata manager.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "chi/camera_metadata.h"

// A tag store keyed by tag id. Values keep the element type of their tag:
// byte tags are stored as bytes.
class ChiMetadata {
public:
    // Null when out of memory.
    static ChiMetadata* Create();
    void Destroy();
    // The handle under which buffer managers carry this object.
    void* GetHandle() { return this; }

    // The tag's data, or null when the tag is not set or holds no elements.
    void* GetTag(uint32_t tag);
    const void* GetTag(uint32_t tag) const;
    size_t GetTagCount(uint32_t tag) const;
    // 0 on success; non-zero for an unknown tag.
    int SetTag(uint32_t tag, const void* pData, uint32_t count);

private:
    std::map<uint32_t, std::vector<uint8_t>> m_tags;
    std::map<uint32_t, size_t> m_counts;
};

class ChiMetadataManager {
public:
    struct ClientRecord {
        const uint32_t* pClientId;
        uint32_t arg0;
        uint32_t arg1;
        uint32_t arg2;
        uint32_t arg3;
        uint32_t id;
    };

    // Returns the new client's id (ids count from 1).
    uint32_t RegisterSharedClient(const uint32_t* pClientId, uint32_t arg0, uint32_t arg1,
                                  uint32_t arg2, uint32_t arg3);
    std::vector<ClientRecord> GetClients() const;

private:
    mutable std::mutex m_mutex;  // guards m_clients
    std::vector<ClientRecord> m_clients;
};

// Vendor tags: a section and name resolve to a tag id of a fixed type.
// Returns the id (registering the same section and name twice gives the
// same id).
uint32_t ChiRegisterVendorTag(const char* section, const char* name, int type);
// 0 and the id when the tag is known.
int ChiQueryVendorTagLocation(const char* section, const char* name, uint32_t* pTagId);
// Type of a registered vendor tag, -1 if unknown.
int ChiVendorTagType(uint32_t tag);
