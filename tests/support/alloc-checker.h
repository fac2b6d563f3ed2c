#pragma once

// Proves a graph placement sound from the tensors' addresses alone: at every
// step of the node order, the tensors whose values are still needed occupy
// disjoint bytes. A tensor is needed from the step that writes it (before the
// first node for leafs and graph inputs) to the last step that reads it or a
// view of it (to the end for outputs). Two ranges may share bytes only where a
// node writes over a source whose last reader it is (in-place reuse).

#include "vorn-alloc.h"
#include "vorn-impl.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

struct placement_check {
    // Tensors that had no memory before the placement; call before vorn_gallocr_alloc_graph.
    static std::set<const vorn_tensor *> unplaced(const vorn_cgraph * graph) {
        std::set<const vorn_tensor *> result;
        auto note = [&](const vorn_tensor * t) {
            if (t != nullptr && t->data == nullptr && t->view_src == nullptr) {
                result.insert(t);
            }
        };
        for (int i = 0; i < graph->n_leafs; i++) {
            note(graph->leafs[i]);
        }
        for (int i = 0; i < graph->n_nodes; i++) {
            note(graph->nodes[i]);
            for (const vorn_tensor * s : graph->nodes[i]->src) {
                note(s);
            }
        }
        return result;
    }

    struct life {
        const vorn_tensor * t;
        int first;
        int last;
        size_t begin;  // address range [begin, end)
        size_t end;
    };

    std::vector<life> lives;
    std::vector<std::string> errors;
    size_t peak_live_bytes = 0;  // the largest sum of live (aligned) sizes at any step

    placement_check(const vorn_cgraph * graph, const std::set<const vorn_tensor *> & placed, size_t alignment) {
        const int n = graph->n_nodes;
        std::map<const vorn_tensor *, int> first, last;
        std::map<const vorn_tensor *, int> node_index;
        for (int i = 0; i < n; i++) {
            node_index[graph->nodes[i]] = i;
        }
        auto base_of = [](const vorn_tensor * t) { return t->view_src ? t->view_src : t; };
        for (const vorn_tensor * t : placed) {
            auto it = node_index.find(t);
            // Leafs and graph inputs get their memory before the first node.
            first[t] = (it == node_index.end() || (t->flags & VORN_TENSOR_FLAG_INPUT)) ? -1 : it->second;
            last[t] = first[t];
        }
        auto use = [&](const vorn_tensor * t, int step) {
            const vorn_tensor * b = base_of(t);
            if (placed.count(b)) {
                last[b] = std::max(last[b], step);
            }
        };
        for (int i = 0; i < n; i++) {
            const vorn_tensor * node = graph->nodes[i];
            if (node->view_src) {
                use(node, i);
            }
            for (const vorn_tensor * s : node->src) {
                if (s) {
                    use(s, i);
                }
            }
            if (node->flags & VORN_TENSOR_FLAG_OUTPUT) {
                use(node, n);
            }
        }
        for (const vorn_tensor * t : placed) {
            if (t->data == nullptr) {
                errors.push_back(std::string("not placed: ") + t->name);
                continue;
            }
            const size_t size = vorn_backend_buffer_get_alloc_size(t->buffer, t);
            const size_t begin = (size_t) (uintptr_t) t->data;
            lives.push_back({t, first[t], last[t], begin, begin + size});
        }

        for (int step = -1; step < n; step++) {
            std::vector<const life *> live;
            for (const life & l : lives) {
                if (l.first <= step && step <= l.last) {
                    live.push_back(&l);
                }
            }
            size_t live_bytes = 0;
            for (const life * l : live) {
                live_bytes += (l->end - l->begin + alignment - 1) / alignment * alignment;
            }
            for (size_t i = 0; i < live.size(); i++) {
                for (size_t j = i + 1; j < live.size(); j++) {
                    const life * a = live[i];
                    const life * b = live[j];
                    if (a->begin >= b->end || b->begin >= a->end || a->end == a->begin || b->end == b->begin) {
                        continue;
                    }
                    if (in_place(a, b, step) || in_place(b, a, step)) {
                        live_bytes -= (std::min(a->end, b->end) - std::max(a->begin, b->begin) + alignment - 1) / alignment * alignment;
                        continue;
                    }
                    errors.push_back("step " + std::to_string(step) + ": " + a->t->name + " and " + b->t->name + " share bytes");
                }
            }
            peak_live_bytes = std::max(peak_live_bytes, live_bytes);
        }
    }

    // child is written at this step over parent, whose last reader it is.
    static bool in_place(const life * parent, const life * child, int step) {
        if (child->first != step || parent->last != step) {
            return false;
        }
        for (const vorn_tensor * s : child->t->src) {
            if (s == parent->t) {
                return true;
            }
        }
        return false;
    }

    std::string report() const {
        std::string r;
        for (size_t i = 0; i < errors.size() && i < 10; i++) {
            r += errors[i] + "\n";
        }
        return r;
    }
};
