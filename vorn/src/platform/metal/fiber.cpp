// Context switch for the executor's fibers.

#include "fiber.h"
#include "platform/isa.h"

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#if !VORN_ISA_X86_64 && !VORN_ISA_AARCH64
#include <ucontext.h>
#define VORN_FIBER_UCONTEXT 1
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VORN_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORN_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VORN_FIBER_TSAN 1
#endif

#ifdef VORN_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef VORN_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#ifndef VORN_FIBER_UCONTEXT
extern "C" void vorn_fiber_swap(void ** save_sp, void * new_sp);
extern "C" void vorn_fiber_start(void);

#if VORN_ISA_X86_64
// Saves rbp rbx r12-r15 on the old stack, switches stacks, restores them.
// A new fiber's first switch returns into vorn_fiber_start with entry in
// rbx and its argument in r12.
asm(R"(
    .text
    .globl vorn_fiber_swap
    .type vorn_fiber_swap, @function
vorn_fiber_swap:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size vorn_fiber_swap, .-vorn_fiber_swap

    .globl vorn_fiber_start
    .type vorn_fiber_start, @function
vorn_fiber_start:
    movq %r12, %rdi
    callq *%rbx
    ud2
    .size vorn_fiber_start, .-vorn_fiber_start
    .section .note.GNU-stack,"",@progbits
    .text
)");
#elif VORN_ISA_AARCH64
// Saves x19-x30 and d8-d15; a new fiber starts in vorn_fiber_start with entry
// in x19 and its argument in x20.
asm(R"(
    .text
    .globl vorn_fiber_swap
    .type vorn_fiber_swap, %function
vorn_fiber_swap:
    sub sp, sp, #160
    stp x19, x20, [sp, #0]
    stp x21, x22, [sp, #16]
    stp x23, x24, [sp, #32]
    stp x25, x26, [sp, #48]
    stp x27, x28, [sp, #64]
    stp x29, x30, [sp, #80]
    stp d8, d9, [sp, #96]
    stp d10, d11, [sp, #112]
    stp d12, d13, [sp, #128]
    stp d14, d15, [sp, #144]
    mov x2, sp
    str x2, [x0]
    mov sp, x1
    ldp x19, x20, [sp, #0]
    ldp x21, x22, [sp, #16]
    ldp x23, x24, [sp, #32]
    ldp x25, x26, [sp, #48]
    ldp x27, x28, [sp, #64]
    ldp x29, x30, [sp, #80]
    ldp d8, d9, [sp, #96]
    ldp d10, d11, [sp, #112]
    ldp d12, d13, [sp, #128]
    ldp d14, d15, [sp, #144]
    add sp, sp, #160
    ret
    .size vorn_fiber_swap, .-vorn_fiber_swap

    .globl vorn_fiber_start
    .type vorn_fiber_start, %function
vorn_fiber_start:
    mov x0, x20
    blr x19
    brk #0
    .size vorn_fiber_start, .-vorn_fiber_start
    .section .note.GNU-stack,"",%progbits
    .text
)");
#endif
#endif

namespace vorn_gpu {

size_t fiber_stack_size() {
#ifdef VORN_FIBER_ASAN
    return 512 * 1024;
#else
    return 128 * 1024;
#endif
}

namespace {

size_t page_size() {
    static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return p;
}

#ifdef VORN_FIBER_UCONTEXT
struct uctx_start {
    void (*entry)(void *);
    void * arg;
};
void uctx_trampoline(unsigned hi, unsigned lo) {
    uctx_start * s = reinterpret_cast<uctx_start *>((static_cast<uintptr_t>(hi) << 32) | lo);
    s->entry(s->arg);
}
#endif

// The fiber whose switch resumed the running one: any fiber of the thread may
// switch to any other, so the resumed side learns from here where it came from.
thread_local fiber * t_switched_from = nullptr;

#ifdef VORN_FIBER_ASAN
// Kernels return normally, which unpoisons their own frames, so a fiber that
// has run leaves poison only in the executor's frames near the top of its
// stack. Clearing just that much matters: clearing a whole stack writes a
// sixteen-page stretch of shadow per fiber, and a threadgroup of a thousand
// fibers then faulted in 64 MB of shadow at every release.
void unpoison_left_frames(const fiber & f) {
    const size_t top = 65536;
    const size_t used = f.stack_size < top ? f.stack_size : top;
    __asan_unpoison_memory_region(static_cast<char *>(f.stack) + f.stack_size - used, used);
}

// A thread's own stack learns its bounds from the first switch away from it.
void learn_bounds(const void * bottom, size_t size) {
    fiber * src = t_switched_from;
    if (src && !src->stack && bottom) {
        src->from_bottom = bottom;
        src->from_size = size;
    }
}
#endif

} // namespace

bool fiber_prepare(fiber & f, void (*entry)(void *), void * arg) {
    const size_t size = fiber_stack_size();
    if (!f.stack) {
        // one guard page below the stack catches an overflow
        void * m = mmap(nullptr, size + page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) {
            return false;
        }
        mprotect(m, page_size(), PROT_NONE);
        f.stack = static_cast<char *>(m) + page_size();
        f.stack_size = size;
    }
#ifdef VORN_FIBER_ASAN
    // Frames left by the stack's previous fiber must not poison the next one.
    unpoison_left_frames(f);
#endif
#ifdef VORN_FIBER_TSAN
    if (!f.tsan_fiber) {
        f.tsan_fiber = __tsan_create_fiber(0);
    }
#endif
#ifdef VORN_FIBER_UCONTEXT
    if (!f.ucontext) {
        f.ucontext = new ucontext_t;
    }
    ucontext_t * uc = static_cast<ucontext_t *>(f.ucontext);
    getcontext(uc);
    uc->uc_stack.ss_sp = f.stack;
    uc->uc_stack.ss_size = f.stack_size - 64;
    uc->uc_link = nullptr;
    uctx_start * s = reinterpret_cast<uctx_start *>(static_cast<char *>(f.stack) + f.stack_size - 64);
    s->entry = entry;
    s->arg = arg;
    const uintptr_t p = reinterpret_cast<uintptr_t>(s);
    makecontext(uc, reinterpret_cast<void (*)()>(uctx_trampoline), 2, static_cast<unsigned>(p >> 32), static_cast<unsigned>(p));
#else
    // The stacks lie a whole number of pages apart, so their tops would
    // share the same few cache sets, which the lanes of a threadgroup,
    // switching in turn, would evict from one another: each stack starts
    // its own number of cache lines below its top.
    const uintptr_t color = (reinterpret_cast<uintptr_t>(f.stack) / page_size()) % 64 * 64;
    uintptr_t top = (reinterpret_cast<uintptr_t>(f.stack) + f.stack_size - color) & ~static_cast<uintptr_t>(15);
    void ** sp = reinterpret_cast<void **>(top);
#if VORN_ISA_X86_64
    // the ret into vorn_fiber_start leaves the stack 16-aligned, as its call needs
    *--sp = reinterpret_cast<void *>(vorn_fiber_start); // return address
    *--sp = nullptr;                                    // rbp
    *--sp = reinterpret_cast<void *>(entry);            // rbx
    *--sp = arg;                                        // r12
    *--sp = nullptr;                                    // r13
    *--sp = nullptr;                                    // r14
    *--sp = nullptr;                                    // r15
#else
    sp -= 20;                                           // 160 bytes of saved registers
    memset(sp, 0, 160);
    sp[0] = reinterpret_cast<void *>(entry);            // x19
    sp[1] = arg;                                        // x20
    sp[11] = reinterpret_cast<void *>(vorn_fiber_start); // x30
#endif
    f.sp = sp;
#endif
    return true;
}

void fiber_started() {
#ifdef VORN_FIBER_ASAN
    const void * bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(nullptr, &bottom, &size);
    learn_bounds(bottom, size);
#endif
}

void fiber_init_thread(fiber & f) {
    f = fiber();
#ifdef VORN_FIBER_TSAN
    f.tsan_fiber = __tsan_get_current_fiber();
#endif
#ifdef VORN_FIBER_UCONTEXT
    f.ucontext = new ucontext_t;
#endif
}

void fiber_switch(fiber & from, fiber & to, bool last) {
#ifdef VORN_FIBER_ASAN
    __sanitizer_start_switch_fiber(last ? nullptr : &from.asan_fake_stack,
                                   to.stack ? to.stack : to.from_bottom, to.stack ? to.stack_size : to.from_size);
#else
    (void) last;
#endif
#ifdef VORN_FIBER_TSAN
    __tsan_switch_to_fiber(to.tsan_fiber, 0);
#endif
    t_switched_from = &from;
#ifdef VORN_FIBER_UCONTEXT
    swapcontext(static_cast<ucontext_t *>(from.ucontext), static_cast<ucontext_t *>(to.ucontext));
#else
    vorn_fiber_swap(&from.sp, to.sp);
#endif
#ifdef VORN_FIBER_ASAN
    const void * bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(from.asan_fake_stack, &bottom, &size);
    learn_bounds(bottom, size);
#endif
}

void fiber_release(fiber & f) {
    if (f.stack) {
#ifdef VORN_FIBER_ASAN
        // Poison left by the stack's frames would outlive the mapping and
        // hit whatever the system maps at these addresses next (a GPU
        // buffer, say).
        unpoison_left_frames(f);
#endif
        munmap(static_cast<char *>(f.stack) - page_size(), f.stack_size + page_size());
        f.stack = nullptr;
    }
#ifdef VORN_FIBER_TSAN
    if (f.tsan_fiber && f.stack_size) {
        __tsan_destroy_fiber(f.tsan_fiber);
    }
    f.tsan_fiber = nullptr;
#endif
#ifdef VORN_FIBER_UCONTEXT
    delete static_cast<ucontext_t *>(f.ucontext);
    f.ucontext = nullptr;
#endif
}

} // namespace vorn_gpu
