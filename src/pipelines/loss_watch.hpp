// Rows that a call of corrshift's entry watches while its cycles run: for
// each, the wins (valid minus extreme cycles, over the call's cycles) at the
// cycle where its extreme count reached a given number. A caller running
// rounds of cycles learns from one call what each row's counts were at its
// last loss within the round, without running the round's cycles again.
#pragma once

#include <cstdint>
#include <vector>

namespace corrshift {

// The caller's side: `count` rows of the call's results (pairs, units or
// features) at `positions`, the losses within the call at which to record
// each (at least 1), and where the wins go (-1 where a row never reached its
// losses).
struct loss_watch {
    const int32_t* positions = nullptr;
    const int32_t* losses = nullptr;
    int32_t* wins = nullptr;
    int64_t count = 0;
};

// The engine's side: bound to the call's count arrays once they exist,
// scanned between cycles (from the cycle report, on the calling thread,
// while no worker runs) over the rows still open, each closed as it reaches
// its losses. Each cycle's counts are complete by then in every pipeline:
// the fast paths tally inside their fork-joins, which have joined.
class loss_scan {
   public:
    explicit loss_scan(const loss_watch* watch) : watch_(watch) {}

    // The counts of a call over `rows` rows: the extreme ones, and either the
    // valid ones or (`undefined`) those of the undefined cycles, from which
    // the valid ones follow. Checks the positions and losses, and marks every
    // row not reached.
    void bind(const uint32_t* extreme, const uint32_t* second, bool undefined, int64_t rows);

    // Before cycle `done` of the call (cycle 0 the observed one, whose counts
    // are zeroed; after the last, the cycle count): records the rows whose
    // extreme count reached their losses in the permutation cycles done.
    void scan(int64_t done);

   private:
    const loss_watch* watch_;
    const uint32_t* extreme_ = nullptr;
    const uint32_t* second_ = nullptr;
    bool undefined_ = false;
    std::vector<int64_t> open_;  // watched rows not reached yet
};

}  // namespace corrshift
