#pragma once

// The GPU platform as the GPU backend calls it, for machines without one:
// device, command queue, command buffers, compute and blit encoders, buffers,
// shared events, residency sets, libraries, functions and pipeline states, as
// reference-counted C++ objects. Command buffers run on the stand-in
// executor (exec.h); libraries "compile" a source text by finding the kernels
// built into the program from that same text (by its hash).
//
// The system has a default device only when VORN_METAL_STANDIN=1 is set (or
// a test forces one): the stand-in is far slower than the CPU backends and
// must not take work by default. Every property and failure of the device
// can be set through device_desc.

#include "exec.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mtl {

// Reference counting as the platform's object runtime does it: made with a
// count of 1, freed at the release that brings it to 0. release(nullptr) is
// allowed.
class object {
  public:
    object() = default;
    object(const object &) = delete;
    object & operator=(const object &) = delete;
    virtual ~object() = default;
    void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release_ref() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    int ref_count() const { return refs_.load(); }

  private:
    std::atomic<int> refs_{1};
};
inline void release(object * o) {
    if (o) o->release_ref();
}

// An error as the platform reports it: a description.
struct error {
    std::string description;
};

// GPU families by the platform's values.
enum gpu_family : int {
    FAMILY_APPLE1 = 1001, FAMILY_APPLE6 = 1006, FAMILY_APPLE7 = 1007, FAMILY_APPLE9 = 1009,
    FAMILY_COMMON1 = 3001, FAMILY_COMMON3 = 3003,
    FAMILY_METAL3 = 5001, FAMILY_METAL4 = 5002,
};

enum device_location : int { LOCATION_BUILT_IN = 0, LOCATION_SLOT = 1, LOCATION_EXTERNAL = 2 };

// What the stand-in device is and how it fails; tests change it.
struct device_desc {
    std::string name;                     // the GPU's own name
    std::set<int> families;               // supportsFamily: answers yes for these
    bool unified_memory = true;
    int location = LOCATION_BUILT_IN;
    uint64_t max_buffer_length = 0;
    uint64_t max_threadgroup_memory_length = 32768;
    uint64_t recommended_max_working_set_size = 0;
    // failures
    bool fail_queue = false;              // newCommandQueue gives nil
    std::string library_error;            // non-empty: every source compile fails with it
    std::set<std::string> failing_functions;       // these functions cannot be made
    std::set<std::string> failing_pipelines;       // pipeline states of these functions fail
    std::set<std::string> zero_thread_pipelines;   // states of these report 0 threads
    int max_threads_per_threadgroup = 0;           // what every pipeline admits (0: the executor's maximum)
    std::map<std::string, int> pipeline_max_threads; // states of these admit at most this many threads
    int64_t allocations_before_failure = -1;       // buffer allocations that succeed, then nil (-1: never)
    int64_t command_buffers_before_error = -1;     // command buffers that complete, then error (-1: never)
    bool fail_residency_sets = false;              // residency sets cannot be made
    // the tensor unit (family Metal4): whether it takes bfloat operands
    bool tensor_bfloat = true;
};

// The stand-in's default description: an Apple7/Metal3 GPU ("Apple M1
// (stand-in)"), unified memory, 32 KiB threadgroup memory, a working set of
// three quarters of the machine's memory, buffers up to half of that.
device_desc default_device_desc();
// The description devices made from now on take; reset with the default.
device_desc get_device_desc();
void set_device_desc(const device_desc & desc);

// Whether the system has a GPU: VORN_METAL_STANDIN=1, unless a test forced
// the answer (1 yes, 0 no, -1 back to the environment).
void force_standin(int state);

// Tests: each dispatch encoded from now on is reported with its function's
// name, its threadgroups and its threads per threadgroup; an empty observer
// stops the reports.
struct dispatch_record {
    std::string function;
    vorn_gpu::dim3 groups;
    vorn_gpu::dim3 threads;
};
void set_dispatch_observer(std::function<void(const dispatch_record &)> observer);

class device;
class buffer;
class command_queue;
class command_buffer;
class library;
class function;
class compute_pipeline_state;
class shared_event;

// The system default device, retained for the caller; nullptr when there is none.
device * create_system_default_device();

// ---------------------------------------------------------------- buffers

enum resource_options : int { STORAGE_SHARED = 0, STORAGE_PRIVATE = 0x20 };

class buffer : public object {
  public:
    ~buffer() override;
    void * contents() const { return data_; }
    size_t length() const { return length_; }
    device * owner() const { return device_; }
    int options() const { return options_; }

  private:
    friend class device;
    device * device_ = nullptr;
    void * data_ = nullptr;
    size_t length_ = 0;
    size_t mapped_ = 0;           // bytes we mapped (0: caller memory)
    int options_ = 0;
    std::function<void(void *, size_t)> deallocator_;
};

// ---------------------------------------------------------------- library

// A kernel compiled into the program from a shader source.
struct kernel_entry {
    const char * name;
    void (*entry)(const void * binds);
    bool plain;                   // never meets: run as a loop
};

// The arguments a kernel's entry receives: bound buffers and bytes by index.
struct kernel_binds {
    void * buffers[vorn_gpu::MAX_BUFFER_BINDINGS];
};

// A source text whose kernels are built in: registered at start-up by the
// generated code of each source.
struct compiled_source {
    uint64_t hash;                // source_hash of the text
    size_t length;
    const kernel_entry * kernels;
    size_t n_kernels;
    // the rows as compiled with VORN_METAL_HAS_TENSOR (NULL: the text has
    // no tensor-unit form and the macro is refused)
    const kernel_entry * tensor_kernels = nullptr;
    size_t n_tensor_kernels = 0;
    bool needs_tensor = false;         // the text uses the tensor unit itself
    bool needs_tensor_bfloat = false;  // ... with bfloat operands
};
void register_compiled_source(const compiled_source * source);
uint64_t source_hash(const char * text, size_t length);

// Compile options: the preprocessor macros only.
struct compile_options {
    std::map<std::string, std::string> macros;
};

class function : public object {
  public:
    const std::string & name() const { return name_; }
    const kernel_entry * entry() const { return entry_; }
    const vorn_gpu::constant_values & constants() const { return constants_; }

  private:
    friend class library;
    std::string name_;
    const kernel_entry * entry_ = nullptr;
    vorn_gpu::constant_values constants_ = {};
    device * device_ = nullptr;
};

// Function-constant values set by index.
class function_constant_values : public object {
  public:
    // false when the table is full
    bool set(int index, vorn_gpu::constant_type type, int32_t value);
    const vorn_gpu::constant_values & values() const { return values_; }

  private:
    vorn_gpu::constant_values values_ = {};
};

class library : public object {
  public:
    ~library() override;
    // nullptr when the library has no such function (or the device fails it).
    function * new_function(const std::string & name);
    // As above, specialised; the failure is described in *err.
    function * new_function(const std::string & name, const function_constant_values * values, error * err);
    const compile_options & options() const { return options_; }
    const compiled_source * source() const { return source_; }

  private:
    friend class device;
    device * device_ = nullptr;
    const compiled_source * source_ = nullptr;
    bool tensor_form_ = false;         // functions from the tensor-unit rows
    compile_options options_;
};

class compute_pipeline_state : public object {
  public:
    ~compute_pipeline_state() override;
    int max_total_threads_per_threadgroup() const;
    int thread_execution_width() const { return width_; }
    const function * func() const { return function_; }

  private:
    friend class device;
    function * function_ = nullptr;
    int max_threads_ = 0;
    int width_ = 0;
};

// ---------------------------------------------------------------- events

class shared_event : public object {
  public:
    uint64_t signaled_value() const;
    void set_signaled_value(uint64_t v);
    // Waits until the value reaches v or the timeout passes; false on timeout.
    bool wait_until_signaled_value(uint64_t v, uint64_t timeout_ms);

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t value_ = 0;
};

// ---------------------------------------------------------------- commands

enum command_buffer_status : int {
    STATUS_NOT_ENQUEUED = 0, STATUS_ENQUEUED = 1, STATUS_COMMITTED = 2, STATUS_SCHEDULED = 3,
    STATUS_COMPLETED = 4, STATUS_ERROR = 5,
};

enum dispatch_type : int { DISPATCH_SERIAL = 0, DISPATCH_CONCURRENT = 1 };

struct command;  // one recorded step

class compute_command_encoder : public object {
  public:
    void set_compute_pipeline_state(compute_pipeline_state * state);
    void set_bytes(const void * bytes, size_t length, int index);
    void set_buffer(buffer * buf, size_t offset, int index);
    void set_threadgroup_memory_length(size_t length, int index);
    void dispatch_threadgroups(vorn_gpu::dim3 groups, vorn_gpu::dim3 threads);
    void memory_barrier_with_scope_buffers();
    void push_debug_group(const char *) {}
    void pop_debug_group() {}
    void end_encoding();

  private:
    friend class command_buffer;
    command_buffer * owner_ = nullptr;
    int type_ = DISPATCH_SERIAL;
    compute_pipeline_state * state_ = nullptr;
    std::vector<std::vector<unsigned char>> bytes_;
    void * bound_[vorn_gpu::MAX_BUFFER_BINDINGS] = {};
    std::shared_ptr<std::vector<unsigned char>> bound_bytes_[vorn_gpu::MAX_BUFFER_BINDINGS];
    size_t tg_len_[vorn_gpu::MAX_THREADGROUP_BUFFERS] = {};
    bool ended_ = false;
};

class blit_command_encoder : public object {
  public:
    void fill_buffer(buffer * buf, size_t offset, size_t length, uint8_t value);
    void copy_from_buffer(buffer * src, size_t src_offset, buffer * dst, size_t dst_offset, size_t size);
    void end_encoding();

  private:
    friend class command_buffer;
    command_buffer * owner_ = nullptr;
    bool ended_ = false;
};

class command_buffer : public object {
  public:
    ~command_buffer() override;
    // Encoders are owned by the command buffer (not retained for the caller).
    mtl::compute_command_encoder * new_compute_encoder(int type = DISPATCH_SERIAL);
    mtl::blit_command_encoder * new_blit_encoder();
    void encode_signal_event(shared_event * ev, uint64_t value);
    void encode_wait_for_event(shared_event * ev, uint64_t value);
    // Runs after completion (or error), on the queue's worker.
    void add_completed_handler(std::function<void(command_buffer *)> handler);
    void enqueue();
    void commit();
    // Returns once the work and the completion handlers are done.
    void wait_until_completed();
    int status() const;
    // Set when the status is STATUS_ERROR.
    std::string error_description() const;

  private:
    friend class command_queue;
    friend class mtl::compute_command_encoder;
    friend class mtl::blit_command_encoder;
    void run();
    command_queue * queue_ = nullptr;
    std::vector<std::unique_ptr<command>> commands_;
    std::vector<object *> encoders_;
    std::vector<std::function<void(command_buffer *)>> handlers_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int status_ = STATUS_NOT_ENQUEUED;
    bool finished_ = false;
    std::string error_;
};

class command_queue : public object {
  public:
    ~command_queue() override;
    // A new command buffer, retained for the caller.
    command_buffer * new_command_buffer();

  private:
    friend class device;
    friend class command_buffer;
    void place(command_buffer * cb);      // enqueue order
    void submit(command_buffer * cb);     // committed: may run once its turn comes
    void worker();
    device * device_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<command_buffer *> order_;  // enqueued, retained
    std::thread thread_;
    bool stop_ = false;
};

// ---------------------------------------------------------------- residency

// A set of allocations the platform keeps resident while residency is
// requested. Nothing pages out here: the set only keeps its bookkeeping,
// which tests read.
class residency_set : public object {
  public:
    void add_allocation(buffer * b) {
        std::lock_guard<std::mutex> lock(mutex_);
        allocations_.push_back(b);
    }
    void remove_all_allocations() {
        std::lock_guard<std::mutex> lock(mutex_);
        allocations_.clear();
    }
    void commit() { committed_.fetch_add(1); }
    void request_residency() { requests_.fetch_add(1); }
    void end_residency() { ended_.store(true); }
    size_t allocation_count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return allocations_.size();
    }
    int64_t requests() const { return requests_.load(); }
    bool ended() const { return ended_.load(); }
    const std::string & label() const { return label_; }

  private:
    friend class device;
    mutable std::mutex mutex_;
    std::vector<buffer *> allocations_;
    std::atomic<int64_t> committed_{0};
    std::atomic<int64_t> requests_{0};
    std::atomic<bool> ended_{false};
    std::string label_;
};

// ---------------------------------------------------------------- device

class device : public object {
  public:
    ~device() override;
    const std::string & name() const { return desc_.name; }
    bool supports_family(int family) const { return desc_.families.count(family) != 0; }
    bool has_unified_memory() const { return desc_.unified_memory; }
    int location() const { return desc_.location; }
    uint64_t max_buffer_length() const { return desc_.max_buffer_length; }
    uint64_t max_threadgroup_memory_length() const { return desc_.max_threadgroup_memory_length; }
    uint64_t recommended_max_working_set_size() const { return desc_.recommended_max_working_set_size; }
    uint64_t current_allocated_size() const { return allocated_.load(); }
    const device_desc & desc() const { return desc_; }
    // Tests change the failures of a device that already exists; only while
    // it is idle.
    device_desc & desc_for_test() { return desc_; }
    void reset_command_buffer_count() { command_buffers_.store(0); }

    // Each retained for the caller; nullptr on failure.
    command_queue * new_command_queue();
    buffer * new_buffer(size_t length, int options);
    buffer * new_buffer_with_bytes(const void * bytes, size_t length, int options);
    // Wraps caller memory (page-aligned address and length, as the platform requires).
    buffer * new_buffer_no_copy(void * ptr, size_t length, int options,
                                std::function<void(void *, size_t)> deallocator = nullptr);
    library * new_library_with_source(const char * source, size_t length, const compile_options & options, error * err);
    compute_pipeline_state * new_compute_pipeline_state(function * fn, error * err);
    shared_event * new_shared_event();
    // A new residency set; nullptr with *err set when the description says so.
    residency_set * new_residency_set(const std::string & label, size_t capacity, error * err);

  private:
    friend device * create_system_default_device();
    friend class buffer;
    device_desc desc_;
    std::atomic<uint64_t> allocated_{0};
    std::atomic<int64_t> allocations_{0};
    std::atomic<int64_t> command_buffers_{0};
    friend class command_buffer;
};

} // namespace mtl
