// Meta devices and their buffer types: process-wide tables keyed by the list
// of simple devices, the callback and its user data.

#include "meta-impl.h"

#include <list>
#include <memory>

namespace {

// Handles given out by this code point straight into these containers. Lists and maps keep their
// elements in place when others are added, and nothing here removes any, so the handles stay
// valid. A vector in their place would break them as it grows.
struct meta_tables {
    std::list<vorn_backend_meta_device_context> contexts;   // stable addresses
    std::map<vorn_backend_meta_device_context, vorn_backend_device> devices;
    std::map<vorn_backend_dev_t, vorn_backend_buffer_type> bufts;
    std::list<vorn_backend_meta_buffer_type_context> buft_contexts;   // stable addresses
};

// The tables are built at the first call, so code that runs during static initialisation can use
// them too.
meta_tables & tables() {
    static meta_tables t;
    return t;
}

// Names "A" and "B" give "Meta(A,B)", and an empty list gives "Meta()".
std::string join_meta(const std::vector<std::string> & parts) {
    std::string s = "Meta(";
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0) {
            s += ",";
        }
        s += parts[i];
    }
    return s + ")";
}

// The check comes before the cast because context is an untyped pointer that has this type only
// for meta buffer types.
const vorn_backend_meta_buffer_type_context * buft_ctx(vorn_backend_buffer_type_t buft) {
    VORN_ASSERT_AS(vorn_backend_buft_is_meta(buft), "vorn_backend_buft_is_meta(meta_buft)");
    return (const vorn_backend_meta_buffer_type_context *) buft->context;
}

vorn_backend_buffer_type_t simple_buft(const vorn_backend_meta_buffer_type_context * ctx, size_t index) {
    VORN_ASSERT_AS(index < ctx->simple_bufts.size(), "index < meta_buft_ctx->simple_bufts.size()");
    return ctx->simple_bufts[index];
}

// ---------------------------------------------------------------- buffer type slots

size_t buft_get_alignment(vorn_backend_buffer_type_t buft) {
    const auto * ctx = buft_ctx(buft);
    size_t max_alignment = 1;
    for (size_t i = 0; i < ctx->simple_bufts.size(); i++) {
        const size_t alignment = vorn_backend_buft_get_alignment(simple_buft(ctx, i));
        max_alignment = std::max(max_alignment, alignment);
        // This compares only with the largest value so far: 48 followed by 64 passes here, and the
        // loop below then stops because 64 is not a multiple of 48.
        VORN_ASSERT(max_alignment % alignment == 0);
    }
    // Every simple type must be served by the common alignment, whatever the order.
    for (size_t i = 0; i < ctx->simple_bufts.size(); i++) {
        const size_t alignment = vorn_backend_buft_get_alignment(simple_buft(ctx, i));
        VORN_ASSERT(max_alignment % alignment == 0);
    }
    return max_alignment;
}

// The smallest limit counts, since vorn_backend_meta_buffer_type_alloc_buffer asks each device for
// a buffer of the full size. Without devices there is no limit.
size_t buft_get_max_size(vorn_backend_buffer_type_t buft) {
    const auto * ctx = buft_ctx(buft);
    size_t max_size = SIZE_MAX;
    for (size_t i = 0; i < ctx->simple_bufts.size(); i++) {
        max_size = std::min(max_size, vorn_backend_buft_get_max_size(simple_buft(ctx, i)));
    }
    return max_size;
}

// Each device is asked about the whole tensor, not its share, and the largest answer is taken. The
// room must suffice on all devices because they place the tensor at the same offset.
size_t buft_get_alloc_size(vorn_backend_buffer_type_t buft, const vorn_tensor * tensor) {
    const auto * ctx = buft_ctx(buft);
    size_t size = 0;
    for (size_t i = 0; i < ctx->simple_bufts.size(); i++) {
        size = std::max(size, vorn_backend_buft_get_alloc_size(simple_buft(ctx, i), tensor));
    }
    return size;
}

// One device type that is not host memory is enough to make the answer false.
bool buft_is_host(vorn_backend_buffer_type_t buft) {
    const auto * ctx = buft_ctx(buft);
    for (size_t i = 0; i < ctx->simple_bufts.size(); i++) {
        if (!vorn_backend_buft_is_host(simple_buft(ctx, i))) {
            return false;
        }
    }
    return true;
}

// A meta buffer's tensors are split over the simple devices' buffers.
uint32_t buft_get_caps(vorn_backend_buffer_type_t) {
    return VORN_BACKEND_BUFT_CAP_SPLIT;
}

vorn_backend_buffer_t buft_alloc_ctx_tensors(vorn_backend_buffer_type_t buft, vorn_context * ctx) {
    return vorn_backend_meta_alloc_ctx_tensors_from_buft(ctx, buft);
}

// The get_name entry also identifies the type: vorn_backend_buft_is_meta compares it, so other
// buffer types must not use that function.
const vorn_backend_buffer_type_i meta_buft_iface = {
    /* .get_name       = */ vorn_backend_meta_buffer_type_get_name,
    /* .alloc_buffer   = */ vorn_backend_meta_buffer_type_alloc_buffer,
    /* .get_alignment  = */ buft_get_alignment,
    /* .get_max_size   = */ buft_get_max_size,
    /* .get_alloc_size = */ buft_get_alloc_size,
    /* .is_host        = */ buft_is_host,
    /* .get_caps       = */ buft_get_caps,
    /* .alloc_ctx_tensors = */ buft_alloc_ctx_tensors,
};

// ---------------------------------------------------------------- device slots

const char * dev_get_description(vorn_backend_dev_t dev) {
    return vorn_backend_meta_dev_ctx(dev)->description.c_str();
}

// Reports the sums over the simple devices. Both pointers are written without a check, so neither
// may be null.
void dev_get_memory(vorn_backend_dev_t dev, size_t * free, size_t * total) {
    const auto * ctx = vorn_backend_meta_dev_ctx(dev);
    *free  = 0;
    *total = 0;
    for (vorn_backend_dev_t d : ctx->simple_devs) {
        size_t f = 0, t = 0;
        vorn_backend_dev_memory(d, &f, &t);
        *free  += f;
        *total += t;
    }
}

enum vorn_backend_dev_type dev_get_type(vorn_backend_dev_t dev) {
    // Called only for its assertion that the device is a meta device; the result is not needed.
    vorn_backend_meta_dev_ctx(dev);
    return VORN_BACKEND_DEVICE_TYPE_META;
}

void dev_get_props(vorn_backend_dev_t dev, struct vorn_backend_dev_props * props) {
    const auto * ctx = vorn_backend_meta_dev_ctx(dev);
    // The strings belong to the device context, which stays in the tables, so the pointers remain
    // valid after the call.
    props->name        = ctx->name.c_str();
    props->description = ctx->description.c_str();
    dev_get_memory(dev, &props->memory_free, &props->memory_total);
    props->type     = VORN_BACKEND_DEVICE_TYPE_META;
    props->reserved = nullptr;
    bool async = true;
    for (vorn_backend_dev_t d : ctx->simple_devs) {
        vorn_backend_dev_props sp = {};
        vorn_backend_dev_get_props(d, &sp);
        // The meta device is asynchronous only if all its simple devices are; a single one that is
        // not turns it off.
        async = async && sp.caps.async;
    }
    props->caps = { async, false, false, false };
}

// The buffer type is made at the first call and kept under the device, so later calls return the
// same pointer and types can be compared by address.
vorn_backend_buffer_type_t dev_get_buffer_type(vorn_backend_dev_t dev) {
    const auto * ctx = vorn_backend_meta_dev_ctx(dev);
    auto & bufts = tables().bufts;
    auto it = bufts.find(dev);
    if (it != bufts.end()) {
        return &it->second;
    }
    // The context is created inside the list first, so that the record made below can point to its
    // final address.
    auto * bctx = &tables().buft_contexts.emplace_back();
    std::vector<std::string> names;
    for (size_t i = 0; i < ctx->simple_devs.size(); i++) {
        VORN_ASSERT_AS(vorn_backend_dev_is_meta(dev), "vorn_backend_dev_is_meta(meta_dev)");
        VORN_ASSERT_AS(i < ctx->simple_devs.size(), "index < meta_dev_ctx->simple_devs.size()");
        vorn_backend_buffer_type_t b = vorn_backend_dev_buffer_type(ctx->simple_devs[i]);
        bctx->simple_bufts.push_back(b);
        names.push_back(vorn_backend_buft_name(b));
    }
    bctx->name = join_meta(names);
    vorn_backend_buffer_type rec = { meta_buft_iface, dev, bctx };
    // The pointer must be to the record in the map, not to the local one, which ends with this
    // call.
    return &bufts.emplace(dev, rec).first->second;
}

vorn_backend_buffer_type_t dev_get_host_buffer_type(vorn_backend_dev_t dev) {
    const auto * ctx = vorn_backend_meta_dev_ctx(dev);
    vorn_backend_buffer_type_t common = nullptr;
    for (size_t i = 0; i < ctx->simple_devs.size(); i++) {
        vorn_backend_buffer_type_t b = vorn_backend_dev_host_buffer_type(ctx->simple_devs[i]);
        // All devices must name the same host buffer type; one without any, or with a different
        // one, makes the result null. The first device has nothing to be compared with yet, hence
        // the test on i.
        if (b == nullptr || (i > 0 && b != common)) {
            return nullptr;
        }
        common = b;
    }
    return common;
}

// A node is taken when its operator has a split rule and every device takes it.
bool dev_supports_op(vorn_backend_dev_t dev, const vorn_tensor * op) {
    // Without a split rule the devices are not asked at all, as their support for the whole
    // operator would not help.
    if (!vorn_backend_meta_op_has_split_rule(op->op)) {
        return false;
    }
    const auto * ctx = vorn_backend_meta_dev_ctx(dev);
    for (vorn_backend_dev_t d : ctx->simple_devs) {
        if (!vorn_backend_dev_supports_op(d, op)) {
            return false;
        }
    }
    return true;
}

bool dev_supports_buft(vorn_backend_dev_t dev, vorn_backend_buffer_type_t buft) {
    const auto * ctx = vorn_backend_meta_dev_ctx(dev);
    vorn_backend_dev_t other = vorn_backend_buft_get_device(buft);
    if (other == nullptr || !vorn_backend_dev_is_meta(other)) {
        return false;
    }
    // Only the lists of simple devices are compared, in order. Two meta devices over the same list
    // therefore accept each other's buffers even if their callbacks differ, while the same devices
    // in another order do not match.
    return vorn_backend_meta_dev_ctx(other)->simple_devs == ctx->simple_devs;
}

// As with buffer types, get_name is what vorn_backend_dev_is_meta looks at to recognise a meta
// device.
const vorn_backend_device_i meta_dev_iface = {
    /* .get_name             = */ vorn_backend_meta_device_get_name,
    /* .get_description      = */ dev_get_description,
    /* .get_memory           = */ dev_get_memory,
    /* .get_type             = */ dev_get_type,
    /* .get_props            = */ dev_get_props,
    /* .init_backend         = */ vorn_backend_meta_device_init_backend,
    /* .get_buffer_type      = */ dev_get_buffer_type,
    /* .get_host_buffer_type = */ dev_get_host_buffer_type,
    /* .buffer_from_host_ptr = */ nullptr,
    /* .supports_op          = */ dev_supports_op,
    /* .supports_buft        = */ dev_supports_buft,
    /* .offload_op           = */ nullptr,
    /* .event_new            = */ nullptr,
    /* .event_free           = */ nullptr,
    /* .event_synchronize    = */ nullptr,
};

} // namespace

const vorn_backend_meta_device_context * vorn_backend_meta_dev_ctx(vorn_backend_dev_t dev) {
    VORN_ASSERT(vorn_backend_dev_is_meta(dev));
    return (const vorn_backend_meta_device_context *) dev->context;
}

// Null gives false, so callers can pass a device handle without testing it first.
bool vorn_backend_dev_is_meta(vorn_backend_dev_t device) {
    return device != nullptr && device->iface.get_name == vorn_backend_meta_device_get_name;
}

bool vorn_backend_buft_is_meta(vorn_backend_buffer_type_t buft) {
    return buft != nullptr && buft->iface.get_name == vorn_backend_meta_buffer_type_get_name;
}

const char * vorn_backend_meta_device_get_name(vorn_backend_dev_t dev) {
    return vorn_backend_meta_dev_ctx(dev)->name.c_str();
}

const char * vorn_backend_meta_buffer_type_get_name(vorn_backend_buffer_type_t buft) {
    VORN_ASSERT(vorn_backend_buft_is_meta(buft));
    return ((const vorn_backend_meta_buffer_type_context *) buft->context)->name.c_str();
}

// There is no default case, so a value that is none of these axes reaches the abort after the
// switch.
const char * vorn_backend_meta_split_axis_name(enum vorn_backend_split_axis axis) {
    switch (axis) {
        case VORN_BACKEND_SPLIT_AXIS_0:        return "0";
        case VORN_BACKEND_SPLIT_AXIS_1:        return "1";
        case VORN_BACKEND_SPLIT_AXIS_2:        return "2";
        case VORN_BACKEND_SPLIT_AXIS_3:        return "3";
        case VORN_BACKEND_SPLIT_AXIS_MIRRORED: return "MIRRORED";
        case VORN_BACKEND_SPLIT_AXIS_PARTIAL:  return "PARTIAL";
        case VORN_BACKEND_SPLIT_AXIS_NONE:     return "NONE";
        case VORN_BACKEND_SPLIT_AXIS_UNKNOWN:  return "UNKNOWN";
    }
    VORN_ABORT("fatal error");
}

// Returns the existing device if one was made for the same key, and otherwise creates it. Asking
// twice with the same arguments thus gives the same pointer, which matters because buffer types
// are stored by device address.
vorn_backend_dev_t vorn_backend_meta_device(vorn_backend_dev_t * devs, size_t n_devs,
                                            vorn_backend_meta_split_state_callback get_split_state, void * user_data) {
    VORN_ASSERT(n_devs <= VORN_BACKEND_META_MAX_DEVICES);
    vorn_backend_meta_device_context key;
    key.simple_devs.assign(devs, devs + n_devs);
    key.get_split_state    = get_split_state;
    key.get_split_state_ud = user_data;
    std::vector<std::string> names, descriptions;
    for (vorn_backend_dev_t d : key.simple_devs) {
        names.push_back(vorn_backend_dev_name(d));
        descriptions.push_back(vorn_backend_dev_description(d));
    }
    // The names are joined here once and stored, so the name functions can return pointers without
    // building strings.
    key.name        = join_meta(names);
    key.description = join_meta(descriptions);

    meta_tables & t = tables();
    auto it = t.devices.find(key);
    if (it != t.devices.end()) {
        return &it->second;
    }
    // The key is a local variable, so the device must refer to the copy in the list. It has to be
    // added before its address is taken for the record.
    t.contexts.push_back(key);
    vorn_backend_device rec = { meta_dev_iface, nullptr, &t.contexts.back() };
    return &t.devices.emplace(key, rec).first->second;
}
