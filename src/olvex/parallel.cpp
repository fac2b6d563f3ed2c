// A kept one-node graph on the CPU backend, through which a state's
// non-graph work reaches the backend's workers.

#include "parallel.h"

#include "olvex-impl.h"
#include "vorn-alloc.h"
#include "vorn-cpu.h"
#include "vorn-ops.h"


namespace {
// Set while this thread runs a task: a run inside it stays on the thread.
thread_local bool in_run = false;

class task_scope {
public:
    task_scope() : was_(in_run) { in_run = true; }
    ~task_scope() { in_run = was_; }
    task_scope(const task_scope &)             = delete;
    task_scope & operator=(const task_scope &) = delete;

private:
    bool was_;
};
}  // namespace

olvex_parallel::~olvex_parallel() { release(); }

void olvex_parallel::release() {
    if (buffer_ != nullptr) {
        vorn_backend_buffer_free(buffer_);
    }
    if (ctx_ != nullptr) {
        vorn_free(ctx_);
    }
    cpu_ = nullptr;
    ctx_ = nullptr;
    buffer_ = nullptr;
    graph_ = nullptr;
}

bool olvex_parallel::bind(const std::vector<vorn_backend_t> & backends) {
    release();
    vorn_backend_t cpu = nullptr;
    for (vorn_backend_t b : backends) {
        if (b != nullptr && vorn_backend_is_cpu(b)) {
            cpu = b;
        }
    }
    if (cpu == nullptr) {
        OLVEX_LOG_WARN("%s: no CPU backend: work between graphs runs on the calling thread\n", __func__);
        return false;
    }
    vorn_init_params params = {
        /*.mem_size   =*/ vorn_tensor_overhead() * 2 + vorn_graph_overhead_custom(4, false),
        /*.mem_buffer =*/ nullptr,
        /*.no_alloc   =*/ true,
    };
    ctx_ = vorn_init(params);
    if (ctx_ == nullptr) {
        OLVEX_LOG_WARN("%s: no room for the pass graph: work between graphs runs on the calling thread\n", __func__);
        return false;
    }
    vorn_tensor * out = vorn_custom_4d(ctx_, VORN_TYPE_F32, 1, 1, 1, 1, nullptr, 0, node, VORN_N_TASKS_MAX, this);
    graph_ = vorn_new_graph_custom(ctx_, 4, false);
    vorn_build_forward_expand(graph_, out);
    buffer_ = vorn_backend_alloc_ctx_tensors(ctx_, cpu);
    if (buffer_ == nullptr) {
        OLVEX_LOG_WARN("%s: no buffer for the pass graph: work between graphs runs on the calling thread\n", __func__);
        release();
        return false;
    }
    cpu_ = cpu;
    return true;
}

void olvex_parallel::node(vorn_tensor * /*dst*/, int ith, int nth, void * self) {
    olvex_parallel * p = (olvex_parallel *) self;
    if (ith == 0) {
        p->nth_ = nth;
    }
    {
        task_scope scope;
        (*p->fn_)(ith, nth);
    }
    p->ran_[(size_t) ith] = 1;
}

void olvex_parallel::run(int n_threads, const std::function<void(int, int)> & fn) {
    if (cpu_ == nullptr || n_threads <= 1 || in_run) {
        task_scope scope;
        fn(0, 1);
        return;
    }
    fn_ = &fn;
    nth_ = 0;
    ran_.assign((size_t) n_threads, 0);
    vorn_backend_cpu_set_n_threads(cpu_, n_threads);
    (void) vorn_backend_graph_compute(cpu_, graph_);
    // A computation stopped before the node (an abort callback) leaves its
    // tasks to this thread: every task is done exactly once either way.
    task_scope scope;
    if (nth_ == 0) {
        fn(0, 1);
    } else {
        for (int ith = 0; ith < nth_; ith++) {
            if (ran_[(size_t) ith] == 0) {
                fn(ith, nth_);
            }
        }
    }
    fn_ = nullptr;
}
