// The alternatives patcher. A replacement is assembled somewhere else than where it will
// run, so its PC-relative instructions are moved with it: a branch out of the replacement
// is re-aimed from the site, a branch inside it stays, an ADRP keeps its page. Any other
// literal-using instruction cannot be moved and is a build error caught here.
#include <asm/alternative.h>
#include <asm/insn.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/printk.h>
#include <ombri/smp.h>
#include <ombri/stop_machine.h>

#ifdef OMBRI_IMAGE
#include <asm/cacheflush.h>
#include <asm/memory.h>
#endif

namespace {

void *alt_ptr(const s32 *field)
{
	return (void *)((unsigned long)field + (long)*field);
}

bool branch_insn_requires_update(struct alt_instr *alt, unsigned long pc)
{
	unsigned long replptr = (unsigned long)alt_ptr(&alt->alt_offset);
	// A target inside the replacement, its end included, moves with it.
	return !(pc >= replptr && pc <= replptr + alt->alt_len);
}

u32 get_alt_insn(struct alt_instr *alt, u32 *insnptr, u32 *altinsnptr)
{
	u32 insn = *altinsnptr;
	if (aarch64_insn_is_branch_imm(insn)) {
		s32 offset = aarch64_get_branch_offset(insn);
		unsigned long target = (unsigned long)altinsnptr + offset;
		if (branch_insn_requires_update(alt, target)) {
			offset = (s32)(target - (unsigned long)insnptr);
			insn = aarch64_set_branch_offset(insn, offset);
		}
	} else if (aarch64_insn_is_adrp(insn)) {
		// The page it names is page(replacement) + offset; from the site that is
		// page(site) + offset + page(replacement) - page(site).
		s32 orig_offset = aarch64_insn_adrp_get_offset(insn);
		long delta = (long)(((unsigned long)altinsnptr & ~0xfffUL) - ((unsigned long)insnptr & ~0xfffUL));
		insn = aarch64_insn_adrp_set_offset(insn, (s32)(orig_offset + delta));
	} else if (aarch64_insn_uses_literal(insn)) {
		BUG();
	}
	return insn;
}

bool alt_bit(const unsigned long *map, unsigned int nr)
{
	return test_bit(nr, map);
}

// Kernel text is read-only through its own mapping; its linear alias is still writable
// while alternatives run. The host's "text" is ordinary memory.
u32 *alt_update_address(u32 *site, bool is_module)
{
#ifdef OMBRI_IMAGE
	if (!is_module)
		return (u32 *)__va(__pa_symbol(site));
#endif
	(void)is_module;
	return site;
}

bool alternatives_announced;

// What a kernel-image pass leaves in force: what was asked for and is present, never a
// callback bit or one past the capabilities.
void note_applied(const unsigned long *feature_mask, const unsigned long *present)
{
	constexpr unsigned long caps = (1UL << ARM64_NCAPS) - 1;
	alt_applied_caps[0] = (alt_applied_caps[0] | feature_mask[0]) & present[0] & caps;
}

} // namespace

unsigned long alt_applied_caps[1];

bool alternative_is_applied(u16 cpufeature)
{
	if (WARN_ON(cpufeature >= ARM64_NCAPS))
		return false;
	return test_bit(cpufeature, alt_applied_caps);
}

void alt_patch_default(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst)
{
	u32 *replptr = (u32 *)alt_ptr(&alt->alt_offset);
	for (int i = 0; i < nr_inst; i++)
		updptr[i] = get_alt_insn(alt, origptr + i, replptr + i);
}

int alt_apply_region(struct alt_range *region, bool is_module, const unsigned long *feature_mask,
		     const unsigned long *present)
{
	int patched = 0;
	for (struct alt_instr *alt = region->begin; alt < region->end; alt++) {
		if (alt->cpufeature >= ARM64_NPATCHABLE || !alt_bit(feature_mask, alt->cpufeature))
			continue;
		if (alt->cpufeature < ARM64_CB_PATCH && !alt_bit(present, alt->cpufeature))
			continue;
		if (alt->cpufeature == ARM64_CB_PATCH)
			BUG_ON(alt->alt_len != 0);
		else
			BUG_ON(alt->alt_len != alt->orig_len);

		if (!alternatives_announced) {
			pr_info("alternatives: patching kernel code\n");
			alternatives_announced = true;
		}
		u32 *origptr = (u32 *)alt_ptr(&alt->orig_offset);
		u32 *updptr = alt_update_address(origptr, is_module);
		alternative_cb_t cb = alt->cpufeature < ARM64_CB_PATCH ? alt_patch_default
								       : (alternative_cb_t)alt_ptr(&alt->alt_offset);
		cb(alt, origptr, updptr, alt->orig_len / AARCH64_INSN_SIZE);
#ifdef OMBRI_IMAGE
		// The instruction fetch reads from the point of coherency, not from this CPU's
		// D-cache; the pass's caller invalidates the I-cache once at the end.
		if (!is_module)
			__flush_dcache_area(origptr, alt->orig_len);
#endif
		patched++;
	}
	if (!is_module) {
#ifdef OMBRI_IMAGE
		__asm__ __volatile__("dsb ish" ::: "memory");
		if (!alt_bit(present, ARM64_HAS_CACHE_DIC))
			__asm__ __volatile__("ic ialluis\n\tdsb ish" ::: "memory");
		__asm__ __volatile__("isb" ::: "memory");
#endif
		note_applied(feature_mask, present);
	}
	return patched;
}

void apply_alternatives_module(void *start, size_t length)
{
	// Everything present and every callback: a module comes after all decisions.
	unsigned long all_caps[1] = {(1UL << ARM64_NPATCHABLE) - 1};
	struct alt_range region = {(struct alt_instr *)start, (struct alt_instr *)((char *)start + length)};
	alt_apply_region(&region, true, all_caps, cpu_hwcaps);
}

#ifdef OMBRI_IMAGE
extern "C" struct alt_instr __alt_instructions[], __alt_instructions_end[];

namespace {

int alt_all_applied;

struct alt_range kernel_alternatives()
{
	return {__alt_instructions, __alt_instructions_end};
}

// Only CPU 0 writes; the others wait with interrupts off, so none runs code while it is
// rewritten, and then refetch their instruction stream.
int alt_apply_all_stop(void *)
{
	if (smp_processor_id()) {
		while (!__atomic_load_n(&alt_all_applied, __ATOMIC_ACQUIRE))
			__asm__ __volatile__("yield" ::: "memory");
		__asm__ __volatile__("isb" ::: "memory");
		return 0;
	}
	BUG_ON(alt_all_applied);
	unsigned long remaining[1] = {~boot_capabilities[0] & ((1UL << ARM64_NPATCHABLE) - 1)};
	struct alt_range region = kernel_alternatives();
	alt_apply_region(&region, false, remaining, cpu_hwcaps);
	__atomic_store_n(&alt_all_applied, 1, __ATOMIC_RELEASE);
	return 0;
}

} // namespace

void apply_boot_alternatives(void)
{
	WARN_ON(smp_processor_id() != 0);
	struct alt_range region = kernel_alternatives();
	alt_apply_region(&region, false, boot_capabilities, cpu_hwcaps);
}

void apply_alternatives_all(void)
{
	stop_machine(alt_apply_all_stop, nullptr, cpu_online_mask);
}
#endif
