// Copy and type conversion: DUP, and the CPY and CONT nodes that forward to it.
// Elements are taken in src0's index order and placed at the same flat
// position of dst's index order, so only the element counts must agree.

#include "common.h"

using namespace vorn::ops;

namespace {

// Indices that advance with carry through a tensor's extents (the
// destination's, or the source's when it is walked in flat order), in units
// of elements (or blocks, when ne0 counts blocks).
struct dst_cursor {
    int64_t i10 = 0, i11 = 0, i12 = 0, i13 = 0;
    int64_t ne0, ne1, ne2, ne3;

    dst_cursor(int64_t n0, int64_t n1, int64_t n2, int64_t n3) : ne0(n0), ne1(n1), ne2(n2), ne3(n3) {}

    void step() {
        if (++i10 == ne0) {
            i10 = 0;
            if (++i11 == ne1) {
                i11 = 0;
                if (++i12 == ne2) {
                    i12 = 0;
                    if (++i13 == ne3) {
                        i13 = 0;
                    }
                }
            }
        }
    }

    // Skips n positions; the same result as n calls of step().
    void skip(int64_t n) {
        int64_t flat = i10 + ne0 * (i11 + ne1 * (i12 + ne2 * i13)) + n;
        const int64_t total = ne0 * ne1 * ne2 * ne3;
        if (total > 0) {
            flat %= total;
        }
        i10 = flat % ne0; flat /= ne0;
        i11 = flat % ne1; flat /= ne1;
        i12 = flat % ne2; flat /= ne2;
        i13 = flat;
    }

    size_t offset(const size_t * nb) const {
        return (size_t) (i10 * (int64_t) nb[0] + i11 * (int64_t) nb[1] + i12 * (int64_t) nb[2] + i13 * (int64_t) nb[3]);
    }
};

// n elements of T, stride bytes apart from s, to d one after another: moves
// of a size the compiler knows (a transposed view's rows went through a
// call of memcpy per element, about 7 ns each).
template <typename T>
void gather_elements(char * d, const char * s, int64_t n, size_t stride) {
    for (int64_t k = 0; k < n; k++) {
        memcpy(d + k * (int64_t) sizeof(T), s + k * (int64_t) stride, sizeof(T));
    }
}

// Same type: byte copies of elements or blocks.
void dup_same_type(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    VORN_ASSERT(vorn_nelements(dst) == vorn_nelements(src0));
    VORN_ASSERT(src0->type == dst->type);

    const int ith = params->ith, nth = params->nth;
    const size_t ts = vorn_type_size(src0->type);
    const int64_t blck = vorn_blck_size(src0->type);

    if (vorn_is_contiguous(src0) && vorn_is_contiguous(dst)) {
        const int64_t nk = vorn_nelements(src0) / blck;
        const range r = split_even(nk, ith, nth);
        if (!r.empty()) {
            copy_bytes((char *) dst->data + r.begin * ts, (const char *) src0->data + r.begin * ts, (size_t) (r.end - r.begin) * ts);
        }
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const range r = split_even(ne01, ith, nth);
    const size_t rs = vorn_row_size(src0->type, ne00);

    if (vorn_are_same_shape(src0, dst) && nb00 == ts && dst->nb[0] == ts) {
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                for (int64_t i01 = r.begin; i01 < r.end; i01++) {
                    copy_bytes(row_ptr(dst, i01, i02, i03),
                               (const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03, rs);
                }
            }
        }
        return;
    }

    const int64_t nk00 = ne00 / blck;
    if (vorn_is_contiguous(dst)) {
        size_t off = 0;
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                off += rs * (size_t) r.begin;
                for (int64_t i01 = r.begin; i01 < r.end; i01++) {
                    const char * s = (const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03;
                    if (nb00 == ts) {
                        copy_bytes((char *) dst->data + off, s, rs);
                        off += rs;
                    } else if (ts == 4 && blck == 1) {
                        gather_elements<uint32_t>((char *) dst->data + off, s, nk00, nb00);
                        off += rs;
                    } else if (ts == 2 && blck == 1) {
                        gather_elements<uint16_t>((char *) dst->data + off, s, nk00, nb00);
                        off += rs;
                    } else {
                        for (int64_t k = 0; k < nk00; k++) {
                            memcpy((char *) dst->data + off, s + k * nb00, ts);
                            off += ts;
                        }
                    }
                }
                off += rs * (size_t) (ne01 - r.end);
            }
        }
        return;
    }

    dst_cursor c(dst->ne[0] / blck, dst->ne[1], dst->ne[2], dst->ne[3]);
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            c.skip(nk00 * r.begin);
            for (int64_t i01 = r.begin; i01 < r.end; i01++) {
                const char * s = (const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03;
                for (int64_t k = 0; k < nk00; k++) {
                    memcpy((char *) dst->data + c.offset(dst->nb), s + k * nb00, ts);
                    c.step();
                }
            }
            c.skip(nk00 * (ne01 - r.end));
        }
    }
}

// Between two plain types, element by element.
template <typename S, typename D>
void dup_flt(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    VORN_ASSERT(vorn_nelements(dst) == vorn_nelements(src0));
    VORN_ASSERT(!vorn_is_quantized(src0->type) && !vorn_is_quantized(dst->type));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const range r = split_even(ne01, params->ith, params->nth);

    if (vorn_is_contiguous(dst)) {
        D * y = (D *) dst->data;
        int64_t id = 0;
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                id += ne00 * r.begin;
                for (int64_t i01 = r.begin; i01 < r.end; i01++) {
                    const char * s = (const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03;
                    if (nb00 == sizeof(S)) {
                        convert_run<S, D>((const S *) s, y + id, ne00);
                    } else {
                        for (int64_t i00 = 0; i00 < ne00; i00++) {
                            S v;
                            memcpy(&v, s + i00 * nb00, sizeof(S));
                            y[id + i00] = convert<S, D>(v);
                        }
                    }
                    id += ne00;
                }
                id += ne00 * (ne01 - r.end);
            }
        }
        return;
    }

    dst_cursor c(dst->ne[0], dst->ne[1], dst->ne[2], dst->ne[3]);
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            c.skip(ne00 * r.begin);
            for (int64_t i01 = r.begin; i01 < r.end; i01++) {
                const char * s = (const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03;
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    S v;
                    memcpy(&v, s + i00 * nb00, sizeof(S));
                    const D d = convert<S, D>(v);
                    memcpy((char *) dst->data + c.offset(dst->nb), &d, sizeof(D));
                    c.step();
                }
            }
            c.skip(ne00 * (ne01 - r.end));
        }
    }
}

// The destination's rows gathered from the source in the elements' flat
// order, whatever the source's strides, and quantised one by one: the path
// of a source whose rows end inside a block or whose elements are apart.
template <typename S>
void dup_to_q_by_dst_rows(const vorn_compute_params * params, vorn_tensor * dst, vorn_from_float_t from_float) {
    const vorn_tensor * src0 = dst->src[0];
    const int64_t ne0 = dst->ne[0];
    const size_t rs = vorn_row_size(dst->type, ne0);
    const range r = split_even(vorn_nelements(dst) / ne0, params->ith, params->nth);
    if (r.empty()) {
        return;
    }
    float * tmp = scratch_row(params, ne0);
    dst_cursor c(src0->ne[0], src0->ne[1], src0->ne[2], src0->ne[3]);
    c.skip(ne0 * r.begin);
    for (int64_t row = r.begin; row < r.end; row++) {
        for (int64_t k = 0; k < ne0; k++) {
            S v;
            memcpy(&v, (const char *) src0->data + c.offset(src0->nb), sizeof(S));
            tmp[k] = convert<S, float>(v);
            c.step();
        }
        from_float(tmp, (char *) dst->data + (size_t) row * rs, ne0);
    }
}

// F32, F16 or BF16 rows through the destination type's CPU row quantiser.
template <typename S>
void dup_to_q(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    VORN_ASSERT(vorn_nelements(dst) == vorn_nelements(src0));
    VORN_ASSERT(!vorn_is_quantized(src0->type));

    const vorn_from_float_t from_float = vorn_get_type_traits_cpu(dst->type)->from_float;
    if (!vorn_is_contiguous(dst) || from_float == nullptr) {
        VORN_NOT_IMPLEMENTED();
    }
    if (src0->nb[0] != sizeof(S) || src0->ne[0] % vorn_blck_size(dst->type) != 0) {
        dup_to_q_by_dst_rows<S>(params, dst, from_float);
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const range r = split_even(ne01, params->ith, params->nth);
    if (r.empty()) {
        return;
    }
    float * tmp = scratch_row(params, ne00);
    const size_t rs = (size_t) (ne00 / vorn_blck_size(dst->type)) * dst->nb[0];

    size_t off = 0;
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            off += rs * (size_t) r.begin;
            for (int64_t i01 = r.begin; i01 < r.end; i01++) {
                const S * s = (const S *) ((const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
                convert_run<S, float>(s, tmp, ne00);
                from_float(tmp, (char *) dst->data + off, ne00);
                off += rs;
            }
            off += rs * (size_t) (ne01 - r.end);
        }
    }
}

// Block-quantised src0 into F32, block by block through the type's row dequantiser.
void dup_from_q(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * tgt = dst->src[1] ? dst->src[1] : dst;

    const vorn_to_float_t to_float = vorn_get_type_traits(src0->type)->to_float;
    if (to_float == nullptr) {
        VORN_FATAL();
    }
    const int64_t qk = vorn_blck_size(src0->type);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne10 = tgt->ne[0], ne11 = tgt->ne[1], ne12 = tgt->ne[2];
    const size_t nb10 = tgt->nb[0];

    VORN_ASSERT(nb10 == vorn_type_size(dst->type));
    VORN_ASSERT((ne10 % qk) == 0 || vorn_is_contiguous(dst));

    const int64_t nr = vorn_nelements(tgt) / qk;
    const range r = split_even(nr, params->ith, params->nth);
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const int64_t i = ir * qk;

        const int64_t i03 = i / (ne00 * ne01 * ne02);
        const int64_t i02 = (i - i03 * ne00 * ne01 * ne02) / (ne00 * ne01);
        const int64_t i01 = (i - i03 * ne00 * ne01 * ne02 - i02 * ne00 * ne01) / ne00;
        const int64_t i00 = i - i03 * ne00 * ne01 * ne02 - i02 * ne00 * ne01 - i01 * ne00;
        const size_t x_off = (size_t) (i00 / qk) * src0->nb[0] + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];

        const int64_t i13 = i / (ne10 * ne11 * ne12);
        const int64_t i12 = (i - i13 * ne10 * ne11 * ne12) / (ne10 * ne11);
        const int64_t i11 = (i - i13 * ne10 * ne11 * ne12 - i12 * ne10 * ne11) / ne10;
        const int64_t i10 = i - i13 * ne10 * ne11 * ne12 - i12 * ne10 * ne11 - i11 * ne10;
        const size_t y_off = i10 * nb10 + i11 * tgt->nb[1] + i12 * tgt->nb[2] + i13 * tgt->nb[3];

        to_float((const char *) src0->data + x_off, (float *) ((char *) dst->data + y_off), qk);
    }
}

// A block-quantised tensor addresses whole blocks along its rows, so its
// element stride must be the block size and its rows must not overlap. A
// transposed or permuted view of one breaks either (its row stride is then
// another row's, or one block), and a copy would write blocks in the wrong
// places while its strides look packed.
bool blocks_in_rows(const vorn_tensor * t) {
    if (!vorn_is_quantized(t->type)) {
        return true;
    }
    const size_t row = vorn_type_size(t->type) * (size_t) (t->ne[0] / vorn_blck_size(t->type));
    return t->nb[0] == vorn_type_size(t->type) && (t->ne[1] == 1 || t->nb[1] >= row);
}

} // namespace

extern "C" {

void vorn_compute_forward_dup(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    VORN_ASSERT_AS(blocks_in_rows(src0) && blocks_in_rows(dst), "a block-quantised copy operand has its blocks apart (a transposed view)");

    if (src0->type == dst->type) {
        dup_same_type(params, dst);
        return;
    }

    switch (src0->type) {
        case VORN_TYPE_F32:
            switch (dst->type) {
                case VORN_TYPE_F16:  dup_flt<float, vorn_fp16_t>(params, dst); return;
                case VORN_TYPE_BF16: dup_flt<float, vorn_bf16_t>(params, dst); return;
                case VORN_TYPE_I32:  dup_flt<float, int32_t>(params, dst);     return;
                default:             dup_to_q<float>(params, dst);             return;
            }
        case VORN_TYPE_F16:
            switch (dst->type) {
                case VORN_TYPE_F32:  dup_flt<vorn_fp16_t, float>(params, dst);       return;
                case VORN_TYPE_BF16: dup_flt<vorn_fp16_t, vorn_bf16_t>(params, dst); return;
                default:             dup_to_q<vorn_fp16_t>(params, dst);             return;
            }
        case VORN_TYPE_BF16:
            switch (dst->type) {
                case VORN_TYPE_F32: dup_flt<vorn_bf16_t, float>(params, dst);       return;
                case VORN_TYPE_F16: dup_flt<vorn_bf16_t, vorn_fp16_t>(params, dst); return;
                default:            dup_to_q<vorn_bf16_t>(params, dst);             return;
            }
        case VORN_TYPE_I32:
            if (dst->type == VORN_TYPE_F32) {
                dup_flt<int32_t, float>(params, dst);
                return;
            }
            VORN_NOT_IMPLEMENTED();
        default:
            if (vorn_is_quantized(src0->type) && dst->type == VORN_TYPE_F32) {
                dup_from_q(params, dst);
                return;
            }
            VORN_FATAL();
    }
}

void vorn_compute_forward_cpy(const vorn_compute_params * params, vorn_tensor * dst) {
    vorn_compute_forward_dup(params, dst);
}

void vorn_compute_forward_cont(const vorn_compute_params * params, vorn_tensor * dst) {
    vorn_compute_forward_dup(params, dst);
}

} // extern "C"

// ---------------------------------------------------------------- operator records

// The copy's scratch rows hold a source row on its way into a block type,
// or a destination row where the destination's rows are gathered instead
// (a source whose rows end inside a block); F16 and BF16 into I32 go
// through them too.
static size_t copy_work_size(const vorn_tensor * node, int n_tasks, int) {
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    const size_t t = (size_t) n_tasks;
    const size_t f32 = sizeof(float);
    const size_t row = (size_t) (s0->ne[0] > node->ne[0] ? s0->ne[0] : node->ne[0]);
    if (vorn_is_quantized(node->type)) {
        return f32 * t * row;
    }
    if (node->type == VORN_TYPE_I32 && (s0->type == VORN_TYPE_F16 || s0->type == VORN_TYPE_BF16)) {
        return f32 * t * row;
    }
    if (s1 != NULL) {
        const vorn_type a = s0->type, b = s1->type;
        if ((a == VORN_TYPE_F32 && b == VORN_TYPE_I32) || (a == VORN_TYPE_F16 && b == VORN_TYPE_BF16) ||
            (a == VORN_TYPE_I32 && b == VORN_TYPE_F32) || (a == VORN_TYPE_BF16 && b == VORN_TYPE_F16)) {
            return f32 * t * row;
        }
    }
    return 0;
}

// The pairs of types vorn_compute_forward_dup converts between, and whether
// the pair goes through a row quantiser (which writes packed rows). Any
// other pair stops the kernel, so the backend must not take it.
struct copy_route {
    bool converts;
    bool quantises;
};

static copy_route copy_route_of(vorn_type from, vorn_type to) {
    const bool plain_from = from == VORN_TYPE_F32 || from == VORN_TYPE_F16 || from == VORN_TYPE_BF16;
    if (from == to) {
        return {true, false};
    }
    switch (to) {
        case VORN_TYPE_F32:
            return {plain_from || from == VORN_TYPE_I32 ||
                        (vorn_is_quantized(from) && vorn_get_type_traits(from)->to_float != nullptr),
                    false};
        case VORN_TYPE_F16:
        case VORN_TYPE_BF16:
            return {plain_from, false};
        case VORN_TYPE_I32:
            return {plain_from, from != VORN_TYPE_F32};
        default:
            return {plain_from && vorn_get_type_traits_cpu(to)->from_float != nullptr, true};
    }
}

// A float source goes into a quantised destination row by row, which needs
// the destination packed; a same-type copy walks any layout of whole blocks.
static bool copy_supports(const vorn_tensor * node) {
    const vorn_tensor * src0 = node->src[0];
    if (src0 == nullptr || !vorn_cpu_type_writable(node->type) || !blocks_in_rows(node) || !blocks_in_rows(src0)) {
        return false;
    }
    const copy_route route = copy_route_of(src0->type, node->type);
    return route.converts && (!route.quantises || vorn_is_contiguous(node));
}

VORN_CPU_OP(dup) = {vorn_compute_forward_dup, nullptr, copy_work_size, nullptr, vorn_cpu_solo_when_small, VORN_SLICES_APART};
VORN_CPU_OP(cpy) = {vorn_compute_forward_cpy, nullptr, copy_work_size, copy_supports, vorn_cpu_solo_when_small, VORN_SLICES_APART};
VORN_CPU_OP(cont) = {vorn_compute_forward_cont, nullptr, nullptr, nullptr, vorn_cpu_solo_when_small, VORN_SLICES_APART};
