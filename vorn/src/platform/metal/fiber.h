#pragma once

// Cooperative fibers for the stand-in GPU's executor: a stack each and a
// context switch that saves only the callee-saved registers (x86-64 and
// aarch64; ucontext elsewhere). The sanitizers are told about every switch.

#include <stddef.h>

namespace vorn_gpu {

struct fiber {
    void * sp = nullptr;          // saved stack pointer while switched out
    void * stack = nullptr;       // NULL for a thread's own stack
    size_t stack_size = 0;
    void * ucontext = nullptr;    // the fallback switch's record
    void * asan_fake_stack = nullptr;
    void * tsan_fiber = nullptr;
    const void * from_bottom = nullptr;  // stack we came from, for the switch back
    size_t from_size = 0;
};

// Stack size of a fiber: larger under AddressSanitizer, whose frames carry
// red zones.
size_t fiber_stack_size();

// Gives `f` a stack (once) and makes its next switch-in start entry(arg).
// entry must never return: it ends by switching away for good.
// False when the stack cannot be mapped.
bool fiber_prepare(fiber & f, void (*entry)(void *), void * arg);

// Switches from the running fiber `from` to `to`, any other fiber of the
// same thread. `last` says `from` will never run again (its sanitizer state
// is dropped).
void fiber_switch(fiber & from, fiber & to, bool last = false);

// First thing a new fiber does: completes the switch that started it (from
// whichever fiber of the thread switched to it).
void fiber_started();

// The thread's own context as a fiber to return to.
void fiber_init_thread(fiber & f);

// Releases the stack and sanitizer state.
void fiber_release(fiber & f);

} // namespace vorn_gpu
