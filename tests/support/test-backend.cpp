/*
 * Implements devices and backends whose behaviour is set by options, filling the framework's
 * interface records with plain functions that find their object through the context pointer. A
 * device answers the questions about support, memory and offload, and starts backends. A backend
 * logs its calls, then computes a graph either with another backend's kernels or node by node with
 * the interpreter. The interpreter reads and writes single elements as floats, which is slow but
 * gives simple reference results. Work is finished before a call returns, so events and
 * synchronisation have only to be recorded.
 */
#include "test-backend.h"

#include <cmath>
#include <cstring>
#include <random>

namespace {

// ---------------------------------------------------------------- interpreter

float load(const vorn_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    // Strides are in bytes and indexes in elements, so permuted tensors and views with gaps read
    // correctly. With nb[0] = 4 and nb[1] = 40, element (2, 3, 0, 0) lies 8 + 120 = 128 bytes in.
    // The data must be host-addressable.
    const char * p = (const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    switch (t->type) {
        case VORN_TYPE_F32: return *(const float *) p;
        case VORN_TYPE_F16: return vorn_fp16_to_fp32(*(const vorn_fp16_t *) p);
        // Used for the expert ids of MUL_MAT_ID. A float holds integers exactly up to 2^24, far
        // above such an index.
        case VORN_TYPE_I32: return (float) *(const int32_t *) p;
        default: VORN_ABORT("test interpreter: type %s", vorn_type_name(t->type));
    }
}

// Takes no I32, unlike load: results are F32 or F16.
void store(vorn_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3, float v) {
    char * p = (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    switch (t->type) {
        case VORN_TYPE_F32: *(float *) p = v; break;
        case VORN_TYPE_F16: *(vorn_fp16_t *) p = vorn_fp32_to_fp16(v); break;
        default: VORN_ABORT("test interpreter: type %s", vorn_type_name(t->type));
    }
}

// Dimension 0 runs fastest. The copy operators rely on this order when they number the source
// elements. A dimension of size zero gives no calls.
template <typename F>
void for_each(const vorn_tensor * t, F f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) f(i0, i1, i2, i3);
}

// The default case is division, so pass only the four operators that test_compute_node sends here.
float binary(vorn_op op, float a, float b) {
    switch (op) {
        case VORN_OP_ADD: return a + b;
        case VORN_OP_SUB: return a - b;
        case VORN_OP_MUL: return a * b;
        default:          return a / b;
    }
}

// ---------------------------------------------------------------- device

test_device * device_of(vorn_backend_dev_t dev) {
    // The test_device constructor put its own address in the context.
    return (test_device *) dev->context;
}

const char * dev_name(vorn_backend_dev_t dev) { return device_of(dev)->opts.name.c_str(); }
const char * dev_description(vorn_backend_dev_t) { return "test device"; }
void dev_memory(vorn_backend_dev_t, size_t * free, size_t * total) { *free = 0; *total = 0; }
enum vorn_backend_dev_type dev_type(vorn_backend_dev_t dev) { return device_of(dev)->opts.type; }

void dev_props(vorn_backend_dev_t dev, struct vorn_backend_dev_props * props) {
    props->name = dev_name(dev);
    props->description = dev_description(dev);
    props->type = dev_type(dev);
    // Of the caps only events is written here; the rest keep what the caller put there.
    props->caps.events = device_of(dev)->opts.events;
}

vorn_backend_t dev_init(vorn_backend_dev_t dev, const char *) {
    // Allocated on the heap and released by backend_free through the interface's free slot.
    return (new test_backend(device_of(dev)))->get();
}

vorn_backend_buffer_type_t dev_buffer_type(vorn_backend_dev_t dev) {
    return device_of(dev)->buft();
}

vorn_backend_buffer_t dev_from_ptr(vorn_backend_dev_t, void * ptr, size_t size, size_t) {
    return vorn_backend_cpu_buffer_from_ptr(ptr, size);
}

// The tests run from strongest to weakest. Claims win over everything, then the kernels or
// interpreter must know the operator, then it must be in ops, and last the supports filter may
// refuse it.
bool dev_supports_op(vorn_backend_dev_t dev, const vorn_tensor * op) {
    const test_device_options & o = device_of(dev)->opts;
    if (o.claims.count(op->op)) {
        return true;
    }
    if (o.compute_with ? !vorn_backend_supports_op(o.compute_with, op) : !test_interpreter_knows(op)) {
        return false;
    }
    const bool layout = op->op == VORN_OP_NONE || op->op == VORN_OP_VIEW || op->op == VORN_OP_RESHAPE ||
                        op->op == VORN_OP_PERMUTE || op->op == VORN_OP_TRANSPOSE;
    // An empty set means no restriction, and layout operators pass regardless. With ops =
    // {MUL_MAT}, a VIEW is accepted and an ADD refused.
    if (!layout && !o.ops.empty() && !o.ops.count(op->op)) {
        return false;
    }
    return !o.supports || o.supports(op);
}

bool dev_supports_buft(vorn_backend_dev_t dev, vorn_backend_buffer_type_t buft) {
    test_device * d = device_of(dev);
    if (buft == d->buft()) {
        return true;
    }
    // A device with memory of its own takes host buffers only if reads_host is set.
    return (d->opts.host_memory || d->opts.reads_host) && vorn_backend_buft_is_host(buft);
}

bool dev_offload_op(vorn_backend_dev_t dev, const vorn_tensor * op) {
    const test_device_options & o = device_of(dev)->opts;
    return o.offload && o.offload(op);
}

// Wraps the framework's event, whose context points back to the wrapper so that later calls can
// reach the count and free the whole object.
struct test_event {
    vorn_backend_event event;
    int records = 0;
};

vorn_backend_event_t dev_event_new(vorn_backend_dev_t dev) {
    // Counts events alive, not events ever made: dev_event_free lowers it, so a test can check
    // that it returns to zero.
    device_of(dev)->events_made++;
    test_event * e = new test_event;
    e->event.device = dev;
    e->event.context = e;
    return &e->event;
}

void dev_event_free(vorn_backend_dev_t dev, vorn_backend_event_t event) {
    device_of(dev)->events_made--;
    // Deletes through the context, because the wrapper is what was allocated, not the inner event.
    delete (test_event *) event->context;
}

// Nothing to wait for, since computation has finished by the time an event is recorded.
void dev_event_synchronize(vorn_backend_dev_t, vorn_backend_event_t) {}

// ---------------------------------------------------------------- backend

const char * backend_name(vorn_backend_t b) { return test_backend::of(b)->device->opts.name.c_str(); }
void backend_free(vorn_backend_t b) { delete test_backend::of(b); }

void backend_synchronize(vorn_backend_t b) { test_backend::of(b)->calls.push_back("sync"); }

enum vorn_status backend_graph_compute(vorn_backend_t b, vorn_cgraph * graph) {
    test_backend * tb = test_backend::of(b);
    std::vector<std::string> names;
    for (int i = 0; i < graph->n_nodes; i++) {
        names.push_back(graph->nodes[i]->name);
    }
    // Nodes a, b, c give "compute:a..c", a single node a gives "compute:a..a", and an empty graph
    // gives "compute:".
    tb->calls.push_back("compute:" + (names.empty() ? std::string() : names.front() + ".." + names.back()));
    // Taken before the push, so the first call is number 0. The default fail_at of -1 therefore
    // matches no call.
    const int call = (int) tb->graphs.size();
    tb->graphs.push_back(names);
    // The failing call is already in the records but computes nothing, so its nodes keep their old
    // data.
    if (call == tb->fail_at) {
        return tb->fail_status;
    }
    // The other backend gets the whole graph, and its status is passed on unchanged.
    if (tb->device->opts.compute_with != nullptr) {
        return vorn_backend_graph_compute(tb->device->opts.compute_with, graph);
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        vorn_tensor * node = graph->nodes[i];
        // Nodes without the flag are skipped here, although their names were recorded above.
        if (node->flags & VORN_TENSOR_FLAG_COMPUTE) {
            test_compute_node(node);
        }
    }
    return VORN_STATUS_SUCCESS;
}

void backend_event_record(vorn_backend_t b, vorn_backend_event_t event) {
    test_backend::of(b)->calls.push_back("record");
    ((test_event *) event->context)->records++;
}

void backend_event_wait(vorn_backend_t b, vorn_backend_event_t) {
    test_backend::of(b)->calls.push_back("wait");
}

bool backend_cpy_tensor_async(vorn_backend_t, vorn_backend_t dst, const vorn_tensor * src, vorn_tensor * t) {
    // Logged on the receiving backend, under the name of the destination tensor.
    test_backend::of(dst)->calls.push_back(std::string("copy:") + t->name);
    vorn_tensor * s = const_cast<vorn_tensor *>(src);
    // The copy goes through host memory by way of both tensors' buffers, so neither side needs to
    // be host-addressable. The byte count is the source's, so the destination must be at least as
    // large.
    std::vector<char> staging(vorn_nbytes(src));
    vorn_backend_tensor_get(s, staging.data(), 0, staging.size());
    vorn_backend_tensor_set(t, staging.data(), 0, staging.size());
    return true;
}

void backend_set_async(vorn_backend_t b, vorn_tensor * t, const void * data, size_t offset, size_t size) {
    test_backend::of(b)->calls.push_back("set:" + std::string(t->name) + ":" + std::to_string(offset) + ":" + std::to_string(size));
    // Writes straight to the tensor's memory, which must be host-addressable. The caller may reuse
    // its data as soon as this returns.
    memcpy((char *) t->data + offset, data, size);
}

// Swaps the first two nodes of a split when the second does not read the first.
void backend_graph_optimize(vorn_backend_t b, vorn_cgraph * graph) {
    // Recorded with the node count even when the order is then left alone.
    test_backend::of(b)->calls.push_back("optimize:" + std::to_string(graph->n_nodes));
    if (graph->n_nodes < 2) {
        return;
    }
    vorn_tensor * a = graph->nodes[0];
    vorn_tensor * c = graph->nodes[1];
    for (int j = 0; j < VORN_MAX_SRC; j++) {
        // The second node depends on the first if it reads it directly or through a view of it.
        // With y = x + w the order x, y stays; two independent nodes x, y become y, x.
        if (c->src[j] == a || (c->src[j] && c->src[j]->view_src == a)) {
            return;
        }
    }
    graph->nodes[0] = c;
    graph->nodes[1] = a;
}

// Shared by every test_backend, whatever its device, so it does not tell them apart.
vorn_guid test_guid = {0x7e, 0x57, 0xba, 0xc4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

} // namespace

// ---------------------------------------------------------------- records

test_device_options test_gpu(std::set<vorn_op> ops, std::string name) {
    // An accelerator with memory of its own, relabelled as a GPU.
    test_device_options o = test_accel(std::move(ops), false, std::move(name));
    o.type = VORN_BACKEND_DEVICE_TYPE_GPU;
    return o;
}

test_device_options test_accel(std::set<vorn_op> ops, bool host_memory, std::string name) {
    test_device_options o;
    o.name = std::move(name);
    o.type = VORN_BACKEND_DEVICE_TYPE_ACCEL;
    o.host_memory = host_memory;
    o.ops = std::move(ops);
    return o;
}

// The remaining defaults make it a CPU type on host memory that accepts every operator the
// interpreter knows.
test_device_options test_cpu() {
    test_device_options o;
    o.name = "CPU";
    return o;
}

// Optional features are switched on by filling their slots and off by leaving them null. The
// records keep the addresses of this object and of dev, so a device must not be moved once built.
test_device::test_device(test_device_options o) : opts(std::move(o)) {
    dev = {};
    dev.iface.get_name             = dev_name;
    dev.iface.get_description      = dev_description;
    dev.iface.get_memory           = dev_memory;
    dev.iface.get_type             = dev_type;
    dev.iface.get_props            = dev_props;
    dev.iface.init_backend         = dev_init;
    dev.iface.get_buffer_type      = dev_buffer_type;
    dev.iface.buffer_from_host_ptr = dev_from_ptr;
    dev.iface.supports_op          = dev_supports_op;
    dev.iface.supports_buft        = dev_supports_buft;
    // The options were moved into opts, so they must be read from the member here and below.
    dev.iface.offload_op           = opts.offload ? dev_offload_op : nullptr;
    if (opts.events) {
        dev.iface.event_new         = dev_event_new;
        dev.iface.event_free        = dev_event_free;
        dev.iface.event_synchronize = dev_event_synchronize;
    }
    dev.reg = nullptr;
    dev.context = this;
    // Only a device without host memory gets a buffer type of its own, named after it, as in
    // "GPU_MEM". The type points back to the device.
    if (!opts.host_memory) {
        own_memory = std::make_unique<fake_buffer_type>(opts.name + "_MEM");
        own_memory->buft.device = &dev;
    }
}

vorn_backend_buffer_type_t test_device::buft() {
    // Devices on host memory share the one CPU buffer type, so they can use each other's buffers.
    return own_memory ? own_memory->get() : vorn_backend_cpu_buffer_type();
}

// As with the device, optional slots stay null unless asked for. The backend keeps a pointer to
// its device, which must outlive it.
test_backend::test_backend(test_device * d) : device(d) {
    backend = {};
    backend.guid = &test_guid;
    backend.iface.get_name      = backend_name;
    backend.iface.free          = backend_free;
    backend.iface.synchronize   = backend_synchronize;
    backend.iface.graph_compute = backend_graph_compute;
    if (d->opts.events) {
        backend.iface.event_record = backend_event_record;
        backend.iface.event_wait   = backend_event_wait;
    }
    if (d->opts.async_copy) {
        backend.iface.cpy_tensor_async = backend_cpy_tensor_async;
    }
    if (d->opts.async_set) {
        backend.iface.set_tensor_async = backend_set_async;
    }
    if (d->opts.reverse_splits) {
        backend.iface.graph_optimize = backend_graph_optimize;
    }
    backend.device = d->get();
    backend.context = this;
}

// ---------------------------------------------------------------- interpreter

bool test_interpreter_knows(const vorn_tensor * node) {
    // Keep this list in step with test_compute_node, which aborts on an operator it has no case
    // for.
    switch (node->op) {
        case VORN_OP_NONE: case VORN_OP_VIEW: case VORN_OP_RESHAPE: case VORN_OP_PERMUTE: case VORN_OP_TRANSPOSE:
        case VORN_OP_ADD: case VORN_OP_SUB: case VORN_OP_MUL: case VORN_OP_DIV:
        case VORN_OP_SQR: case VORN_OP_SQRT: case VORN_OP_SCALE:
        case VORN_OP_CPY: case VORN_OP_CONT: case VORN_OP_DUP:
        case VORN_OP_MUL_MAT: case VORN_OP_MUL_MAT_ID:
            return true;
        default:
            return false;
    }
}

// Expects sources and result in host-addressable memory, with the sources computed beforehand.
void test_compute_node(vorn_tensor * dst) {
    const vorn_tensor * a = dst->src[0];
    const vorn_tensor * b = dst->src[1];
    switch (dst->op) {
        // These only describe existing data in another shape, so there is nothing to compute.
        case VORN_OP_NONE: case VORN_OP_VIEW: case VORN_OP_RESHAPE: case VORN_OP_PERMUTE: case VORN_OP_TRANSPOSE:
            return;
        case VORN_OP_ADD: case VORN_OP_SUB: case VORN_OP_MUL: case VORN_OP_DIV:
            for_each(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                const float x = load(a, i0, i1, i2, i3);
                // The second operand repeats along any dimension where it is smaller. With
                // b->ne[0] = 2, index i0 = 5 reads element 1; with b->ne[1] = 1, row 0 serves each
                // row. The first operand must have the result's shape.
                const float y = load(b, i0 % b->ne[0], i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]);
                store(dst, i0, i1, i2, i3, binary(dst->op, x, y));
            });
            return;
        case VORN_OP_SQR: case VORN_OP_SQRT: case VORN_OP_SCALE: {
            float s, bias;
            // The parameters are read for all three operators, but only SCALE uses them. With s =
            // 2 and bias = 1, x = 3 gives 7.
            memcpy(&s, &dst->op_params[0], sizeof(float));
            memcpy(&bias, &dst->op_params[1], sizeof(float));
            for_each(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                const float x = load(a, i0, i1, i2, i3);
                const float r = dst->op == VORN_OP_SQR ? x * x : dst->op == VORN_OP_SQRT ? std::sqrt(x) : x * s + bias;
                store(dst, i0, i1, i2, i3, r);
            });
            return;
        }
        case VORN_OP_CPY: case VORN_OP_CONT: case VORN_OP_DUP: {
            // element order of the source, written in the destination's order
            int64_t k = 0;
            // Source and destination may differ in shape as long as the element counts match.
            // Going from 2x3 to 3x2, source element (0, 2) has k = 4 and lands at (1, 1). Passing
            // through float also converts between F32 and F16.
            const int64_t n0 = dst->ne[0], n1 = dst->ne[1], n2 = dst->ne[2];
            for_each(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                const int64_t j0 = k % n0, j1 = (k / n0) % n1, j2 = (k / (n0 * n1)) % n2, j3 = k / (n0 * n1 * n2);
                store(dst, j0, j1, j2, j3, load(a, i0, i1, i2, i3));
                k++;
            });
            return;
        }
        case VORN_OP_MUL_MAT: {
            // How many matrices of b share one of a; the sizes must divide evenly. With 6 in b and
            // 2 in a, r2 is 3, so i2 = 4 uses matrix 1 of a.
            const int64_t r2 = b->ne[2] / a->ne[2], r3 = b->ne[3] / a->ne[3];
            for_each(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                float sum = 0.0f;
                for (int64_t k = 0; k < a->ne[0]; k++) {
                    // Row i0 of a times row i1 of b. Both rows have length a->ne[0], and the
                    // result has a's rows as its dimension 0.
                    sum += load(a, k, i0, i2 / r2, i3 / r3) * load(b, k, i1, i2, i3);
                }
                store(dst, i0, i1, i2, i3, sum);
            });
            return;
        }
        case VORN_OP_MUL_MAT_ID: {
            // dst[:, e, t] = as[expert ids[e, t]] * b[:, e % b.ne[1], t]
            const vorn_tensor * ids = dst->src[2];
            for_each(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
                // Each pair of slot i1 and token i2 picks its own matrix from the third dimension
                // of a. If the id at (1, 4) is 3, that result row is computed with matrix 3. An id
                // must be below a->ne[2].
                const int64_t expert = (int64_t) load(ids, i1, i2, 0, 0);
                float sum = 0.0f;
                for (int64_t k = 0; k < a->ne[0]; k++) {
                    // When b has one row per token, the modulo gives that same row to each expert
                    // slot.
                    sum += load(a, k, i0, expert, 0) * load(b, k, i1 % b->ne[1], i2, 0);
                }
                store(dst, i0, i1, i2, 0, sum);
            });
            return;
        }
        default:
            VORN_ABORT("test interpreter: operator %s", vorn_op_name(dst->op));
    }
}

void test_fill(vorn_tensor * t, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-8, 8);
    const int64_t n = vorn_nelements(t);
    const size_t es = vorn_type_size(t->type);
    std::vector<char> host(n * es);
    for (int64_t i = 0; i < n; i++) {
        // Gives multiples of 0.25 from -2 to 2, so a draw of 5 becomes 1.25. F32 and F16 both hold
        // these exactly, so converting a weight loses nothing.
        const float v = dist(rng) / 4.0f;
        if (t->type == VORN_TYPE_F32) {
            memcpy(host.data() + i * es, &v, sizeof(v));
        } else {
            // Any type other than F32 is written as F16, so pass only these two.
            const vorn_fp16_t h = vorn_fp32_to_fp16(v);
            memcpy(host.data() + i * es, &h, sizeof(h));
        }
    }
    // Goes through the buffer's interface, so it also fills memory the host cannot address.
    vorn_backend_tensor_set(t, host.data(), 0, host.size());
}

std::vector<float> test_read_f32(const vorn_tensor * t) {
    // Takes one float per element, so the tensor must be F32 and laid out without gaps.
    std::vector<float> out(vorn_nelements(t));
    vorn_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
}
