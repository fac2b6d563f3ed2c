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
    uint32_t poll;                        // polling level before a worker sleeps
    bool     strict_cpu;                  // one CPU of the mask per thread, round robin
    bool     paused;                      // the pool starts paused
};

struct vorn_threadpool;
typedef struct vorn_threadpool * vorn_threadpool_t;

void                          vorn_threadpool_params_init(struct vorn_threadpool_params * p, int n_threads);
struct vorn_threadpool_params vorn_threadpool_params_default(int n_threads);
bool                          vorn_threadpool_params_match(const struct vorn_threadpool_params * p0,
                                                           const struct vorn_threadpool_params * p1);

struct vorn_threadpool * vorn_threadpool_new(struct vorn_threadpool_params * params);
void                     vorn_threadpool_free(struct vorn_threadpool * threadpool);
void                     vorn_threadpool_pause(struct vorn_threadpool * threadpool);
void                     vorn_threadpool_resume(struct vorn_threadpool * threadpool);

void vorn_numa_init(void);
bool vorn_is_numa(void);

// ---------------------------------------------------------------- plan and computation

typedef bool (*vorn_abort_callback_t)(void * data);

struct vorn_cplan {
    size_t    work_size; // bytes of scratch the computation needs
    uint8_t * work_data; // supplied by the caller before computing

    int                      n_threads;
    struct vorn_threadpool * threadpool; // NULL: a pool is made for the computation

    vorn_abort_callback_t abort_callback;      // polled by thread 0 after every node
    void *                abort_callback_data;

    bool use_ref; // kernels take their plain reference paths
};

struct vorn_cplan    vorn_graph_plan(const struct vorn_cgraph * cgraph, int n_threads,
                                     struct vorn_threadpool * threadpool);
enum vorn_status     vorn_graph_compute(struct vorn_cgraph * cgraph, struct vorn_cplan * cplan);
enum vorn_status     vorn_graph_compute_with_ctx(struct vorn_context * ctx, struct vorn_cgraph * cgraph, int n_threads);

// Fills the lookup tables the kernels read; idempotent and thread-safe.
void vorn_cpu_init(void);

// ---------------------------------------------------------------- feature queries

int vorn_cpu_has_sse3(void);
int vorn_cpu_has_ssse3(void);
int vorn_cpu_has_avx(void);
int vorn_cpu_has_avx_vnni(void);
int vorn_cpu_has_avx2(void);
int vorn_cpu_has_bmi2(void);
int vorn_cpu_has_f16c(void);
int vorn_cpu_has_fma(void);
int vorn_cpu_has_avx512(void);
int vorn_cpu_has_avx512_vbmi(void);
int vorn_cpu_has_avx512_vnni(void);
int vorn_cpu_has_avx512_bf16(void);
int vorn_cpu_has_amx_int8(void);
int vorn_cpu_has_neon(void);
int vorn_cpu_has_arm_fma(void);
int vorn_cpu_has_fp16_va(void);
int vorn_cpu_has_dotprod(void);
int vorn_cpu_has_matmul_int8(void);
int vorn_cpu_has_sve(void);
int vorn_cpu_get_sve_cnt(void);
int vorn_cpu_has_sme(void);
int vorn_cpu_has_sme2(void);
int vorn_cpu_has_riscv_v(void);
int vorn_cpu_get_rvv_vlen(void);
int vorn_cpu_has_vsx(void);
int vorn_cpu_has_vxe(void);
int vorn_cpu_has_wasm_simd(void);
int vorn_cpu_has_kerntiles(void);

// ---------------------------------------------------------------- per-type CPU routines

typedef void (*vorn_vec_dot_t)(int n, float * s, size_t bs, const void * x, size_t bx,
                               const void * y, size_t by, int nrc);

struct vorn_type_traits_cpu {
    vorn_from_float_t from_float;
    vorn_vec_dot_t    vec_dot;
    enum vorn_type    vec_dot_type;
    int64_t           nrows;
};

const struct vorn_type_traits_cpu * vorn_get_type_traits_cpu(enum vorn_type type);

void vorn_cpu_fp32_to_fp32(const float * x, float * y, int64_t n);
void vorn_cpu_fp32_to_i32 (const float * x, int32_t * y, int64_t n);
void vorn_cpu_fp32_to_fp16(const float * x, vorn_fp16_t * y, int64_t n);
void vorn_cpu_fp16_to_fp32(const vorn_fp16_t * x, float * y, int64_t n);
void vorn_cpu_fp32_to_bf16(const float * x, vorn_bf16_t * y, int64_t n);
void vorn_cpu_bf16_to_fp32(const vorn_bf16_t * x, float * y, int64_t n);

// ---------------------------------------------------------------- scalar access to host tensors

struct vorn_tensor * vorn_new_i32(struct vorn_context * ctx, int32_t value);
struct vorn_tensor * vorn_new_f32(struct vorn_context * ctx, float value);

struct vorn_tensor * vorn_set_i32(struct vorn_tensor * tensor, int32_t value);
struct vorn_tensor * vorn_set_f32(struct vorn_tensor * tensor, float value);

int32_t vorn_get_i32_1d(const struct vorn_tensor * tensor, int i);
void    vorn_set_i32_1d(const struct vorn_tensor * tensor, int i, int32_t value);
int32_t vorn_get_i32_nd(const struct vorn_tensor * tensor, int i0, int i1, int i2, int i3);
void    vorn_set_i32_nd(const struct vorn_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value);

float vorn_get_f32_1d(const struct vorn_tensor * tensor, int i);
void  vorn_set_f32_1d(const struct vorn_tensor * tensor, int i, float value);
float vorn_get_f32_nd(const struct vorn_tensor * tensor, int i0, int i1, int i2, int i3);
void  vorn_set_f32_nd(const struct vorn_tensor * tensor, int i0, int i1, int i2, int i3, float value);

// ---------------------------------------------------------------- CPU backend object

// The CPU as a backend of the backend framework: one registry "CPU" with one
// device. The setters stop the process when handed anything but a CPU backend.

vorn_backend_reg_t vorn_backend_cpu_reg(void);

vorn_backend_t vorn_backend_cpu_init(void);
bool           vorn_backend_is_cpu(vorn_backend_t backend);
void           vorn_backend_cpu_set_n_threads(vorn_backend_t backend_cpu, int n_threads);
void           vorn_backend_cpu_set_threadpool(vorn_backend_t backend_cpu, vorn_threadpool_t threadpool);
void           vorn_backend_cpu_set_abort_callback(vorn_backend_t backend_cpu, vorn_abort_callback_t abort_callback,
                                                   void * abort_callback_data);
void           vorn_backend_cpu_set_use_ref(vorn_backend_t backend_cpu, bool use_ref);

#ifdef __cplusplus
}
#endif
