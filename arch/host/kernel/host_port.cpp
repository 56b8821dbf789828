// The host port: the stand-in for the processor and the machine in the host build. This is
// the only code of the tree that may use the host's C library.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <asm/host.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <ombri/reboot.h>

__thread unsigned long host_irq_flags;
__thread unsigned int host_cpu_id;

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

// Turning the host "machine" off ends the test process abnormally: a test that reaches it
// expects a death.
void machine_power_off(void) { std::abort(); }

// Host RAM window.
#include <asm/memory.h>
#include <cstring>

s64 physvirt_offset;

namespace {
void *host_ram;
}

void *host_phys_ram_init(phys_addr_t base, size_t size)
{
	std::free(host_ram);
	host_ram = std::aligned_alloc(4096, (size + 4095) & ~size_t(4095));
	std::memset(host_ram, 0, size);
	physvirt_offset = (s64)base - (s64)(uintptr_t)host_ram;
	return host_ram;
}

// The host machine's console: the log goes to standard error, as it is stored, so that a
// test can capture what the kernel printed.
#include <ombri/console.h>

namespace {

void host_con_write(struct console *co, const char *s, unsigned int n) { host_console_write(s, n); }

struct console host_console = {
	.name = "host",
	.write = host_con_write,
	.flags = CON_ANYTIME,
	.index = 0,
};

__attribute__((constructor)) void host_console_start() { register_console(&host_console); }

} // namespace
