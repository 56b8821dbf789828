// Writing instructions into kernel text. The text is mapped read-only, so a write goes
// through a temporary writable alias of the page (the text-poke fixmap slot), one writer
// at a time; the I-cache is then made to see it. Patching code that other CPUs may run
// goes through stop-machine, unless the old and the new instruction are both safe to run
// while the word changes (a NOP and a B swapped for each other).
#include <asm/cacheflush.h>
#include <asm/extable.h>
#include <asm/fixmap.h>
#include <asm/insn.h>
#include <asm/memory.h>
#include <asm/boot.h>
#include <ombri/atomic.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/mmzone.h>
#include <ombri/spinlock.h>
#include <ombri/stop_machine.h>
#include <ombri/vmalloc.h>

namespace {

DEFINE_RAW_SPINLOCK(patch_lock);

// A 4-byte store that returns -EFAULT instead of oopsing when the page is not there.
int kernel_write_u32(unsigned long addr, u32 val)
{
	int err = 0;
	__asm__ __volatile__("1:\tstr %w1, [%2]\n"
			     "2:\n\t"
			     ".pushsection .text.fixup, \"ax\"\n\t"
			     ".align 2\n"
			     "3:\tmov %w0, %3\n\t"
			     "b 2b\n\t"
			     ".popsection\n\t" _ASM_EXTABLE(1b, 3b)
			     : "+r"(err)
			     : "r"(val), "r"(addr), "i"(-EFAULT)
			     : "memory");
	return err;
}

__BEGIN_DECLS
extern char _text[], _end[];
__END_DECLS

// Physical address of a text word: the image's own text by its load offset (the image
// lies in the vmalloc window, mapped by blocks), module text through its vmalloc page.
phys_addr_t text_phys(unsigned long addr)
{
	if (addr >= (unsigned long)_text && addr < (unsigned long)_end)
		return __pa_symbol(addr);
	// Module text lies in the module area, below the vmalloc window proper.
	if (is_vmalloc_or_module_addr((void *)addr))
		return PFN_PHYS(page_to_pfn(vmalloc_to_page((void *)addr))) + (addr & ~PAGE_MASK);
	return __pa_symbol(addr);
}

} // namespace

int aarch64_insn_read(void *addr, u32 *insnp)
{
	u32 val;
	int ret = kernel_read_u32((unsigned long)addr, &val);
	if (!ret)
		*insnp = val;
	return ret;
}

int aarch64_insn_write(void *addr, u32 insn)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&patch_lock, flags);
	void *alias = set_fixmap_offset(FIX_TEXT_POKE0, text_phys((unsigned long)addr), PAGE_KERNEL);
	int ret = kernel_write_u32((unsigned long)alias, insn);
	__set_fixmap(FIX_TEXT_POKE0, 0, FIXMAP_PAGE_CLEAR);
	raw_spin_unlock_irqrestore(&patch_lock, flags);
	return ret;
}

int aarch64_insn_patch_text_nosync(void *addr, u32 insn)
{
	if ((unsigned long)addr & (AARCH64_INSN_SIZE - 1))
		return -EINVAL;
	int ret = aarch64_insn_write(addr, insn);
	if (ret == 0)
		__flush_icache_range((unsigned long)addr, (unsigned long)addr + AARCH64_INSN_SIZE);
	return ret;
}

namespace {
// Every stopped CPU counts itself in; the last to arrive writes, counts once more, and the
// others wait for that and refetch their instruction stream.
int aarch64_insn_patch_text_cb(void *arg)
{
	struct aarch64_insn_patch *pp = (struct aarch64_insn_patch *)arg;
	int ret = 0;
	int online = (int)num_online_cpus();
	if (atomic_inc_return(&pp->cpu_count) == online) {
		for (int i = 0; ret == 0 && i < pp->insn_cnt; i++)
			ret = aarch64_insn_patch_text_nosync(pp->text_addrs[i], pp->new_insns[i]);
		atomic_inc(&pp->cpu_count);
	} else {
		while (atomic_read(&pp->cpu_count) <= online)
			__asm__ __volatile__("yield" ::: "memory");
		__asm__ __volatile__("isb" ::: "memory");
	}
	return ret;
}
} // namespace

int aarch64_insn_patch_text(void *addrs[], u32 insns[], int cnt)
{
	if (cnt <= 0)
		return -EINVAL;
	struct aarch64_insn_patch patch = {addrs, insns, cnt, ATOMIC_INIT(0)};
	return stop_machine_cpuslocked(aarch64_insn_patch_text_cb, &patch, cpu_online_mask);
}
