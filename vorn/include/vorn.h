#pragma once

// The tensor library: element types, memory contexts, tensor records,
// the operator catalogue, computation graphs and logging.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_VERSION_TEXT "0.18.1"

#define VORN_MAX_DIMS        4
#define VORN_MAX_SRC         10
#define VORN_MAX_NAME        64
#define VORN_MAX_OP_PARAMS   64   // bytes: sixteen 32-bit words
#define VORN_MEM_ALIGN       16
#define VORN_DEFAULT_GRAPH_SIZE 2048

#define VORN_UNUSED(x) (void)(x)
#define VORN_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

// ---------------------------------------------------------------- logging, errors

typedef enum vorn_status {
    VORN_STATUS_ALLOC_FAILED = -2,
    VORN_STATUS_FAILED       = -1,
    VORN_STATUS_SUCCESS      =  0,
    VORN_STATUS_ABORTED      =  1,
} vorn_status;

typedef enum vorn_log_level {
    VORN_LOG_LEVEL_NONE  = 0,
    VORN_LOG_LEVEL_DEBUG = 1,
    VORN_LOG_LEVEL_INFO  = 2,
    VORN_LOG_LEVEL_WARN  = 3,
    VORN_LOG_LEVEL_ERROR = 4,
} vorn_log_level;

typedef void (*vorn_log_callback)(enum vorn_log_level level, const char * text, void * user_data);
typedef void (*vorn_abort_callback)(const char * error_message);

#if defined(__GNUC__)
#define VORN_NORETURN __attribute__((noreturn))
#define VORN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VORN_NORETURN
#define VORN_PRINTF(fmt, args)
#endif

// Reports file:line and the message (to the abort callback when one is set, else stderr with a
// backtrace) and ends the process. Never returns.
VORN_NORETURN void vorn_abort(const char * file, int line, const char * fmt, ...) VORN_PRINTF(3, 4);

#define VORN_ABORT(...) vorn_abort(__FILE__, __LINE__, __VA_ARGS__)
#define VORN_ASSERT(x) \
    do { if (!(x)) vorn_abort(__FILE__, __LINE__, "VORN_ASSERT(%s) failed", #x); } while (0)

// Formats a message and hands it to the log callback (nothing when formatting fails).
void vorn_log_internal(enum vorn_log_level level, const char * fmt, ...) VORN_PRINTF(2, 3);
// The default log callback: writes the text to stderr.
void vorn_log_callback_default(enum vorn_log_level level, const char * text, void * user_data);
// Installs the log callback and its user data (NULL restores the default).
void vorn_log_set(vorn_log_callback callback, void * user_data);
// The current log callback and its user data.
void vorn_log_get(vorn_log_callback * callback, void ** user_data);

// Installs the callback vorn_abort calls before ending the process; returns the previous one.
vorn_abort_callback vorn_set_abort_callback(vorn_abort_callback callback);
// Writes a backtrace of the calling thread to stderr (through a debugger when available).
void vorn_print_backtrace(void);
// Writes the calling thread's backtrace with the symbols the binary exports.
void vorn_print_backtrace_symbols(void);

// A static text describing the status.
const char * vorn_status_to_string(enum vorn_status status);
// The library version text, static.
const char * vorn_version(void);
// The short commit the library was built from, static.
const char * vorn_commit(void);

// Kept for callers that start the clocks explicitly; the clocks need no start.
void    vorn_time_init(void);
// Milliseconds of a monotonic clock (differences only).
int64_t vorn_time_ms(void);
// Microseconds of a monotonic clock (differences only).
int64_t vorn_time_us(void);
// A processor-clock reading, for relative timing only.
int64_t vorn_cycles(void);
// How many vorn_cycles units make a millisecond.
int64_t vorn_cycles_per_ms(void);

FILE * vorn_fopen(const char * path, const char * mode);

typedef uint8_t vorn_guid[16];
typedef vorn_guid * vorn_guid_t;
// True when the two 16-byte identifiers are equal.
bool vorn_guid_matches(vorn_guid_t guid_a, vorn_guid_t guid_b);

// Enters the process-wide lock that guards one-time initialisation; not re-entrant.
void vorn_critical_section_start(void);
// Leaves the process-wide lock.
void vorn_critical_section_end(void);

// size bytes from the page allocator; NULL with a log line for size 0 or on failure. Free with
// vorn_aligned_free and the same size.
void * vorn_aligned_malloc(size_t size);
// Frees a block from vorn_aligned_malloc; size must be the one it was asked with. NULL is ignored.
void   vorn_aligned_free(void * ptr, size_t size);
// malloc that treats failure as fatal; NULL (with a warning) for size 0. Free with free().
void * vorn_malloc(size_t size);
// calloc that treats failure as fatal; NULL (with a warning) for a zero count or size. Free with
// free().
void * vorn_calloc(size_t count, size_t size);

// ---------------------------------------------------------------- element types

typedef uint16_t vorn_fp16_t;
typedef struct { uint16_t bits; } vorn_bf16_t;

typedef enum vorn_type {
    VORN_TYPE_F32     = 0,
    VORN_TYPE_F16     = 1,
    VORN_TYPE_Q4_0    = 2,
    VORN_TYPE_Q4_1    = 3,
    // 4 and 5 are retired
    VORN_TYPE_Q5_0    = 6,
    VORN_TYPE_Q5_1    = 7,
    VORN_TYPE_Q8_0    = 8,
    VORN_TYPE_Q8_1    = 9,
    VORN_TYPE_Q2_K    = 10,
    VORN_TYPE_Q3_K    = 11,
    VORN_TYPE_Q4_K    = 12,
    VORN_TYPE_Q5_K    = 13,
    VORN_TYPE_Q6_K    = 14,
    VORN_TYPE_Q8_K    = 15,
    VORN_TYPE_IQ2_XXS = 16,
    VORN_TYPE_IQ2_XS  = 17,
    VORN_TYPE_IQ3_XXS = 18,
    VORN_TYPE_IQ1_S   = 19,
    VORN_TYPE_IQ4_NL  = 20,
    VORN_TYPE_IQ3_S   = 21,
    VORN_TYPE_IQ2_S   = 22,
    VORN_TYPE_IQ4_XS  = 23,
    VORN_TYPE_I8      = 24,
    VORN_TYPE_I16     = 25,
    VORN_TYPE_I32     = 26,
    VORN_TYPE_I64     = 27,
    VORN_TYPE_F64     = 28,
    VORN_TYPE_IQ1_M   = 29,
    VORN_TYPE_BF16    = 30,
    VORN_TYPE_Q4_0_4_4 = 31, // retired
    VORN_TYPE_Q4_0_4_8 = 32, // retired
    VORN_TYPE_Q4_0_8_8 = 33, // retired
    VORN_TYPE_TQ1_0   = 34,
    VORN_TYPE_TQ2_0   = 35,
    VORN_TYPE_IQ4_NL_4_4 = 36, // retired
    VORN_TYPE_IQ4_NL_4_8 = 37, // retired
    VORN_TYPE_IQ4_NL_8_8 = 38, // retired
    VORN_TYPE_MXFP4   = 39,
    VORN_TYPE_NVFP4   = 40,
    VORN_TYPE_Q1_0    = 41,
    VORN_TYPE_Q2_0    = 42,
    VORN_TYPE_COUNT   = 43,
} vorn_type;

typedef enum vorn_prec {
    VORN_PREC_DEFAULT = 0,
    VORN_PREC_F32     = 10,
} vorn_prec;

typedef void (*vorn_to_float_t)  (const void * x, float * y, int64_t k);
typedef void (*vorn_from_float_t)(const float * x, void * y, int64_t k);

typedef struct vorn_type_traits {
    const char *      type_name;
    int64_t           blck_size;
    size_t            type_size;
    bool              is_quantized;
    vorn_to_float_t   to_float;
    vorn_from_float_t from_float_ref;
} vorn_type_traits;

// The type's row of the type table (static); a code outside the table is fatal.
const vorn_type_traits * vorn_get_type_traits(enum vorn_type type);
// The type's name, e.g. "f16"; static.
const char * vorn_type_name(enum vorn_type type);
// Elements per block: 1 for plain types, the block length for quantised ones.
int64_t      vorn_blck_size(enum vorn_type type);
// Bytes per block.
size_t       vorn_type_size(enum vorn_type type);
// Bytes of a row of ne elements (ne a multiple of the block size).
size_t       vorn_row_size (enum vorn_type type, int64_t ne);
// Bytes per element, fractional for quantised types.
double       vorn_type_sizef(enum vorn_type type);
// True for the block-quantised types.
bool         vorn_is_quantized(enum vorn_type type);
// The element type of a model file's weight-format code; an unknown code is fatal.
enum vorn_type vorn_ftype_to_vorn_type(int ftype);

// Half to single precision, exact.
float       vorn_fp16_to_fp32(vorn_fp16_t h);
// Single to half precision, nearest even; overflow gives infinity, NaN stays NaN.
vorn_fp16_t vorn_fp32_to_fp16(float f);
// bfloat16 to single precision, exact.
float       vorn_bf16_to_fp32(vorn_bf16_t b);
// Single precision to bfloat16, nearest even; NaN stays a quiet NaN.
vorn_bf16_t vorn_fp32_to_bf16(float f);

// n conversions from x into y as the scalar forms above (buffers must not overlap).
void vorn_fp16_to_fp32_row(const vorn_fp16_t * x, float * y, int64_t n);
// n conversions from x into y as vorn_fp32_to_fp16.
void vorn_fp32_to_fp16_row(const float * x, vorn_fp16_t * y, int64_t n);
// n conversions from x into y as vorn_bf16_to_fp32.
void vorn_bf16_to_fp32_row(const vorn_bf16_t * x, float * y, int64_t n);
// n conversions from x into y as vorn_fp32_to_bf16, the plain reference loop.
void vorn_fp32_to_bf16_row_ref(const float * x, vorn_bf16_t * y, int64_t n);
// n conversions from x into y with the same results as the reference loop.
void vorn_fp32_to_bf16_row(const float * x, vorn_bf16_t * y, int64_t n);

// ---------------------------------------------------------------- quantisation

// Converts nrows rows of n_per_row floats, starting at element start of src,
// into type, written at the matching row of dst; returns the bytes written
// (nrows times the row size). Fatal (through vorn_abort): an invalid or
// retired type, n_per_row not a positive multiple of the block size, a
// negative nrows or start, start not on a row boundary, a type that needs an
// importance matrix called without one, and types that cannot be produced
// (q8_1, q8_K, integers, f64). imatrix, when given, holds n_per_row
// non-negative column weights. The input must be finite for the codebook
// types. The caller owns both buffers; dst must hold nrows rows.
size_t vorn_quantize_chunk(enum vorn_type type, const float * src, void * dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float * imatrix);
// Builds the shared search tables a type's quantiser needs, if any; idempotent and thread-safe.
void vorn_quantize_init(enum vorn_type type);
// Frees every shared search table; no thread may be quantising a codebook type meanwhile.
void vorn_quantize_free(void);
// True for the types whose quantiser cannot run without an importance matrix.
bool vorn_quantize_requires_imatrix(enum vorn_type type);
// True when nbytes of data are whole blocks of type with no infinite or NaN
// scale or value (and no invalid mxfp4 exponent). Otherwise prints the first
// problem to standard error and returns false; never aborts, reads only.
bool vorn_validate_row_data(enum vorn_type type, const void * data, size_t nbytes);

// ---------------------------------------------------------------- operator catalogue

typedef enum vorn_op {
    VORN_OP_NONE = 0,
    VORN_OP_DUP,
    VORN_OP_ADD,
    VORN_OP_ADD_ID,
    VORN_OP_ADD1,
    VORN_OP_ACC,
    VORN_OP_SUB,
    VORN_OP_MUL,
    VORN_OP_DIV,
    VORN_OP_SQR,
    VORN_OP_SQRT,
    VORN_OP_LOG,
    VORN_OP_SIN,
    VORN_OP_COS,
    VORN_OP_SUM,
    VORN_OP_SUM_ROWS,
    VORN_OP_CUMSUM,
    VORN_OP_MEAN,
    VORN_OP_ARGMAX,
    VORN_OP_COUNT_EQUAL,
    VORN_OP_REPEAT,
    VORN_OP_REPEAT_BACK,
    VORN_OP_CONCAT,
    VORN_OP_SILU_BACK,
    VORN_OP_NORM,
    VORN_OP_RMS_NORM,
    VORN_OP_RMS_NORM_BACK,
    VORN_OP_GROUP_NORM,
    VORN_OP_L2_NORM,
    VORN_OP_MUL_MAT,
    VORN_OP_MUL_MAT_ID,
    VORN_OP_OUT_PROD,
    VORN_OP_SCALE,
    VORN_OP_SET,
    VORN_OP_CPY,
    VORN_OP_CONT,
    VORN_OP_RESHAPE,
    VORN_OP_VIEW,
    VORN_OP_PERMUTE,
    VORN_OP_TRANSPOSE,
    VORN_OP_GET_ROWS,
    VORN_OP_GET_ROWS_BACK,
    VORN_OP_SET_ROWS,
    VORN_OP_DIAG,
    VORN_OP_DIAG_MASK_INF,
    VORN_OP_DIAG_MASK_ZERO,
    VORN_OP_SOFT_MAX,
    VORN_OP_SOFT_MAX_BACK,
    VORN_OP_ROPE,
    VORN_OP_ROPE_BACK,
    VORN_OP_CLAMP,
    VORN_OP_CONV_TRANSPOSE_1D,
    VORN_OP_IM2COL,
    VORN_OP_IM2COL_BACK,
    VORN_OP_IM2COL_3D,
    VORN_OP_COL2IM_1D,
    VORN_OP_CONV_2D,
    VORN_OP_CONV_3D,
    VORN_OP_CONV_2D_DW,
    VORN_OP_CONV_TRANSPOSE_2D,
    VORN_OP_POOL_1D,
    VORN_OP_POOL_2D,
    VORN_OP_POOL_2D_BACK,
    VORN_OP_UPSCALE,
    VORN_OP_PAD,
    VORN_OP_PAD_REFLECT_1D,
    VORN_OP_ROLL,
    VORN_OP_ARANGE,
    VORN_OP_TIMESTEP_EMBEDDING,
    VORN_OP_ARGSORT,
    VORN_OP_TOP_K,
    VORN_OP_LEAKY_RELU,
    VORN_OP_TRI,
    VORN_OP_FILL,
    VORN_OP_FLASH_ATTN_EXT,
    VORN_OP_FLASH_ATTN_BACK,
    VORN_OP_SSM_CONV,
    VORN_OP_SSM_SCAN,
    VORN_OP_WIN_PART,
    VORN_OP_WIN_UNPART,
    VORN_OP_GET_REL_POS,
    VORN_OP_ADD_REL_POS,
    VORN_OP_RWKV_WKV6,
    VORN_OP_GATED_LINEAR_ATTN,
    VORN_OP_RWKV_WKV7,
    VORN_OP_SOLVE_TRI,
    VORN_OP_GATED_DELTA_NET,
    VORN_OP_LIGHTNING_INDEXER,
    VORN_OP_DSV4_HC_COMB,
    VORN_OP_DSV4_HC_PRE,
    VORN_OP_DSV4_HC_POST,
    VORN_OP_UNARY,
    VORN_OP_MAP_CUSTOM1,
    VORN_OP_MAP_CUSTOM2,
    VORN_OP_MAP_CUSTOM3,
    VORN_OP_CUSTOM,
    VORN_OP_CROSS_ENTROPY_LOSS,
    VORN_OP_CROSS_ENTROPY_LOSS_BACK,
    VORN_OP_OPT_STEP_ADAMW,
    VORN_OP_OPT_STEP_SGD,
    VORN_OP_GLU,
    VORN_OP_COUNT,
} vorn_op;

typedef enum vorn_unary_op {
    VORN_UNARY_OP_ABS,
    VORN_UNARY_OP_SGN,
    VORN_UNARY_OP_NEG,
    VORN_UNARY_OP_STEP,
    VORN_UNARY_OP_TANH,
    VORN_UNARY_OP_ELU,
    VORN_UNARY_OP_RELU,
    VORN_UNARY_OP_SIGMOID,
    VORN_UNARY_OP_GELU,
    VORN_UNARY_OP_GELU_QUICK,
    VORN_UNARY_OP_SILU,
    VORN_UNARY_OP_HARDSWISH,
    VORN_UNARY_OP_HARDSIGMOID,
    VORN_UNARY_OP_EXP,
    VORN_UNARY_OP_EXPM1,
    VORN_UNARY_OP_SOFTPLUS,
    VORN_UNARY_OP_GELU_ERF,
    VORN_UNARY_OP_XIELU,
    VORN_UNARY_OP_FLOOR,
    VORN_UNARY_OP_CEIL,
    VORN_UNARY_OP_ROUND,
    VORN_UNARY_OP_TRUNC,
    VORN_UNARY_OP_COUNT,
} vorn_unary_op;

typedef enum vorn_glu_op {
    VORN_GLU_OP_REGLU,
    VORN_GLU_OP_GEGLU,
    VORN_GLU_OP_SWIGLU,
    VORN_GLU_OP_SWIGLU_OAI,
    VORN_GLU_OP_GEGLU_ERF,
    VORN_GLU_OP_GEGLU_QUICK,
    VORN_GLU_OP_COUNT,
} vorn_glu_op;

// ---------------------------------------------------------------- contexts and tensors

typedef enum vorn_object_type {
    VORN_OBJECT_TYPE_TENSOR      = 0,
    VORN_OBJECT_TYPE_GRAPH       = 1,
    VORN_OBJECT_TYPE_WORK_BUFFER = 2,
} vorn_object_type;

typedef enum vorn_tensor_flag {
    VORN_TENSOR_FLAG_INPUT   = 1,
    VORN_TENSOR_FLAG_OUTPUT  = 2,
    VORN_TENSOR_FLAG_PARAM   = 4,
    VORN_TENSOR_FLAG_LOSS    = 8,
    VORN_TENSOR_FLAG_COMPUTE = 16,
} vorn_tensor_flag;

typedef enum vorn_cgraph_eval_order {
    VORN_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    VORN_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT = 1,
    VORN_CGRAPH_EVAL_ORDER_COUNT,
} vorn_cgraph_eval_order;

struct vorn_backend_buffer;
typedef struct vorn_context vorn_context;
typedef struct vorn_object  vorn_object;
typedef struct vorn_cgraph  vorn_cgraph;

typedef struct vorn_init_params {
    size_t mem_size;    // bytes of the pool; 0 means 16
    void * mem_buffer;  // caller's pool (16-byte aligned), or NULL
    bool   no_alloc;    // create tensor records without data
} vorn_init_params;

typedef struct vorn_tensor {
    enum vorn_type type;

    struct vorn_backend_buffer * buffer;

    int64_t ne[VORN_MAX_DIMS]; // extents
    size_t  nb[VORN_MAX_DIMS]; // byte strides

    enum vorn_op op;
    int32_t op_params[VORN_MAX_OP_PARAMS / sizeof(int32_t)];
    int32_t flags;

    struct vorn_tensor * src[VORN_MAX_SRC];

    struct vorn_tensor * view_src;
    size_t               view_offs;

    void * data;
    char   name[VORN_MAX_NAME];
    void * extra;

    char padding[8];
} vorn_tensor;

static const size_t VORN_TENSOR_SIZE = sizeof(struct vorn_tensor);

// A new context with a pool of mem_size bytes (its own, or the caller's 16-byte aligned mem_buffer,
// which must outlive the context). Tensors and graphs are carved from the pool; failing to get the
// pool is fatal.
vorn_context * vorn_init(struct vorn_init_params params);
// Frees the context and, if it owns it, its pool; every tensor and graph in it becomes invalid. NULL
// is ignored.
void   vorn_free(vorn_context * ctx);
// Forgets every object in the context (the pool is kept and reused).
void   vorn_reset(vorn_context * ctx);
// Bytes of the pool in use.
size_t vorn_used_mem(const vorn_context * ctx);
// Whether new tensors get records only, without data.
bool   vorn_get_no_alloc(vorn_context * ctx);
// Switches whether new tensors get data from the pool (false) or records only (true).
void   vorn_set_no_alloc(vorn_context * ctx, bool no_alloc);
// The start of the context's pool.
void * vorn_get_mem_buffer(const vorn_context * ctx);
// The size of the context's pool in bytes.
size_t vorn_get_mem_size(const vorn_context * ctx);
// Bytes of the largest tensor in the context.
size_t vorn_get_max_tensor_size(const vorn_context * ctx);
// Bytes a tensor record takes in a pool, besides its data.
size_t vorn_tensor_overhead(void);
// nbytes of scratch carved from the pool, owned by the context; fatal when the pool is full.
void * vorn_new_buffer(vorn_context * ctx, size_t nbytes);
// Logs every object of the context (debugging).
void   vorn_print_objects(const vorn_context * ctx);

// The first tensor created in the context, NULL when none.
vorn_tensor * vorn_get_first_tensor(const vorn_context * ctx);
// The tensor created after `tensor`, NULL after the last.
vorn_tensor * vorn_get_next_tensor(const vorn_context * ctx, vorn_tensor * tensor);
// The first tensor of the context named `name`, NULL when none.
vorn_tensor * vorn_get_tensor(vorn_context * ctx, const char * name);

// A new contiguous tensor of n_dims (1..4) extents ne (>= 0; ne[0] a multiple of the type's block
// size), with data from the pool unless no_alloc. Fatal when the pool is full.
vorn_tensor * vorn_new_tensor(vorn_context * ctx, enum vorn_type type, int n_dims, const int64_t * ne);
// vorn_new_tensor with one extent.
vorn_tensor * vorn_new_tensor_1d(vorn_context * ctx, enum vorn_type type, int64_t ne0);
// vorn_new_tensor with two extents.
vorn_tensor * vorn_new_tensor_2d(vorn_context * ctx, enum vorn_type type, int64_t ne0, int64_t ne1);
// vorn_new_tensor with three extents.
vorn_tensor * vorn_new_tensor_3d(vorn_context * ctx, enum vorn_type type, int64_t ne0, int64_t ne1, int64_t ne2);
// vorn_new_tensor with four extents.
vorn_tensor * vorn_new_tensor_4d(vorn_context * ctx, enum vorn_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
// A new tensor with the type and extents of src (data not copied).
vorn_tensor * vorn_dup_tensor(vorn_context * ctx, const vorn_tensor * src);
// A view sharing src's data, type, extents and strides.
vorn_tensor * vorn_view_tensor(vorn_context * ctx, vorn_tensor * src);

// The tensor's data pointer (NULL for a record without data).
void *  vorn_get_data(const vorn_tensor * tensor);
// The tensor's data as floats (no type check).
float * vorn_get_data_f32(const vorn_tensor * tensor);
// The tensor's name, owned by the tensor.
const char *  vorn_get_name(const vorn_tensor * tensor);
// Sets the name (truncated to VORN_MAX_NAME - 1 bytes); returns tensor.
vorn_tensor * vorn_set_name(vorn_tensor * tensor, const char * name);
// Sets the name from a printf format (truncated); returns tensor.
vorn_tensor * vorn_format_name(vorn_tensor * tensor, const char * fmt, ...) VORN_PRINTF(2, 3);
// The coordinates of flat element index i (row-major over the extents); any output may be NULL.
void vorn_unravel_index(const vorn_tensor * tensor, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3);

// operator catalogue queries
const char * vorn_op_name(enum vorn_op op);
// The operator's short symbol for graph drawings, e.g. "X*Y"; an out-of-range code is fatal.
const char * vorn_op_symbol(enum vorn_op op);
// The unary function's name; an out-of-range code is fatal.
const char * vorn_unary_op_name(enum vorn_unary_op op);
// The gated unit's name; an out-of-range code is fatal.
const char * vorn_glu_op_name(enum vorn_glu_op op);
// The name of t's operator, or of its unary function or gated unit for UNARY and GLU nodes.
const char * vorn_op_desc(const vorn_tensor * t);
// The unary function of a UNARY node (fatal for other nodes).
enum vorn_unary_op vorn_get_unary_op(const vorn_tensor * tensor);
// The gated unit of a GLU node (fatal for other nodes).
enum vorn_glu_op   vorn_get_glu_op(const vorn_tensor * tensor);

// ---------------------------------------------------------------- shape and layout predicates

// Number of elements (product of the extents).
int64_t vorn_nelements(const vorn_tensor * tensor);
// Number of rows: ne1 * ne2 * ne3.
int64_t vorn_nrows(const vorn_tensor * tensor);
// Bytes spanned by the tensor's data through its strides.
size_t  vorn_nbytes(const vorn_tensor * tensor);
// vorn_nbytes rounded up to VORN_MEM_ALIGN.
size_t  vorn_nbytes_pad(const vorn_tensor * tensor);
// Bytes of one element (of one block for quantised types).
size_t  vorn_element_size(const vorn_tensor * tensor);

// True when every extent is 1.
bool vorn_is_scalar(const vorn_tensor * tensor);
// True when only extent 0 may differ from 1.
bool vorn_is_vector(const vorn_tensor * tensor);
// True when extents 2 and 3 are 1.
bool vorn_is_matrix(const vorn_tensor * tensor);
// True when extent 3 is 1.
bool vorn_is_3d(const vorn_tensor * tensor);
// Index of the last extent above 1, plus one (at least 1).
int  vorn_n_dims(const vorn_tensor * tensor);

// True when dimension 0 strides further than dimension 1.
bool vorn_is_transposed(const vorn_tensor * tensor);
// True when the strides do not grow with the dimension.
bool vorn_is_permuted(const vorn_tensor * tensor);
// True when the elements are packed in order with no gaps.
bool vorn_is_contiguous(const vorn_tensor * tensor);
// Same as vorn_is_contiguous.
bool vorn_is_contiguous_0(const vorn_tensor * tensor);
// True when packed in order from dimension 1 up (rows may have gaps between them only past dimension
// 0).
bool vorn_is_contiguous_1(const vorn_tensor * tensor);
// True when packed in order from dimension 2 up.
bool vorn_is_contiguous_2(const vorn_tensor * tensor);
// True when dimensions 0 and 1 are packed.
bool vorn_is_contiguous_to_1(const vorn_tensor * tensor);
// True when dimensions 0 to 2 are packed.
bool vorn_is_contiguous_to_2(const vorn_tensor * tensor);
// True when dimensions 0 to 3 are packed.
bool vorn_is_contiguous_to_3(const vorn_tensor * tensor);
// True when each row's elements are adjacent (nb0 is the element size).
bool vorn_is_contiguous_rows(const vorn_tensor * tensor);
// True when the data occupies exactly vorn_nelements elements, in any order.
bool vorn_is_contiguously_allocated(const vorn_tensor * tensor);
// True when dimension 2 (channels) is the innermost in memory.
bool vorn_is_contiguous_channels(const vorn_tensor * tensor);

// True when some extent is 0.
bool vorn_is_empty(const vorn_tensor * tensor);
// True when all four extents are equal.
bool vorn_are_same_shape(const vorn_tensor * t0, const vorn_tensor * t1);
// True when all four strides are equal.
bool vorn_are_same_stride(const vorn_tensor * t0, const vorn_tensor * t1);
// True when the tensor looks into another tensor's data.
bool vorn_is_view(const vorn_tensor * tensor);
// True when t0 can be tiled onto t1: each extent of t0 divides t1's (an empty t0 always can).
bool vorn_can_repeat(const vorn_tensor * t0, const vorn_tensor * t1);

// ---------------------------------------------------------------- computation graphs

// A graph lists the nodes to compute in execution order and the leafs they
// read (inputs, weights, constants). Leafs have no public list: find one by
// name with vorn_graph_get_tensor, or walk the nodes' src pointers (a source
// that is not a node of the graph is a leaf). Graphs live in a context and
// are never freed on their own. When a graph allocator places the graph,
// memory is reused as soon as a tensor's last reader has run, inputs
// included: write every input again before computing the graph again, and
// flag what you read afterwards with vorn_set_output.

// The smallest table size the graph hash set uses that is at least min_sz.
size_t vorn_hash_size(size_t min_sz);

// A graph of VORN_DEFAULT_GRAPH_SIZE nodes and leafs without gradients, carved from ctx (lives as long
// as the context).
vorn_cgraph * vorn_new_graph(vorn_context * ctx);
// A graph for up to size nodes and size leafs, with gradient slots when grads; carved from ctx.
vorn_cgraph * vorn_new_graph_custom(vorn_context * ctx, size_t size, bool grads);
// Pool bytes a vorn_new_graph takes.
size_t vorn_graph_overhead(void);
// Pool bytes a vorn_new_graph_custom(size, grads) takes.
size_t vorn_graph_overhead_custom(size_t size, bool grads);

// Adds tensor and everything it depends on, sources first (nodes: tensors with an operator or flagged
// as parameters; leafs: the rest); updates use counts and flags the nodes to compute. A full graph is
// fatal.
void          vorn_build_forward_expand(vorn_cgraph * cgraph, vorn_tensor * tensor);
// Expands all the tensors but flags only tensors[idx]'s nodes for computing; returns tensors[idx].
vorn_tensor * vorn_build_forward_select(vorn_cgraph * cgraph, vorn_tensor ** tensors, int n_tensors, int idx);
// Appends tensor as a node without walking its sources; a full graph is fatal.
void          vorn_graph_add_node(vorn_cgraph * cgraph, vorn_tensor * tensor);

// The graph's capacity.
int            vorn_graph_size(const vorn_cgraph * cgraph);
// Number of nodes.
int            vorn_graph_n_nodes(const vorn_cgraph * cgraph);
// The node array, in execution order (owned by the graph).
vorn_tensor ** vorn_graph_nodes(const vorn_cgraph * cgraph);
// Node i; a negative i counts from the end (-1 is the last). Out of range is fatal.
vorn_tensor *  vorn_graph_node(const vorn_cgraph * cgraph, int i);
// The first leaf, then the first node, named `name`; NULL when none. Also the way to find a leaf:
// leafs are not listed publicly.
vorn_tensor *  vorn_graph_get_tensor(const vorn_cgraph * cgraph, const char * name);
// The gradient of node in a graph with gradient slots, NULL when none.
vorn_tensor *  vorn_graph_get_grad(const vorn_cgraph * cgraph, const vorn_tensor * node);
// The gradient accumulator of node, NULL when none.
vorn_tensor *  vorn_graph_get_grad_acc(const vorn_cgraph * cgraph, const vorn_tensor * node);

// Appends to the forward graph cgraph (made with gradient slots) the nodes that compute the gradient
// of the loss with respect to every tensor between a parameter (vorn_set_param) and the loss
// (vorn_set_loss); new tensors are made in ctx. grad_accs, optional, holds per forward node i an
// accumulator the gradient is added into in place (or NULL). Read the results with
// vorn_graph_get_grad; run vorn_graph_reset before each computation. Fatal: no parameter, no loss,
// an operator without a gradient rule on a path to a parameter (refused, naming the operator and the
// node, before any gradient node is added), a graph without room.
void          vorn_build_backward_expand(vorn_context * ctx, vorn_cgraph * cgraph, vorn_tensor ** grad_accs);

// Copies src's nodes, leafs, hash set and gradient slots into dst, which must be at least as large.
void          vorn_graph_cpy(const vorn_cgraph * src, vorn_cgraph * dst);
// A copy of cgraph in ctx, with gradient slots when cgraph has them or force_grads.
vorn_cgraph * vorn_graph_dup(vorn_context * ctx, const vorn_cgraph * cgraph, bool force_grads);
// Empties the graph (no nodes, leafs or visited tensors); the capacity stays.
void          vorn_graph_clear(vorn_cgraph * cgraph);
// Prepares a training step: loss gradients set to 1, other gradient accumulators and the optimiser
// moments to 0. The graph must have gradient slots; NULL is ignored.
void          vorn_graph_reset(vorn_cgraph * cgraph);
// Writes zeros over the tensor's data, in host memory or through its backend buffer; returns tensor.
vorn_tensor * vorn_set_zero(vorn_tensor * tensor);

// Marks tensor as an input the caller writes before each computation. Its memory may be reused
// (overwritten) by later nodes once its last reader has run: to compute the graph again, write the
// input again.
void vorn_set_input(vorn_tensor * tensor);
// Marks tensor (and what it views) as an output: its memory is not reused while the graph runs, so it
// can be read afterwards.
void vorn_set_output(vorn_tensor * tensor);
// Marks a tensor without an operator as a trainable parameter (it becomes a node of the graphs it
// joins).
void vorn_set_param(vorn_tensor * tensor);
// Marks the one-element F32 tensor as the loss of a training graph.
void vorn_set_loss(vorn_tensor * tensor);

// A process-wide identifier, new on each call.
uint64_t vorn_graph_next_uid(void);

// Debugging aid: the graph's nodes and leafs logged as text.
void vorn_graph_print(const vorn_cgraph * cgraph);
// Debugging aid: a Graphviz drawing of gb written to filename (a file that
// cannot be opened is fatal); gf, when given, decides the colour of nodes
// that have gradients.
void vorn_graph_dump_dot(const vorn_cgraph * gb, const vorn_cgraph * gf, const char * filename);

#ifdef __cplusplus
}
#endif

// Operator constructors live in their own header; a consumer includes only this one.
#if __has_include("vorn-ops.h")
#include "vorn-ops.h"
#endif
