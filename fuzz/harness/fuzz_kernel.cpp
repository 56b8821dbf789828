// The fuzz targets' shared set-up and checks; see fuzz_kernel.h.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "fuzz_kernel.h"

#include <asm/host.h>
#include <asm/host_mm.h>
#include <asm/memory.h>
#include <ombri/console.h>
#include <ombri/gfp.h>
#include <ombri/jump_label.h>
#include <ombri/memblock.h>
#include <ombri/mmzone.h>
#include <ombri/radix-tree.h>
#include <ombri/page_alloc.h>
#include <ombri/percpu.h>
#include <ombri/pgtable.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/vmalloc.h>
#include <ombri/vmstat.h>
#include <trace/events/kmem.h>

extern "C" bool ignore_loglevel;

namespace fuzz {

void fail(const char *file, int line, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fprintf(stderr, "==FUZZ INVARIANT== %s:%d: ", file, line);
	std::vfprintf(stderr, fmt, ap);
	std::fputc('\n', stderr);
	va_end(ap);
	host_abort();
}

void quiet_console()
{
	// Every level is at or above 0, so every record is held back from the consoles.
	console_loglevel = 0;
	ignore_loglevel = false;
}

void for_each_seed(int argc, char **argv, size_t min, size_t max,
		   const std::function<void(std::vector<uint8_t> &bytes)> &fn)
{
	for (int i = 1; i < argc; i++) {
		std::error_code ec;
		if (!std::filesystem::is_directory(argv[i], ec))
			continue;
		for (const auto &entry : std::filesystem::directory_iterator(argv[i], ec)) {
			std::ifstream in(entry.path(), std::ios::binary);
			std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
			if (bytes.size() >= min && bytes.size() <= max)
				fn(bytes);
		}
	}
}

void drop_consoles()
{
	while (console_drivers)
		if (unregister_console(console_drivers))
			fail(__FILE__, __LINE__, "cannot unregister console %s", console_drivers->name);
}

extern "C" void __sanitizer_symbolize_pc(void *pc, const char *fmt, char *out, size_t size) __attribute__((weak));

namespace {

// The RAM of the slab-backed targets: room for the decompressors' largest buffers.
constexpr phys_addr_t slab_ram_base = 0x80000000;
constexpr size_t slab_ram_size = 96 << 20;

// Objects handed out while a watch is open, with the caller that asked for each.
bool watching;
std::unordered_map<const void *, unsigned long> *live;
// Objects that were allocated before the watch opened and freed while it was open.
size_t older_freed;
// A target whose machine runs kernel tasks on several CPUs allocates and frees from several
// host threads at once.
std::mutex live_lock;

void note_alloc(void *, unsigned long call_site, const void *ptr, size_t, size_t, gfp_t)
{
	if (watching && ptr && !ZERO_OR_NULL_PTR(ptr)) {
		std::lock_guard<std::mutex> guard(live_lock);
		(*live)[ptr] = call_site;
	}
}

// Pages handed out while a watch is open, with the stack of each request: a mismatched
// page count names the requests whose pages are still held.
struct page_request {
	unsigned int order;
	int depth;
	void *stack[14];
};
std::unordered_map<unsigned long, page_request> *pages_taken;

void note_page(void *, struct page *page, unsigned int order, gfp_t, int)
{
	if (!watching || !page)
		return;
	page_request r;
	r.order = order;
	r.depth = 0;
	// The frame chain (the targets keep frame pointers): cheap enough for every request.
	void **fp = (void **)__builtin_frame_address(0);
	while (fp && r.depth < 14) {
		r.stack[r.depth++] = fp[1];
		void **next = (void **)fp[0];
		if (next <= fp || (char *)next - (char *)fp > (1 << 20))
			break;
		fp = next;
	}
	std::lock_guard<std::mutex> guard(live_lock);
	(*pages_taken)[page_to_pfn(page)] = r;
}

void note_free(void *, unsigned long, const void *ptr)
{
	if (watching && ptr && !ZERO_OR_NULL_PTR(ptr)) {
		std::lock_guard<std::mutex> guard(live_lock);
		if (!live->erase(ptr))
			older_freed++;
	}
}

// Pages neither free nor in a slab (large kmalloc blocks count as slab). Pages that other
// CPUs freed into their own caches are free too: a target whose kernel tasks run on several
// CPUs leaves some there.
long node_state_exact(enum node_stat_item item)
{
	long x = atomic_long_read(&contig_page_data.vm_stat[item]);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		x += __atomic_load_n(&contig_page_data.per_cpu_nodestats[cpu].vm_node_stat_diff[item], __ATOMIC_RELAXED);
	return x;
}

// Pages of the kernel's own tables that came from the page allocator. A vmalloc range used
// for the first time maps through new tables, and they stay once made, as on the machine:
// they are no leak of the input that happened to reach the range.
long kernel_table_pages()
{
	u64 *pgd = READ_ONCE(kernel_pgd);
	if (!pgd)
		return 0;
	auto allocated = [](u64 *table) { return !PageReserved(virt_to_page(table)); };
	long n = 0;
	for (unsigned int i = 0; i < PTRS_PER_TABLE; i++) {
		u64 top = READ_ONCE(pgd[i]);
		if (!pgtable_entry_is_table(top))
			continue;
		u64 *pmd = pgtable_entry_table(top);
		n += allocated(pmd);
		for (unsigned int j = 0; j < PTRS_PER_TABLE; j++) {
			u64 e = READ_ONCE(pmd[j]);
			if (pgtable_entry_is_table(e))
				n += allocated(pgtable_entry_table(e));
		}
	}
	return n;
}

long list_pages()
{
	long cached = 0;
	struct zone *zone;
	for_each_populated_zone(zone)
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			cached += __atomic_load_n(&(*zone->pageset)[cpu].pcp.count, __ATOMIC_RELAXED);
	return cached;
}

// The counters' global values lag by what each CPU has not folded in yet (a page freed on
// one CPU and taken on another moves two differences): the exact sums are compared.
long free_pages_exact()
{
	long free_pages = 0;
	struct zone *zone;
	for_each_populated_zone(zone)
		free_pages += (long)zone_page_state_snapshot(zone, NR_FREE_PAGES);
	return free_pages;
}

long slab_pages_exact() { return node_state_exact(NR_SLAB_RECLAIMABLE) + node_state_exact(NR_SLAB_UNRECLAIMABLE); }

using pages_read = heap_watch::pages_read;

pages_read read_pages()
{
	drain_local_pages(nullptr);
	return {(long)totalram_pages(),
		free_pages_exact(),
		slab_pages_exact(),
		list_pages(),
		kernel_table_pages(),
		node_state_exact(NR_FILE_PAGES),
		node_state_exact(NR_ANON_MAPPED),
		(long)vmalloc_nr_pages(),
		(long)pcpu_nr_pages()};
}

// The counts once two reads in a row agree: a CPU folding its differences into the global
// values between our reads of the two halves makes one read off by what it moved, the next
// one right again.
pages_read read_pages_stable()
{
	pages_read last = read_pages();
	for (int i = 0; i < 100; i++) {
		pages_read now = read_pages();
		if (now.in_use() == last.in_use())
			return now;
		last = now;
		host_yield();
	}
	return last;
}

// The counts, when the pages in use are not the number expected, read again over a second: a
// CPU that spills its page list counts the pages off the list before it takes the zone's lock
// to free them, and a host thread preempted in between holds them out of every count
// meanwhile.
pages_read read_pages_confirmed(long expected)
{
	pages_read now = read_pages_stable();
	for (int i = 0; i < 100 && now.in_use() != expected; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		now = read_pages_stable();
	}
	return now;
}

} // namespace

void boot_slab()
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	quiet_console();
	// As booted with "init_on_alloc=0": clearing every new block would cost far more than
	// the parsing, and the sanitizer sees reads of what was never written anyway.
	static_key_disable(&init_on_alloc.key);
	host_mm_init(slab_ram_base, slab_ram_size);
	kmem_cache_init();
	watch_allocations();
}

void watch_allocations()
{
	if (live)
		return;
	live = new std::unordered_map<const void *, unsigned long>;
	pages_taken = new std::unordered_map<unsigned long, page_request>;
	if (register_trace_mm_page_alloc(note_page, nullptr) || register_trace_kmalloc(note_alloc, nullptr) || register_trace_kmem_cache_alloc(note_alloc, nullptr) ||
	    register_trace_kfree(note_free, nullptr) || register_trace_kmem_cache_free(note_free, nullptr))
		fail(__FILE__, __LINE__, "cannot attach to the allocator's tracepoints");
}

heap_watch::heap_watch()
{
	std::lock_guard<std::mutex> guard(live_lock);
	live->clear();
	pages_taken->clear();
	older_freed = 0;
	reserved_before_ = radix_tree_reserved_nodes();
	watching = true;
	before_ = read_pages_stable();
}

heap_watch::~heap_watch()
{
	if (!checked_)
		check();
}

size_t heap_watch::reserve_growth() const
{
	unsigned long now = radix_tree_reserved_nodes();
	return now > reserved_before_ ? now - reserved_before_ : 0;
}

bool heap_watch::settled() const
{
	{
		std::lock_guard<std::mutex> guard(live_lock);
		if (live->size() > older_freed + reserve_growth())
			return false;
	}
	return read_pages_stable().in_use() == before_.in_use();
}

void heap_watch::discard()
{
	checked_ = true;
	std::lock_guard<std::mutex> guard(live_lock);
	watching = false;
}

void heap_watch::check()
{
	checked_ = true;
	std::lock_guard<std::mutex> guard(live_lock);
	watching = false;
	// A kernel cache may keep a spare record and give back an older one in its place (the
	// vmalloc free space does, splitting and merging its ranges): what counts is that as
	// many objects are in use as before. The CPUs' radix-tree node reserves fill up to what
	// the preloading call asks, on whichever CPU it runs: the nodes they hold beyond what
	// they held before are in use for good, not lost.
	size_t growth = reserve_growth();
	if (live->size() > older_freed + growth)
		for (const auto &obj : *live)
			fail(__FILE__, __LINE__,
			     "slab object %p from %p not freed (%zu in all, %zu older ones freed, reserves %zu up)", obj.first,
			     (void *)obj.second, live->size(), older_freed, growth);
	pages_read now = read_pages_confirmed(before_.in_use());
	if (now.in_use() == before_.in_use())
		return;
	for (const auto &taken : *pages_taken) {
		struct page *page = pfn_to_page(taken.first);
		if (page_ref_count(page) <= 0 || PageSlab(page))
			continue;
		fprintf(stderr, "pages still held: order %u at pfn %lu, taken by\n", taken.second.order, taken.first);
		for (int i = 0; i < taken.second.depth; i++) {
			char where[512] = "";
			if (__sanitizer_symbolize_pc)
				__sanitizer_symbolize_pc(taken.second.stack[i], "%p %F %L", where, sizeof(where));
			else
				snprintf(where, sizeof(where), "%p", taken.second.stack[i]);
			fprintf(stderr, "    #%d %s\n", i, where);
		}
	}
	const pages_read &p = now, &b = before_;
	fail(__FILE__, __LINE__,
	     "%ld pages in use after the input, %ld before (changes: page cache %+ld, anonymous %+ld, vmalloc %+ld, "
	     "per-CPU areas %+ld; all pages %+ld, free %+ld, slab %+ld, per-CPU page lists %+ld, kernel tables %+ld)",
	     p.in_use(), b.in_use(), p.file - b.file, p.anon - b.anon, p.vmalloc - b.vmalloc, p.percpu - b.percpu,
	     p.total - b.total, p.free - b.free, p.slab - b.slab, p.lists - b.lists, p.tables - b.tables);
}

void boot_memblock(phys_addr_t base, size_t size)
{
	static const struct memblock pristine = memblock;
	static phys_addr_t mapped_base;
	static size_t mapped_size;
	if (mapped_base != base || mapped_size != size) {
		host_phys_ram_init(base, size);
		mapped_base = base;
		mapped_size = size;
	}
	// Only the entries the last boot used need clearing: the rest were never written.
	memset(memblock.memory.regions, 0, (memblock.memory.cnt + 1) * sizeof(struct memblock_region));
	memset(memblock.reserved.regions, 0, (memblock.reserved.cnt + 1) * sizeof(struct memblock_region));
	memblock = pristine;
	memblock_debug = 0;
	memblock_add(base, size);
	memblock_set_current_limit(base + size);
}

text_input::text_input(const uint8_t *data, size_t size, size_t max)
{
	const void *nul = memchr(data, 0, size);
	len_ = nul ? (size_t)((const uint8_t *)nul - data) : size;
	if (max && len_ > max - 1)
		len_ = max - 1;
	buf_ = (char *)std::malloc(len_ + 1);
	memcpy(buf_, data, len_);
	buf_[len_] = 0;
}

text_input::~text_input() { std::free(buf_); }

} // namespace fuzz
