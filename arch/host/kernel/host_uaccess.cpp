// The host port's user memory: one window of user addresses over a buffer of the test's,
// with a fault point from which every access faults. Byte-exact like the processor's copies.
#include <ombri/sched.h>
#include <asm/current.h>
#include <asm/uaccess.h>

namespace {
unsigned long window_base, window_size, fault_from = ~0UL, accesses;
unsigned char *window_buf;

unsigned char *user_byte(unsigned long addr)
{
	if (addr >= fault_from)
		return nullptr;
	if (addr >= window_base && addr - window_base < window_size)
		return window_buf + (addr - window_base);
	// A task whose limit was raised to the kernel's reaches kernel memory, as on the processor.
	if (current->thread_info.addr_limit == ~0UL) // KERNEL_DS
		return reinterpret_cast<unsigned char *>(addr);
	return nullptr;
}
} // namespace

void host_user_window(unsigned long user_base, void *buf, unsigned long size)
{
	window_base = user_base;
	window_buf = static_cast<unsigned char *>(buf);
	window_size = size;
	fault_from = ~0UL;
	accesses = 0;
}

void host_user_fault_from(unsigned long addr) { fault_from = addr; }
unsigned long host_user_accesses(void) { return accesses; }

unsigned long raw_copy_from_user(void *to, const void *from, unsigned long n)
{
	accesses++;
	unsigned char *d = static_cast<unsigned char *>(to);
	for (unsigned long i = 0; i < n; i++) {
		unsigned char *s = user_byte((unsigned long)from + i);
		if (!s)
			return n - i;
		d[i] = *s;
	}
	return 0;
}

unsigned long raw_copy_to_user(void *to, const void *from, unsigned long n)
{
	accesses++;
	const unsigned char *s = static_cast<const unsigned char *>(from);
	for (unsigned long i = 0; i < n; i++) {
		unsigned char *d = user_byte((unsigned long)to + i);
		if (!d)
			return n - i;
		*d = s[i];
	}
	return 0;
}

unsigned long raw_clear_user(void *to, unsigned long n)
{
	accesses++;
	for (unsigned long i = 0; i < n; i++) {
		unsigned char *d = user_byte((unsigned long)to + i);
		if (!d)
			return n - i;
		*d = 0;
	}
	return 0;
}
