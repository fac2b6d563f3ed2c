// Meta devices and their buffer types: one handle per list of devices,
// callback and user data; names, memory and capabilities made from the
// simple devices; buffer-type answers combined over the simple types.

#include "meta-fixture.h"
#include "test-backend.h"

#include <gtest/gtest.h>

namespace {

// Mirrors whatever tensor it is asked about and ignores its user data. Passing it with another
// pointer therefore changes which meta device is returned, but not the state of any tensor.
vorn_backend_meta_split_state other_callback(const vorn_tensor *, void *) {
    return meta_state(MIR);
}

// A meta device over test devices with memory of their own of the given alignments.
struct aligned_devices {
    // Held through pointers, so the vector can grow without moving a test_device whose handle has
    // already been taken.
    std::vector<std::unique_ptr<test_device>> devs;
    std::vector<vorn_backend_dev_t> handles;
    // Takes one alignment per device. max_sizes may be shorter than alignments or empty, and
    // devices past its end keep the size getter they were constructed with.
    explicit aligned_devices(std::vector<size_t> alignments, std::vector<size_t> max_sizes = {}) {
        for (size_t i = 0; i < alignments.size(); i++) {
            test_device_options o;
            // The index keeps names apart when alignments repeat: {32, 32} gives ALIGN32_0 and
            // ALIGN32_1.
            o.name = "ALIGN" + std::to_string(alignments[i]) + "_" + std::to_string(i);
            // Has to be set before the device is constructed from these options, because the lines
            // after that reach into own_memory.
            o.host_memory = false;
            devs.push_back(std::make_unique<test_device>(o));
            devs.back()->own_memory->opts.alignment = alignments[i];
            if (i < max_sizes.size()) {
                devs.back()->own_memory->opts.max_size = max_sizes[i];
                // The lambda captures nothing and recovers the limit from the buffer type it is
                // handed, so the same function serves devices with different limits.
                devs.back()->own_memory->buft.iface.get_max_size = [](vorn_backend_buffer_type_t b) {
                    return fake_buffer_type::of(b)->opts.max_size;
                };
            }
            handles.push_back(devs.back()->get());
        }
    }
    // Calls on the same object pass the same list, callback and user data, so they reach the same
    // meta device. The static gives all instances one user data address, and they are told apart
    // by their device lists.
    vorn_backend_buffer_type_t meta_buft() {
        static int ud;
        vorn_backend_dev_t meta = vorn_backend_meta_device(handles.data(), handles.size(), other_callback, &ud);
        return vorn_backend_dev_buffer_type(meta);
    }
};

} // namespace

// Changes one argument at a time against a fixed reference device, so each inequality isolates one
// part of the key.
TEST(MetaDevice, SameArgumentsGiveTheSameDevice) {
    auto & m = meta_test_devices::get();
    // Two tables with equal contents: a difference between their devices can come only from the
    // address of the user data.
    state_table t1, t2;
    vorn_backend_dev_t ab[2] = { m.dev(0), m.dev(1) };
    vorn_backend_dev_t ba[2] = { m.dev(1), m.dev(0) };
    vorn_backend_dev_t d = vorn_backend_meta_device(ab, 2, state_table_callback, &t1);
    EXPECT_EQ(vorn_backend_meta_device(ab, 2, state_table_callback, &t1), d);
    // The order of the list counts, as it does in the name, which lists the devices in the order
    // given.
    EXPECT_NE(vorn_backend_meta_device(ba, 2, state_table_callback, &t1), d);
    EXPECT_NE(vorn_backend_meta_device(ab, 2, state_table_callback, &t2), d);
    EXPECT_NE(vorn_backend_meta_device(ab, 2, other_callback, &t1), d);
    // A list that is a prefix of another is still a different list.
    EXPECT_NE(vorn_backend_meta_device(ab, 1, state_table_callback, &t1), d);

    EXPECT_STREQ(vorn_backend_dev_name(d), "Meta(CPU0,CPU1)");
    const std::string desc = vorn_backend_dev_description(m.dev(0));
    EXPECT_EQ(std::string(vorn_backend_dev_description(d)), "Meta(" + desc + "," + desc + ")");
    EXPECT_EQ(vorn_backend_dev_type(d), VORN_BACKEND_DEVICE_TYPE_META);
    EXPECT_TRUE(vorn_backend_dev_is_meta(d));
    EXPECT_FALSE(vorn_backend_dev_is_meta(m.dev(0)));
    EXPECT_EQ(vorn_backend_dev_backend_reg(d), nullptr);

    // The expected total is twice that of device 0 because both simple devices report the same
    // amount. The free figure is filled in but not compared.
    size_t free1 = 0, total1 = 0, free = 0, total = 0;
    vorn_backend_dev_memory(m.dev(0), &free1, &total1);
    vorn_backend_dev_memory(d, &free, &total);
    EXPECT_EQ(total, 2 * total1);
    vorn_backend_dev_props props = {};
    vorn_backend_dev_get_props(d, &props);
    EXPECT_STREQ(props.name, "Meta(CPU0,CPU1)");
    EXPECT_EQ(props.type, VORN_BACKEND_DEVICE_TYPE_META);
    EXPECT_EQ(props.memory_total, 2 * total1);
    EXPECT_FALSE(props.caps.async);         // the CPU devices have no queues
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_FALSE(props.caps.buffer_from_host_ptr);
    EXPECT_FALSE(props.caps.events);
    EXPECT_EQ(vorn_backend_dev_host_buffer_type(d), nullptr);

    // A capability holds when no device lacks it. With an empty list nothing can turn async off,
    // so it is true here although it was false over the CPU devices above.
    vorn_backend_dev_props empty_props = {};
    vorn_backend_dev_get_props(vorn_backend_meta_device(nullptr, 0, other_callback, nullptr), &empty_props);
    EXPECT_TRUE(empty_props.caps.async);
}

TEST(MetaDevice, SixteenDevicesAtMost) {
    auto & m = meta_test_devices::get();
    std::vector<vorn_backend_dev_t> devs = m.devs(16);
    vorn_backend_dev_t d = vorn_backend_meta_device(devs.data(), 16, other_callback, nullptr);
    EXPECT_NE(d, nullptr);
    // The 17th entry repeats device 0, so what is new in this call is the count. EXPECT_DEATH runs
    // the call in a child process and matches the text of the failed assertion.
    devs.push_back(m.dev(0));
    EXPECT_DEATH(vorn_backend_meta_device(devs.data(), 17, other_callback, nullptr), "n_devs <= VORN_BACKEND_META_MAX_DEVICES");
}

TEST(MetaDevice, BufferTypeCombinesTheSimpleTypes) {
    auto & m = meta_test_devices::get();
    std::vector<vorn_backend_dev_t> devs = m.devs(3);
    state_table t;
    vorn_backend_dev_t d = vorn_backend_meta_device(devs.data(), 3, state_table_callback, &t);
    vorn_backend_buffer_type_t b = vorn_backend_dev_buffer_type(d);
    // Asking the same device again returns the same buffer type handle, so buffer types can be
    // compared by pointer.
    EXPECT_EQ(vorn_backend_dev_buffer_type(d), b);
    EXPECT_TRUE(vorn_backend_buft_is_meta(b));
    EXPECT_FALSE(vorn_backend_buft_is_meta(vorn_backend_cpu_buffer_type()));
    EXPECT_EQ(vorn_backend_buft_get_device(b), d);
    const std::string cpu = vorn_backend_buft_name(vorn_backend_cpu_buffer_type());
    EXPECT_EQ(std::string(vorn_backend_buft_name(b)), "Meta(" + cpu + "," + cpu + "," + cpu + ")");
    // True because all three simple types are host memory; the devices with memory of their own in
    // the next test give false.
    EXPECT_TRUE(vorn_backend_buft_is_host(b));
    EXPECT_EQ(vorn_backend_buft_get_alignment(b), vorn_backend_buft_get_alignment(vorn_backend_cpu_buffer_type()));

    // Another callback over the same list shares buffers; a simple type or another list does not.
    vorn_backend_dev_t same_list = vorn_backend_meta_device(devs.data(), 3, other_callback, nullptr);
    vorn_backend_dev_t two = vorn_backend_meta_device(devs.data(), 2, state_table_callback, &t);
    EXPECT_TRUE(vorn_backend_dev_supports_buft(d, vorn_backend_dev_buffer_type(same_list)));
    EXPECT_FALSE(vorn_backend_dev_supports_buft(d, vorn_backend_dev_buffer_type(two)));
    EXPECT_FALSE(vorn_backend_dev_supports_buft(d, vorn_backend_cpu_buffer_type()));

    meta_env e(3);
    backend_ptr backend(vorn_backend_dev_init(e.dev, nullptr));
    EXPECT_TRUE(vorn_backend_is_meta(backend.get()));
    EXPECT_STREQ(vorn_backend_name(backend.get()), "Meta(CPU0,CPU1,CPU2)");
    // The wrapper is meta but the backend it holds for device 0 is a plain one. The buffer checks
    // below show the same: the compute buffer is meta, the piece of a tensor on device 0 lies in a
    // plain buffer.
    EXPECT_FALSE(vorn_backend_is_meta(vorn_backend_meta_simple_backend(backend.get(), 0)));
    EXPECT_TRUE(vorn_backend_buffer_is_meta(e.cbuf));
    EXPECT_FALSE(vorn_backend_buffer_is_meta(vorn_backend_meta_buffer_simple_tensor(e.place(vorn_new_tensor_1d(e.gctx.get(), VORN_TYPE_F32, 4)), 0)->buffer));
}

TEST(MetaDevice, AlignmentMaximumSizeAndAllocationSizeOverTheSimpleTypes) {
    // The devices stay alive for the whole test: the process-wide tables keep their handles.
    aligned_devices up({32, 64}), down({64, 32}), odd_last({32, 48}), odd_first({48, 32});
    // One set has a limit on both devices, the other has none set here, which covers both answers
    // for the maximum size.
    aligned_devices sized({32, 32}, {4096, 1024}), unlimited({32, 32});
    // The largest alignment wins in either order: 64 is a multiple of 32, so an address aligned
    // for one type suits the other too.
    EXPECT_EQ(vorn_backend_buft_get_alignment(up.meta_buft()), 64u);
    EXPECT_EQ(vorn_backend_buft_get_alignment(down.meta_buft()), 64u);
    // Here the largest alignment is 48, and 48 % 32 is 16, so no single one of the two values
    // satisfies both types and the query stops.
    EXPECT_DEATH(vorn_backend_buft_get_alignment(odd_first.meta_buft()), "max_alignment % alignment == 0");
    // 48 would not serve the 32-byte type, whatever the order
    EXPECT_DEATH(vorn_backend_buft_get_alignment(odd_last.meta_buft()), "max_alignment % alignment == 0");

    // The smallest limit counts, since a buffer has to fit on each device: the smaller of 4096 and
    // 1024 is 1024.
    EXPECT_EQ(vorn_backend_buft_get_max_size(sized.meta_buft()), 1024u);
    EXPECT_EQ(vorn_backend_buft_get_max_size(unlimited.meta_buft()), SIZE_MAX);
    context_ptr ctx = make_context(4 * vorn_tensor_overhead(), true);
    // 10 x 3 floats take 120 bytes. The tensor is mirrored by other_callback, so each device holds
    // all of it, and the answer is the size for one device rather than the sum of 240.
    vorn_tensor * t = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 10, 3);
    EXPECT_EQ(vorn_backend_buft_get_alloc_size(sized.meta_buft(), t), vorn_nbytes(t));
    EXPECT_FALSE(vorn_backend_buft_is_host(sized.meta_buft()));
}

TEST(MetaDevice, SupportsAnOperatorOnlyWhenEveryDeviceDoes) {
    test_device_options o;
    o.name = "ADDONLY";
    // This device accepts additions only, while the CPU device beside it takes other operators as
    // well. Squaring is therefore refused because of one device in the list.
    o.ops = {VORN_OP_ADD};
    test_device add_only(o);
    vorn_backend_dev_t devs[2] = { meta_test_devices::get().dev(0), add_only.get() };
    static int ud;
    vorn_backend_dev_t d = vorn_backend_meta_device(devs, 2, other_callback, &ud);
    context_ptr ctx = make_context(8 * vorn_tensor_overhead(), true);
    vorn_tensor * a = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 4);
    EXPECT_TRUE(vorn_backend_dev_supports_op(d, vorn_add(ctx.get(), a, a)));
    EXPECT_FALSE(vorn_backend_dev_supports_op(d, vorn_sqr(ctx.get(), a)));
}

// The host buffer type: the one the simple devices share, none when they differ.
TEST(MetaDevice, HostBufferTypeOnlyWhenEveryDeviceSharesIt) {
    // Static storage lets the captureless lambda below return its address. It is a copy of the CPU
    // type, so it differs from the original by address and not by content.
    static vorn_backend_buffer_type other_host;
    other_host = *vorn_backend_cpu_buffer_type();
    std::vector<std::unique_ptr<test_device>> own;
    for (int i = 0; i < 3; i++) {
        test_device_options o;
        o.name = "HOSTTYPE" + std::to_string(i);
        own.push_back(std::make_unique<test_device>(o));
    }
    // Devices 0 and 1 report the same type and device 2 reports the copy.
    own[0]->dev.iface.get_host_buffer_type = [](vorn_backend_dev_t) { return vorn_backend_cpu_buffer_type(); };
    own[1]->dev.iface.get_host_buffer_type = own[0]->dev.iface.get_host_buffer_type;
    own[2]->dev.iface.get_host_buffer_type = [](vorn_backend_dev_t) -> vorn_backend_buffer_type_t { return &other_host; };
    // The mismatch is placed at the end, at the start and after two agreeing devices, so comparing
    // just the first pair would not pass. A list of one device returns that device's own type.
    const struct { std::vector<int> devs; vorn_backend_buffer_type_t want; } cases[] = {
        {{0, 1}, vorn_backend_cpu_buffer_type()},
        {{2}, &other_host},
        {{0, 2}, nullptr},
        {{1, 0, 2}, nullptr},
        {{2, 0}, nullptr},
    };
    static int ud;
    for (const auto & c : cases) {
        std::vector<vorn_backend_dev_t> handles;
        for (int i : c.devs) handles.push_back(own[i]->get());
        vorn_backend_dev_t d = vorn_backend_meta_device(handles.data(), handles.size(), other_callback, &ud);
        EXPECT_EQ(vorn_backend_dev_host_buffer_type(d), c.want) << testing::PrintToString(c.devs);
    }
}
