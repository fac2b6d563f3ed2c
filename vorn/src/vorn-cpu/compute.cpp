// Graph computation: the one-time tables, the per-thread node loop with its
// dispatch and the runs of nodes computed as one, and the entry points that
// run a planned graph on a pool.

#include "fusion.h"
#include "kernels.h"
#include "threadpool.h"

#include <stdlib.h>

// ---------------------------------------------------------------- one-time initialisation

float       vorn_table_f32_f16[1 << 16];
vorn_fp16_t vorn_table_gelu_f16[1 << 16];
vorn_fp16_t vorn_table_gelu_quick_f16[1 << 16];
float       vorn_table_f32_e8m0_half[1 << 8];
float       vorn_table_f32_ue4m3[1 << 8];

static bool vorn_cpu_fusion_disabled = false;
static std::atomic<bool> vorn_cpu_initialized{false};

static float vorn_gelu_f32(float x) {
    const float inner = fmaf(x, 0.044715f * x, 1.0f);
    return 0.5f * x * (1.0f + tanhf(0.7978846f * x * inner));
}

static float vorn_gelu_quick_f32(float x) {
    return x / (1.0f + expf(-1.702f * x));
}

// Bit 7 is not read: only the byte values 0 and 0x7F are zero by rule.
static float vorn_ue4m3_half(int i) {
    if (i == 0 || i == 0x7f) {
        return 0.0f;
    }
    const int e = (i >> 3) & 0xf;
    const int m = i & 0x7;
    const float v = e == 0 ? ldexpf((float) m, -9) : ldexpf(1.0f + (float) m / 8.0f, e - 7);
    return v / 2.0f;
}

void vorn_cpu_init(void) {
    if (vorn_cpu_initialized.load(std::memory_order_acquire)) {
        return;
    }
    // A context's first creation takes the critical section itself.
    {
        struct vorn_init_params params = { 0, NULL, false };
        vorn_context * ctx = vorn_init(params);
        vorn_free(ctx);
    }

    vorn_critical_section_start();
    if (!vorn_cpu_initialized.load(std::memory_order_relaxed)) {
        for (int h = 0; h < (1 << 16); h++) {
            const float x = vorn_fp16_to_fp32((vorn_fp16_t) h);
            vorn_table_f32_f16[h]        = x;
            vorn_table_gelu_f16[h]       = vorn_fp32_to_fp16(vorn_gelu_f32(x));
            vorn_table_gelu_quick_f16[h] = vorn_fp32_to_fp16(vorn_gelu_quick_f32(x));
        }
        for (int i = 0; i < 256; i++) {
            vorn_table_f32_e8m0_half[i] = ldexpf(1.0f, i - 128);
            vorn_table_f32_ue4m3[i]     = vorn_ue4m3_half(i);
        }
        const char * env = getenv("VORN_CPU_DISABLE_FUSION");
        if (env != NULL) {
            char * end = NULL;
            const long v = strtol(env, &end, 10);
            vorn_cpu_fusion_disabled = end != env && v == 1;
        }
        vorn_cpu_initialized.store(true, std::memory_order_release);
    }
    vorn_critical_section_end();
}

// ---------------------------------------------------------------- node loop

bool vorn_cpu_fusable_link(const struct vorn_cgraph * cgraph, int i) {
    if (i + 1 >= cgraph->n_nodes) {
        return false;
    }
    const struct vorn_tensor * prev = cgraph->nodes[i];
    const struct vorn_tensor * next = cgraph->nodes[i + 1];
    if (vorn_graph_use_count(cgraph, prev) != 1 || (prev->flags & VORN_TENSOR_FLAG_OUTPUT) || prev->view_src != NULL) {
        return false;
    }
    if (!(next->flags & VORN_TENSOR_FLAG_COMPUTE)) {
        return false;
    }
    // prev once, as one of the first two sources
    return (next->src[0] == prev) != (next->src[1] == prev);
}

bool vorn_cpu_tensors_overlap(const struct vorn_tensor * a, const struct vorn_tensor * b) {
    const uintptr_t a0 = (uintptr_t) a->data, b0 = (uintptr_t) b->data;
    return a0 < b0 + vorn_nbytes(b) && b0 < a0 + vorn_nbytes(a);
}

// The rules the node loop tries at each node, in order.
static const struct vorn_cpu_fusion * const vorn_cpu_fusions[] = {
    &vorn_cpu_fusion_rms_norm_mul,
    &vorn_cpu_fusion_norm_affine,
    &vorn_cpu_fusion_mul_mat_bias,
};

// A step's nodes: node i alone, or the run a rule takes from it.
struct vorn_run {
    const struct vorn_cpu_fusion * rule;  // null: node i alone
    int last;
};

static struct vorn_run vorn_run_at(const struct vorn_cgraph * cgraph, int i, bool use_ref) {
    if (!vorn_cpu_fusion_disabled && !use_ref) {
        for (const struct vorn_cpu_fusion * rule : vorn_cpu_fusions) {
            const int n = rule->extent(cgraph, i);
            if (n > 0) {
                return {rule, i + n};
            }
        }
    }
    return {NULL, i};
}

// The record of a node's operator; a code outside the catalogue stops here.
static const struct vorn_cpu_op * vorn_node_record(const struct vorn_tensor * node) {
    if ((int) node->op < 0 || node->op >= VORN_OP_COUNT) {
        VORN_ABORT("fatal error");
    }
    return vorn_cpu_op_of(node->op);
}

static void vorn_compute_forward(struct vorn_compute_params * params, struct vorn_tensor * node) {
    if (vorn_cpu_extra_compute_forward(params, node)) {
        return;
    }
    const struct vorn_cpu_op * op = vorn_node_record(node);
    if (op->compute != NULL) {
        op->compute(params, node);
    }
}

// Whether one thread computes the node alone (its record's rule). A run of
// such nodes is one item, with nothing handed over between them.
static bool vorn_node_solo(const struct vorn_tensor * node) {
    const struct vorn_cpu_op * op = vorn_node_record(node);
    return op->solo && op->solo(node);
}

static bool vorn_node_skipped(const struct vorn_tensor * node) {
    return vorn_op_computes_nothing(node->op) || !(node->flags & VORN_TENSOR_FLAG_COMPUTE);
}

// The index of the first node after i that is computed, or n_nodes.
static int vorn_next_computed(const struct vorn_cgraph * cgraph, int i) {
    int j = i + 1;
    while (j < cgraph->n_nodes && vorn_node_skipped(cgraph->nodes[j])) {
        j++;
    }
    return j;
}

// Whether the run r from node i is computed by one thread alone: every
// node of it one its record calls small.
static bool vorn_step_alone(const struct vorn_cgraph * cgraph, int i, struct vorn_run r, bool shared) {
    if (!shared) {
        return false;
    }
    for (int k = i; k <= r.last; k++) {
        if (!vorn_node_solo(cgraph->nodes[k])) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- steps

// The graph runs as a sequence of steps, each a set of items that any
// thread may claim: a run of small nodes (one item), a node's slices (ith of
// nth, one item each), or one pass of a two-pass node's slices. A step is
// over when its items are, not when every thread has come by: a thread that
// has lost its core holds up at most the item it runs, and when it is back
// it joins the step the others are at.
struct vorn_step {
    int  node;      // its first node
    int  pass;      // 1: the work pass of a two-pass node
    int  last;      // the last node of its run, or node
    const struct vorn_cpu_fusion * rule;  // the run's rule, or null
    bool alone;     // a run of small nodes, one item on the solo record
    bool empty;     // nothing to compute (the abort is still polled)
    enum vorn_cpu_slicing slicing;
};

static struct vorn_step vorn_step_at(const struct vorn_cgraph * cgraph, const struct vorn_cplan * cplan, int nth, uint32_t seq) {
    struct vorn_step s;
    s.node = (int) (seq >> 1);
    s.pass = (int) (seq & 1u);
    const struct vorn_run run = vorn_run_at(cgraph, s.node, cplan->use_ref);
    s.last  = run.last;
    s.rule  = run.rule;
    s.alone = vorn_step_alone(cgraph, s.node, run, nth > 1);
    s.empty = run.rule == NULL && vorn_is_empty(cgraph->nodes[s.node]);
    const struct vorn_tensor * node = cgraph->nodes[s.node];
    if (s.alone) {
        s.slicing = VORN_SLICES_APART;  // a run of small nodes is one item
    } else if (run.rule != NULL) {
        s.slicing = run.rule->slicing;
    } else if (vorn_cpu_extra_claims(node)) {
        s.slicing = VORN_SLICES_TOGETHER;
    } else {
        s.slicing = vorn_node_record(node)->slicing;
    }
    return s;
}

// How far back the node loop looks for the product whose activations node
// i may take over: a few nodes (the bias, a copy of the keys) lie between
// the projections of one input.
#define VORN_SHARED_ACTIVATIONS_REACH 8

// Whether the product at node i finds its activations already converted in
// the scratch, by the last product before it that used the scratch: no
// node between them uses the scratch or writes where the activations lie.
// The graph's order alone decides, so every thread and every computation
// of the graph on nth threads answers alike.
static bool vorn_activations_ready(const struct vorn_cgraph * cgraph, int i, int nth) {
    const struct vorn_tensor * node = cgraph->nodes[i];
    if (node->op != VORN_OP_MUL_MAT) {
        return false;
    }
    for (int j = i - 1, seen = 0; j >= 0 && seen < VORN_SHARED_ACTIVATIONS_REACH; j--) {
        const struct vorn_tensor * t = cgraph->nodes[j];
        if (vorn_node_skipped(t)) {
            continue;
        }
        seen++;
        if (vorn_cpu_tensors_overlap(t, node->src[1])) {
            return false;
        }
        if (t->op == VORN_OP_MUL_MAT) {
            return vorn_mul_mat_activations_from(t, node, nth);
        }
        if (vorn_cpu_node_scratch(t, nth) > 0) {
            return false;
        }
    }
    return false;
}

// The step word of the step that begins at node i (n_nodes or past the
// abort index: the end). A two-pass product whose activations the product
// before it left in the scratch starts at its work pass.
static uint64_t vorn_step_from(struct vorn_threadpool * tp, int i, int nth, uint32_t gen) {
    const struct vorn_cgraph * cgraph = tp->cgraph;
    const int32_t abort_at = tp->abort_index.load(std::memory_order_relaxed);
    if (i >= cgraph->n_nodes || (abort_at >= 0 && i >= abort_at)) {
        return vorn_step_word(gen, VORN_STEP_END, 0);
    }
    // one item for a run of small nodes (the caller's) or an empty node, one a slice otherwise
    const struct vorn_run run = vorn_run_at(cgraph, i, tp->cplan->use_ref);
    if (vorn_step_alone(cgraph, i, run, nth > 1)) {
        return vorn_step_word(gen, (uint32_t) i << 1, 1u) | VORN_STEP_CALLERS;
    }
    const bool one = run.rule == NULL && vorn_is_empty(cgraph->nodes[i]);
    uint32_t seq = (uint32_t) i << 1;
    if (!one && !tp->cplan->use_ref && vorn_step_at(cgraph, tp->cplan, nth, seq).slicing == VORN_SLICES_TWO_PASSES &&
        vorn_activations_ready(cgraph, i, nth)) {
        seq |= 1u;
    }
    return vorn_step_word(gen, seq, one ? 1u : (uint32_t) nth);
}

uint64_t vorn_graph_first_step(struct vorn_threadpool * tp, int n_threads, uint32_t gen) {
    // the step word keeps twice a node index in 24 bits
    VORN_ASSERT(tp->cgraph->n_nodes < (1 << 23));
    tp->chunk_counter.store(n_threads, std::memory_order_relaxed);
    return vorn_step_from(tp, vorn_next_computed(tp->cgraph, -1), n_threads, gen);
}

// Polls the abort callback after node `last`; true when it says stop (from
// there on nothing starts). Steps end one at a time, so calls never overlap.
static bool vorn_poll_abort(struct vorn_threadpool * tp, int last) {
    const struct vorn_cplan * cplan = tp->cplan;
    if (cplan->abort_callback == NULL || !cplan->abort_callback(cplan->abort_callback_data)) {
        return false;
    }
    tp->abort_index.store(last + 1, std::memory_order_relaxed);
    tp->status.store(VORN_STATUS_ABORTED, std::memory_order_relaxed);
    return true;
}

static void vorn_step_publish(struct vorn_threadpool * tp, uint64_t word) {
    tp->chunk_counter.store((int32_t) vorn_step_items(word), std::memory_order_relaxed);
    tp->steps_published.fetch_add(1, std::memory_order_relaxed);
    tp->step.store(word, std::memory_order_seq_cst);
    if (tp->step_sleepers.load(std::memory_order_seq_cst) != 0) {
        pthread_mutex_lock(&tp->step_mutex);
        pthread_cond_broadcast(&tp->step_cond);
        pthread_mutex_unlock(&tp->step_mutex);
    }
}

// Waits until the step word is no longer w (the publisher stores it before
// it looks for sleepers).
static void vorn_step_wait(struct vorn_threadpool * tp, uint64_t w) {
    vorn_spin_then_sleep(tp->step, w, std::memory_order_acquire, tp->step_sleepers, tp->step_mutex, tp->step_cond);
}

static void vorn_compute_node(struct vorn_compute_params * p, const struct vorn_cgraph * cgraph, const struct vorn_step & s) {
    if (s.rule != NULL) {
        s.rule->compute(p, cgraph->nodes + s.node, s.last - s.node);
    } else if (!s.empty) {
        vorn_compute_forward(p, cgraph->nodes[s.node]);
    }
}

// The step word w to publish, past its preparation when that is light: a
// product whose few activation columns are all it prepares has them
// converted here, by the thread ending the step before it, and starts at
// its work pass, without a handover between two passes. The scratch then
// holds what its nth threads' preparation would have left there.
static uint64_t vorn_step_prepared(struct vorn_threadpool * tp, uint64_t w, int nth) {
    const uint32_t seq = vorn_step_seq(w);
    if (seq == VORN_STEP_END || seq == VORN_STEP_POLL || (seq & 1u) != 0 || vorn_step_for_caller(w) ||
        vorn_step_items(w) < 2 || tp->cplan->use_ref) {
        return w;
    }
    const struct vorn_step s = vorn_step_at(tp->cgraph, tp->cplan, nth, seq);
    if (s.slicing != VORN_SLICES_TWO_PASSES || s.empty || !vorn_mul_mat_prepare_alone(tp->cgraph->nodes[s.node], nth)) {
        return w;
    }
    struct vorn_compute_params params;
    params.ith        = 0;
    params.nth        = 1;
    params.wsize      = tp->cplan->work_size;
    params.wdata      = tp->cplan->work_data;
    params.threadpool = tp->solo;
    params.use_ref    = false;
    params.pass       = VORN_PASS_PREPARE;
    vorn_compute_node(&params, tp->cgraph, s);
    return vorn_step_word(vorn_step_gen(w), seq | 1u, vorn_step_items(w));
}

// Whether thread ith may poll the abort callback itself: the callback runs
// on thread 0, the caller's thread, only (callers may keep per-thread state
// in it), and between nodes only.
static bool vorn_polls_here(const struct vorn_threadpool * tp, int ith) {
    return ith == 0 || tp->cplan->abort_callback == NULL;
}

// Ends the step whose last node is `last`: polls the abort callback (unless
// a stop is already known) and publishes the next step. Another thread than
// thread 0 hands the poll over with a poll step instead, which thread 0 ends.
static void vorn_step_end(struct vorn_threadpool * tp, int last, int nth, uint32_t gen, int ith) {
    if (!vorn_polls_here(tp, ith)) {
        tp->poll_last.store(last, std::memory_order_relaxed);
        vorn_step_publish(tp, vorn_step_word(gen, VORN_STEP_POLL, 0));
        return;
    }
    if (tp->abort_index.load(std::memory_order_relaxed) < 0) {
        vorn_poll_abort(tp, last);
    }
    vorn_step_publish(tp, vorn_step_prepared(tp, vorn_step_from(tp, vorn_next_computed(tp->cgraph, last), nth, gen), nth));
}

// Runs a run of small nodes from s on the solo record, polling the abort
// between them where this thread may; returns the last node it computed
// (the step's end polls after it).
static int vorn_run_alone(struct vorn_threadpool * tp, struct vorn_compute_params * solo, int nth, struct vorn_step s,
                          int ith) {
    const struct vorn_cgraph * cgraph = tp->cgraph;
    while (true) {
        vorn_compute_node(solo, cgraph, s);
        const int next = vorn_next_computed(cgraph, s.last);
        if (!vorn_polls_here(tp, ith) || next >= cgraph->n_nodes) {
            return s.last;
        }
        const struct vorn_step t = vorn_step_at(cgraph, tp->cplan, nth, (uint32_t) next << 1);
        if (!t.alone || vorn_poll_abort(tp, s.last)) {
            return s.last;
        }
        s = t;
    }
}

// Runs the item claimed with word c on thread ith and, if it was the step's
// last to end, ends the step.
static void vorn_run_item(struct vorn_threadpool * tp, uint64_t c, int ith) {
    const struct vorn_cgraph * cgraph = tp->cgraph;
    const struct vorn_cplan *  cplan  = tp->cplan;
    const int nth = vorn_threadpool_n_active(tp);
    const uint32_t gen = vorn_step_gen(c);
    const struct vorn_step s = vorn_step_at(cgraph, cplan, nth, vorn_step_seq(c));

    struct vorn_compute_params params;
    params.ith        = (int) vorn_step_item(c);
    params.nth        = nth;
    params.wsize      = cplan->work_size;
    params.wdata      = cplan->work_data;
    params.threadpool = tp;
    params.use_ref    = cplan->use_ref;
    params.pass       = VORN_PASS_WHOLE;

    if (s.alone) {
        if (ith != 0) {
            tp->runs_taken_over.fetch_add(1, std::memory_order_relaxed);
        }
        params.nth        = 1;
        params.threadpool = tp->solo;
        vorn_step_end(tp, vorn_run_alone(tp, &params, nth, s, ith), nth, gen, ith);
        return;
    }
    const bool two_passes = s.slicing == VORN_SLICES_TWO_PASSES && !s.empty;
    if (two_passes) {
        params.pass = s.pass == 0 ? VORN_PASS_PREPARE : VORN_PASS_WORK;
    }
    vorn_compute_node(&params, cgraph, s);

    const int32_t n_items = (int32_t) vorn_step_items(c);
    if (n_items > 1 && tp->step_done.fetch_add(1, std::memory_order_acq_rel) + 1 < n_items) {
        return;
    }
    tp->step_done.store(0, std::memory_order_relaxed);
    if (two_passes && s.pass == 0) {
        vorn_step_publish(tp, vorn_step_word(gen, vorn_step_seq(c) + 1, (uint32_t) n_items));
        return;
    }
    vorn_step_end(tp, s.last, nth, gen, ith);
}

// The loop each thread of a computation runs: claim an item of the current
// step, run it, and wait for the next step when the current one has none
// left, until the last step is over. A thread reads the graph only while it
// holds an item (the computation cannot end before the item does), so one
// that comes back after the end touches nothing the caller has let go.
void * vorn_graph_compute_thread(void * data) {
    struct vorn_compute_state * state = (struct vorn_compute_state *) data;
    struct vorn_threadpool *    tp    = state->threadpool;
    const uint32_t gen = vorn_step_gen_of(state->last_graph);

    if (tp->join_hook != nullptr) {
        tp->join_hook(state->ith, tp->join_hook_data);
    }
    while (true) {
        const uint64_t w = tp->step.load(std::memory_order_acquire);
        if (vorn_step_gen(w) != gen || vorn_step_seq(w) == VORN_STEP_END) {
            return nullptr;
        }
        if (vorn_step_seq(w) == VORN_STEP_POLL) {
            if (state->ith == 0) {
                vorn_step_end(tp, tp->poll_last.load(std::memory_order_relaxed), vorn_threadpool_n_active(tp), gen, 0);
            } else {
                vorn_step_wait(tp, w);
            }
            continue;
        }
        if (vorn_step_item(w) >= vorn_step_items(w)) {
            vorn_step_wait(tp, w);
            continue;
        }
        if (state->ith != 0 && vorn_step_for_caller(w) &&
            vorn_spin_for(tp->step, w, std::memory_order_relaxed, tp->caller_grace_ns)) {
            continue;
        }
        const uint64_t c = tp->step.fetch_add(1, std::memory_order_acq_rel);
        if (vorn_step_item(c) >= vorn_step_items(c)) {
            continue;
        }
        vorn_run_item(tp, c, state->ith);
        if (vorn_step_gen(c) != gen) {
            // an item of the computation after ours, claimed in passing
            return nullptr;
        }
    }
}

// ---------------------------------------------------------------- entry points

enum vorn_status vorn_graph_compute(struct vorn_cgraph * cgraph, struct vorn_cplan * cplan) {
    vorn_cpu_init();

    VORN_ASSERT(cplan);
    VORN_ASSERT(cplan->n_threads > 0);
    VORN_ASSERT(cplan->work_size == 0 || cplan->work_data != NULL);

    struct vorn_threadpool * tp = cplan->threadpool;
    const bool disposable = tp == NULL;
    if (disposable) {
        struct vorn_threadpool_params tpp = vorn_threadpool_params_default(cplan->n_threads);
        tp = vorn_threadpool_new_impl(&tpp, cgraph, cplan);
    } else {
        tp->cgraph = cgraph;
        tp->cplan  = cplan;
        tp->chunk_counter.store(0, std::memory_order_relaxed);
        tp->abort_index.store(-1, std::memory_order_relaxed);
        tp->status.store(VORN_STATUS_SUCCESS, std::memory_order_relaxed);
    }

    vorn_threadpool_kickoff(tp, cplan->n_threads);

    const enum vorn_status status = (enum vorn_status) tp->status.load(std::memory_order_relaxed);
    if (disposable) {
        vorn_threadpool_free(tp);
    }
    return status;
}

enum vorn_status vorn_graph_compute_with_ctx(struct vorn_context * ctx, struct vorn_cgraph * cgraph, int n_threads) {
    struct vorn_cplan cplan = vorn_graph_plan(cgraph, n_threads, NULL);
    if (cplan.work_size > 0) {
        cplan.work_data = (uint8_t *) vorn_new_buffer(ctx, cplan.work_size);
    }
    return vorn_graph_compute(cgraph, &cplan);
}
