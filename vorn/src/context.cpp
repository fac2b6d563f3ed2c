// Context memory pool: objects carved one after another, freed all at once.

#include "vorn-impl.h"

static bool g_first_init_done = false;

// The params struct arrives by value, so raising a zero mem_size below does not reach the caller's
// copy. The returned context is empty: the first vorn_new_object starts at offset 0.
vorn_context * vorn_init(struct vorn_init_params params) {
    vorn_critical_section_start();
    g_first_init_done = true;
    vorn_critical_section_end();

    vorn_context * ctx = (vorn_context *) vorn_malloc(sizeof(vorn_context));

    if (params.mem_size == 0) {
        params.mem_size = VORN_MEM_ALIGN;
    }

    if (params.mem_buffer == nullptr) {
        // Rounding up adds at most VORN_MEM_ALIGN - 1, so this bound keeps VORN_PAD from wrapping
        // to a tiny size. With an alignment of 16, a request of 100 becomes 112.
        VORN_ASSERT(params.mem_size <= SIZE_MAX - (VORN_MEM_ALIGN - 1));
        const size_t mem_size = VORN_PAD(params.mem_size, VORN_MEM_ALIGN);
        *ctx = vorn_context{};
        ctx->mem_size = mem_size;
        ctx->mem_buffer = vorn_aligned_malloc(mem_size);
        ctx->mem_buffer_owned = true;
    } else {
        *ctx = vorn_context{};
        // The size of a caller's buffer is taken as it is, since rounding it up would claim bytes
        // the caller did not offer. The buffer stays the caller's to release, and must outlive the
        // context.
        ctx->mem_size = params.mem_size;
        ctx->mem_buffer = params.mem_buffer;
        ctx->mem_buffer_owned = false;
    }
    ctx->no_alloc = params.no_alloc;
    ctx->n_objects = 0;
    ctx->objects_begin = nullptr;
    ctx->objects_end = nullptr;

    VORN_ASSERT(ctx->mem_buffer != NULL);
    VORN_ASSERT(((uintptr_t) (ctx->mem_buffer))%VORN_MEM_ALIGN == 0);
    return ctx;
}

void vorn_free(vorn_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    // The buffer goes first because its address and size are read from ctx, which the last line
    // releases.
    if (ctx->mem_buffer_owned) {
        vorn_aligned_free(ctx->mem_buffer, ctx->mem_size);
    }
    free(ctx);
}

// Only the list is forgotten: the buffer is kept and its bytes are not cleared. The next object is
// written at offset 0 again, so pointers to earlier objects must no longer be used.
void vorn_reset(vorn_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    ctx->n_objects = 0;
    ctx->objects_begin = nullptr;
    ctx->objects_end = nullptr;
}

// The last object always ends furthest into the pool, so its end is the total, headers and padding
// included.
size_t vorn_used_mem(const vorn_context * ctx) {
    return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

bool vorn_get_no_alloc(vorn_context * ctx) { return ctx->no_alloc; }
void vorn_set_no_alloc(vorn_context * ctx, bool no_alloc) { ctx->no_alloc = no_alloc; }
void * vorn_get_mem_buffer(const vorn_context * ctx) { return ctx->mem_buffer; }
size_t vorn_get_mem_size(const vorn_context * ctx) { return ctx->mem_size; }

size_t vorn_tensor_overhead(void) {
    return VORN_OBJECT_SIZE + VORN_TENSOR_SIZE;
}

// Each object is a header followed directly by its payload. With a 32-byte header and an alignment
// of 16, asking an empty pool for 100 bytes puts the header at 0, the payload at 32 with size 112,
// and the next header at 144. When the object does not fit, the result is null and the pool is
// unchanged.
struct vorn_object * vorn_new_object(vorn_context * ctx, enum vorn_object_type type, size_t size) {
    struct vorn_object * obj_cur = ctx->objects_end;
    const size_t cur_end = obj_cur == nullptr ? 0 : obj_cur->offs + obj_cur->size;

    VORN_ASSERT(size <= SIZE_MAX - (VORN_MEM_ALIGN - 1));
    const size_t size_needed = VORN_PAD(size, VORN_MEM_ALIGN);

    // The three checks build on one another: this one makes cur_end + size_needed valid for the
    // second, which makes the full sum valid for the third. Reordering them could let a wrapped
    // sum pass as small.
    if (cur_end > SIZE_MAX - size_needed) {
        VORN_LOG_WARN("%s: overflow detected in cur_end (%zu) + size_needed (%zu)\n", "vorn_new_object", cur_end, size_needed);
        return nullptr;
    }
    if (cur_end + size_needed > SIZE_MAX - VORN_OBJECT_SIZE) {
        VORN_LOG_WARN("%s: overflow detected in cur_end (%zu) + size_needed (%zu) + VORN_OBJECT_SIZE (%zu)\n",
                      "vorn_new_object", cur_end, size_needed, VORN_OBJECT_SIZE);
        return nullptr;
    }
    if (cur_end + size_needed + VORN_OBJECT_SIZE > ctx->mem_size) {
        VORN_LOG_WARN("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                      "vorn_new_object", cur_end + size_needed + VORN_OBJECT_SIZE, ctx->mem_size);
        return nullptr;
    }

    char * const mem_buffer = (char *) ctx->mem_buffer;
    struct vorn_object * const obj_new = (struct vorn_object *) (mem_buffer + cur_end);
    *obj_new = vorn_object{};
    // The offset counts from the start of the buffer and points at the payload, not at this
    // header.
    obj_new->offs = cur_end + VORN_OBJECT_SIZE;
    obj_new->size = size_needed;
    obj_new->next = nullptr;
    obj_new->type = type;

    VORN_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%VORN_MEM_ALIGN == 0);

    // Appending keeps the list in address order, which vorn_used_mem relies on when it looks at
    // the last object alone.
    if (obj_cur != nullptr) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;
    return obj_new;
}

void * vorn_new_buffer(vorn_context * ctx, size_t nbytes) {
    struct vorn_object * obj = vorn_new_object(ctx, VORN_OBJECT_TYPE_WORK_BUFFER, nbytes);
    VORN_ASSERT(obj != NULL);  // the pool has already said why
    return (char *) ctx->mem_buffer + obj->offs;
}

vorn_tensor * vorn_get_first_tensor(const vorn_context * ctx) {
    for (struct vorn_object * obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
        if (obj->type == VORN_OBJECT_TYPE_TENSOR) {
            return (vorn_tensor *) ((char *) ctx->mem_buffer + obj->offs);
        }
    }
    return nullptr;
}

// Steps back from the tensor to its header, so the tensor must be the start of a payload in this
// context's pool. A tensor from elsewhere would have unrelated bytes read as a header.
vorn_tensor * vorn_get_next_tensor(const vorn_context * ctx, vorn_tensor * tensor) {
    struct vorn_object * obj = (struct vorn_object *) ((char *) tensor - VORN_OBJECT_SIZE);
    for (obj = obj->next; obj != nullptr; obj = obj->next) {
        if (obj->type == VORN_OBJECT_TYPE_TENSOR) {
            return (vorn_tensor *) ((char *) ctx->mem_buffer + obj->offs);
        }
    }
    return nullptr;
}

// A linear scan in creation order: if two tensors share a name, the older one is returned.
vorn_tensor * vorn_get_tensor(vorn_context * ctx, const char * name) {
    for (vorn_tensor * t = vorn_get_first_tensor(ctx); t != nullptr; t = vorn_get_next_tensor(ctx, t)) {
        if (strcmp(t->name, name) == 0) {
            return t;
        }
    }
    return nullptr;
}

// Zero when the context holds no tensors.
size_t vorn_get_max_tensor_size(const vorn_context * ctx) {
    size_t max_size = 0;
    for (vorn_tensor * t = vorn_get_first_tensor(ctx); t != nullptr; t = vorn_get_next_tensor(ctx, t)) {
        const size_t bytes = vorn_nbytes(t);
        max_size = bytes > max_size ? bytes : max_size;
    }
    return max_size;
}

void vorn_print_object(const struct vorn_object * obj) {
    VORN_LOG_INFO(" - vorn_object: type = %d, offset = %zu, size = %zu, next = %p\n",
                  obj->type, obj->offs, obj->size, (const void *) obj->next);
}

void vorn_print_objects(const vorn_context * ctx) {
    VORN_LOG_INFO("%s: objects in context %p:\n", "vorn_print_objects", (const void *) ctx);
    for (struct vorn_object * obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
        vorn_print_object(obj);
    }
    VORN_LOG_INFO("%s: --- end ---\n", "vorn_print_objects");
}
