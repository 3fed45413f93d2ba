#pragma once
// Packing of statically allocated chunks: intervals [time_begin, time_end) of
// given sizes get byte addresses such that intervals alive at one step never
// overlap. An overwrite spec lets an interval that starts where another one's
// last read happens reuse that one's bytes at an offset.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace engine {

class IntervalPacker {
public:
    static constexpr size_t INVALID = SIZE_MAX;

    class Interval {
    public:
        const void* key = nullptr;
        size_t id = 0;
        size_t time_begin_orig = 0, time_end_orig = 0, size_orig = 0;
        // what the algorithm reads; reset to the stored values after solve
        size_t time_begin = 0, time_end = 0, size = 0;
        size_t addr_begin = INVALID;

        size_t addr_end() const { return addr_begin + size; }
        Interval* overwrite_dest() const { return m_overwrite_dest; }
        Interval* overwrite_src() const { return m_overwrite_src; }
        size_t offset_in_overwrite_dest() const { return m_offset_in_overwrite_dest; }
        // null: the interval is its own root
        Interval* overwrite_dest_root() const { return m_overwrite_dest_root; }
        size_t offset_in_overwrite_dest_root() const { return m_offset_in_overwrite_dest_root; }

    private:
        friend class IntervalPacker;
        Interval* m_overwrite_dest = nullptr;
        Interval* m_overwrite_src = nullptr;
        size_t m_offset_in_overwrite_dest = 0;
        Interval* m_overwrite_dest_root = nullptr;
        size_t m_offset_in_overwrite_dest_root = 0;
    };

    virtual ~IntervalPacker() = default;

    // Returns the new interval's id (its position, from 0).
    size_t add(size_t time_begin, size_t time_end, size_t size, const void* key);
    void add_overwrite_spec(size_t iid_src, size_t iid_dest, size_t offset);
    void solve();
    virtual size_t tot_alloc() const = 0;
    size_t tot_alloc_lower_bound() const { return m_tot_alloc_lower_bound; }
    size_t get_start_addr(const void* key) const;
    void set_alignment(size_t alignment);
    void set_padding(size_t padding) { m_padding = padding; }

    size_t alignment() const { return m_alignment; }
    const std::vector<Interval>& intervals() const { return m_intervals; }

    static std::unique_ptr<IntervalPacker> make_best_fit();

protected:
    virtual void do_solve() = 0;

    size_t align(size_t v) const { return (v + m_alignment - 1) & ~(m_alignment - 1); }
    std::vector<Interval>& mutable_intervals() { return m_intervals; }

private:
    struct OverwriteSpec {
        size_t src, dest, offset;
    };

    void init_overwrite_links();
    void verify();

    size_t m_alignment = 1;
    size_t m_padding = 0;
    std::vector<Interval> m_intervals;
    std::vector<OverwriteSpec> m_overwrite_specs;
    std::unordered_map<const void*, Interval*> m_key2interval;
    size_t m_tot_alloc_lower_bound = 0;
};

}  // namespace engine
