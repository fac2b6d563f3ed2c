// Row groups and tiles for the matrix-product driver, in the forms this
// build selected (arch/forms.h). Every dot product there follows the recipe
// of its type's vec_dot step for step, so a row computed here equals a row
// computed there; several rows share the loads of the activation column.

#include "matmul.h"
#include "../arch/forms.h"

bool vorn_mul_mat_rows(enum vorn_type type, int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y) {
    switch (type) {
        case VORN_TYPE_F32:
            vorn_forms().rows_f32(n, s, nrows, x, bx, y);
            return true;
        case VORN_TYPE_F16:
            vorn_forms().rows_f16(n, s, nrows, x, bx, y);
            return true;
        default:
            return false;
    }
}

namespace {

// A single F16 column goes to the tile form too, which hands it to its row
// groups: a whole chunk of rows a call, the column widened once for them.
// Quantised types go to their tile at every column count: it unpacks a
// group of rows once for all the columns it is given.
vorn_form_tile_t tile_form(enum vorn_type type, int64_t ncols) {
    if (type == VORN_TYPE_F32) return vorn_forms().tile_f32;
    if (type == VORN_TYPE_F16) return ncols >= 1 ? vorn_forms().tile_f16 : nullptr;
    return vorn_form_present(vorn_forms().qtile) ? vorn_forms().qtile(type) : nullptr;
}

} // namespace

bool vorn_mul_mat_has_tile(enum vorn_type type, int64_t ncols) {
    return vorn_form_present(tile_form(type, ncols));
}

bool vorn_mul_mat_tile(enum vorn_type type, int n, const char * x, size_t bx, int64_t nrows,
                       const char * const * ys, int64_t ncols, float * out, int64_t ldo) {
    const vorn_form_tile_t tile = tile_form(type, ncols);
    if (!vorn_form_present(tile)) {
        return false;
    }
    tile(n, x, bx, nrows, ys, ncols, out, ldo);
    return true;
}
