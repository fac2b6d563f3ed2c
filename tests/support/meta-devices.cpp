/*
 * Presents sixteen devices that all run on the CPU backend under one registry, so code for several
 * devices can be tested on one machine. The singleton holds the switches and counters that the
 * slots consult when called, and the first get() fills the device table, which must happen before
 * a device is used. Starting a backend hooks its graph compute to log launches, and the
 * communicator found through the registry sums tensors across backends.
 */
#include "meta-devices.h"

#include "vorn-cpu.h"

#include <cstring>

namespace {

vorn_backend_device g_devs[16];
std::string g_names[16];
vorn_backend_reg g_reg;
// Null until dev_init_backend has started a backend; the recording hook forwards to it.
enum vorn_status (*g_cpu_graph_compute)(vorn_backend_t, vorn_cgraph *) = nullptr;

int dev_index(vorn_backend_dev_t dev) {
    // Pointer subtraction gives the index, so dev must point into g_devs.
    return (int) (dev - g_devs);
}

const char * dev_get_name(vorn_backend_dev_t dev) {
    return g_names[dev_index(dev)].c_str();
}

enum vorn_status recording_graph_compute(vorn_backend_t backend, vorn_cgraph * graph) {
    auto & m = meta_test_devices::get();
    const int n = vorn_graph_n_nodes(graph);
    // An empty graph has no node 0 to ask, so it is logged with VORN_OP_NONE.
    m.launches.push_back({ dev_index(backend->device), n, n > 0 ? vorn_graph_node(graph, 0)->op : VORN_OP_NONE });
    return g_cpu_graph_compute(backend, graph);
}

vorn_backend_t dev_init_backend(vorn_backend_dev_t dev, const char *) {
    auto & m = meta_test_devices::get();
    // The counter grows on failure too: with fail_init_at = 1 the second start returns null and
    // the third works again.
    if (m.backends_started++ == m.fail_init_at) {
        return nullptr;
    }
    vorn_backend_t b = vorn_backend_cpu_init();
    // The original slot has to be saved before it is replaced, or the hook would have nothing to
    // forward to. Setting the device afterwards lets the hook log the right index.
    g_cpu_graph_compute = b->iface.graph_compute;
    b->iface.graph_compute = recording_graph_compute;
    b->device = dev;
    return b;
}

struct comm_ctx {
    std::vector<vorn_backend_t> backends;
};

void * comm_init(vorn_backend_t * backends, size_t n) {
    auto & m = meta_test_devices::get();
    m.comm_inits++;
    return new comm_ctx{ std::vector<vorn_backend_t>(backends, backends + n) };
}

// Adds the tensors element by element and writes the total back to each of them, one tensor per
// backend in the order given to comm_init. With comm_result off it returns false and leaves the
// tensors alone, but the call is counted.
bool comm_allreduce(void * ctx_v, vorn_tensor ** tensors) {
    auto & m = meta_test_devices::get();
    auto * ctx = (comm_ctx *) ctx_v;
    m.allreduce_calls++;
    if (!m.comm_result) {
        return false;
    }
    const size_t n = ctx->backends.size();
    const int64_t ne = vorn_nelements(tensors[0]);
    for (size_t j = 0; j < n; j++) {
        VORN_ASSERT(tensors[j]->type == VORN_TYPE_F32 && vorn_is_contiguous(tensors[j]) && vorn_nelements(tensors[j]) == ne);
        // Waits for pending work on this backend before its values are read below.
        vorn_backend_synchronize(ctx->backends[j]);
    }
    std::vector<float> sum(ne, 0.0f);
    for (size_t j = 0; j < n; j++) {
        const float * p = (const float *) tensors[j]->data;
        for (int64_t i = 0; i < ne; i++) {
            // A tensor without the COMPUTE flag adds zero yet still receives the total: values 1
            // and 2 with an unflagged 5 leave 3 in all three.
            sum[i] += (tensors[j]->flags & VORN_TENSOR_FLAG_COMPUTE) ? p[i] : 0.0f;
        }
    }
    for (size_t j = 0; j < n; j++) {
        memcpy(tensors[j]->data, sum.data(), ne * sizeof(float));
    }
    return true;
}

void comm_free(void * ctx) {
    meta_test_devices::get().comm_frees++;
    delete (comm_ctx *) ctx;
}

const char * reg_get_name(vorn_backend_reg_t) { return "METATEST"; }
size_t reg_count(vorn_backend_reg_t) { return 16; }
vorn_backend_dev_t reg_get_device(vorn_backend_reg_t, size_t i) { return &g_devs[i]; }

// Switching comm_offered off hides all three communicator functions, whatever the other switches
// say. Other names are passed to the CPU registry.
void * reg_get_proc_address(vorn_backend_reg_t, const char * name) {
    auto & m = meta_test_devices::get();
    if (strcmp(name, "vorn_backend_comm_init") == 0) {
        return m.comm_offered ? (void *) comm_init : nullptr;
    }
    if (strcmp(name, "vorn_backend_comm_allreduce_tensor") == 0) {
        return m.comm_offered && m.comm_allreduce_offered ? (void *) comm_allreduce : nullptr;
    }
    if (strcmp(name, "vorn_backend_comm_free") == 0) {
        return m.comm_offered && m.comm_free_offered ? (void *) comm_free : nullptr;
    }
    return vorn_backend_reg_get_proc_address(vorn_backend_cpu_reg(), name);
}

} // namespace

meta_test_devices & meta_test_devices::get() {
    static meta_test_devices m;
    static bool built = false;
    if (!built) {
        built = true;
        g_reg.api_version = 2;
        g_reg.iface = { reg_get_name, reg_count, reg_get_device, reg_get_proc_address };
        g_reg.context = nullptr;
        vorn_backend_dev_t cpu = vorn_backend_reg_dev_get(vorn_backend_cpu_reg(), 0);
        for (int i = 0; i < 16; i++) {
            g_names[i] = "CPU" + std::to_string(i);
            // The whole CPU device is copied first and then partly overridden, so slots not
            // replaced below behave as the CPU's do.
            g_devs[i] = *cpu;
            g_devs[i].iface.get_name = dev_get_name;
            g_devs[i].iface.init_backend = dev_init_backend;
            g_devs[i].reg = &g_reg;
        }
    }
    return m;
}

vorn_backend_dev_t meta_test_devices::dev(size_t i) {
    return &g_devs[i];
}

std::vector<vorn_backend_dev_t> meta_test_devices::devs(size_t n) {
    std::vector<vorn_backend_dev_t> v;
    for (size_t i = 0; i < n; i++) {
        v.push_back(dev(i));
    }
    return v;
}

// Leaves no communicator on offer, so a test that wants one must switch it on after this call.
// Start numbering for fail_init_at begins again at zero.
void meta_test_devices::reset_counts() {
    comm_offered = false;
    comm_result = true;
    comm_free_offered = true;
    comm_allreduce_offered = true;
    comm_inits = comm_frees = allreduce_calls = 0;
    fail_init_at = -1;
    backends_started = 0;
    launches.clear();
}

struct vorn_backend_meta_split_state meta_state(enum vorn_backend_split_axis axis, std::vector<int64_t> shares, uint32_t nr0) {
    vorn_backend_meta_split_state s;
    // Entries beyond the given shares stay zero: {3, 5} sets ne[0] = 3 and ne[1] = 5 only. There
    // must be no more shares than ne has entries.
    memset(&s, 0, sizeof(s));
    s.axis = axis;
    s.n_segments = 1;
    s.nr[0] = nr0;
    for (size_t j = 0; j < shares.size(); j++) {
        s.ne[j] = shares[j];
    }
    return s;
}
