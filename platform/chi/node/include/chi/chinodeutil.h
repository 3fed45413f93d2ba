#pragma once
// The framework's node-utility calls and its system log, as nodes use them.
#include "chi/chinode.h"

namespace ChiNodeUtils {

// Reads one tag (type ChiMetadataDynamic for request and static pools alike;
// the tag id's section bit chooses the pool). Returns the data or null; the
// byte count goes to *size when given.
void* GetMetaData(uint64_t requestId, uint32_t tagId, ChiMetadataType type,
                  const ChiNodeInterface* nodeInterface, CHIHANDLE session, size_t* size = nullptr);

// Writes one tag of count bytes. Returns the host's status.
CDKResult SetMetaData(uint64_t requestId, uint32_t tagId, const void* data, size_t size,
                      const ChiNodeInterface* nodeInterface, CHIHANDLE session);

// Tag id of a tag of a section (tagName null: the section's base), or 0 when
// the host knows none.
uint32_t GetVendorTagBase(const char* section, const char* tagName, const ChiNodeInterface* nodeInterface);

// Keeps a copy of the host's interface and reads the tag base of the node's
// own section.
void SetNodeInterface(const ChiNodeInterface* from, const char* section, ChiNodeInterface* to,
                      uint32_t* tagBase);

// Hands the host the node's vendor-tag sections.
CDKResult QueryVendorTag(CHIQUERYVENDORTAG* query, CHIVENDORTAGINFO* info);

// Each output port takes what all its connected inputs accept; every input
// port asks for what output port 0 offers.
CDKResult DefaultBufferNegotiation(CHINODEQUERYBUFFERINFO* query);

}  // namespace ChiNodeUtils

namespace ChiLog {

enum : uint32_t { LogGroupNode = 1 };
enum : uint32_t { LogLevelError = 1, LogLevelWarning = 2, LogLevelInfo = 3 };

void LogSystem(uint32_t group, uint32_t level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

}  // namespace ChiLog
