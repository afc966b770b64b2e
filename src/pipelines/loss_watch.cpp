#include "loss_watch.hpp"

#include <stdexcept>

namespace corrshift {

void loss_scan::bind(const uint32_t* extreme, const uint32_t* second, bool undefined, int64_t rows) {
    if (watch_ == nullptr) return;
    const loss_watch& w = *watch_;
    for (int64_t i = 0; i < w.count; ++i) {
        if (w.positions[i] < 0 || w.positions[i] >= rows)
            throw std::out_of_range("watched positions must be rows of the call's results");
        if (w.losses[i] < 1) throw std::invalid_argument("watched losses must be at least 1");
    }
    extreme_ = extreme;
    second_ = second;
    undefined_ = undefined;
    open_.clear();
    for (int64_t i = 0; i < w.count; ++i) {
        w.wins[i] = -1;
        open_.push_back(i);
    }
}

void loss_scan::scan(int64_t done) {
    // Before cycle 1 the counts are zeroed, before cycle 0 not yet written.
    if (open_.empty() || done < 2) return;
    const int64_t permuted = done - 1;
    const loss_watch& w = *watch_;
    size_t kept = 0;
    for (const int64_t i : open_) {
        const int32_t p = w.positions[i];
        const int64_t extreme = extreme_[p];
        if (extreme < w.losses[i]) {
            open_[kept++] = i;
            continue;
        }
        // One cycle adds at most one loss, so this is the cycle of the last;
        // it is a valid cycle, so the wins are those just before it.
        const int64_t valid = undefined_ ? permuted - second_[p] : int64_t{second_[p]};
        w.wins[i] = static_cast<int32_t>(valid - extreme);
    }
    open_.resize(kept);
}

}  // namespace corrshift
