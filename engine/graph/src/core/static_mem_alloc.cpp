/*
 * Assigns offsets in one memory pool to intervals that have a size and a lifetime, so that two
 * intervals alive at one step share bytes only where a reuse spec allows it. Callers set padding
 * and alignment, add intervals and specs, call solve(), then read addresses by key. solve() links
 * specs into chains, lets the packer place everything and checks the outcome. The best-fit packer
 * first sweeps over the steps to decide who lies above whom, using blocks without addresses, and
 * push_down() then turns that order into addresses.
 */
#include "graph/impl/static_mem_alloc.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <utility>

#include "engine/error.h"

namespace engine {

namespace {

// Steps at which intervals begin and end, in ascending step order.
struct StepEvents {
    size_t step;
    std::vector<size_t> ends, begins;  // ids, ascending
};

// Lifetimes are half-open: an interval is alive from time_begin up to, but not including,
// time_end. Intervals 0 = [0,2) and 1 = [2,3) give step 0 with begins {0}, step 2 with ends {0}
// and begins {1}, and step 3 with ends {1}. Users handle ends before begins, which lets 1 take the
// place of 0.
template <class IntervalVec>
std::vector<StepEvents> make_step_events(const IntervalVec& intervals) {
    std::map<size_t, StepEvents> by_step;
    for (auto& i : intervals) {
        by_step[i.time_end].ends.push_back(i.id);
        by_step[i.time_begin].begins.push_back(i.id);
    }
    std::vector<StepEvents> ret;
    ret.reserve(by_step.size());
    for (auto& kv : by_step) {
        kv.second.step = kv.first;
        ret.push_back(std::move(kv.second));
    }
    return ret;
}

}  // namespace

/* ---------------- IntervalPacker ---------------- */

size_t IntervalPacker::add(size_t time_begin, size_t time_end, size_t size, const void* key) {
    engine_assert_expr("begin < end", time_begin < time_end);
    // The padding becomes part of the stored size here, so set_padding() has to come before the
    // first add(). With a padding of 16, a request for 100 bytes is packed as 116.
    engine_assert(size <= SIZE_MAX - m_padding, "interval size overflows with padding");
    Interval i;
    i.key = key;
    i.id = m_intervals.size();
    i.time_begin_orig = i.time_begin = time_begin;
    i.time_end_orig = i.time_end = time_end;
    i.size_orig = i.size = size + m_padding;
    m_intervals.push_back(i);
    return i.id;
}

// Permits src to be placed inside dest, offset bytes after its start. This is only a request:
// init_overwrite_links() may turn it down, and src then gets memory of its own.
void IntervalPacker::add_overwrite_spec(size_t iid_src, size_t iid_dest, size_t offset) {
    engine_assert(iid_src < m_intervals.size() && iid_dest < m_intervals.size(),
                  "unknown interval id");
    engine_assert(iid_src != iid_dest);
    const Interval& src = m_intervals[iid_src];
    const Interval& dest = m_intervals[iid_dest];
    // Both sizes include padding. With a padding of 16, a dest of 128 and a src of 64 are held as
    // 144 and 80, so offset may be at most 64. The comparison subtracts because offset + src.size
    // could overflow.
    engine_assert_expr("offset + src.size <= dest.size",
                       src.size <= dest.size && offset <= dest.size - src.size);
    m_overwrite_specs.push_back({iid_src, iid_dest, offset});
}

void IntervalPacker::set_alignment(size_t alignment) {
    // 0 would make every address 0
    engine_assert_expr("!(alignment & (alignment - 1))",
                       alignment && !(alignment & (alignment - 1)));
    m_alignment = alignment;
}

// Works on the map that solve() fills; a key added after the last solve() is still unknown here.
size_t IntervalPacker::get_start_addr(const void* key) const {
    auto iter = m_key2interval.find(key);
    engine_assert(iter != m_key2interval.end(), "unknown user key");
    return iter->second->addr_begin;
}

// Starts by wiping links and addresses, so it can run again after more intervals or specs were
// added. Keys must be unique, or a lookup would be ambiguous.
void IntervalPacker::solve() {
    m_key2interval.clear();
    for (auto& i : m_intervals) {
        engine_assert(m_key2interval.emplace(i.key, &i).second, "duplicated user key");
        i.addr_begin = INVALID;
        i.m_overwrite_dest = i.m_overwrite_src = i.m_overwrite_dest_root = nullptr;
        i.m_offset_in_overwrite_dest = i.m_offset_in_overwrite_dest_root = 0;
    }
    init_overwrite_links();
    do_solve();
    verify();
    // Puts back the values given to add(), so that a later solve() starts from them even if a
    // packer changed its working copies.
    for (auto& i : m_intervals) {
        i.time_begin = i.time_begin_orig;
        i.time_end = i.time_end_orig;
        i.size = i.size_orig;
    }
}

// Chooses which specs are honoured. In the end an interval has at most one dest and at most one
// src, so links form plain chains. An interval's root is the last dest reached by following them.
void IntervalPacker::init_overwrite_links() {
    for (auto& spec : m_overwrite_specs) {
        Interval* src = &m_intervals[spec.src];
        Interval* dest = &m_intervals[spec.dest];
        engine_assert(src->time_begin < dest->time_end);
        // The two lifetimes must share exactly one step, the one where src is written while dest
        // is read for the last time. Dest [0,3) and src [2,5) qualify, as 3 == 2 + 1; with dest
        // [0,4) something still reads dest at step 3, after src has overwritten it. The first
        // accepted dest of a src wins.
        if (dest->time_end != src->time_begin + 1 || src->m_overwrite_dest)
            continue;
        // intervals that all begin at one step could link into a loop
        bool loop = false;
        for (Interval* p = dest; p; p = p->m_overwrite_dest)
            loop |= p == src;
        if (loop)
            continue;
        // When several intervals want the same dest, the largest gets it and a tie keeps the
        // earlier one. The loser goes back to being unlinked and can still be linked by a later
        // spec.
        if (Interval* old = dest->m_overwrite_src) {
            if (src->size <= old->size)
                continue;
            old->m_overwrite_dest = nullptr;
            old->m_offset_in_overwrite_dest = 0;
        }
        dest->m_overwrite_src = src;
        src->m_overwrite_dest = dest;
        src->m_offset_in_overwrite_dest = spec.offset;
    }

    for (auto& i : m_intervals) {
        if (i.m_overwrite_dest) {
            i.m_overwrite_dest_root = i.m_overwrite_dest;
            i.m_offset_in_overwrite_dest_root = i.m_offset_in_overwrite_dest;
            engine_assert(i.m_overwrite_dest->m_overwrite_src == &i);
        }
        if (i.m_overwrite_src)
            engine_assert(i.m_overwrite_src->m_overwrite_dest == &i);
    }
    // path compression, iteratively: chains may be long
    std::vector<Interval*> path;
    // Makes each linked interval point straight at its root, with offsets summed. If C sits at 16
    // in B and B at 32 in A, the path for C is {C} and cur stops at B; C then gets root A and
    // offset 16 + 32 = 48. Intervals resolved earlier skip the loop, so nothing is added twice.
    for (auto& i : m_intervals) {
        path.clear();
        Interval* cur = &i;
        while (cur->m_overwrite_dest_root && cur->m_overwrite_dest_root->m_overwrite_dest_root) {
            path.push_back(cur);
            cur = cur->m_overwrite_dest_root;
        }
        // cur points straight at its root; resolve the path from the top down
        for (size_t k = path.size(); k-- > 0;) {
            Interval* p = path[k];
            Interval* up = p->m_overwrite_dest_root;
            p->m_offset_in_overwrite_dest_root += up->m_offset_in_overwrite_dest_root;
            p->m_overwrite_dest_root = up->m_overwrite_dest_root;
        }
    }
}

// Checks the packer's result independently of how it was reached, and computes
// m_tot_alloc_lower_bound along the way.
void IntervalPacker::verify() {
    size_t peak = 0;
    for (auto& i : m_intervals) {
        engine_assert(i.addr_begin != INVALID, "i.addr_begin != INVALID");
        peak = std::max(peak, i.addr_begin + i.size);
        if (!i.m_overwrite_dest)
            engine_assert(i.addr_begin == align(i.addr_begin));
        else
            engine_assert(i.overwrite_dest()->addr_begin + i.offset_in_overwrite_dest() ==
                          i.addr_begin);
    }
    // tot_alloc() may exceed the real peak only by alignment rounding.
    engine_assert(peak <= tot_alloc() && align(peak) == align(tot_alloc()));

    // the lower bound: bytes alive at the busiest step
    std::vector<size_t> lb_size(m_intervals.size());
    for (auto& i : m_intervals) {
        // A chained interval starts off bytes into its root, so it is charged up to the next
        // aligned end. With alignment 64, off 16 and size 80 it counts align(96) - 16 = 112 bytes.
        size_t off = i.m_overwrite_dest ? i.m_offset_in_overwrite_dest_root : 0;
        lb_size[i.id] = align(off + i.size) - off;
    }
    auto events = make_step_events(m_intervals);
    size_t usage = 0;
    m_tot_alloc_lower_bound = 0;
    for (auto& ev : events) {
        // unsigned wrap-around within a step cancels out
        for (size_t id : ev.ends) {
            // A reusing interval is counted only once its dest ends, so shared bytes are not
            // counted twice. Dest [0,3) with 128 and src [2,5) with 64 give a usage of 128 at
            // steps 0 and 2, 64 at step 3 and 0 at step 5.
            usage -= lb_size[id];
            if (Interval* s = m_intervals[id].m_overwrite_src)
                usage += lb_size[s->id];
        }
        for (size_t id : ev.begins)
            if (!m_intervals[id].m_overwrite_dest)
                usage += lb_size[id];
        m_tot_alloc_lower_bound = std::max(m_tot_alloc_lower_bound, usage);
    }
    engine_assert(!usage);

    // no two intervals alive at one step overlap
    std::vector<size_t> depth(m_intervals.size(), 0);
    for (auto& i : m_intervals)
        for (Interval* p = i.m_overwrite_dest; p; p = p->m_overwrite_dest)
            ++depth[i.id];
    // Maps start address to the interval that holds it. For a chain, the entry belongs to the dest
    // until the dest ends and then passes to its src.
    std::map<size_t, Interval*> cur_allocated;
    for (auto& ev : events) {
        std::vector<size_t> ends = ev.ends;
        // a chain hands its entry down before a later member leaves
        std::stable_sort(ends.begin(), ends.end(),
                         [&](size_t a, size_t b) { return depth[a] < depth[b]; });
        for (size_t id : ends) {
            Interval* i = &m_intervals[id];
            // empty intervals hold no byte and may share an address
            if (!i->size)
                continue;
            auto iter = cur_allocated.find(i->addr_begin);
            engine_assert(iter != cur_allocated.end() && iter->second == i);
            cur_allocated.erase(iter);
            if (Interval* s = i->m_overwrite_src; s && s->size) {
                // No neighbour check is needed: src lies within the bytes dest has just given up.
                auto ins = cur_allocated.emplace(s->addr_begin, s);
                engine_assert(ins.second);
            }
        }
        for (size_t id : ev.begins) {
            Interval* i = &m_intervals[id];
            if (i->m_overwrite_dest) {
                engine_assert_expr("i->addr_begin == i->overwrite_dest()->addr_begin",
                                   i->addr_begin == i->overwrite_dest()->addr_begin +
                                                            i->offset_in_overwrite_dest());
                continue;
            }
            if (!i->size)
                continue;
            // The entries are disjoint, so only the nearest one at or above and the nearest one
            // below can collide with the new interval.
            auto iter = cur_allocated.lower_bound(i->addr_begin);
            if (iter != cur_allocated.end())
                engine_assert(i->addr_end() <= iter->first);
            if (iter != cur_allocated.begin()) {
                --iter;
                engine_assert(iter->second->addr_end() <= i->addr_begin);
            }
            cur_allocated.emplace(i->addr_begin, i);
        }
    }
    engine_assert(cur_allocated.empty());
}

/* ---------------- BestFitPushdownPacker ---------------- */

namespace {

class BestFitPushdownPacker final : public IntervalPacker {
public:
    size_t tot_alloc() const override { return m_tot_alloc; }

private:
    struct MemBlock;
    using BlockIter = std::list<MemBlock>::iterator;
    struct MemBlock {
        // The interval's own size is not repeated here, so code that frees a block reads it from
        // the interval.
        size_t size = 0;                 // free bytes; 0 while it holds an interval
        Interval* interval = nullptr;    // the held interval; null: free
        // A FreeKey has only the block's pointer; this leads back to its list position. List
        // iterators stay valid while other blocks come and go, which AllocResult::block relies on
        // too.
        BlockIter self;
        bool allocated() const { return interval != nullptr; }
    };
    // free blocks by size, then by record address
    using FreeKey = std::pair<size_t, MemBlock*>;
    struct AllocResult {
        // True while the interval holds its block. The neighbours below and above stay recorded
        // after it is gone, since push_down() needs them.
        bool m_valid = false;
        BlockIter block;
        Interval* below = nullptr;
        Interval* above = nullptr;
    };

    void do_solve() override;
    void alloc(Interval* interval);
    void overwrite(Interval* src);
    void free(Interval* interval);
    // Inserts a free region of n bytes before pos, merged with free
    // neighbours.
    void free_region(size_t n, BlockIter pos);
    void take_neighbours(AllocResult& rst);
    void push_down();

    BlockIter insert_block(BlockIter pos, size_t size, Interval* interval) {
        BlockIter it = m_mem_block.insert(pos, MemBlock{});
        it->size = size;
        it->interval = interval;
        it->self = it;
        return it;
    }

    size_t m_tot_alloc = 0;
    // In address order, lowest first. No two free blocks are ever adjacent between calls;
    // free_region() maintains that and take_neighbours() depends on it.
    std::list<MemBlock> m_mem_block;
    std::set<FreeKey> m_free_index;
    std::vector<AllocResult> m_alloc_rst;
    // Per interval id, those that must end at or before its start. Duplicates do no harm, as only
    // the maximum end counts.
    std::vector<std::vector<Interval*>> m_below;
};

void BestFitPushdownPacker::do_solve() {
    auto& intervals = mutable_intervals();
    m_tot_alloc = 0;
    m_mem_block.clear();
    m_free_index.clear();
    m_alloc_rst.assign(intervals.size(), AllocResult{});
    m_below.assign(intervals.size(), {});

    auto events = make_step_events(intervals);
    std::vector<Interval*> set_aside;
    std::vector<char> pending(intervals.size(), 0);
    for (auto& ev : events) {
        for (size_t id : ev.ends) {
            // A reused interval is not freed: overwrite() has already passed its block to the src.
            Interval* i = &intervals[id];
            if (!i->overwrite_src())
                free(i);
        }
        set_aside.clear();
        for (size_t id : ev.begins) {
            Interval* i = &intervals[id];
            // Reuse waits until the step's plain allocations are done. overwrite() frees the parts
            // of dest that src does not cover, yet dest is alive for this one step more, so an
            // interval beginning now must not be offered them.
            if (i->overwrite_dest()) {
                set_aside.push_back(i);
                pending[id] = 1;
            } else {
                alloc(i);
            }
        }
        // a dest that begins at this step too is placed before its reuser
        for (Interval* i : set_aside) {
            std::vector<Interval*> chain;
            // Climbs through dests that are still waiting in this step, then places them from the
            // top down. Clearing pending makes the chain empty for members reached again later.
            for (Interval* p = i; p && pending[p->id]; p = p->overwrite_dest())
                chain.push_back(p);
            for (size_t k = chain.size(); k-- > 0;) {
                pending[chain[k]->id] = 0;
                overwrite(chain[k]);
            }
        }
    }

    // Turns both recorded neighbours into one relation, "must lie below", whichever of the two was
    // placed first.
    for (auto& i : intervals) {
        const AllocResult& r = m_alloc_rst[i.id];
        if (r.above)
            m_below[r.above->id].push_back(&i);
        if (r.below)
            m_below[i.id].push_back(r.below);
    }
    push_down();
}

// Looks at most two blocks away in each direction: a free block may come first, but the one behind
// it must be held. Null means the edge of the pool.
void BestFitPushdownPacker::take_neighbours(AllocResult& rst) {
    auto nearest = [&](BlockIter it, bool up) -> Interval* {
        for (int hop = 0; hop < 2; ++hop) {
            if (up) {
                ++it;
                if (it == m_mem_block.end())
                    return nullptr;
            } else {
                if (it == m_mem_block.begin())
                    return nullptr;
                --it;
            }
            if (it->allocated())
                return it->interval;
            engine_assert_expr("p->allocated()", hop == 0, "found adjacent free blocks");
        }
        return nullptr;
    };
    rst.below = nearest(rst.block, false);
    rst.above = nearest(rst.block, true);
}

// Best fit: the smallest free block that is large enough. With free blocks of 80, 128 and 256, a
// need of 100 takes the 128 and leaves 28 free above it.
void BestFitPushdownPacker::alloc(Interval* interval) {
    size_t need = interval->size;
    BlockIter blk;
    if (m_free_index.empty()) {
        blk = insert_block(m_mem_block.end(), need, nullptr);
    } else {
        auto it = m_free_index.lower_bound(FreeKey{need, nullptr});
        if (it == m_free_index.end()) {
            // grow the largest free block in place
            it = std::prev(m_free_index.end());
            it->second->size = need;
        }
        blk = it->second->self;
        m_free_index.erase(it);
    }
    engine_assert(!blk->allocated());
    engine_assert_expr("a >= b + min_delta", blk->size >= need);
    size_t rest = blk->size - need;
    blk->size = 0;
    // Must be set before free_region(), which would otherwise take this block for a free neighbour
    // and erase it.
    blk->interval = interval;
    free_region(rest, std::next(blk));
    AllocResult& rst = m_alloc_rst[interval->id];
    rst.m_valid = true;
    rst.block = blk;
    take_neighbours(rst);
}

// Gives dest's block to src and frees what src leaves over on both sides. A dest of 256 with a src
// of 96 at offset 32 frees 32 bytes below and 128 above. The block stays marked as held
// throughout, so the two remainders cannot merge across it.
void BestFitPushdownPacker::overwrite(Interval* src) {
    Interval* dest = src->overwrite_dest();
    size_t offset = src->offset_in_overwrite_dest();
    AllocResult& drst = m_alloc_rst[dest->id];
    engine_assert(drst.m_valid && drst.block->allocated(), "dest.m_valid && iter->allocated()");
    BlockIter blk = drst.block;
    free_region(offset, blk);
    engine_assert_expr("a >= b + min_delta",
                       dest->size >= src->size && dest->size - src->size >= offset);
    free_region(dest->size - offset - src->size, std::next(blk));
    drst.m_valid = false;
    blk->interval = src;
    AllocResult& rst = m_alloc_rst[src->id];
    rst.m_valid = true;
    rst.block = blk;
    take_neighbours(rst);
}

void BestFitPushdownPacker::free(Interval* interval) {
    AllocResult& rst = m_alloc_rst[interval->id];
    engine_assert(rst.m_valid, "alloc_rst.m_valid");
    BlockIter blk = rst.block;
    engine_assert(blk->allocated(), "iter->allocated()");
    size_t n = blk->interval->size;
    BlockIter pos = m_mem_block.erase(blk);
    rst.m_valid = false;
    free_region(n, pos);
}

// Merges run even for n = 0: freeing an empty interval can leave two free blocks side by side.
// Freeing 32 bytes between free blocks of 16 and 64 gives one block of 112. Index entries are
// erased while the block still exists, as their key uses its size and address.
void BestFitPushdownPacker::free_region(size_t n, BlockIter pos) {
    if (pos != m_mem_block.end() && !pos->allocated()) {
        n += pos->size;
        m_free_index.erase(FreeKey{pos->size, &*pos});
        pos = m_mem_block.erase(pos);
    }
    if (pos != m_mem_block.begin()) {
        BlockIter below = std::prev(pos);
        if (!below->allocated()) {
            n += below->size;
            m_free_index.erase(FreeKey{below->size, &*below});
            pos = m_mem_block.erase(below);
        }
    }
    if (!n)
        return;
    BlockIter blk = insert_block(pos, n, nullptr);
    auto rst = m_free_index.emplace(blk->size, &*blk);
    engine_assert(rst.second, "rst_s.second");
}

// Gives a whole chain one position, since its members have fixed offsets within the root. A chain
// is placed once everything that must lie below any of its members has an address.
void BestFitPushdownPacker::push_down() {
    auto& intervals = mutable_intervals();
    // state per chain root: 0 not visited, 1 on the stack, 2 placed
    std::vector<char> state(intervals.size(), 0);
    auto root_of = [](Interval* i) {
        return i->overwrite_dest_root() ? i->overwrite_dest_root() : i;
    };
    auto chain_of = [&](Interval* root) {
        std::vector<Interval*> chain;
        for (Interval* q = root; q; q = q->overwrite_src()) {
            engine_assert(q == root || q->overwrite_dest_root() == root,
                          "i == ow_root || i->overwrite_dest_root() == ow_root");
            chain.push_back(q);
        }
        return chain;
    };
    auto place = [&](Interval* root) {
        engine_assert(!root->offset_in_overwrite_dest_root());
        // The lowest start that satisfies every member. If a neighbour ending at 200 lies below
        // the member at offset 128, and one ending at 64 below the root, a becomes max(72, 64) =
        // 72. With alignment 64 the root goes to 128 and the member to 256.
        size_t a = 0;
        for (Interval* q : chain_of(root)) {
            size_t off = q->overwrite_dest_root() ? q->offset_in_overwrite_dest_root() : 0;
            for (Interval* j : m_below[q->id]) {
                size_t e = j->addr_end();
                if (e >= off)
                    a = std::max(a, e - off);
            }
        }
        // every member lies inside its root, so the root's aligned end
        // bounds them all
        size_t top = std::numeric_limits<size_t>::max() - (alignment() - 1);
        engine_assert(a <= top && root->size <= top - align(a), "static memory size overflows");
        for (Interval* q : chain_of(root)) {
            size_t off = q->overwrite_dest_root() ? q->offset_in_overwrite_dest_root() : 0;
            q->addr_begin = align(a) + off;
            engine_assert(q->addr_begin != INVALID, "interval->addr_begin != INVALID");
        }
        m_tot_alloc = std::max(m_tot_alloc, align(root->addr_begin + root->size));
    };

    // depth-first over "must lie below", without recursion
    std::vector<std::pair<Interval*, bool>> stack;
    for (auto& start : intervals) {
        Interval* r0 = root_of(&start);
        if (state[r0->id] == 2)
            continue;
        stack.emplace_back(r0, false);
        while (!stack.empty()) {
            // Copied, because pop_back() destroys the entry.
            auto [root, expanded] = stack.back();
            stack.pop_back();
            if (expanded) {
                place(root);
                state[root->id] = 2;
                continue;
            }
            if (state[root->id] == 2)
                continue;
            engine_assert(state[root->id] == 0, "cyclic below relation in memory packing");
            state[root->id] = 1;
            // Goes back under the chains pushed next, so it is popped again only after they have
            // been placed.
            stack.emplace_back(root, true);
            for (Interval* q : chain_of(root))
                for (Interval* j : m_below[q->id]) {
                    Interval* rj = root_of(j);
                    // A chain may be pushed twice before it is visited; the second entry finds
                    // state 2 and is skipped. Meeting state 1 on another chain means the order
                    // runs in a circle.
                    if (state[rj->id] == 0)
                        stack.emplace_back(rj, false);
                    else
                        engine_assert(state[rj->id] == 2 || rj == root,
                                      "cyclic below relation in memory packing");
                }
        }
    }
}

}  // namespace

std::unique_ptr<IntervalPacker> IntervalPacker::make_best_fit() {
    return std::make_unique<BestFitPushdownPacker>();
}

}  // namespace engine
