// Key/value caches (cells with positions and sequence sets over two 1-D
// tensors in a backend buffer) and the decoder input batch.

#include "olvex-impl.h"

#include <algorithm>
#include <limits>

// Tracks which cells of two backend tensors, k and v, are in use, and prepares the token batches
// that fill them. After init has sized the cells and allocated the buffer,
// olvex_kv_cache_find_slot claims adjacent free cells for a batch, while the sequence functions
// share or release cells by editing their sequence sets, leaving tensor data alone. A negative
// position marks a cell as free. The shared cursor, head, is where the next search begins and,
// after a successful one, where the batch was placed.
bool olvex_kv_cache_init(olvex_kv_cache & cache, vorn_backend_t backend, vorn_type type,
                         int64_t n_state, int64_t n_layer, int n_ctx) {
    // An earlier buffer must go first, because its pointer is overwritten below and the memory
    // would leak.
    olvex_kv_cache_free(cache);

    cache.generation++;
    // Room for two tensor records only, as no_alloc keeps the data out of it. k and v point into
    // this vector, so it must not be resized while they are in use.
    cache.ctx_buf.resize(2 * vorn_tensor_overhead());
    cache.head = 0;
    cache.size = (uint32_t) n_ctx;
    cache.n    = 0;
    // resize alone would keep the positions and sequence sets left by an earlier init.
    cache.cells.clear();
    cache.cells.resize(n_ctx);

    vorn_init_params params = {
        /*.mem_size   =*/ cache.ctx_buf.size(),
        /*.mem_buffer =*/ cache.ctx_buf.data(),
        /*.no_alloc   =*/ true,
    };
    vorn_context * ctx = vorn_init(params);
    if (ctx == nullptr) {
        OLVEX_LOG_ERROR("%s: failed to allocate memory for the kv cache context\n", __func__);
        return false;
    }

    const int64_t n_elements = n_state * n_layer * n_ctx;
    cache.k = vorn_new_tensor_1d(ctx, type, n_elements);
    cache.v = vorn_new_tensor_1d(ctx, type, n_elements);

    cache.buffer = vorn_backend_alloc_ctx_tensors(ctx, backend);
    if (cache.buffer == nullptr) {
        OLVEX_LOG_ERROR("%s: failed to allocate memory for the kv cache\n", __func__);
        vorn_free(ctx);
        cache.k = nullptr;
        cache.v = nullptr;
        return false;
    }

    vorn_backend_buffer_clear(cache.buffer, 0);
    // The tensor records stay in ctx_buf after the context is gone.
    vorn_free(ctx);
    return true;
}

void olvex_kv_cache_free(olvex_kv_cache & cache) {
    if (cache.buffer != nullptr) {
        vorn_backend_buffer_free(cache.buffer);
        cache.buffer = nullptr;
    }
    cache.k = nullptr;
    cache.v = nullptr;
}

void olvex_kv_cache_clear(olvex_kv_cache & cache) {
    for (auto & cell : cache.cells) {
        cell.pos = -1;
        cell.seq_id.clear();
    }
    cache.head = 0;
    if (cache.buffer != nullptr) {
        vorn_backend_buffer_clear(cache.buffer, 0);
    }
}

void olvex_kv_cache_seq_rm(olvex_kv_cache & cache, olvex_seq_id seq_id, olvex_pos p0, olvex_pos p1) {
    uint32_t new_head = cache.size;

    // A negative bound leaves its side open, and p1 is exclusive: p0=4, p1=-1 covers position 4
    // and up. Raising p0 to 0 also makes the loop skip free cells, whose position is -1.
    if (p0 < 0) p0 = 0;
    if (p1 < 0) p1 = std::numeric_limits<olvex_pos>::max();

    for (uint32_t i = 0; i < cache.size; ++i) {
        auto & cell = cache.cells[i];
        if (cell.pos < p0 || cell.pos >= p1) {
            continue;
        }
        // A negative seq_id empties the cell for all sequences; otherwise the cell stays occupied
        // while another sequence still holds it.
        if (seq_id < 0) {
            cell.seq_id.clear();
        } else if (cell.has_seq_id(seq_id)) {
            cell.seq_id.erase(seq_id);
        } else {
            continue;
        }
        if (cell.seq_id.empty()) {
            cell.pos = -1;
            if (new_head == cache.size) {
                new_head = i;
            }
        }
    }

    // The next slot search starts at the lowest free cell known, never past
    // one: removing sequences one after another (a beam's step undone) would
    // otherwise leave the search after the last one's cell, and the cache
    // would spread over cells it does not need, every step's attention
    // reading them all.
    if (new_head < cache.head) {
        cache.head = new_head;
    }
}

// The destination joins the source's cells instead of getting copies, so a shared cell becomes
// free only once its last sequence is removed.
void olvex_kv_cache_seq_cp(olvex_kv_cache & cache, olvex_seq_id seq_src, olvex_seq_id seq_dst, olvex_pos p0, olvex_pos p1) {
    if (p0 < 0) p0 = 0;
    if (p1 < 0) p1 = std::numeric_limits<olvex_pos>::max();

    cache.head = 0;
    for (uint32_t i = 0; i < cache.size; ++i) {
        auto & cell = cache.cells[i];
        if (cell.has_seq_id(seq_src) && cell.pos >= p0 && cell.pos < p1) {
            cell.seq_id.insert(seq_dst);
        }
    }
}

bool olvex_kv_cache_find_slot(olvex_kv_cache & cache, const olvex_batch & batch) {
    const uint32_t n_ctx    = cache.size;
    const uint32_t n_tokens = batch.n_tokens;

    if (n_tokens > n_ctx) {
        OLVEX_LOG_ERROR("%s: n_tokens=%d > n_ctx=%d\n", __func__, n_tokens, n_ctx);
        return false;
    }
    if (n_tokens == 0) {
        if (cache.head > n_ctx) {
            cache.head = 0;
        }
        return true;
    }

    uint32_t n_tested = 0;
    for (;;) {
        if (cache.head + n_tokens > n_ctx) {
            // The tail is too short, so its cells count as tested: with 8 cells, head 6 and 3
            // tokens, 2 are added and the search restarts at cell 0.
            n_tested += n_ctx - cache.head;
            cache.head = 0;
            continue;
        }

        bool found = true;
        for (uint32_t i = 0; i < n_tokens; ++i) {
            if (cache.cells[cache.head + i].pos >= 0) {
                found = false;
                // Any run that includes this occupied cell would fail too, so the search resumes
                // just after it.
                cache.head += i + 1;
                n_tested   += i + 1;
                break;
            }
        }
        if (found) {
            break;
        }
        if (n_tested >= n_ctx) {
            // Nothing has been claimed at this point; a failed search changes only head.
            return false;
        }
    }

    for (uint32_t i = 0; i < n_tokens; ++i) {
        auto & cell = cache.cells[cache.head + i];
        cell.pos = batch.pos[i];
        for (int32_t j = 0; j < batch.n_seq_id[i]; ++j) {
            cell.seq_id.insert(batch.seq_id[i][j]);
        }
    }
    return true;
}

int32_t olvex_kv_cache_cell_max(const olvex_kv_cache & cache) {
    if (cache.size == 0) {
        return 1;
    }
    // Stopping before cell 0 keeps the unsigned index from wrapping. With cells 0, 1 and 5 in use
    // the result is 6, gaps included.
    for (uint32_t i = cache.size - 1; i > 0; --i) {
        if (cache.cells[i].pos >= 0 && !cache.cells[i].seq_id.empty()) {
            return (int32_t) i + 1;
        }
    }
    return 1;
}

olvex_batch olvex_batch_init(int32_t n_tokens, int32_t n_seq_max) {
    olvex_batch batch;
    batch.n_tokens = 0;
    batch.token    = new olvex_token[n_tokens]();
    batch.pos      = new olvex_pos[n_tokens]();
    batch.n_seq_id = new int32_t[n_tokens]();
    // The extra entry holds a null end marker, which lets olvex_batch_free find the end without
    // knowing the capacity; n_tokens is only the fill count.
    batch.seq_id   = new olvex_seq_id *[n_tokens + 1];
    for (int32_t i = 0; i < n_tokens; ++i) {
        batch.seq_id[i] = new olvex_seq_id[n_seq_max]();
    }
    batch.seq_id[n_tokens] = nullptr;
    batch.logits   = new int8_t[n_tokens]();
    return batch;
}

void olvex_batch_free(olvex_batch & batch) {
    delete[] batch.token;
    delete[] batch.pos;
    delete[] batch.n_seq_id;
    if (batch.seq_id != nullptr) {
        for (int32_t i = 0; batch.seq_id[i] != nullptr; ++i) {
            delete[] batch.seq_id[i];
        }
    }
    delete[] batch.seq_id;
    delete[] batch.logits;
    batch = olvex_batch();
}

// The batch needs capacity for n_tokens entries. Three tokens with n_past 10 get positions 10, 11
// and 12, and only the last asks for logits. Null tokens leave batch.token as it is.
void olvex_batch_prep_legacy(olvex_batch & batch, const olvex_token * tokens, int n_tokens, int n_past, int seq_id) {
    batch.n_tokens = n_tokens;
    for (int i = 0; i < n_tokens; ++i) {
        if (tokens != nullptr) {
            batch.token[i] = tokens[i];
        }
        batch.pos[i]       = n_past + i;
        batch.n_seq_id[i]  = 1;
        batch.seq_id[i][0] = seq_id;
        batch.logits[i]    = 0;
    }
    if (n_tokens > 0) {
        batch.logits[n_tokens - 1] = 1;
    }
}
