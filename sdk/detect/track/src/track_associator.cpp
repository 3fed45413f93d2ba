/*
 * Links the face boxes of successive frames into tracks with stable ids. Each update predicts
 * every track's box by a line fitted to its recent history, prices each track and observation pair
 * by their overlap, and solves for the cheapest one-to-one assignment. Matched tracks grow and are
 * refitted, unmatched ones age until they are removed, and confident observations left over start
 * new tracks. A report then reads the same list and gives out only tracks that were matched in the
 * latest update and have proved themselves.
 */
#include "sdk/track/track_associator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace sdk {

void LinearPredictor::fit(const std::vector<float>& ts, const std::vector<float>& vs) {
    // Lists of unequal length leave the earlier line in place.
    if (vs.size() == ts.size()) fit(ts.data(), vs.data(), ts.size());
}

// Least-squares line through the points; with n == 0 the earlier line stays. Times 0, 1, 2 with
// values 10, 12, 14 give means 1 and 12, den = 5 - 3 = 2, slope = (40 - 36) / 2 = 2 and intercept
// = 10. For n > 1 the times must not all be equal, or den is zero.
void LinearPredictor::fit(const float* ts, const float* vs, size_t n) {
    if (n == 0) return;
    if (n == 1) {
        slope = 0.f;
        intercept = vs[0];
        return;
    }
    float st = 0.f, sv = 0.f, stv = 0.f;
    float stt = 0.f;  // accumulated in double, rounded after each addition
    for (size_t i = 0; i < n; ++i) {
        st += ts[i];
        sv += vs[i];
        stv += ts[i] * vs[i];
        stt = float(double(stt) + double(ts[i]) * double(ts[i]));
    }
    const float fn = float(n);
    const float mt = st / fn, mv = sv / fn;
    const float den = float(double(stt) - double(mt) * double(mt) * double(fn));
    slope = (stv - mv * (mt * fn)) / den;
    intercept = mv - mt * slope;
}

// Edges belong to the box, hence the + 1: from 0 to 9 is 10 wide. The overlap on an axis is both
// widths less the span they cover together. Boxes {0,0,9,9} and {5,0,14,9} overlap by 10 + 10 - 15
// = 5 across and 10 down, so the result is 50 / 150, a third.
float inclusive_iou(const std::array<float, 4>& a, const std::array<float, 4>& b) {
    const float wa = a[2] - a[0] + 1, ha = a[3] - a[1] + 1;
    const float wb = b[2] - b[0] + 1, hb = b[3] - b[1] + 1;
    // Separate boxes make this negative; without the clamp, two negative sides would multiply to a
    // positive overlap.
    const float iw = std::max(0.f, wa + wb - (std::max(a[2], b[2]) - std::min(a[0], b[0]) + 1));
    const float ih = std::max(0.f, ha + hb - (std::max(a[3], b[3]) - std::min(a[1], b[1]) + 1));
    const float inter = iw * ih;
    const float uni = wa * ha + wb * hb - inter;
    return inter / std::max(uni, 1.0f);
}

namespace {

// The starred-zero method on a rows x cols matrix (row-major) with rows <=
// cols (the caller transposes): stars[r] is the starred column of row r.
class Munkres {
public:
    Munkres(std::vector<float> m, size_t rows, size_t cols)
            : m_m(std::move(m)), m_rows(rows), m_cols(cols), m_star(rows * cols),
              m_prime(rows * cols), m_row_cover(rows), m_col_cover(cols) {}

    // Finds the assignment with the least total cost. Subtracting a row's minimum does not change
    // which assignment is cheapest but gives each row a zero, and a full set of starred zeros is
    // the answer. Entries must be finite, or a row may never get its zero.
    std::vector<int> solve() {
        for (size_t r = 0; r < m_rows; ++r) {
            float* row = &m_m[r * m_cols];
            const float lo = *std::min_element(row, row + m_cols);
            for (size_t c = 0; c < m_cols; ++c) row[c] -= lo;
        }
        for (size_t r = 0; r < m_rows; ++r)
            for (size_t c = 0; c < m_cols; ++c)
                if (zero(r, c) && !col_starred(c)) {
                    // Leaving the row after its first star keeps at most one star in each row and
                    // column, which the later steps preserve.
                    star(r, c) = true;
                    break;
                }
        // Each round adds one star, and the loop ends when every row has one. That needs rows <=
        // cols, as there can be no more stars than columns.
        while (cover_starred_columns() < m_rows) {
            size_t r = 0, c = 0;
            while (!prime_uncovered_zero(r, c)) adjust();
            augment(r, c);
        }
        std::vector<int> out(m_rows, -1);
        for (size_t r = 0; r < m_rows; ++r)
            for (size_t c = 0; c < m_cols; ++c)
                if (star(r, c)) out[r] = int(c);
        return out;
    }

private:
    float& at(size_t r, size_t c) { return m_m[r * m_cols + c]; }
    char& star(size_t r, size_t c) { return m_star[r * m_cols + c]; }
    char& prime(size_t r, size_t c) { return m_prime[r * m_cols + c]; }
    // The tolerance absorbs only tiny rounding residue left by the subtractions.
    bool zero(size_t r, size_t c) { return std::fabs(at(r, c)) < 2.220446e-16f; }
    bool col_starred(size_t c) {
        for (size_t r = 0; r < m_rows; ++r)
            if (star(r, c)) return true;
        return false;
    }
    // Sets every column flag afresh, which also undoes the uncovering done while priming.
    size_t cover_starred_columns() {
        size_t n = 0;
        for (size_t c = 0; c < m_cols; ++c) {
            m_col_cover[c] = col_starred(c);
            n += m_col_cover[c];
        }
        return n;
    }
    // Primes zeros until one lies in a row without a star (found: its
    // position); false when no uncovered zero is left.
    bool prime_uncovered_zero(size_t& zr, size_t& zc) {
        for (bool primed = true; primed;) {
            primed = false;
            for (size_t c = 0; c < m_cols; ++c) {
                if (m_col_cover[c]) continue;
                for (size_t r = 0; r < m_rows; ++r) {
                    if (m_row_cover[r] || !zero(r, c)) continue;
                    prime(r, c) = true;
                    primed = true;
                    size_t sc = m_cols;
                    // Looks for the star in this row; sc stays at m_cols if there is none.
                    for (size_t k = 0; k < m_cols; ++k)
                        if (star(r, k)) sc = k;
                    if (sc == m_cols) {
                        zr = r;
                        zc = c;
                        return true;
                    }
                    // The cover moves from the star's column to its row. That may expose zeros in
                    // a column already passed, so the outer loop scans again after any priming.
                    m_row_cover[r] = true;
                    m_col_cover[sc] = false;
                    break;
                }
            }
        }
        return false;
    }
    // Makes a new zero by shifting the smallest uncovered value h. Uncovered entries lose h,
    // entries covered twice gain it and the others keep their value up to rounding. Starred zeros
    // are covered exactly once, so they survive.
    void adjust() {
        float h = std::numeric_limits<float>::infinity();
        for (size_t r = 0; r < m_rows; ++r)
            for (size_t c = 0; c < m_cols; ++c)
                if (!m_row_cover[r] && !m_col_cover[c]) h = std::min(h, at(r, c));
        for (size_t r = 0; r < m_rows; ++r)
            for (size_t c = 0; c < m_cols; ++c) {
                if (m_row_cover[r]) at(r, c) += h;
                if (!m_col_cover[c]) at(r, c) -= h;
            }
    }
    // Builds a path from the unpaired prime to the star in its column, on to the prime in that
    // star's row, and so on until a column has no star. Flipping the path turns its primes into
    // stars and drops its old stars, a net gain of one.
    void augment(size_t r, size_t c) {
        std::vector<std::pair<size_t, size_t>> path{{r, c}};
        for (;;) {
            size_t sr = m_rows;
            for (size_t k = 0; k < m_rows; ++k)
                if (star(k, path.back().second)) sr = k;
            if (sr == m_rows) break;
            path.push_back({sr, path.back().second});
            size_t pc = 0;
            // A prime is there to be found: a starred column is uncovered only once its star's row
            // has been primed.
            for (size_t k = 0; k < m_cols; ++k)
                if (prime(sr, k)) pc = k;
            path.push_back({sr, pc});
        }
        for (const auto& p : path) star(p.first, p.second) = !star(p.first, p.second);
        std::fill(m_prime.begin(), m_prime.end(), char(0));
        std::fill(m_row_cover.begin(), m_row_cover.end(), char(0));
    }

    std::vector<float> m_m;
    size_t m_rows, m_cols;
    std::vector<char> m_star, m_prime;  // flags, row-major
    std::vector<char> m_row_cover, m_col_cover;
};

}  // namespace

// Returns the chosen column for each row, or -1 for a row left over. All rows must be as long as
// the first. A negative cost is only reported, and solving goes on.
std::vector<int> solve_assignment(const std::vector<std::vector<float>>& cost) {
    const size_t rows = cost.size();
    const size_t cols = rows ? cost[0].size() : 0;
    std::vector<int> out(rows, -1);
    if (rows == 0 || cols == 0) return out;
    bool negative = false;
    for (const auto& row : cost)
        for (float v : row) negative = negative || v < 0.f;
    if (negative) std::fputs("All matrix elements have to be non-negative.\n", stderr);
    // A cost that is not a number (a track predicted from non-finite boxes)
    // would never reduce to zero: it costs as much as no match.
    auto finite = [](float v) { return std::isfinite(v) ? v : 1e6f; };
    if (rows <= cols) {
        std::vector<float> m(rows * cols);
        for (size_t r = 0; r < rows; ++r)
            for (size_t c = 0; c < cols; ++c) m[r * cols + c] = finite(cost[r][c]);
        return Munkres(std::move(m), rows, cols).solve();
    }
    // Columns' minima first, stars by column: the transposed problem.
    std::vector<float> t(cols * rows);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) t[c * rows + r] = finite(cost[r][c]);
    const std::vector<int> by_col = Munkres(std::move(t), cols, rows).solve();
    // Turns columns back into rows: with 3 tracks and 2 observations, one track keeps its -1.
    for (size_t c = 0; c < cols; ++c)
        if (by_col[c] >= 0) out[size_t(by_col[c])] = int(c);
    return out;
}

TrackAssociator::TrackAssociator(float track_threshold, int32_t max_misses)
        : m_track_threshold(track_threshold), m_max_misses(max_misses) {}

// Refits the four box edges over the whole history and must run after every change to it, because
// times count from the oldest frame kept.
void TrackAssociator::fit(MotionTrack& t) const {
    // on the stack for the usual history, which is short
    const size_t n = t.frames.size();
    std::array<float, 16> small_ts, small_vs;
    std::vector<float> big_ts, big_vs;
    float* ts = small_ts.data();
    float* vs = small_vs.data();
    if (n > small_ts.size()) {
        big_ts.resize(n);
        big_vs.resize(n);
        ts = big_ts.data();
        vs = big_vs.data();
    }
    // Frames 100, 101 and 103 become 0, 1 and 3, which keeps the floats small and exact.
    for (size_t i = 0; i < n; ++i) ts[i] = float(t.frames[i] - t.frames.front());
    if (t.observations.size() == n)
        for (size_t k = 0; k < 4; ++k) {
            for (size_t i = 0; i < n; ++i) vs[i] = t.observations[i].box[k];
            t.box_predictors[k].fit(ts, vs, n);
        }
    // Every slot present (absent ones hold zero points); the older
    // observations were filled when they came.
    if (t.observations.empty()) return;
    LandmarkMap& newest = t.observations.back().landmarks;
    for (uint32_t slot = 0; slot < LandmarkMap::kSlotCount; ++slot)
        if (!newest.has(slot)) newest.set(slot, LandmarkPoint{0.f, 0.f});
}

float TrackAssociator::cost(const MotionTrack& t, const TrackObservation& o) const {
    // Uses the same origin as fit, so the line is read at the current frame even after missed
    // ones.
    const float at = float(m_frame_counter - t.frames.front());
    std::array<float, 4> p;
    for (size_t k = 0; k < 4; ++k) p[k] = t.box_predictors[k].predict(at);
    // 0 means the predicted box fits exactly, 1 that the two do not overlap.
    return 1.f - inclusive_iou(p, o.box);
}

// Expects one call per frame: the counter is the clock for the predictions, and a skipped call
// makes a gap look shorter than it was.
void TrackAssociator::update(const std::vector<TrackObservation>& obs) {
    m_frame_counter += 1;
    // the matrix's rows keep their room from frame to frame
    std::vector<std::vector<float>>& c = m_cost;
    c.resize(m_tracks.size());
    for (size_t i = 0; i < m_tracks.size(); ++i) {
        c[i].clear();
        for (const TrackObservation& o : obs) c[i].push_back(cost(*m_tracks[i], o));
    }
    const std::vector<int> match =
            m_tracks.empty() ? std::vector<int>() : solve_assignment(c);
    std::vector<bool> used(obs.size());
    std::vector<size_t> unmatched;
    for (size_t i = 0; i < m_tracks.size(); ++i) {
        const int j = match[i];
        // The solver pairs as many as it can, however poor the fit, so costly pairs are undone
        // here. The negated test also rejects a cost that is not a number.
        if (j < 0 || !(c[i][size_t(j)] <= m_max_cost)) {
            unmatched.push_back(i);
            continue;
        }
        MotionTrack& t = *m_tracks[i];
        t.observations.push_back(obs[size_t(j)]);
        t.frames.push_back(m_frame_counter);
        // Both lists drop their oldest entry together, since fit pairs them by index and uses
        // frames.front() as time zero.
        if (t.observations.size() > m_history_length) {
            t.observations.pop_front();
            t.frames.erase(t.frames.begin());
        }
        fit(t);
        t.miss_count = 0;
        t.hit_count += 1;
        if (obs[size_t(j)].confident) t.confident_count += 1;
        t.best_score = std::max(t.best_score, obs[size_t(j)].score);
        used[size_t(j)] = true;
    }
    // Goes from the last index to the first, so that an erase does not shift the positions still
    // to be visited.
    for (size_t k = unmatched.size(); k-- > 0;) {
        MotionTrack& t = *m_tracks[unmatched[k]];
        const int32_t m = t.miss_count;
        t.miss_count = m + 1;
        // Tests the count before this miss: with m_max_misses 2 a track outlives two misses in a
        // row and goes at the third.
        if (m >= m_max_misses) m_tracks.erase(m_tracks.begin() + std::ptrdiff_t(unmatched[k]));
    }
    for (size_t j = 0; j < obs.size(); ++j) {
        if (used[j] || !obs[j].confident) continue;
        // A modulus of -1 gives every track id 0, 0 counts up without wrapping, and 100 makes 99
        // be followed by 0. The sum is widened so that it cannot overflow before the remainder is
        // taken.
        if (m_id_modulus == -1) m_last_id = 0;
        else if (m_id_modulus == 0) m_last_id += 1;
        else m_last_id = int32_t((int64_t(m_last_id) + 1) % m_id_modulus);
        auto t = std::make_shared<MotionTrack>();
        t->id = m_last_id;
        t->observations = {obs[j]};
        t->frames = {m_frame_counter};
        // With a single observation the prediction is that box, unmoved.
        fit(*t);
        t->best_score = obs[j].score;
        t->hit_count = 1;
        t->confident_count = 1;
        m_tracks.push_back(std::move(t));
    }
}

std::vector<TrackReport> TrackAssociator::report() const {
    std::vector<TrackReport> out;
    report(out);
    return out;
}

// Fills the caller's list with copies, so the caller may move from them without touching the
// tracks.
void TrackAssociator::report(std::vector<TrackReport>& out) const {
    out.clear();
    out.reserve(m_tracks.size());
    for (const auto& tp : m_tracks) {
        const MotionTrack& t = *tp;
        if (t.observations.size() < 2) continue;  // a report blends the newest two
        const TrackObservation& n = t.observations.back();
        // The best score and the confident count cover the track's whole life, while the other two
        // tests look at its latest state. The negated comparison also drops a score that is not a
        // number.
        if (!(t.best_score >= m_track_threshold) || !n.confident ||
            t.confident_count < m_min_confident || t.miss_count > 0)
            continue;
        const TrackObservation& p = t.observations[t.observations.size() - 2];
        const float g = float(t.frames.back() - t.frames[t.frames.size() - 2]);
        TrackReport& r = out.emplace_back(TrackReport{n, t.id});
        // A gap above 1 means frames were missed, so the newest box is used unblended instead of
        // trailing an outdated one. Otherwise, if m_smoothing were 0.25, an edge going from 100 to
        // 104 would be reported as 25 + 78 = 103.
        for (size_t k = 0; k < 4; ++k)
            r.observation.box[k] =
                    g > 1 ? n.raw_box[k] : p.raw_box[k] * m_smoothing + n.raw_box[k] * (1 - m_smoothing);
        r.observation.score = n.raw_score;
    }
}

// Removes the first track with the id; when several share one, the rest stay.
bool TrackAssociator::remove(int64_t id) {
    for (auto it = m_tracks.begin(); it != m_tracks.end(); ++it) {
        if ((*it)->id != id) continue;
        m_tracks.erase(it);
        return true;
    }
    return false;
}

void TrackAssociator::clear() {
    m_tracks.clear();
    // The clock may restart only because no track is left that holds older frame numbers. Ids
    // restart as well, so earlier ones can appear again.
    m_frame_counter = 0;
    m_last_id = 0;
}

}  // namespace sdk
