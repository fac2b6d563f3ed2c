#pragma once

// Work of a transcription that is not a graph (the spectrogram's frames,
// one task per decoder of a beam) shares the CPU backend's kept workers: it
// runs as the one custom node of a graph kept for the purpose. No thread is
// started for it, no more threads run than the state's count, and workers
// that have just computed a step's graph are still watching for work when
// it comes.

#include "vorn-backend.h"
#include "vorn.h"

#include <functional>
#include <vector>

class olvex_parallel {
public:
    olvex_parallel() = default;
    ~olvex_parallel();
    olvex_parallel(const olvex_parallel &)             = delete;
    olvex_parallel & operator=(const olvex_parallel &) = delete;

    // Binds to the CPU backend among backends and builds the kept graph.
    // False, with one log line, when there is none or the graph cannot be
    // made; run() then calls its function on the calling thread.
    bool bind(const std::vector<vorn_backend_t> & backends);
    void release();

    // Calls fn(ith, nth) once for every ith < nth, where 1 <= nth <=
    // max(1, n_threads), each on its own thread, and returns when all have
    // returned. On the calling thread alone (fn(0, 1)) when unbound, when
    // n_threads <= 1, or when called from inside another run's fn. fn must
    // not throw.
    void run(int n_threads, const std::function<void(int ith, int nth)> & fn);

private:
    static void node(vorn_tensor * dst, int ith, int nth, void * self);

    vorn_backend_t        cpu_           = nullptr;
    vorn_context *        ctx_           = nullptr;
    vorn_backend_buffer_t buffer_        = nullptr;
    vorn_cgraph *         graph_         = nullptr;
    const std::function<void(int, int)> * fn_ = nullptr;
    std::vector<char>     ran_;  // ran_[ith]: task ith of the current run has run
    int                   nth_ = 0;
};
