// The host port: the stand-in for the processor and the machine in the host build. This is
// the only code of the tree that may use the host's C library.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <sys/random.h>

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

void host_random_bytes(void *buf, size_t n)
{
	char *p = static_cast<char *>(buf);
	while (n) {
		ssize_t got = ::getrandom(p, n, 0);
		if (got <= 0)
			std::abort();
		p += got;
		n -= (size_t)got;
	}
}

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
