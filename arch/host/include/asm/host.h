/* What the host port offers the portable code's placeholders: the host's heap, its
 * standard error as the console, and abort. */
#ifndef ASM_HOST_HOST_H
#define ASM_HOST_HOST_H

#include <ombri/types.h>

struct task_struct;

/* The tick count tests move: jiffies_64 itself (declared in <ombri/jiffies.h>), under the
 * name host tests have long used. */
#define host_jiffies jiffies_64

/* Interrupt kinds posted to a simulated CPU. */
#define HOST_IRQ_TICK 0x1UL
#define HOST_IRQ_RESCHED 0x2UL
#define HOST_IRQ_CALL 0x4UL

__BEGIN_DECLS
void *host_heap_alloc(size_t size);
void *host_heap_alloc_aligned(size_t size, size_t align);
/* Tests make allocations fail through this hook: when set and it returns true for a
 * request, the host heap reports it exhausted. */
extern bool (*host_heap_fail)(size_t size);
void host_heap_free(void *ptr);
/* The object is pointed to only from memory the leak checker does not scan. */
void host_heap_unscanned_owner(void *p);
/* The workqueues' pools and system queues as the boot makes them before interrupts are on,
 * once per process and from the host's heap if no memory is set up yet: for tests that run
 * kernel code which queues work. The items wait until workqueue_init starts the workers,
 * which needs the scheduler (host_sched_start, which makes them too). */
void host_workqueue_early(void);
void host_console_write(const char *s, size_t n);
__noreturn void host_abort(void);
/* Makes the calling host thread play CPU `cpu`, running a task of its own (a copy of the
 * boot task with a fresh preemption count): multi-threaded tests give each thread one. */
void host_play_cpu(unsigned int cpu);
/* The simulated machine: the calling thread runs sched_init and becomes CPU 0's idle
 * task, and CPUs 1 .. ncpus-1 start with idle tasks of their own. Once per process; later
 * calls do nothing. */
void host_sched_start(unsigned int ncpus);
/* The build's security modules (capability, integrity), started as the boot starts them.
 * Once per process; later calls do nothing. */
void host_security_boot(void);
/* Posts interrupts to a simulated CPU; the task holding it takes them when it unmasks. */
void host_post_interrupt(unsigned int cpu, unsigned long kinds);
/* Call IPIs sent to each CPU, ever. */
extern unsigned long host_call_ipis[];
/* What a posted tick runs (by default the CPU-time charge and scheduler_tick). */
void host_set_tick_handler(void (*handler)(void));
/* Lets other tasks run: the idle task runs whatever is runnable on its CPU, a task yields;
 * before the scheduler starts, the host thread sleeps a moment. */
void host_yield(void);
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
