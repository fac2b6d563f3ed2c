// Loading settings, the backends of a state, and the creation and release
// of states: caches, masks, batch, decoders and the four reserved schedulers.

#include "olvex-impl.h"

#ifdef VORN_USE_BLAS
#include "vorn-blas.h"
#endif

#include <exception>
#include <new>
#include <stdexcept>

// The values are positional: the names beside them are only comments, so they must follow the
// order in which the struct declares its fields. A field added or moved there shifts the values
// here. The memory size works out as 1024 * 1024 * 128 = 134217728 bytes.
struct olvex_context_params olvex_context_default_params(void) {
    olvex_context_params result = {
        /*.use_gpu              =*/ true,
        /*.flash_attn           =*/ true,
        /*.gpu_device           =*/ 0,
        /*.dtw_token_timestamps =*/ false,
        /*.dtw_aheads_preset    =*/ OLVEX_AHEADS_NONE,
        /*.dtw_n_top            =*/ -1,
        /*.dtw_aheads           =*/ { 0, nullptr },
        /*.dtw_mem_size         =*/ 1024 * 1024 * 128,
        /*.allow_no_weights     =*/ false,
    };
    return result;
}

// The caller owns the result and returns it through olvex_free_context_params. It is null when the
// allocation fails, because nothrow new reports that without an exception.
struct olvex_context_params * olvex_context_default_params_by_ref(void) {
    auto * result = new (std::nothrow) olvex_context_params;
    if (result != nullptr) {
        *result = olvex_context_default_params();
    }
    return result;
}

void olvex_free_context_params(struct olvex_context_params * params) {
    delete params;
}

namespace {

// Integrated GPUs count too, so they take up numbers in the gpu_device selection below.
bool is_gpu(vorn_backend_dev_t dev) {
    const auto type = vorn_backend_dev_type(dev);
    return type == VORN_BACKEND_DEVICE_TYPE_GPU || type == VORN_BACKEND_DEVICE_TYPE_IGPU;
}

// The GPU the weights were placed for; null when none is chosen. failed is
// set when the chosen device's backend cannot be made.
vorn_backend_t olvex_backend_init_gpu(const olvex_context_params & params, bool & failed) {
    failed = false;
    vorn_backend_dev_t dev = nullptr;

    // cnt numbers GPU devices only, so gpu_device is not an index into the full device list. With
    // the devices CPU, GPU, GPU and gpu_device = 1, the first GPU is seen at cnt 0 and passed
    // over, the second matches at cnt 1, and the increment to 2 ends the loop.
    int cnt = 0;
    if (params.use_gpu) {
        for (size_t i = 0; i < vorn_backend_dev_count(); ++i) {
            vorn_backend_dev_t dev_cur = vorn_backend_dev_get(i);
            OLVEX_LOG_INFO("%s: device %zu: %s (type: %d)\n", __func__, i, vorn_backend_dev_name(dev_cur),
                           (int) vorn_backend_dev_type(dev_cur));
            if (is_gpu(dev_cur)) {
                OLVEX_LOG_INFO("%s: found GPU device %zu: %s (type: %d, cnt: %d)\n", __func__, i,
                               vorn_backend_dev_name(dev_cur), (int) vorn_backend_dev_type(dev_cur), cnt);
                if (cnt == params.gpu_device) {
                    dev = dev_cur;
                }
                if (++cnt > params.gpu_device) {
                    break;
                }
            }
        }
    }

    // Reached when use_gpu is off and also when gpu_device is beyond the last GPU. failed stays
    // false, so the caller carries on with the other backends.
    if (dev == nullptr) {
        OLVEX_LOG_INFO("%s: no GPU found\n", __func__);
        return nullptr;
    }

    OLVEX_LOG_INFO("%s: using %s backend\n", __func__, vorn_backend_dev_name(dev));
    vorn_backend_t result = vorn_backend_dev_init(dev, nullptr);
    if (result == nullptr) {
        OLVEX_LOG_ERROR("%s: failed to initialize %s backend\n", __func__, vorn_backend_dev_name(dev));
        failed = true;
    }
    return result;
}

void free_backends(std::vector<vorn_backend_t> & backends) {
    for (vorn_backend_t b : backends) {
        vorn_backend_free(b);
    }
    backends.clear();
}

} // namespace

// Builds the list in a fixed order: the chosen GPU, the accelerators that start, then the CPU. An
// empty list means the chosen GPU failed, since success includes at least the CPU. The caller owns
// the backends and frees them with free_backends.
std::vector<vorn_backend_t> olvex_backend_init(const olvex_context_params & params) {
    vorn_log_callback log_cb = nullptr;
    void * log_ud = nullptr;
    olvex_log_get(&log_cb, &log_ud);
    vorn_log_set(log_cb, log_ud);

    std::vector<vorn_backend_t> result;

    // The weights already sit in the chosen GPU's memory: without its
    // backend nothing could compute with them.
    bool gpu_failed = false;
    if (vorn_backend_t gpu = olvex_backend_init_gpu(params, gpu_failed)) {
        result.push_back(gpu);
    } else if (gpu_failed) {
        return result;
    }

    for (size_t i = 0; i < vorn_backend_dev_count(); ++i) {
        vorn_backend_dev_t dev = vorn_backend_dev_get(i);
        if (vorn_backend_dev_type(dev) != VORN_BACKEND_DEVICE_TYPE_ACCEL) {
            continue;
        }
        OLVEX_LOG_INFO("%s: using %s backend\n", __func__, vorn_backend_dev_name(dev));
        vorn_backend_t backend = vorn_backend_dev_init(dev, nullptr);
        if (backend == nullptr) {
            OLVEX_LOG_ERROR("%s: failed to initialize %s backend\n", __func__, vorn_backend_dev_name(dev));
            // An accelerator is optional: one that fails is logged and left out, while a failed
            // GPU or CPU ends the whole setup.
            continue;
        }
        result.push_back(backend);
    }

    vorn_backend_t cpu = vorn_backend_init_by_type(VORN_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (cpu == nullptr) {
        // The exception keeps the list from reaching the caller, so the backends made so far have
        // to be freed here. olvex_init_state catches the exception and returns null.
        free_backends(result);
        throw std::runtime_error("failed to initialize CPU backend");
    }
    result.push_back(cpu);
    return result;
}

void olvex_blas_shared_init(olvex_context & ctx) {
#ifdef VORN_USE_BLAS
    vorn_tensor * te = ctx.model.d_te;
    if (te == nullptr || te->type == VORN_TYPE_F32 || te->buffer == nullptr || !vorn_backend_buffer_is_host(te->buffer)) {
        return;  // nothing any BLAS backend would widen
    }
    vorn_blas_shared_t shared = vorn_blas_shared_new();
    // If the tensor cannot be added, the shared object is dropped and a null pointer is stored.
    // olvex_blas_shared_attach then does nothing, and states are still created.
    if (shared != nullptr && !vorn_blas_shared_add(shared, te)) {
        vorn_blas_shared_free(shared);
        shared = nullptr;
    }
    ctx.blas_shared = shared;
#else
    (void) ctx;
#endif
}

void olvex_blas_shared_attach(const olvex_context & ctx, const std::vector<vorn_backend_t> & backends) {
#ifdef VORN_USE_BLAS
    if (ctx.blas_shared == nullptr) {
        return;
    }
    for (vorn_backend_t b : backends) {
        if (vorn_backend_is_blas(b)) {
            vorn_backend_blas_set_shared(b, static_cast<vorn_blas_shared_t>(ctx.blas_shared));
        }
    }
#else
    (void) ctx;
    (void) backends;
#endif
}

void olvex_blas_shared_release(olvex_context & ctx) {
#ifdef VORN_USE_BLAS
    vorn_blas_shared_free(static_cast<vorn_blas_shared_t>(ctx.blas_shared));
#endif
    // With the pointer cleared, a later olvex_blas_shared_attach returns at its null check.
    ctx.blas_shared = nullptr;
}

namespace {

// Decimal megabytes, keys and values together: two tensors of 30000000 bytes each give 60.00.
double cache_mb(const olvex_kv_cache & cache) {
    return (vorn_nbytes(cache.k) + vorn_nbytes(cache.v)) / 1e6;
}

// The decode scheduler's worst case: every position of the text context.
void fill_worst_case_batch(olvex_batch & batch, int n_tokens) {
    // All positions belong to sequence 0 and only the last asks for logits: for 448 tokens,
    // positions 0 to 447 with the flag set at 447. The batch must have room for n_tokens, which
    // must be at least 1 because of the write after the loop.
    batch.n_tokens = n_tokens;
    for (int i = 0; i < n_tokens; ++i) {
        batch.pos[i]       = i;
        batch.n_seq_id[i]  = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i]    = 0;
    }
    batch.logits[n_tokens - 1] = 1;
}

// Fills the state step by step and returns false at the first failure without undoing anything.
// olvex_init_state then hands the partly built state to olvex_free_state.
bool init_state(olvex_context & ctx, olvex_state & state) {
    const char * fn = "olvex_init_state";
    const olvex_hparams & hp = ctx.model.hparams;

    state.backends = olvex_backend_init(ctx.params);
    if (state.backends.empty()) {
        OLVEX_LOG_ERROR("%s: olvex_backend_init() failed\n", fn);
        return false;
    }
    olvex_blas_shared_attach(ctx, state.backends);
    state.parallel.bind(state.backends);
    // The GPU when one was chosen, otherwise the first accelerator that started, otherwise the
    // CPU. The caches and the alignment masks are placed on it.
    vorn_backend_t first = state.backends[0];

    // Records that the cache made next is sized for one decoder. When a window needs more,
    // ready_self_cache compares against this number and replaces the cache: five decoders get 5 +
    // 2 = 7 times the one-decoder cells.
    state.kv_self_n_decoders = 1;

    if (!olvex_kv_cache_init(state.kv_self, first, ctx.itype, hp.n_text_state, hp.n_text_layer,
                             (int) olvex_pad_ctx(hp.n_text_ctx))) {
        OLVEX_LOG_ERROR("%s: olvex_kv_cache_init() failed for self-attention cache\n", fn);
        return false;
    }
    OLVEX_LOG_INFO("%s: kv self size  = %7.2f MB\n", fn, cache_mb(state.kv_self));

    if (!olvex_kv_cache_init(state.kv_cross, first, ctx.itype, hp.n_text_state, hp.n_text_layer,
                             (int) olvex_pad_ctx(hp.n_audio_ctx))) {
        OLVEX_LOG_ERROR("%s: olvex_kv_cache_init() failed for cross-attention cache\n", fn);
        return false;
    }
    OLVEX_LOG_INFO("%s: kv cross size = %7.2f MB\n", fn, cache_mb(state.kv_cross));

    if (!olvex_kv_cache_init(state.kv_pad, first, ctx.itype, hp.n_audio_state, 1,
                             (int) olvex_pad_ctx(hp.n_audio_ctx))) {
        OLVEX_LOG_ERROR("%s: olvex_kv_cache_init() failed for padding cache\n", fn);
        return false;
    }
    OLVEX_LOG_INFO("%s: kv pad  size  = %7.2f MB\n", fn, cache_mb(state.kv_pad));

    if (ctx.params.dtw_token_timestamps) {
        if (!aheads_masks_init(ctx.params, hp, state.aheads_masks, first)) {
            OLVEX_LOG_ERROR("%s: aheads_masks_init() failed for alignment heads masks\n", fn);
            return false;
        }
        OLVEX_LOG_INFO("%s: alignment heads masks size = %ld B\n", fn, (long) aheads_masks_nbytes(state.aheads_masks));
    }

    const int n_vocab = ctx.vocab.n_vocab;
    // Room for one row of n_vocab values per text position. The casts make the product size_t, so
    // it cannot overflow int. reserve only sets capacity; the vector stays empty.
    state.logits.reserve((size_t) n_vocab * (size_t) hp.n_text_ctx);

    state.batch = olvex_batch_init(hp.n_text_ctx, 8);

    // Only decoder 0 gets its buffers up front. The others receive theirs when decode_prompt
    // copies its probabilities and logits to them.
    olvex_decoder & decoder = state.decoders[0];
    decoder.sequence.tokens.reserve(hp.n_text_ctx);
    decoder.probs.reserve(n_vocab);
    decoder.logits.reserve(n_vocab);
    decoder.logprobs.reserve(n_vocab);
    decoder.logits_id.reserve(n_vocab);
    // The fixed seed makes decoder 0 of every new state start from the same random sequence.
    decoder.rng = std::mt19937(0);

    struct sched_entry {
        olvex_sched & sched;
        std::function<vorn_cgraph *()> build;
        const char * fail_msg;
        const char * size_msg;
    };
    // The closures run only when the loop below passes them on, and they use the state by
    // reference. The decode one writes into state.batch, so olvex_batch_init has to come first.
    sched_entry entries[] = {
        { state.sched_conv,   [&] { return olvex_build_graph_conv(ctx, state); },
          "%s: failed to init conv allocator\n",    "%s: compute buffer (conv)   = %7.2f MB\n" },
        { state.sched_encode, [&] { return olvex_build_graph_encoder(ctx, state); },
          "%s: failed to init encoder allocator\n", "%s: compute buffer (encode) = %7.2f MB\n" },
        { state.sched_cross,  [&] { return olvex_build_graph_cross(ctx, state); },
          "%s: failed to init cross allocator\n",   "%s: compute buffer (cross)  = %7.2f MB\n" },
        { state.sched_decode, [&] {
              fill_worst_case_batch(state.batch, hp.n_text_ctx);
              return olvex_build_graph_decoder(ctx, state, state.batch, ctx.params.dtw_token_timestamps, true);
          },
          "%s: failed to init decoder allocator\n", "%s: compute buffer (decode) = %7.2f MB\n" },
    };
    // Both messages are format strings: fail_msg takes only the function name, size_msg the name
    // and then a double, which the division by 1e6 yields. An entry can be used once, as its
    // closure is moved out.
    for (auto & e : entries) {
        if (!olvex_sched_graph_init(e.sched, state.backends, std::move(e.build))) {
            olvex_log_internal(VORN_LOG_LEVEL_ERROR, e.fail_msg, fn);
            return false;
        }
        olvex_log_internal(VORN_LOG_LEVEL_INFO, e.size_msg, fn, olvex_sched_size(e.sched) / 1e6);
    }
    return true;
}

} // namespace

olvex_state * olvex_init_state(olvex_context * ctx) {
    if (ctx == nullptr) {
        OLVEX_LOG_ERROR("%s: no context\n", __func__);
        return nullptr;
    }
    // Declared outside the try block so that a failure after the allocation can still free the
    // state. If the allocation itself throws, it stays null, which olvex_free_state accepts.
    olvex_state * state = nullptr;
    try {
        state = new olvex_state;
        if (init_state(*ctx, *state)) {
            return state;
        }
    } catch (const std::exception & e) {
        OLVEX_LOG_ERROR("%s: %s\n", __func__, e.what());
    } catch (...) {
        OLVEX_LOG_ERROR("%s: unknown error\n", __func__);
    }
    olvex_free_state(state);
    return nullptr;
}

// Also serves states whose setup stopped midway, so each release here has to cope with a member
// that was never set up.
void olvex_free_state(olvex_state * state) {
    if (state == nullptr) {
        return;
    }
    // The caches and schedulers were set up on this state's backends, so they are released before
    // free_backends.
    olvex_kv_cache_free(state->kv_self);
    olvex_kv_cache_free(state->kv_cross);
    olvex_kv_cache_free(state->kv_pad);

    olvex_batch_free(state->batch);

    olvex_sched_free(state->sched_conv);
    olvex_sched_free(state->sched_encode);
    olvex_sched_free(state->sched_cross);
    olvex_sched_free(state->sched_decode);

    // The helper was bound to these backends in init_state and has to let go of them before they
    // are freed.
    state->parallel.release();
    free_backends(state->backends);

    aheads_masks_free(state->aheads_masks);

    // The context is released through the function stored beside it, so this code needs no
    // knowledge of its type. Both pointers must be set for the call to happen.
    if (state->vad_context != nullptr && state->vad_context_free != nullptr) {
        state->vad_context_free(state->vad_context);
    }
    state->vad_context = nullptr;

    delete state;
}
