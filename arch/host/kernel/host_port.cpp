// The host port: the stand-in for the processor and the machine in the host build. This is
// the only code of the tree that may use the host's C library.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <asm/host.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/current.h>
#include <asm/preempt.h>
#include <ombri/reboot.h>

__thread unsigned long host_irq_flags;
__thread unsigned int host_cpu_id;
__thread struct thread_info host_thread_info = { 0, 0, 0, { PREEMPT_ENABLED }, nullptr };

void *host_heap_alloc(size_t size) { return std::malloc(size ? size : 1); }
void host_heap_free(void *ptr) { std::free(ptr); }

void host_console_write(const char *s, size_t n)
{
	while (n) {
		ssize_t done = ::write(2, s, n);
		if (done <= 0)
			return;
		s += done;
		n -= (size_t)done;
	}
}

void host_abort(void) { std::abort(); }

unsigned long host_jiffies;

// Turning the host "machine" off ends the test process abnormally: a test that reaches it
// expects a death.
void machine_power_off(void) { std::abort(); }
