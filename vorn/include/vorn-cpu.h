#pragma once

// The CPU engine of the tensor library: thread pools, graph planning and
// computation, per-type CPU routines, feature queries and scalar access to
// host tensors.

#include "vorn.h"
#include "vorn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- thread pool

#define VORN_MAX_N_THREADS 512

enum vorn_sched_priority {
    VORN_SCHED_PRIO_LOW      = -1,
    VORN_SCHED_PRIO_NORMAL   =  0,
    VORN_SCHED_PRIO_MEDIUM   =  1,
    VORN_SCHED_PRIO_HIGH     =  2,
    VORN_SCHED_PRIO_REALTIME =  3,
};

struct vorn_threadpool_params {
    bool     cpumask[VORN_MAX_N_THREADS]; // CPUs selected for the pool
    int32_t  n_threads;                   // threads of the pool, the caller included
    int32_t  prio;                        // one of vorn_sched_priority
    uint32_t poll;                        // microseconds an idle worker watches for work before it sleeps
    bool     strict_cpu;                  // one CPU of the mask per thread, round robin
    bool     paused;                      // the pool starts paused
};

struct vorn_threadpool;
typedef struct vorn_threadpool * vorn_threadpool_t;

// Fills p with the defaults for n_threads threads (normal priority, no affinity, 50 us of polling).
void                          vorn_threadpool_params_init(struct vorn_threadpool_params * p, int n_threads);
// The default parameters for n_threads threads.
struct vorn_threadpool_params vorn_threadpool_params_default(int n_threads);
// True when two parameter sets describe the same pool.
bool                          vorn_threadpool_params_match(const struct vorn_threadpool_params * p0,
                                                           const struct vorn_threadpool_params * p1);

// A pool of params->n_threads threads (1 to 65535; fatal otherwise), started; free it with
// vorn_threadpool_free.
struct vorn_threadpool * vorn_threadpool_new(struct vorn_threadpool_params * params);
// Stops and joins the pool's threads and frees it; NULL is ignored. No computation may be running on
// it.
void                     vorn_threadpool_free(struct vorn_threadpool * threadpool);
// Lets the pool's threads sleep between computations.
void                     vorn_threadpool_pause(struct vorn_threadpool * threadpool);
// Wakes a paused pool.
void                     vorn_threadpool_resume(struct vorn_threadpool * threadpool);

// How many CPUs this process may run on: the CPUs of its affinity mask,
// capped by the CPU quota of its cgroup and of every cgroup above it (v2
// cpu.max, v1 cfs quota; a quota of q per period p allows ceil(q / p) CPUs).
// At least 1. Read afresh on each call (a few small file reads), so a caller
// that asks once per run sees a mask changed between runs.
int vorn_cpu_usable_count(void);
// n, or the CPUs a quota line allows when fewer: `quota_line` is the text of a
// cgroup v2 cpu.max file ("max 100000", "150000 100000") or "<quota> <period>"
// of the v1 pair; "max", a negative or a malformed quota leaves n as it is.
int vorn_cpu_cap_by_quota(int n, const char * quota_line);

// Detects the memory nodes once (a no-op on machines with one).
void vorn_numa_init(void);
// True when the machine has more than one memory node.
bool vorn_is_numa(void);

// ---------------------------------------------------------------- plan and computation

typedef bool (*vorn_abort_callback_t)(void * data);

struct vorn_cplan {
    size_t    work_size; // bytes of scratch the computation needs
    uint8_t * work_data; // supplied by the caller before computing

    int                      n_threads;
    struct vorn_threadpool * threadpool; // NULL: a pool is made for the computation

    vorn_abort_callback_t abort_callback;      // polled by thread 0 (the caller's) after every node, no node running
    void *                abort_callback_data;

    bool use_ref; // kernels take their plain reference paths
};

// How to compute cgraph on the CPU with n_threads (<= 0: the pool's count, or 4): the thread count and
// the scratch size. The caller provides work_data of work_size bytes before computing.
struct vorn_cplan    vorn_graph_plan(const struct vorn_cgraph * cgraph, int n_threads,
                                     struct vorn_threadpool * threadpool);
// Computes the planned graph on the plan's pool (or a pool of its own); SUCCESS, or ABORTED through
// the plan's abort callback. A plan needing scratch without work_data is fatal.
enum vorn_status     vorn_graph_compute(struct vorn_cgraph * cgraph, struct vorn_cplan * cplan);
// Plans, takes the scratch from ctx's pool and computes; the status.
enum vorn_status     vorn_graph_compute_with_ctx(struct vorn_context * ctx, struct vorn_cgraph * cgraph, int n_threads);

// Fills the lookup tables the kernels read; idempotent and thread-safe.
void vorn_cpu_init(void);

// ---------------------------------------------------------------- feature queries

int vorn_cpu_has_sse3(void); // 1 when SSE3 is available to this build
int vorn_cpu_has_ssse3(void); // 1 when SSSE3 is available to this build
int vorn_cpu_has_avx(void); // 1 when AVX is available to this build
int vorn_cpu_has_avx_vnni(void); // 1 when AVX-VNNI is available to this build
int vorn_cpu_has_avx2(void); // 1 when AVX2 is available to this build
int vorn_cpu_has_bmi2(void); // 1 when BMI2 is available to this build
int vorn_cpu_has_f16c(void); // 1 when F16C is available to this build
int vorn_cpu_has_fma(void); // 1 when x86 FMA is available to this build
int vorn_cpu_has_avx512(void); // 1 when AVX-512F is available to this build
int vorn_cpu_has_avx512_vbmi(void); // 1 when AVX-512 VBMI is available to this build
int vorn_cpu_has_avx512_vnni(void); // 1 when AVX-512 VNNI is available to this build
int vorn_cpu_has_avx512_bf16(void); // 1 when AVX-512 BF16 is available to this build
int vorn_cpu_has_amx_int8(void); // 1 when AMX INT8 is available to this build
int vorn_cpu_has_neon(void); // 1 when NEON is available to this build
int vorn_cpu_has_arm_fma(void); // 1 when Arm fused multiply-add is available to this build
int vorn_cpu_has_fp16_va(void); // 1 when Arm half-precision arithmetic is available to this build
int vorn_cpu_has_dotprod(void); // 1 when Arm dot product is available to this build
int vorn_cpu_has_matmul_int8(void); // 1 when Arm int8 matrix multiply is available to this build
int vorn_cpu_has_sve(void); // 1 when SVE is available to this build
int vorn_cpu_get_sve_cnt(void); // SVE vector length in bytes, 0 without SVE
int vorn_cpu_has_sme(void); // 1 when SME is available to this build
int vorn_cpu_has_sme2(void); // 1 when SME2 is available to this build
int vorn_cpu_has_riscv_v(void); // 1 when RISC-V vector is available to this build
int vorn_cpu_get_rvv_vlen(void); // RISC-V vector length in bytes, 0 without it
int vorn_cpu_has_vsx(void); // 1 when POWER VSX is available to this build
int vorn_cpu_has_vxe(void); // 1 when s390x VXE is available to this build
int vorn_cpu_has_wasm_simd(void); // 1 when WebAssembly SIMD is available to this build
int vorn_cpu_has_kerntiles(void); // 1 when kernel tiles is available to this build

// ---------------------------------------------------------------- per-type CPU routines

typedef void (*vorn_vec_dot_t)(int n, float * s, size_t bs, const void * x, size_t bx,
                               const void * y, size_t by, int nrc);

struct vorn_type_traits_cpu {
    vorn_from_float_t from_float;
    vorn_vec_dot_t    vec_dot;
    enum vorn_type    vec_dot_type;
    int64_t           nrows;
};

// The CPU traits of a type (static): its conversions and dot product, NULL members where the CPU has
// none.
const struct vorn_type_traits_cpu * vorn_get_type_traits_cpu(enum vorn_type type);

// Copies n floats.
void vorn_cpu_fp32_to_fp32(const float * x, float * y, int64_t n);
// n floats to int32 with the Arm conversion rules (NaN to 0, saturating).
void vorn_cpu_fp32_to_i32 (const float * x, int32_t * y, int64_t n);
// n floats to half precision, nearest even (the hardware conversion where there is one).
void vorn_cpu_fp32_to_fp16(const float * x, vorn_fp16_t * y, int64_t n);
// n halves to floats, exact.
void vorn_cpu_fp16_to_fp32(const vorn_fp16_t * x, float * y, int64_t n);
// y[i] = expf(x[i]) for the n floats of x, bit for bit this process's expf (NaNs included), on the
// fastest form that gives those bits; y may be x, n <= 0 does nothing.
void vorn_cpu_expf(const float * x, float * y, int64_t n);
// n floats to bfloat16, nearest even.
void vorn_cpu_fp32_to_bf16(const float * x, vorn_bf16_t * y, int64_t n);
// n bfloat16 values to floats, exact.
void vorn_cpu_bf16_to_fp32(const vorn_bf16_t * x, float * y, int64_t n);

// ---------------------------------------------------------------- scalar access to host tensors

// A one-element I32 tensor holding value, in ctx.
struct vorn_tensor * vorn_new_i32(struct vorn_context * ctx, int32_t value);
// A one-element F32 tensor holding value, in ctx.
struct vorn_tensor * vorn_new_f32(struct vorn_context * ctx, float value);

// Sets every element of the host tensor to value (converted to its type); returns tensor.
struct vorn_tensor * vorn_set_i32(struct vorn_tensor * tensor, int32_t value);
// Sets every element of the host tensor to value (converted to its type); returns tensor.
struct vorn_tensor * vorn_set_f32(struct vorn_tensor * tensor, float value);

// Element i (flat index) of a host tensor as int32; quantised types are fatal.
int32_t vorn_get_i32_1d(const struct vorn_tensor * tensor, int i);
// Sets element i (flat index) of a host tensor, converted to its type.
void    vorn_set_i32_1d(const struct vorn_tensor * tensor, int i, int32_t value);
// Element (i0, i1, i2, i3) of a host tensor through its strides, as int32.
int32_t vorn_get_i32_nd(const struct vorn_tensor * tensor, int i0, int i1, int i2, int i3);
// Sets element (i0, i1, i2, i3) of a host tensor through its strides.
void    vorn_set_i32_nd(const struct vorn_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value);

// Element i (flat index) of a host tensor as float; quantised types are fatal.
float vorn_get_f32_1d(const struct vorn_tensor * tensor, int i);
// Sets element i (flat index) of a host tensor, converted to its type.
void  vorn_set_f32_1d(const struct vorn_tensor * tensor, int i, float value);
// Element (i0, i1, i2, i3) of a host tensor through its strides, as float.
float vorn_get_f32_nd(const struct vorn_tensor * tensor, int i0, int i1, int i2, int i3);
// Sets element (i0, i1, i2, i3) of a host tensor through its strides.
void  vorn_set_f32_nd(const struct vorn_tensor * tensor, int i0, int i1, int i2, int i3, float value);

// ---------------------------------------------------------------- CPU backend object

// The CPU as a backend of the backend framework: one registry "CPU" with one
// device. The setters stop the process when handed anything but a CPU backend.

// The CPU backend's registry (static) with its one device.
vorn_backend_reg_t vorn_backend_cpu_reg(void);

// A new CPU backend (4 threads until set); NULL when it cannot be made. Free it with vorn_backend_free.
vorn_backend_t vorn_backend_cpu_init(void);
// True when backend is a CPU backend (NULL gives false).
bool           vorn_backend_is_cpu(vorn_backend_t backend);
// Threads for later computations of this CPU backend (a non-CPU backend is fatal).
void           vorn_backend_cpu_set_n_threads(vorn_backend_t backend_cpu, int n_threads);
// Computes on the caller's pool from now on (NULL: the backend's own); the pool stays the caller's.
void           vorn_backend_cpu_set_threadpool(vorn_backend_t backend_cpu, vorn_threadpool_t threadpool);
// Installs a callback polled between nodes; returning true stops the computation with
// VORN_STATUS_ABORTED.
void           vorn_backend_cpu_set_abort_callback(vorn_backend_t backend_cpu, vorn_abort_callback_t abort_callback,
                                                   void * abort_callback_data);
// Computes with the plain reference paths (no fusion or repacked kernels) when use_ref.
void           vorn_backend_cpu_set_use_ref(vorn_backend_t backend_cpu, bool use_ref);

#ifdef __cplusplus
}
#endif
