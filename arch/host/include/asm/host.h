/* What the host port offers the portable code's placeholders: the host's heap, its
 * standard error as the console, and abort. */
#ifndef ASM_HOST_HOST_H
#define ASM_HOST_HOST_H

#include <ombri/types.h>

struct task_struct;

/* The tick count tests move: jiffies_64 itself (declared in <ombri/jiffies.h>), under the
 * name host tests have long used. */
#define host_jiffies jiffies_64

__BEGIN_DECLS
void *host_heap_alloc(size_t size);
/* Tests make allocations fail through this hook: when set and it returns true for a
 * request, the host heap reports it exhausted. */
extern bool (*host_heap_fail)(size_t size);
void host_heap_free(void *ptr);
void host_console_write(const char *s, size_t n);
__noreturn void host_abort(void);
/* Makes the calling host thread play CPU `cpu`, running a task of its own (a copy of the
 * boot task with a fresh preemption count): multi-threaded tests give each thread one. */
void host_play_cpu(unsigned int cpu);
/* Kernel threads of the host build: each runs on a host thread of its own. The new host
 * thread calls fn(arg); false when the host could not start one. */
bool host_thread_start(void (*fn)(void *arg), void *arg);
/* Makes the calling host thread run `task`, on CPU 0 with interrupts enabled. */
void host_enter_task(struct task_struct *task);
/* Waits a moment, or until host_yield_wake_all is called: how a task without a run queue
 * lets the others run. */
void host_yield(void);
void host_yield_wake_all(void);
/* The host's cryptographic generator (the random-number placeholder's source). */
void host_random_bytes(void *buf, size_t n);
/* Maps [phys, phys + size) of the RAM window at va (any address when NULL); NULL when the
 * range is outside the window or the mapping fails. */
void *host_map_ram(void *va, phys_addr_t phys, size_t size);
/* Makes [va, va + size) fault again, still reserved. */
void host_unmap_ram(void *va, size_t size);
/* Address space that faults on every access until parts of it are mapped. */
void *host_reserve_va(size_t size);
void host_release_va(void *va, size_t size);
__END_DECLS

#endif
