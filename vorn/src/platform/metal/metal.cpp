// The stand-in GPU platform's objects.

#include "metal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace mtl {

namespace {

// Guards g_desc, which stays null until set_device_desc is called. Readers take a copy under the
// lock, so no reference to the shared description leaves it.
std::mutex g_desc_mutex;
std::unique_ptr<device_desc> g_desc;
// A negative value leaves the choice to the environment variable, 0 hides the device and a
// positive value shows it.
std::atomic<int> g_forced{-1};
// Set by ~command_queue when it runs on the queue's own worker thread, and read by worker()
// afterwards. It belongs to the thread because a member would be gone together with the queue.
thread_local bool t_queue_gone = false;

std::mutex g_sources_mutex;
// Built on first use, so a registration made during static initialisation finds the vector ready,
// whatever the order of the translation units. Callers hold g_sources_mutex.
std::vector<const compiled_source *> & sources() {
    static std::vector<const compiled_source *> s;
    return s;
}

size_t page_size() {
    static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return p;
}

} // namespace

// ---------------------------------------------------------------- device description

device_desc default_device_desc() {
    device_desc d;
    d.name = "Apple M1 (stand-in)";
    for (int f = 1001; f <= 1007; ++f) d.families.insert(f);
    for (int f = 3001; f <= 3003; ++f) d.families.insert(f);
    d.families.insert(FAMILY_METAL3);
    const long pages = sysconf(_SC_PHYS_PAGES);
    // sysconf gives -1 when it cannot tell, and 8 GiB is assumed then. With 16 GiB of memory the
    // working set comes to 12 GiB and the largest buffer to 6 GiB.
    const uint64_t mem = pages > 0 ? static_cast<uint64_t>(pages) * page_size() : (8ull << 30);
    d.recommended_max_working_set_size = mem / 4 * 3;
    d.max_buffer_length = d.recommended_max_working_set_size / 2;
    return d;
}

device_desc get_device_desc() {
    std::lock_guard<std::mutex> lock(g_desc_mutex);
    return g_desc ? *g_desc : default_device_desc();
}

// A device copies the description when it is created, so a later change reaches existing devices
// only through get_device_desc(), as the thread limit of the pipelines does.
void set_device_desc(const device_desc & desc) {
    std::lock_guard<std::mutex> lock(g_desc_mutex);
    g_desc = std::make_unique<device_desc>(desc);
}

void force_standin(int state) { g_forced.store(state); }

// A forced state wins over the environment. Without one, the variable must be exactly "1"; unset
// or any other text means no device and a null result.
device * create_system_default_device() {
    const int forced = g_forced.load();
    bool present;
    if (forced >= 0) {
        present = forced != 0;
    } else {
        const char * v = getenv("VORN_METAL_STANDIN");
        present = v && strcmp(v, "1") == 0;
    }
    if (!present) return nullptr;
    device * d = new device;
    d->desc_ = get_device_desc();
    return d;
}

device::~device() = default;

// ---------------------------------------------------------------- buffers

buffer::~buffer() {
    // Only new_buffer sets mapped_, so it tells memory mapped here from memory the caller lent.
    // The size unmapped and subtracted is the rounded one, as it was added.
    if (mapped_) {
        munmap(data_, mapped_);
        device_->allocated_.fetch_sub(mapped_);
    } else if (deallocator_) {
        deallocator_(data_, length_);
    }
    // Comes last because the counter updated above lives in the device, and this may be the last
    // reference to it.
    release(device_);
}

buffer * device::new_buffer(size_t length, int options) {
    if (length == 0 || length > desc_.max_buffer_length) return nullptr;
    // Counts attempts only while a limit is set, and shares the counter with new_buffer_no_copy.
    // With a limit of 2, two allocations pass and the third fails. Requests refused for their
    // length are not counted.
    if (desc_.allocations_before_failure >= 0 && allocations_.fetch_add(1) >= desc_.allocations_before_failure) {
        return nullptr;
    }
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes map 8192. length_ keeps the 5000
    // asked for.
    const size_t mapped = (length + page_size() - 1) / page_size() * page_size();
    // An anonymous mapping starts zero-filled and page-aligned.
    void * p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    buffer * b = new buffer;
    b->device_ = this;
    // The buffer's reference to its device, dropped in ~buffer.
    retain();
    b->data_ = p;
    b->length_ = length;
    b->mapped_ = mapped;
    b->options_ = options;
    allocated_.fetch_add(mapped);
    return b;
}

buffer * device::new_buffer_with_bytes(const void * bytes, size_t length, int options) {
    buffer * b = new_buffer(length, options);
    if (b) memcpy(b->contents(), bytes, length);
    return b;
}

// Wraps the caller's memory, which must start on a page boundary and span whole pages. When this
// returns null the deallocator has not been called and the memory is still the caller's. On
// success ~buffer hands pointer and length to the deallocator, if there is one. Such memory is not
// added to allocated_.
buffer * device::new_buffer_no_copy(void * ptr, size_t length, int options, std::function<void(void *, size_t)> deallocator) {
    if (!ptr || length == 0 || length > desc_.max_buffer_length || reinterpret_cast<uintptr_t>(ptr) % page_size() != 0 ||
        length % page_size() != 0) {
        return nullptr;
    }
    if (desc_.allocations_before_failure >= 0 && allocations_.fetch_add(1) >= desc_.allocations_before_failure) {
        return nullptr;
    }
    buffer * b = new buffer;
    b->device_ = this;
    retain();
    b->data_ = ptr;
    b->length_ = length;
    b->options_ = options;
    b->deallocator_ = std::move(deallocator);
    return b;
}

// ---------------------------------------------------------------- library

uint64_t source_hash(const char * text, size_t length) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (size_t i = 0; i < length; ++i) {
        // The cast keeps bytes from 0x80 up from being sign-extended into the high bits of the
        // hash where char is signed.
        h ^= static_cast<unsigned char>(text[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// Keeps the pointer, not a copy, and libraries point to the same record later, so it must stay
// valid as long as either may be used.
void register_compiled_source(const compiled_source * source) {
    std::lock_guard<std::mutex> lock(g_sources_mutex);
    sources().push_back(source);
}

// An index already present is overwritten in place, so each index occurs at most once and still
// works when the table is full. False means a new index found no room among the MAX_CONSTANTS
// entries.
bool function_constant_values::set(int index, vorn_gpu::constant_type type, int32_t value) {
    for (int i = 0; i < values_.count; ++i) {
        if (values_.entries[i].index == index) {
            values_.entries[i] = {index, type, value};
            return true;
        }
    }
    if (values_.count >= vorn_gpu::MAX_CONSTANTS) return false;
    values_.entries[values_.count++] = {index, type, value};
    return true;
}

// Compiles nothing: the text is matched by hash and length against the registered sources, whose
// kernels are already part of the program. Each refusal returns null and puts its reason in err,
// if given.
library * device::new_library_with_source(const char * source, size_t length, const compile_options & options, error * err) {
    auto fail = [&](const std::string & what) -> library * {
        if (err) err->description = what;
        return nullptr;
    };
    if (!desc_.library_error.empty()) return fail(desc_.library_error);
    if (!source) return fail("no source");
    bool tensor_macro = false;
    for (const auto & m : options.macros) {
        // Only the names of macros are checked, not their values. An unknown name is refused
        // because the built-in kernels could not reflect it.
        if (m.first != "VORN_METAL_HAS_BF16" && m.first != "VORN_METAL_HAS_TENSOR" && m.first != "VORN_METAL_EMBED_LIBRARY") {
            return fail("stand-in compiler: the built-in kernels were not compiled with macro " + m.first);
        }
        if (m.first == "VORN_METAL_HAS_TENSOR") tensor_macro = true;
    }
    const bool unit = desc_.families.count(FAMILY_METAL4) != 0;
    const uint64_t h = source_hash(source, length);
    const compiled_source * found = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_sources_mutex);
        for (const compiled_source * s : sources()) {
            // The search does not stop at a match, so of two registrations of the same text the
            // later one is used.
            if (s->hash == h && s->length == length) found = s;
        }
    }
    if (!found) {
        char text[128];
        snprintf(text, sizeof text, "stand-in compiler: no kernels built from this source (%zu bytes, hash %016llx)", length,
                 static_cast<unsigned long long>(h));
        return fail(text);
    }
    // The order decides which message is reported: first a missing tensor API, then missing bfloat
    // support, then a source that has no tensor kernels.
    if ((tensor_macro || found->needs_tensor) && !unit) return fail("stand-in compiler: no tensor API on this device");
    if (found->needs_tensor_bfloat && !desc_.tensor_bfloat) return fail("stand-in compiler: the tensor API does not take bfloat");
    if (tensor_macro && !found->tensor_kernels) return fail("stand-in compiler: no tensor-unit form was built from this source");
    library * lib = new library;
    // Decides which of the source's two kernel tables new_function searches.
    lib->tensor_form_ = tensor_macro;
    lib->device_ = this;
    retain();
    lib->source_ = found;
    lib->options_ = options;
    return lib;
}

library::~library() { release(device_); }

function * library::new_function(const std::string & name) {
    error err;
    // The reason for a failure is dropped with the local error; the caller sees only null.
    return new_function(name, nullptr, &err);
}

function * library::new_function(const std::string & name, const function_constant_values * values, error * err) {
    auto fail = [&](const std::string & what) -> function * {
        if (err) err->description = what;
        return nullptr;
    };
    // Tested before the lookup, so an injected failure is reported even for a name the library
    // does not have.
    if (device_->desc().failing_functions.count(name)) return fail("function " + name + " failed to compile (injected)");
    const kernel_entry * e = nullptr;
    const kernel_entry * rows = tensor_form_ ? source_->tensor_kernels : source_->kernels;
    const size_t n_rows = tensor_form_ ? source_->n_tensor_kernels : source_->n_kernels;
    for (size_t i = 0; i < n_rows; ++i) {
        if (name == rows[i].name) e = &rows[i];
    }
    if (!e) return fail("function " + name + " is not in the library");
    function * f = new function;
    f->name_ = name;
    f->entry_ = e;
    if (values) f->constants_ = values->values();
    f->device_ = device_;
    return f;
}

compute_pipeline_state * device::new_compute_pipeline_state(function * fn, error * err) {
    if (!fn) {
        if (err) err->description = "no function";
        return nullptr;
    }
    if (desc_.failing_pipelines.count(fn->name())) {
        if (err) err->description = "pipeline state of " + fn->name() + " failed (injected)";
        return nullptr;
    }
    compute_pipeline_state * s = new compute_pipeline_state;
    // The state keeps its function alive, because run() reads the entry point and constants
    // through it.
    fn->retain();
    s->function_ = fn;
    // A pipeline listed here reports 0 threads and width 0, and run() then refuses a dispatch with
    // even one thread per threadgroup.
    const bool zero = desc_.zero_thread_pipelines.count(fn->name()) != 0;
    // the device-wide limit is applied when asked (below), so that a state
    // made under a test's lower limit does not keep it
    s->max_threads_ = zero ? 0 : vorn_gpu::MAX_THREADS_PER_GROUP;
    const auto cap = desc_.pipeline_max_threads.find(fn->name());
    // A cap for this name replaces the default of 1024, but does not revive a pipeline forced to
    // zero.
    if (!zero && cap != desc_.pipeline_max_threads.end()) s->max_threads_ = cap->second;
    s->width_ = zero ? 0 : vorn_gpu::SIMD_WIDTH;
    return s;
}

compute_pipeline_state::~compute_pipeline_state() { release(function_); }

// The description in force now limits pipelines made before it, too: devices
// and their pipelines outlive one test.
int compute_pipeline_state::max_total_threads_per_threadgroup() const {
    const int limit = get_device_desc().max_threads_per_threadgroup;
    // With a limit of 512 a 1024-thread pipeline reports 512. A limit of 0 or less means none, and
    // a pipeline forced to zero stays at zero.
    return limit > 0 && max_threads_ > 0 ? std::min(limit, max_threads_) : max_threads_;
}

// ---------------------------------------------------------------- events

uint64_t shared_event::signaled_value() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
}

void shared_event::set_signaled_value(uint64_t v) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The value is stored as given, even when lower than before. Waiters are woken by every
        // change and test it themselves.
        value_ = v;
    }
    cv_.notify_all();
}

bool shared_event::wait_until_signaled_value(uint64_t v, uint64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A value beyond v also ends the wait, so a signal that skips numbers still releases it. The
    // result is false when the time runs out first.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return value_ >= v; });
}

shared_event * device::new_shared_event() { return new shared_event; }

residency_set * device::new_residency_set(const std::string & label, size_t capacity, error * err) {
    if (desc_.fail_residency_sets) {
        if (err) err->description = "stand-in GPU: residency sets are not available";
        return nullptr;
    }
    residency_set * s = new residency_set;
    s->label_ = label;
    // The capacity only reserves room; it does not limit the set.
    s->allocations_.reserve(capacity);
    return s;
}

// ---------------------------------------------------------------- commands

enum command_kind { CMD_DISPATCH, CMD_BARRIER, CMD_FILL, CMD_COPY, CMD_SIGNAL, CMD_WAIT };

// One recorded step; each kind fills only its own group of fields. Addresses are resolved while
// encoding, memory is read and written only in run().
struct command {
    command_kind kind;
    bool concurrent = false;          // a dispatch of a concurrent encoder
    // Compared as an identity, to find which neighbouring dispatches belong to one encoder.
    const void * encoder = nullptr;
    // dispatch
    compute_pipeline_state * state = nullptr;
    kernel_binds binds = {};
    // Shares ownership of the set_bytes copies that binds.buffers points into, so they live until
    // the step has run.
    std::vector<std::shared_ptr<std::vector<unsigned char>>> bytes;
    vorn_gpu::dispatch_desc desc = {};
    // blits
    unsigned char * dst = nullptr;
    const unsigned char * src = nullptr;
    size_t size = 0;
    uint8_t value = 0;
    // events
    shared_event * event = nullptr;
    uint64_t event_value = 0;

    ~command() {
        release(state);
        release(event);
    }
};

// Takes no reference; dispatch_threadgroups takes one for each dispatch, so the state must still
// be alive at that point.
void compute_command_encoder::set_compute_pipeline_state(compute_pipeline_state * state) { state_ = state; }

void compute_command_encoder::set_bytes(const void * bytes, size_t length, int index) {
    if (index < 0 || index >= vorn_gpu::MAX_BUFFER_BINDINGS) return;
    // A fresh copy each time: dispatches already recorded share the earlier one and must keep
    // seeing their own bytes.
    auto copy = std::make_shared<std::vector<unsigned char>>(length + 16);
    // aligned as the platform aligns argument bytes
    unsigned char * p = copy->data();
    memcpy(p, bytes, length);
    bound_bytes_[index] = copy;
    bound_[index] = p;
}

void compute_command_encoder::set_buffer(buffer * buf, size_t offset, int index) {
    if (index < 0 || index >= vorn_gpu::MAX_BUFFER_BINDINGS) return;
    // Drops an earlier set_bytes copy at this index, so later dispatches do not carry it along.
    bound_bytes_[index].reset();
    // Holds a bare address and no reference, so the buffer must outlive the run of the dispatches
    // that use it. A null buffer unbinds the index.
    bound_[index] = buf ? static_cast<unsigned char *>(buf->contents()) + offset : nullptr;
}

void compute_command_encoder::set_threadgroup_memory_length(size_t length, int index) {
    if (index < 0 || index >= vorn_gpu::MAX_THREADGROUP_BUFFERS) return;
    // Stays in force for later dispatches of this encoder. That it is a multiple of 16 is checked
    // only when the dispatch runs.
    tg_len_[index] = length;
}

namespace {
std::mutex g_observer_mutex;
std::function<void(const dispatch_record &)> g_observer;
} // namespace

void set_dispatch_observer(std::function<void(const dispatch_record &)> observer) {
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    g_observer = std::move(observer);
}

void compute_command_encoder::dispatch_threadgroups(vorn_gpu::dim3 groups, vorn_gpu::dim3 threads) {
    {
        std::lock_guard<std::mutex> lock(g_observer_mutex);
        // Called while encoding, not when the kernel runs, and with the lock held, so an observer
        // that calls set_dispatch_observer would deadlock.
        if (g_observer) g_observer({state_ && state_->func() ? state_->func()->name() : std::string(), groups, threads});
    }
    auto c = std::make_unique<command>();
    c->kind = CMD_DISPATCH;
    c->concurrent = type_ == DISPATCH_CONCURRENT;
    c->encoder = this;
    if (state_) state_->retain();
    c->state = state_;
    // Takes a snapshot of the bindings, so changes made after this call affect only later
    // dispatches.
    for (int i = 0; i < vorn_gpu::MAX_BUFFER_BINDINGS; ++i) {
        c->binds.buffers[i] = bound_[i];
        if (bound_bytes_[i]) c->bytes.push_back(bound_bytes_[i]);
    }
    c->desc.groups = groups;
    c->desc.threads = threads;
    for (int i = 0; i < vorn_gpu::MAX_THREADGROUP_BUFFERS; ++i) c->desc.threadgroup_memory_len[i] = tg_len_[i];
    // The list has no lock and run() walks it on the queue's worker, so encoding must be finished
    // before commit().
    owner_->commands_.push_back(std::move(c));
}

void compute_command_encoder::memory_barrier_with_scope_buffers() {
    auto c = std::make_unique<command>();
    // Has no work of its own in run(); its place in the list ends a group of concurrent
    // dispatches, which limits their reordering.
    c->kind = CMD_BARRIER;
    c->encoder = this;
    owner_->commands_.push_back(std::move(c));
}

void compute_command_encoder::end_encoding() { ended_ = true; }

void blit_command_encoder::fill_buffer(buffer * buf, size_t offset, size_t length, uint8_t value) {
    auto c = std::make_unique<command>();
    c->kind = CMD_FILL;
    // Only the address is fixed here. The bytes are written when the command buffer runs, and the
    // buffer must live until then.
    c->dst = static_cast<unsigned char *>(buf->contents()) + offset;
    c->size = length;
    c->value = value;
    owner_->commands_.push_back(std::move(c));
}

void blit_command_encoder::copy_from_buffer(buffer * src, size_t src_offset, buffer * dst, size_t dst_offset, size_t size) {
    auto c = std::make_unique<command>();
    c->kind = CMD_COPY;
    c->src = static_cast<const unsigned char *>(src->contents()) + src_offset;
    c->dst = static_cast<unsigned char *>(dst->contents()) + dst_offset;
    c->size = size;
    owner_->commands_.push_back(std::move(c));
}

void blit_command_encoder::end_encoding() { ended_ = true; }

command_buffer::~command_buffer() {
    for (object * e : encoders_) release(e);
    // This may be the last reference to the queue. When the worker drops the command buffer, the
    // queue is then destroyed on its own thread.
    release(queue_);
}

compute_command_encoder * command_buffer::new_compute_encoder(int type) {
    auto * e = new mtl::compute_command_encoder;
    e->owner_ = this;
    e->type_ = type;
    // The command buffer owns the encoder and releases it in its destructor; the caller gets no
    // reference of its own.
    encoders_.push_back(e);
    return e;
}

blit_command_encoder * command_buffer::new_blit_encoder() {
    auto * e = new mtl::blit_command_encoder;
    e->owner_ = this;
    encoders_.push_back(e);
    return e;
}

void command_buffer::encode_signal_event(shared_event * ev, uint64_t value) {
    auto c = std::make_unique<command>();
    c->kind = CMD_SIGNAL;
    // The command holds the event until it is destroyed, so the caller may let go of it after
    // encoding.
    ev->retain();
    c->event = ev;
    c->event_value = value;
    commands_.push_back(std::move(c));
}

void command_buffer::encode_wait_for_event(shared_event * ev, uint64_t value) {
    auto c = std::make_unique<command>();
    c->kind = CMD_WAIT;
    ev->retain();
    c->event = ev;
    c->event_value = value;
    commands_.push_back(std::move(c));
}

void command_buffer::add_completed_handler(std::function<void(command_buffer *)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must be added before the run ends: run() takes the list once, and a handler added after that
    // is not called.
    handlers_.push_back(std::move(handler));
}

void command_buffer::enqueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Test and change happen under one lock, so of several callers exactly one places the
        // buffer in the queue.
        if (status_ != STATUS_NOT_ENQUEUED) return;
        status_ = STATUS_ENQUEUED;
    }
    // Called with mutex_ free. The worker holds the queue's lock while status() takes this one, so
    // taking them in the opposite order here could deadlock.
    queue_->place(this);
}

void command_buffer::commit() {
    // Reserves the place in the queue if enqueue() was not called earlier; otherwise it does
    // nothing. A second commit stops at the status test below.
    enqueue();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ != STATUS_ENQUEUED) return;
        status_ = STATUS_COMMITTED;
    }
    queue_->submit(this);
}

void command_buffer::wait_until_completed() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for finished_, not the status, which changes before the handlers run. A handler
    // waiting on its own command buffer would therefore block for good, and so does waiting on one
    // that is not committed.
    cv_.wait(lock, [&] { return finished_; });
}

int command_buffer::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

std::string command_buffer::error_description() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// Runs the recorded steps. Dispatches of a concurrent encoder between two of
// its barriers may run in any order: the reversed test order runs them last
// to first, so a missing barrier shows.
void command_buffer::run() {
    device * dev = queue_->device_;
    const int64_t limit = dev->desc().command_buffers_before_error;
    std::string err;
    // With a limit of 3 the device's first three command buffers run and the fourth fails. Setting
    // err here skips every step, but the handlers are still called.
    if (limit >= 0 && dev->command_buffers_.fetch_add(1) >= limit) {
        err = "stand-in GPU: command buffer failed (injected)";
    }
    const bool reverse = vorn_gpu::get_exec_options().reverse_groups;
    auto run_dispatch = [&](command & c) {
        if (!c.state) {
            err = "stand-in GPU: dispatch without a pipeline state";
            return;
        }
        const function * fn = c.state->func();
        c.desc.entry = fn->entry()->entry;
        // Points into the command itself, which the list holds by pointer, so the address stays
        // valid during the dispatch.
        c.desc.arg = &c.binds;
        c.desc.constants = &fn->constants();
        c.desc.plain = fn->entry()->plain;
        // Widened first: in 32 bits, 65536 x 65536 x 1 would wrap to 0 and pass the check.
        const uint64_t threads = static_cast<uint64_t>(c.desc.threads.x) * c.desc.threads.y * c.desc.threads.z;
        if (threads > static_cast<uint64_t>(c.state->max_total_threads_per_threadgroup())) {
            err = "stand-in GPU: " + std::to_string(threads) + " threads per threadgroup exceed the pipeline's " +
                  std::to_string(c.state->max_total_threads_per_threadgroup());
            return;
        }
        size_t tg_total = 0;
        for (size_t len : c.desc.threadgroup_memory_len) {
            if (len % 16 != 0) {
                err = "stand-in GPU: threadgroup memory length " + std::to_string(len) + " is not a multiple of 16";
                return;
            }
            tg_total += len;
        }
        if (tg_total > dev->max_threadgroup_memory_length()) {
            err = "stand-in GPU: " + std::to_string(tg_total) + " bytes of threadgroup memory exceed the device's " +
                  std::to_string(dev->max_threadgroup_memory_length());
            return;
        }
        vorn_gpu::dispatch(c.desc);
    };
    // The first error ends the loop, so later steps, signals included, are not carried out.
    for (size_t i = 0; i < commands_.size() && err.empty();) {
        command & c = *commands_[i];
        if (c.kind == CMD_DISPATCH && c.concurrent) {
            // Finds the end j of the run of dispatches from the same encoder. For three
            // dispatches, a barrier and a fourth, i = 0 gives j = 3; reversed they run as 2, 1, 0,
            // and the fourth forms a run of its own after the barrier.
            size_t j = i;
            while (j < commands_.size() && commands_[j]->kind == CMD_DISPATCH && commands_[j]->encoder == c.encoder) ++j;
            for (size_t k = 0; k < j - i && err.empty(); ++k) run_dispatch(*commands_[reverse ? j - 1 - k : i + k]);
            i = j;
            continue;
        }
        switch (c.kind) {
            case CMD_DISPATCH: run_dispatch(c); break;
            case CMD_BARRIER: break;  // dispatches already run one after another
            case CMD_FILL: memset(c.dst, c.value, c.size); break;
            // memmove, so source and destination may overlap within a buffer.
            case CMD_COPY: memmove(c.dst, c.src, c.size); break;
            case CMD_SIGNAL: c.event->set_signaled_value(c.event_value); break;
            case CMD_WAIT:
                // Each wait gives up after a second and is repeated, so there is no overall limit.
                // Later command buffers of this queue are held up meanwhile, and the signal must
                // come from elsewhere.
                while (!c.event->wait_until_signaled_value(c.event_value, 1000)) {
                }
                break;
        }
        ++i;
    }
    std::vector<std::function<void(command_buffer *)>> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the handlers run, so they can read the outcome from status() and
        // error_description().
        status_ = err.empty() ? STATUS_COMPLETED : STATUS_ERROR;
        error_ = err;
        // The handlers are taken out and called without the lock, since status() and
        // error_description() take it themselves.
        handlers.swap(handlers_);
    }
    for (auto & h : handlers) h(this);
    {
        // waiters return after the handlers have run
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    cv_.notify_all();
}

command_queue * device::new_command_queue() {
    if (desc_.fail_queue) return nullptr;
    command_queue * q = new command_queue;
    q->device_ = this;
    retain();
    return q;
}

command_buffer * command_queue::new_command_buffer() {
    command_buffer * cb = new command_buffer;
    // Each command buffer keeps its queue alive, so a caller may release the queue while work is
    // pending.
    retain();
    cb->queue_ = this;
    return cb;
}

void command_queue::place(command_buffer * cb) {
    // The queue's own reference, dropped by worker() after the run. The caller may release the
    // command buffer right after committing it.
    cb->retain();
    std::lock_guard<std::mutex> lock(mutex_);
    order_.push_back(cb);
    // The worker thread starts with the first command buffer placed; the lock keeps two callers
    // from both starting one.
    if (!thread_.joinable()) thread_ = std::thread([this] { worker(); });
}

void command_queue::submit(command_buffer *) {
    // The worker tests the status under this lock: taking it orders the
    // commit before the test or after the wait, never in between.
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_all();
}

// Command buffers run in enqueue order: the first waits for its commit.
void command_queue::worker() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        // Only the front is tested: a committed buffer behind an uncommitted one waits for it.
        // status() takes the buffer's lock inside the queue's.
        cv_.wait(lock, [&] { return stop_ || (!order_.empty() && order_.front()->status() == STATUS_COMMITTED); });
        if (order_.empty() || order_.front()->status() != STATUS_COMMITTED) {
            if (stop_) return;
            continue;
        }
        command_buffer * cb = order_.front();
        order_.pop_front();
        // Unlocked during the run, so other threads and the completion handlers can go on placing
        // and committing buffers.
        lock.unlock();
        cb->run();
        release(cb);
        // The release above may have destroyed the queue. Until this test has ruled that out, only
        // locals and the thread's own flag may be touched, not a member.
        if (t_queue_gone) {
            // that was the last reference to this queue: it is gone
            t_queue_gone = false;
            // The lock is not held here; this makes it forget the mutex, which went with the
            // queue.
            lock.release();
            return;
        }
        lock.lock();
    }
}

command_queue::~command_queue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so the worker cannot miss it between testing its condition and going
        // to sleep.
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        // A thread cannot join itself, and destroying a joinable std::thread ends the process, so
        // the worker detaches itself and leaves through the flag.
        if (thread_.get_id() == std::this_thread::get_id()) {
            // released by its own worker through the last command buffer
            thread_.detach();
            t_queue_gone = true;
        } else {
            // The worker uses the mutex, the condition and the list, so it must have left before
            // they are destroyed.
            thread_.join();
        }
    }
    for (command_buffer * cb : order_) release(cb);
    release(device_);
}

} // namespace mtl
