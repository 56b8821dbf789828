// /proc/meminfo: the memory counters, one labelled line each, in kB.
#include <ombri/swap.h>
#include <uapi/ombri/sysinfo.h>
#include "internal.h"

#include <ombri/init.h>
#include <ombri/mman.h>
#include <ombri/mmzone.h>
#include <ombri/page_alloc.h>
#include <ombri/percpu.h>
#include <ombri/seq_file.h>
#include <ombri/vmalloc.h>
#include <ombri/vmstat.h>
#include <asm/memory.h>

namespace {

void show_val_kb(struct seq_file *m, const char *s, unsigned long num)
{
	seq_puts(m, s);
	seq_put_decimal_ull_width(m, "", (unsigned long long)num << (PAGE_SHIFT - 10), 8);
	seq_write(m, " kB\n", 4);
}

int meminfo_proc_show(struct seq_file *m, void *v)
{
	struct sysinfo_mem i;
	si_meminfo(&i);
	long available = si_mem_available();
	unsigned long pages[NR_LRU_LISTS];
	for (int lru = LRU_BASE; lru < NR_LRU_LISTS; lru++)
		pages[lru] = global_node_page_state((enum node_stat_item)(NR_LRU_BASE + lru));
	long cached = (long)global_node_page_state(NR_FILE_PAGES) - (long)i.bufferram;
	if (cached < 0)
		cached = 0;
	unsigned long sreclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE);
	unsigned long sunreclaim = global_node_page_state(NR_SLAB_UNRECLAIMABLE);
	unsigned long committed = vm_memory_committed();

	show_val_kb(m, "MemTotal:       ", i.totalram);
	show_val_kb(m, "MemFree:        ", i.freeram);
	show_val_kb(m, "MemAvailable:   ", (unsigned long)available);
	show_val_kb(m, "Buffers:        ", i.bufferram);
	show_val_kb(m, "Cached:         ", (unsigned long)cached);
	show_val_kb(m, "SwapCached:     ", total_swapcache_pages());
	show_val_kb(m, "Active:         ", pages[LRU_ACTIVE_ANON] + pages[LRU_ACTIVE_FILE]);
	show_val_kb(m, "Inactive:       ", pages[LRU_INACTIVE_ANON] + pages[LRU_INACTIVE_FILE]);
	show_val_kb(m, "Active(anon):   ", pages[LRU_ACTIVE_ANON]);
	show_val_kb(m, "Inactive(anon): ", pages[LRU_INACTIVE_ANON]);
	show_val_kb(m, "Active(file):   ", pages[LRU_ACTIVE_FILE]);
	show_val_kb(m, "Inactive(file): ", pages[LRU_INACTIVE_FILE]);
	show_val_kb(m, "Unevictable:    ", pages[LRU_UNEVICTABLE]);
	show_val_kb(m, "Mlocked:        ", global_zone_page_state(NR_MLOCK));
	struct sysinfo swap = {};
	si_swapinfo(&swap);
	show_val_kb(m, "SwapTotal:      ", swap.totalswap);
	show_val_kb(m, "SwapFree:       ", swap.freeswap);
	show_val_kb(m, "Dirty:          ", global_node_page_state(NR_FILE_DIRTY));
	show_val_kb(m, "Writeback:      ", global_node_page_state(NR_WRITEBACK));
	show_val_kb(m, "AnonPages:      ", global_node_page_state(NR_ANON_MAPPED));
	show_val_kb(m, "Mapped:         ", global_node_page_state(NR_FILE_MAPPED));
	show_val_kb(m, "Shmem:          ", i.sharedram);
	show_val_kb(m, "KReclaimable:   ", sreclaimable + global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE));
	show_val_kb(m, "Slab:           ", sreclaimable + sunreclaim);
	show_val_kb(m, "SReclaimable:   ", sreclaimable);
	show_val_kb(m, "SUnreclaim:     ", sunreclaim);
	seq_printf(m, "KernelStack:    %8lu kB\n", global_zone_page_state(NR_KERNEL_STACK_KB));
	seq_printf(m, "ShadowCallStack:%8lu kB\n", global_zone_page_state(NR_KERNEL_SCS_BYTES) / 1024);
	show_val_kb(m, "PageTables:     ", global_zone_page_state(NR_PAGETABLE));
	show_val_kb(m, "NFS_Unstable:   ", global_node_page_state(NR_UNSTABLE_NFS));
	show_val_kb(m, "Bounce:         ", global_zone_page_state(NR_BOUNCE));
	show_val_kb(m, "WritebackTmp:   ", global_node_page_state(NR_WRITEBACK_TEMP));
	show_val_kb(m, "CommitLimit:    ", vm_commit_limit());
	show_val_kb(m, "Committed_AS:   ", committed);
	seq_printf(m, "VmallocTotal:   %8lu kB\n", (unsigned long)(VMALLOC_END - VMALLOC_START) >> 10);
	show_val_kb(m, "VmallocUsed:    ", vmalloc_nr_pages());
	show_val_kb(m, "VmallocChunk:   ", 0);
	show_val_kb(m, "Percpu:         ", pcpu_nr_pages());
	show_val_kb(m, "CmaTotal:       ", totalcma_pages);
	show_val_kb(m, "CmaFree:        ", global_zone_page_state(NR_FREE_CMA_PAGES));
	return 0;
}

} // namespace

int proc_meminfo_init(void)
{
	proc_create_single("meminfo", 0, nullptr, meminfo_proc_show);
	return 0;
}
fs_initcall(proc_meminfo_init);
