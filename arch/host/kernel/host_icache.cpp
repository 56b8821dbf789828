// Instruction-cache maintenance on the host: its caches are coherent, so the routines only
// count, and let a test watch from inside one (playing another CPU while it runs).
#include <asm/cacheflush.h>

unsigned long host_icache_flushes;
void (*host_icache_flush_watch)(unsigned long start, unsigned long end);

int __flush_icache_range(unsigned long start, unsigned long end)
{
	__atomic_add_fetch(&host_icache_flushes, 1, __ATOMIC_RELAXED);
	if (void (*watch)(unsigned long, unsigned long) = __atomic_load_n(&host_icache_flush_watch, __ATOMIC_ACQUIRE))
		watch(start, end);
	return 0;
}

void __clean_dcache_area_pou(void *, size_t) {}

void icache_inval_all_inner_shareable(void) {}
