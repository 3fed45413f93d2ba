// Static planning half of the sequence memory planner: chunk lifetimes of
// the sequence become intervals per comp node, which the packer places.
#include <algorithm>
#include <limits>
#include <string>

#include "engine/error.h"
#include "engine/log.h"
#include "graph/impl/computing_graph_impl.h"
#include "graph/impl/static_mem_alloc.h"
#include "graph/mem_plan.h"
#include "graph/operator_node.h"
#include "graph/var_mem_manager.h"
#include "graph/var_node.h"

namespace engine {

namespace {

// Zero passes the check and means no padding.
size_t get_mem_padding(CompNode cn) {
    size_t padding = cn.get_mem_padding();
    engine_assert(!(padding & (padding - 1)), "mem padding should be power of 2");
    return padding;
}

// The alignment must not be zero. 100 with alignment 64 gives 163 / 64 * 64 = 128.
size_t align_up(size_t v, size_t alignment) {
    engine_assert(v <= std::numeric_limits<size_t>::max() - (alignment - 1),
                  "static memory size overflows");
    return (v + alignment - 1) / alignment * alignment;
}

// The debug table of one plan_static; silent unless mem_log_level is set.
class StaticMemAllocLogger {
public:
    explicit StaticMemAllocLogger(bool enabled) : m_enabled(enabled) {}

    void add(CompNode cn, size_t alloc, size_t lower_bound, size_t upper_bound) {
        if (!m_enabled)
            return;
        constexpr double kMiB = 1024.0 * 1024.0;
        // A comp node with nothing allocated shows 0% instead of dividing by zero.
        auto pct = [alloc](size_t v) { return alloc ? v * 100.0 / alloc : 0.0; };
        std::string name = cn.to_string();
        // The name is kept beside the formatted row as the sort key for print().
        m_rows.emplace_back(name, ssprintf("%9s%10.2fMiB(%10zubytes)%10.2fMiB(%6.2f%%)%10.2fMiB(%6.2f%%)\n",
                                           name.c_str(), alloc / kMiB, alloc, lower_bound / kMiB,
                                           pct(lower_bound), upper_bound / kMiB,
                                           pct(upper_bound)));
    }

    void print() {
        if (!m_enabled)
            return;
        std::sort(m_rows.begin(), m_rows.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string text = "static memory allocation:\n";
        text += " comp_node           alloc                      lower_bound         upper_bound\n";
        for (auto& row : m_rows)
            text += row.second;
        // Drops the newline of the last row; the heading guarantees that text is not empty.
        text.pop_back();
        engine_log_debug("%s", text.c_str());
    }

private:
    bool m_enabled;
    std::vector<std::pair<std::string, std::string>> m_rows;
};

// A lifetime in operator steps, end exclusive. An end of 0 means that no reader has been seen,
// which cannot clash with a real end because those are at least 1.
struct ChunkInterval {
    size_t begin = 0, end = 0;
    MemChunk* chunk = nullptr;
    CompNode comp_node;
};

}  // namespace

// True means that a handler of StaticMemAllocEvent asked for another round and the plan is
// incomplete. The naive way sends no such event and thus never asks.
bool SeqMemPlanner::plan_static() {
    if (!m_owner_graph->options().static_mem_optimization) {
        plan_static_naive();
        return false;
    }
    return plan_static_packed();
}

// Lays the chunks of each comp node one after another in execution order, without reuse, so
// lifetimes do not matter here.
void SeqMemPlanner::plan_static_naive() {
    engine_log_warn("static memory optimization disabled, allocating in a naive way");
    m_static_result.clear();
    for (OperatorNodeBase* opr : m_opr_seq) {
        if (!m_static_output_oprs.count(opr))
            continue;
        for (VarNode* var : opr->output()) {
            // views first: their chunk may already be placed
            if (!m_static_vars.count(var))
                continue;
            MemPlan& plan = var->raw_mem_plan();
            if (plan.valid() && plan.chunk().owner_var != var)
                continue;
            if (!should_static_alloc_var(var))
                continue;
            MemChunk& chk = plan.chunk();
            CompNode cn = var->comp_node();
            // A reference into the map: a comp node seen for the first time starts at 0, and the
            // addition below updates its total directly.
            size_t& running = m_static_result[cn];
            chk.mem_alloc_status.set_static_offset(running);
            size_t padding = get_mem_padding(cn);
            engine_assert(chk.size() <= std::numeric_limits<size_t>::max() - padding,
                          "static memory size overflows");
            // Keeps the next offset aligned. A chunk of 100 bytes with padding 16 and alignment 64
            // advances the total by 128.
            size_t grown = align_up(chk.size() + padding, cn.get_mem_addr_alignment());
            engine_assert(running <= std::numeric_limits<size_t>::max() - grown,
                          "static memory size overflows");
            running += grown;
        }
    }
}

bool SeqMemPlanner::plan_static_packed() {
    // 1. chunk intervals: begin is the writer's step, end one past the last
    // reader's
    std::vector<ChunkInterval> records;
    // Holds indices, not pointers, because records may move while it grows.
    std::unordered_map<MemChunk*, size_t> chunk2rec;
    size_t step = 0;
    for (OperatorNodeBase* opr : m_opr_seq) {
        if (m_static_output_oprs.count(opr)) {
            for (VarNode* var : opr->output()) {
                if (!should_static_alloc_var(var))
                    continue;
                MemChunk* chk = &var->raw_mem_plan().chunk();
                auto iter = chunk2rec.find(chk);
                // The owner must come before its views in the sequence, so a chunk is first met
                // through its owner. Later vars on it are views and must share its comp node.
                if (iter == chunk2rec.end()) {
                    engine_assert_expr("cur_chk->owner_var == i", chk->owner_var == var);
                    chunk2rec.emplace(chk, records.size());
                    records.push_back({step, 0, chk, var->comp_node()});
                    iter = chunk2rec.find(chk);
                } else {
                    const ChunkInterval& dest = records[iter->second];
                    engine_assert_expr("i->comp_node() == dest.comp_node && cur_chk->owner_var != i",
                                       var->comp_node() == dest.comp_node && chk->owner_var != var);
                }
                // The largest possible end survives the std::max() below, so the chunk's space is
                // not reused after it is written. One flagged view is enough to pin the whole
                // chunk.
                if (var->contain_flag(VarNode::Flag::NO_MEM_RECLAIM))
                    records[iter->second].end = std::numeric_limits<size_t>::max();
            }
        }
        // Moved on between outputs and inputs, so operator s writes at s and its inputs end at s +
        // 1. If operator 1 is the last to read x and writes y, x ends at 2 and y begins at 1: the
        // one-step overlap the packer demands before y may reuse x.
        ++step;
        for (auto& kv : opr->node_prop().dep_map()) {
            // Deps that do not read the device value do not keep the memory alive.
            if (!NodeProp::is_device_value_dep(kv.second))
                continue;
            VarNode* ivar = kv.first;
            MemPlan& plan = ivar->raw_mem_plan();
            // Chunks are looked up only for valid plans. An input without a record has to be a var
            // that is not allocated statically.
            auto iter = plan.valid() ? chunk2rec.find(&plan.chunk()) : chunk2rec.end();
            if (iter == chunk2rec.end()) {
                engine_assert(!should_static_alloc_var(ivar));
                continue;
            }
            ChunkInterval& dest = records[iter->second];
            engine_assert(dest.comp_node == ivar->comp_node());
            dest.end = std::max(dest.end, step);
        }
    }

    // 2. never-read chunks live for one step
    std::vector<CompNode> cn_order;
    // Pointers into records are fine from here on, as no more are added. cn_order keeps the order
    // of first appearance, so packing and events do not follow the hash order.
    std::unordered_map<CompNode, std::vector<ChunkInterval*>, CompNode::Hash> by_cn;
    for (auto& rec : records) {
        // The writer still needs the memory during its own step: a chunk written at step 4 and
        // never read gets [4,5).
        if (!rec.end)
            rec.end = rec.begin + 1;
        engine_assert_expr("i.second.end > i.second.begin", rec.end > rec.begin);
        auto& list = by_cn[rec.comp_node];
        if (list.empty())
            cn_order.push_back(rec.comp_node);
        list.push_back(&rec);
    }

    // 3. one packer per comp node
    m_static_result.clear();
    bool need_realloc_any = false;
    StaticMemAllocLogger logger(m_owner_graph->options().mem_log_level != 0);
    for (CompNode cn : cn_order) {
        auto& list = by_cn[cn];
        // Ids follow this order, and the packer places intervals that begin at the same step by
        // ascending id, so the sort affects the layout.
        std::stable_sort(list.begin(), list.end(), [](ChunkInterval* a, ChunkInterval* b) {
            return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
        });
        auto packer = IntervalPacker::make_best_fit();
        packer->set_alignment(cn.get_mem_addr_alignment());
        packer->set_padding(get_mem_padding(cn));
        std::unordered_map<MemChunk*, size_t> chunk2iid;
        // The size without any reuse, not counting padding and alignment.
        size_t upper_bound = 0;
        for (ChunkInterval* rec : list) {
            size_t iid = packer->add(rec->begin, rec->end, rec->chunk->size(), rec);
            auto ins_rst = chunk2iid.emplace(rec->chunk, iid);
            engine_assert(ins_rst.second);
            upper_bound += rec->chunk->size();
        }
        // The second plan is to be written over the first. In the packer's terms the new chunk is
        // src and the old one dest, so the names swap sides here. If the old plan starts 64 bytes
        // into its chunk, the new chunk is placed at 64. Pairs of other comp nodes are not in
        // chunk2iid and drop out.
        for (auto& pair : m_writable_pairs) {
            MemPlan* from = pair.first;
            MemPlan* to = pair.second;
            engine_assert(from->valid() && to->valid(), "valid()");
            auto src = chunk2iid.find(&to->chunk());
            auto dest = chunk2iid.find(&from->chunk());
            if (src != chunk2iid.end() && dest != chunk2iid.end())
                packer->add_overwrite_spec(src->second, dest->second,
                                           from->offset_in_chunk_byte());
        }
        packer->solve();
        logger.add(cn, packer->tot_alloc(), packer->tot_alloc_lower_bound(), upper_bound);

        bool need_realloc = false;
        m_owner_graph->event().signal(StaticMemAllocEvent{&need_realloc, cn, packer->tot_alloc()});
        // This comp node gets neither offsets nor an entry in m_static_result in this round. The
        // loop goes on so that the others are still planned and announced.
        if (need_realloc) {
            need_realloc_any = true;
            continue;
        }
        m_static_result[cn] = packer->tot_alloc();
        // Offsets count from the start of the comp node's static memory, whose size was stored
        // just above.
        for (ChunkInterval* rec : list)
            rec->chunk->mem_alloc_status.set_static_offset(packer->get_start_addr(rec));
    }
    logger.print();

    // 5. comp nodes without static chunks still hear of the plan
    for (CompNode cn : m_comp_nodes) {
        if (by_cn.count(cn))
            continue;
        bool need_realloc = false;
        m_owner_graph->event().signal(StaticMemAllocEvent{&need_realloc, cn, 0});
        need_realloc_any |= need_realloc;
    }
    // 6. the end marker
    m_owner_graph->event().signal(StaticMemAllocEvent{nullptr, CompNode(), 0});
    return need_realloc_any;
}

}  // namespace engine
