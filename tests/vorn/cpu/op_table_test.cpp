// The CPU backend's operator records: one per operator code, the layout
// operators without a kernel and every other operator with one.

#include "vorn-cpu/op-table.h"

#include <gtest/gtest.h>

TEST(CpuOpTable, EveryOperatorHasItsRecord) {
    for (int i = 0; i < VORN_OP_COUNT; i++) {
        const vorn_op op = (vorn_op) i;
        SCOPED_TRACE(vorn_op_name(op));
        const vorn_cpu_op * rec = vorn_cpu_op_of(op);
        ASSERT_NE(rec, nullptr);
        const bool layout = op == VORN_OP_NONE || op == VORN_OP_RESHAPE || op == VORN_OP_VIEW ||
                            op == VORN_OP_PERMUTE || op == VORN_OP_TRANSPOSE;
        EXPECT_EQ(rec->compute == nullptr, layout);
        if (layout) {
            EXPECT_EQ(rec->n_tasks, &vorn_cpu_one_task);
        }
    }
}
