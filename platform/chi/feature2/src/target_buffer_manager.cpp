/*
 * Hands out target buffer handles, keeps the targets stored under each, and logs external imports
 * with their later setup and status. A handle is the address of a node the manager owns. The
 * process-wide map g_owners leads from a handle back to its manager. Each manager guards its own
 * nodes and imports with m_mutex, while g_handleMutex guards the shared map.
 */
#include <algorithm>

#include "chi/chifeature2.h"

namespace {

std::mutex g_handleMutex;  // guards g_owners
std::map<CHITargetBufferHandle, CHITargetBufferManager*> g_owners;

}  // namespace

CHITargetBufferManager::CHITargetBufferManager() = default;

// The handles leave the map before the nodes are freed, so a later lookup yields null instead of a
// destroyed manager.
CHITargetBufferManager::~CHITargetBufferManager() {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    for (auto& n : m_nodes) g_owners.erase(n.get());
}

CHITargetBufferManager* CHITargetBufferManager::GetTargetBufferManager(CHITargetBufferHandle hBuffer) {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    auto it = g_owners.find(hBuffer);
    return it == g_owners.end() ? nullptr : it->second;
}

CHITargetBufferHandle CHITargetBufferManager::CreateTargetBuffer() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Nodes are held by unique_ptr so that their addresses, which serve as handles, stay the same
    // when the vector grows.
    m_nodes.push_back(std::make_unique<Node>());
    CHITargetBufferHandle h = m_nodes.back().get();
    // Taken while m_mutex is held. Code needing both locks must keep this order, or two threads
    // could deadlock.
    std::lock_guard<std::mutex> owners(g_handleMutex);
    g_owners[h] = this;
    return h;
}

// An unknown handle is ignored silently, and a repeated key replaces the earlier target.
void CHITargetBufferManager::AddTarget(CHITargetBufferHandle hBuffer, uint64_t key, void* pTarget) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& n : m_nodes) {
        if (n.get() == hBuffer) n->targets[key] = pTarget;
    }
}

void* CHITargetBufferManager::GetTarget(CHITargetBufferHandle hBuffer, uint64_t key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& n : m_nodes) {
        if (n.get() != hBuffer) continue;
        auto it = n->targets.find(key);
        return it == n->targets.end() ? nullptr : it->second;
    }
    return nullptr;
}

CHITargetBufferHandle CHITargetBufferManager::ImportExternalTargetBuffer(int64_t sequenceId, uint64_t key,
                                                                         void* pTarget) {
    CHITargetBufferHandle h = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_refuseImports && pTarget) {
            m_nodes.push_back(std::make_unique<Node>());
            m_nodes.back()->targets[key] = pTarget;
            h = m_nodes.back().get();
        }
        // Refused imports and null targets are logged as well, with a null handle; status -1
        // stands until UpdateTarget sets another.
        m_imports.push_back({sequenceId, key, pTarget, h, false, -1});
    }
    if (h) {
        std::lock_guard<std::mutex> owners(g_handleMutex);
        g_owners[h] = this;
    }
    return h;
}

CDKResult CHITargetBufferManager::SetupTargetBuffer(CHITargetBufferHandle hBuffer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& r : m_imports) {
        // Refused imports hold a null handle, so the first test keeps a null hBuffer from matching
        // them.
        if (r.hTarget && r.hTarget == hBuffer) {
            r.setup = true;
            return ChiResultSuccess;
        }
    }
    return ChiResultInvalidArg;
}

CDKResult CHITargetBufferManager::UpdateTarget(int64_t sequenceId, uint64_t key, void* pTarget, int status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Searches from the newest record back, so when the same sequence, key and target were
    // imported twice, the later import gets the status.
    for (auto it = m_imports.rbegin(); it != m_imports.rend(); ++it) {
        if (it->sequenceId == sequenceId && it->key == key && it->pTarget == pTarget && it->hTarget) {
            it->updateStatus = status;
            return ChiResultSuccess;
        }
    }
    return ChiResultInvalidArg;
}

// Returns a copy made under the lock, which later imports or updates don't change.
std::vector<CHITargetBufferManager::ImportRecord> CHITargetBufferManager::GetImports() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_imports;
}

void CHITargetBufferManager::SetRefuseImports(bool refuse) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuseImports = refuse;
}
