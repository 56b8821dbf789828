// The host port: the stand-in for the processor and the machine in the host build. This is
// the only code of the tree that may use the host's C library.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define HOST_LSAN 1
#endif
#endif
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <asm/host.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <ombri/errno.h>
#include <ombri/reboot.h>

__thread unsigned long host_irq_flags;
__thread unsigned int host_cpu_id;

bool (*host_heap_fail)(size_t size);

void *host_heap_alloc(size_t size)
{
	if (host_heap_fail && host_heap_fail(size))
		return nullptr;
	return std::malloc(size ? size : 1);
}
void *host_heap_alloc_aligned(size_t size, size_t align)
{
	if (host_heap_fail && host_heap_fail(size))
		return nullptr;
	void *p = std::aligned_alloc(align, (size + align - 1) / align * align);
	// The early aligned caches (pool workqueues among them) are pointed to from kernel
	// objects in the simulated RAM window, which the leak checker does not scan.
#ifdef HOST_LSAN
	if (p)
		__lsan_ignore_object(p);
#endif
	return p;
}
void host_heap_free(void *ptr) { std::free(ptr); }
void host_heap_unscanned_owner(void *p)
{
#ifdef HOST_LSAN
	__lsan_ignore_object(p);
#endif
}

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
void machine_restart(char *) { std::abort(); }
void machine_halt(void) { std::abort(); }

// Host RAM window: a memory file, so that fixmap slots can map its pages a second time.
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/host_mm.h>
#include <ombri/string.h>

s64 physvirt_offset;
unsigned long host_fixaddr_top;
unsigned long host_ram_start, host_ram_bytes;

namespace {
int ram_fd = -1;
void *host_ram;
size_t host_ram_size;
phys_addr_t host_ram_base;
u64 fixmap_prot[__end_of_fixed_addresses];

void reserve_fixmap()
{
	if (host_fixaddr_top)
		return;
	size_t len = (size_t)__end_of_fixed_addresses << PAGE_SHIFT;
	void *area = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (area == MAP_FAILED)
		std::abort();
	host_fixaddr_top = (unsigned long)area + len;
}
} // namespace

void *host_phys_ram_init(phys_addr_t base, size_t size)
{
	size = (size + 4095) & ~size_t(4095);
	if (host_ram)
		munmap(host_ram, host_ram_size);
	if (ram_fd >= 0)
		close(ram_fd);
	ram_fd = memfd_create("ombri-ram", 0);
	if (ram_fd < 0 || ftruncate(ram_fd, (off_t)size) != 0)
		std::abort();
	host_ram = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, ram_fd, 0);
	if (host_ram == MAP_FAILED)
		std::abort();
	host_ram_size = size;
	host_ram_base = base;
	reserve_fixmap();
	physvirt_offset = (s64)base - (s64)(uintptr_t)host_ram;
	host_ram_start = (unsigned long)host_ram;
	host_ram_bytes = size;
	return host_ram;
}

bool host_phys_window_contains(phys_addr_t base, size_t size)
{
	return host_ram && base >= host_ram_base && size <= host_ram_size && base - host_ram_base <= host_ram_size - size;
}

void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u64 prot)
{
	if (idx <= FIX_HOLE || idx >= __end_of_fixed_addresses)
		std::abort();
	reserve_fixmap();
	void *va = (void *)__fix_to_virt(idx);
	void *got;
	bool in_ram = phys >= host_ram_base && phys - host_ram_base < host_ram_size;
	if (prot && in_ram) {
		int access = prot == FIXMAP_PAGE_RO ? PROT_READ : PROT_READ | PROT_WRITE;
		got = mmap(va, PAGE_SIZE, access, MAP_SHARED | MAP_FIXED, ram_fd, (off_t)((phys - host_ram_base) & PAGE_MASK));
	} else {
		// Cleared, or outside the window: any access faults, as an unmapped page would.
		got = mmap(va, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	}
	if (got != va)
		std::abort();
	fixmap_prot[idx] = prot;
}

void *host_map_ram(void *va, phys_addr_t phys, size_t size)
{
	if (phys < host_ram_base || phys - host_ram_base + size > host_ram_size)
		return nullptr;
	void *got = mmap(va, size, PROT_READ | PROT_WRITE, MAP_SHARED | (va ? MAP_FIXED : 0), ram_fd,
			 (off_t)(phys - host_ram_base));
	return got == MAP_FAILED ? nullptr : got;
}

void host_unmap_ram(void *va, size_t size)
{
	if (mmap(va, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
		std::abort();
}

void *host_reserve_va(size_t size)
{
	void *area = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	return area == MAP_FAILED ? nullptr : area;
}

void host_release_va(void *va, size_t size)
{
	if (va)
		munmap(va, size);
}

u64 host_fixmap_prot(enum fixed_addresses idx)
{
	return fixmap_prot[idx];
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

// The per-CPU areas, laid out before any test runs: tests that play several CPUs find
// distinct copies of every per-CPU variable, and per-CPU allocations work whether a test
// sets up memory or not.
#include <ombri/percpu.h>
// The section starts on a page, as the image's does.
PER_CPU_ATTRIBUTES __attribute__((aligned(4096))) char host_percpu_page_anchor;
__attribute__((constructor)) void host_percpu_start() { pcpu_host_boot(); }

} // namespace



