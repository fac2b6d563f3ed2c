// The graph services that write tensors which may live in backend buffers:
// zeroing a tensor and resetting gradients before a training step. They sit
// above the backend layer so that the graph core never calls into it.

#include "backend-impl.h"

vorn_tensor * vorn_set_zero(vorn_tensor * tensor) {
    if (vorn_is_empty(tensor)) {
        return tensor;
    }
    if (tensor->buffer) {
        vorn_backend_tensor_memset(tensor, 0, 0, vorn_nbytes(tensor));
    } else {
        VORN_ASSERT(tensor->data);
        memset(tensor->data, 0, vorn_nbytes(tensor));
    }
    return tensor;
}

void vorn_graph_reset(vorn_cgraph * cgraph) {
    if (cgraph == nullptr) {
        return;
    }
    VORN_ASSERT(cgraph->grads != NULL);

    for (int i = 0; i < cgraph->n_nodes; i++) {
        vorn_tensor * node = cgraph->nodes[i];
        vorn_tensor * grad_acc = vorn_graph_get_grad_acc(cgraph, node);

        if (node->op == VORN_OP_OPT_STEP_ADAMW) {
            // the optimiser's moments start again from zero
            vorn_set_zero(node->src[2]);
            vorn_set_zero(node->src[3]);
        }

        if (grad_acc) {
            if (node->flags & VORN_TENSOR_FLAG_LOSS) {
                VORN_ASSERT(grad_acc->type == VORN_TYPE_F32);
                VORN_ASSERT(vorn_is_scalar(grad_acc));
                const float onef = 1.0f;
                if (grad_acc->buffer) {
                    vorn_backend_tensor_set(grad_acc, &onef, 0, sizeof(float));
                } else {
                    VORN_ASSERT(grad_acc->data);
                    *((float *) grad_acc->data) = onef;
                }
            } else {
                vorn_set_zero(grad_acc);
            }
        }
    }
}
