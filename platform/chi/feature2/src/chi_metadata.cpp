/*
 * Holds per-object metadata as byte vectors keyed by tag, a list of shared clients, and a
 * process-wide registry of vendor tags. Registration turns a section and name into an id derived
 * from the position in the registry, and that id later leads back to the type. SetTag depends on
 * this path: it asks get_camera_metadata_tag_type for the type, which consults the registry for
 * vendor tags, and refuses tags without one. The registry and the client list each have a mutex,
 * while the tag maps are accessed without one.
 */
#include "chi/chi_metadata.h"

#include <cstring>
#include <string>
#include <utility>

#include "chi/chi_common.h"

namespace {

struct VendorTag {
    std::string section;
    std::string name;
    int type;
};

std::mutex g_vendorMutex;  // guards g_vendorTags
std::vector<VendorTag> g_vendorTags;

// Ids of registered tags follow the framework's own vendor tags.
constexpr uint32_t kRegisteredBase = CAMERA_METADATA_VENDOR_TAG_BASE + 0x10000u;

}  // namespace

ChiMetadata* ChiMetadata::Create() { return ChxUtils::New<ChiMetadata>(); }

void ChiMetadata::Destroy() { ChxUtils::Delete(this); }

void* ChiMetadata::GetTag(uint32_t tag) {
    // Shares the const lookup; casting const away is fine because this overload was called on a
    // non-const object.
    return const_cast<void*>(static_cast<const ChiMetadata*>(this)->GetTag(tag));
}

const void* ChiMetadata::GetTag(uint32_t tag) const {
    // A tag set without elements has no data to point at.
    auto it = m_tags.find(tag);
    return it == m_tags.end() || GetTagCount(tag) == 0 ? nullptr : it->second.data();
}

size_t ChiMetadata::GetTagCount(uint32_t tag) const {
    auto it = m_counts.find(tag);
    return it == m_counts.end() ? 0 : it->second;
}

// Replaces any earlier value of the tag, which frees the old bytes, so pointers from a previous
// GetTag for it must not be kept. The count is in elements: 3 values of a 4-byte type store 12
// bytes.
int ChiMetadata::SetTag(uint32_t tag, const void* pData, uint32_t count) {
    int type = get_camera_metadata_tag_type(tag);
    if (type < 0 || (!pData && count)) return 1;
    size_t bytes = camera_metadata_type_size(type) * count;
    // Vector storage comes from operator new, aligned for every element type.
    std::vector<uint8_t> data(bytes ? bytes : 1);
    if (bytes) std::memcpy(data.data(), pData, bytes);
    m_tags[tag] = std::move(data);
    // Both maps must change together, since GetTag uses the count to decide whether the bytes may
    // be handed out.
    m_counts[tag] = count;
    return 0;
}

uint32_t ChiMetadataManager::RegisterSharedClient(const uint32_t* pClientId, uint32_t arg0, uint32_t arg1,
                                                  uint32_t arg2, uint32_t arg3) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ids start at 1. Reading the size and appending under one lock keeps two callers from getting
    // the same id.
    uint32_t id = static_cast<uint32_t>(m_clients.size()) + 1;
    m_clients.push_back({pClientId, arg0, arg1, arg2, arg3, id});
    return id;
}

std::vector<ChiMetadataManager::ClientRecord> ChiMetadataManager::GetClients() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients;
}

uint32_t ChiRegisterVendorTag(const char* section, const char* name, int type) {
    std::lock_guard<std::mutex> lock(g_vendorMutex);
    for (size_t i = 0; i < g_vendorTags.size(); ++i) {
        // Registering a known pair again returns its first id and keeps its first type, even if
        // another type is passed now.
        if (g_vendorTags[i].section == section && g_vendorTags[i].name == name) {
            return kRegisteredBase + static_cast<uint32_t>(i);
        }
    }
    g_vendorTags.push_back({section, name, type});
    // The id encodes the index, so the third tag gets kRegisteredBase + 2. Entries must not be
    // removed or reordered, or ids already given out would name other tags.
    return kRegisteredBase + static_cast<uint32_t>(g_vendorTags.size() - 1);
}

// Finds only tags added through ChiRegisterVendorTag. When the pair is unknown, *pTagId is left
// untouched.
int ChiQueryVendorTagLocation(const char* section, const char* name, uint32_t* pTagId) {
    if (!section || !name || !pTagId) return 1;
    std::lock_guard<std::mutex> lock(g_vendorMutex);
    for (size_t i = 0; i < g_vendorTags.size(); ++i) {
        if (g_vendorTags[i].section == section && g_vendorTags[i].name == name) {
            *pTagId = kRegisteredBase + static_cast<uint32_t>(i);
            return 0;
        }
    }
    return 1;
}

int ChiVendorTagType(uint32_t tag) {
    if (tag >= CAMERA_METADATA_VENDOR_TAG_BASE && tag < kRegisteredBase) {
        // The framework's own vendor tags hold 32-bit values.
        return tag - CAMERA_METADATA_VENDOR_TAG_BASE < 64 ? TYPE_INT32 : -1;
    }
    std::lock_guard<std::mutex> lock(g_vendorMutex);
    // Wraps for tags below kRegisteredBase, which is why the next line tests the tag before it
    // relies on the index.
    uint32_t i = tag - kRegisteredBase;
    return tag >= kRegisteredBase && i < g_vendorTags.size() ? g_vendorTags[i].type : -1;
}
