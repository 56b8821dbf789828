// The vDSO under QEMU: the prepared images and the vectors page, usr/vdso_calls.c in both
// ABIs (the image found through AT_SYSINFO_EHDR and its own tables, every fast clock against
// its system call, the fixed-address routines), a write to [vvar], the moves of [vdso], and
// the same program once the timekeeper's clock is one the vDSO may not read.
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/vdso.h>
#include <ombri/arm_arch_timer.h>
#include <ombri/clocksource.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/hrtimer.h>
#include <ombri/ktest.h>
#include <ombri/mm.h>
#include <ombri/mmzone.h>
#include <ombri/page_alloc.h>
#include <ombri/string.h>
#include <ombri/vdso_datapage.h>
#include <uapi/ombri/mman.h>

#include "../vdso_internal.h"
#include "../../../../fs/exec_internal.h"
#include "../../../../fs/tests/exec_program.h"
#include "vdso_program.h"
#include "../../../../usr/vdso_calls_slots.h"

KTEST_INCBIN(vdso_calls_a64, OMBRI_USR_DIR "/vdso_calls.a64.exec");
KTEST_INCBIN(vdso_calls_a32, OMBRI_USR_DIR "/vdso_calls.a32.exec");

namespace {

exec_program::results last;

s64 slot(unsigned i) { return last.slot(i); }

} // namespace

int run_vdso_calls(bool aarch32, u64 mode)
{
	return aarch32 ? exec_program::run_image(&last, "/vdso_calls.a32", vdso_calls_a32, vdso_calls_a32_end, mode)
		       : exec_program::run_image(&last, "/vdso_calls.a64", vdso_calls_a64, vdso_calls_a64_end, mode);
}

namespace {

// Both images were taken at boot: one page each, the data page first in the list and the
// image's pages after it; the vectors page ends with the 160 bytes of routines.
void images_prepared(struct ktest *t)
{
	for (const struct vdso_abi_info &abi : vdso_abi_table) {
		KTEST_EXPECT_EQ(t, abi.vdso_pages, 1);
		KTEST_EXPECT_EQ(t, abi.vdso_code_end - abi.vdso_code_start, 4096);
		KTEST_EXPECT_EQ(t, memcmp(abi.vdso_code_start, "\177ELF", 4), 0);
		KTEST_EXPECT(t, abi.dm->pages[0] == abi.cm->pages[-1]);
		KTEST_EXPECT_EQ(t, PFN_PHYS(page_to_pfn(abi.dm->pages[0])), __pa_symbol(vdso_data));
		KTEST_EXPECT_EQ(t, PFN_PHYS(page_to_pfn(abi.cm->pages[0])), __pa_symbol(abi.vdso_code_start));
		KTEST_EXPECT(t, abi.cm->pages[1] == nullptr);
	}
	KTEST_EXPECT_EQ(t, __kuser_helper_end - __kuser_helper_start, 160);
	const u8 *vectors = static_cast<const u8 *>(page_address(aarch32_vectors_page[0]));
	KTEST_EXPECT_EQ(t, memcmp(vectors + 4096 - 160, __kuser_helper_start, 160), 0);
	bool zero = true;
	for (unsigned i = 0; i < 4096 - 160; i++)
		zero &= vectors[i] == 0;
	KTEST_EXPECT(t, zero);
	KTEST_EXPECT_EQ(t, *(const u32 *)(vectors + 4092), 5);
}

// An image that is not ELF is refused and leaves the prepared one alone.
void bad_image_refused(struct ktest *t)
{
	static const char not_elf[4096] = "\177ELG";
	struct vdso_abi_info saved = vdso_abi_table[VDSO_ABI_AA64];
	struct page **pages = saved.cm->pages;
	vdso_abi_table[VDSO_ABI_AA64].vdso_code_start = not_elf;
	vdso_abi_table[VDSO_ABI_AA64].vdso_code_end = not_elf + sizeof(not_elf);
	KTEST_EXPECT_EQ(t, __vdso_init(VDSO_ABI_AA64), -EINVAL);
	KTEST_EXPECT_EQ(t, vdso_abi_table[VDSO_ABI_AA64].vdso_pages, 1);
	KTEST_EXPECT(t, vdso_abi_table[VDSO_ABI_AA64].cm->pages == pages);
	vdso_abi_table[VDSO_ABI_AA64] = saved;
}

// Runs the checks program and judges it; want_mode is the clock mode the data page must
// show (with VDSO_CLOCKMODE_NONE every read went through its call and agrees all the same).
void run_and_judge(struct ktest *t, bool aarch32, s32 want_mode)
{
	// The boot switches to high resolution on one of its first ticks: wait for it.
	msleep(20);
	int status = run_vdso_calls(aarch32, VDSO_MODE_CHECKS);
	KTEST_EXPECT(t, status != -1);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, slot(R_DONE), 0x600d);
	// The image the auxiliary vector names: page-aligned, in the ABI's address range.
	u64 ehdr = (u64)slot(R_EHDR);
	KTEST_EXPECT(t, ehdr && !(ehdr & 4095));
	KTEST_EXPECT(t, ehdr < (aarch32 ? 0xffff0000UL : TASK_SIZE_64));
	KTEST_EXPECT_EQ(t, slot(R_PARSED), 1);
	KTEST_EXPECT_EQ(t, slot(R_SONAME_OK), 1);
	// Every name, each under the ABI's version, and nothing else: the null symbol and the
	// five or nine functions.
	KTEST_EXPECT_EQ(t, slot(R_FOUND), aarch32 ? 0x1ff : 0x1f);
	KTEST_EXPECT_EQ(t, slot(R_NSYMS), aarch32 ? 10 : 6);
	KTEST_EXPECT_EQ(t, slot(R_UNVERSIONED), 1);
	printk("ktest: %s vDSO at 0x%llx: %lld symbols, soname and version as built\n", aarch32 ? "32-bit" : "64-bit",
	       (unsigned long long)ehdr, (long long)slot(R_NSYMS));
	// The data page under it is the kernel's.
	KTEST_EXPECT_EQ(t, slot(R_VVAR_SEQ) & 1, 0);
	KTEST_EXPECT_EQ(t, slot(R_VVAR_MODE), want_mode);
	KTEST_EXPECT_EQ(t, slot(R_VVAR_RES), hrtimer_resolution);

	for (int i = 0; i < VDSO_NR_COMPARED; i++) {
		KTEST_EXPECT_EQ(t, slot(R_GETTIME_RET + i), 0);
		KTEST_EXPECT_EQ(t, slot(R_ORDER + i), 1);
	}
	if (aarch32)
		KTEST_EXPECT_EQ(t, slot(R_GETTIME64_ORDER), 1);
	KTEST_EXPECT_EQ(t, slot(R_GTOD_RET), 0);
	KTEST_EXPECT_EQ(t, slot(R_GTOD_ORDER), 1);
	KTEST_EXPECT_EQ(t, slot(R_TZ_SET), 0);
	KTEST_EXPECT_EQ(t, slot(R_TZ_MINUTES), -150);
	KTEST_EXPECT_EQ(t, slot(R_TZ_DST), 1);
	// getres of ids 0..16 agrees with the call; the fast ones answer 1 ns and a tick.
	KTEST_EXPECT_EQ(t, slot(R_GETRES_AGREE), 0x1ffff);
	KTEST_EXPECT_EQ(t, slot(R_RES_MONO), 1);
	KTEST_EXPECT_EQ(t, slot(R_RES_COARSE), 4000000);
	KTEST_EXPECT_EQ(t, slot(R_RES_NULL), 0);
	// Past the fast ids the call answers: 16 is no clock, -6 the process's CPU clock.
	KTEST_EXPECT_EQ(t, slot(R_ID16), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(R_CPUCLOCK_RET), 0);
	KTEST_EXPECT(t, slot(R_CPUCLOCK_NS) > 0);
	KTEST_EXPECT_EQ(t, slot(R_TIME_AGREES), 1);
	KTEST_EXPECT_EQ(t, slot(R_TIME_STORED), 1);
	if (aarch32) {
		KTEST_EXPECT_EQ(t, slot(R_KUSER_VERSION), 5);
		KTEST_EXPECT_EQ(t, slot(R_SET_TLS), 0);
		KTEST_EXPECT_EQ(t, (u32)slot(R_GET_TLS), 0x5eed1e55);
		KTEST_EXPECT_EQ(t, slot(R_CMPXCHG_HIT), 9);
		KTEST_EXPECT_EQ(t, slot(R_CMPXCHG_MISS), (1LL << 32) | 9);
		KTEST_EXPECT_EQ(t, slot(R_CMPXCHG64_HIT), 0);
		KTEST_EXPECT_EQ(t, (u64)slot(R_CMPXCHG64_WORD), 0x300000004ULL);
		KTEST_EXPECT_EQ(t, slot(R_CMPXCHG64_MISS), 1);
	}
}

bool skip_without_aarch32(struct ktest *t)
{
	if (system_supports_32bit_el0())
		return false;
	ktest_skip(t, "no AArch32 at EL0");
	return true;
}

void native_program(struct ktest *t) { run_and_judge(t, false, VDSO_CLOCKMODE_ARCHTIMER); }

void compat_program(struct ktest *t)
{
	if (!skip_without_aarch32(t))
		run_and_judge(t, true, VDSO_CLOCKMODE_ARCHTIMER);
}

// [vvar] is read-only: a write kills the writer with SIGSEGV.
void vvar_write_faults(struct ktest *t)
{
	for (int abi = 0; abi < 2; abi++) {
		bool aarch32 = abi == 1;
		if (aarch32 && !system_supports_32bit_el0())
			continue;
		int status = run_vdso_calls(aarch32, VDSO_MODE_WRITE_VVAR);
		KTEST_EXPECT_EQ(t, status & 0x7f, SIGSEGV);
		KTEST_EXPECT(t, slot(R_EHDR) != 0);
	}
}

// A clock source that the vDSO may not read (clock mode 0), rated above the counter so that
// timekeeping takes it while it is registered: the same counter, read only by the kernel.
u64 kernel_only_read(struct clocksource *) { return arch_timer_read_counter(); }

struct clocksource kernel_only_clock = {
	.read = kernel_only_read,
	.mask = CLOCKSOURCE_MASK(56),
	.name = "ktest_kernel_only",
	.rating = 450,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES,
};

} // namespace

void vdso_ktest_use_kernel_only_clock(bool on, int mode)
{
	kernel_only_clock.archdata.clock_mode = mode;
	if (on)
		clocksource_register_hz(&kernel_only_clock, arch_timer_get_rate());
	else
		clocksource_unregister(&kernel_only_clock);
	// A tick's publication carries the new clock's mode to the data page.
	msleep(20);
}

namespace {

// Clock modes that keep the counter from one ABI or both: the page shows the mode, and every
// read still agrees with its call (the benchmark shows which ones were calls).
void clock_modes_fall_back(struct ktest *t)
{
	for (int mode : (const int[]){VDSO_CLOCKMODE_NONE, VDSO_CLOCKMODE_ARCHTIMER_NOCOMPAT}) {
		vdso_ktest_use_kernel_only_clock(true, mode);
		KTEST_EXPECT_EQ(t, vdso_data[CS_HRES_COARSE].clock_mode, mode);
		KTEST_EXPECT_EQ(t, vdso_data[CS_RAW].clock_mode, mode);
		run_and_judge(t, false, mode);
		if (system_supports_32bit_el0())
			run_and_judge(t, true, mode);
		vdso_ktest_use_kernel_only_clock(false, mode);
		KTEST_EXPECT_EQ(t, vdso_data[CS_HRES_COARSE].clock_mode, VDSO_CLOCKMODE_ARCHTIMER);
	}
}

// A process of the test's own that never returns to EL0: a kernel thread with a fresh
// address space runs one step in it and exits.
int in_own_mm(void *step)
{
	struct mm_struct *mm = mm_alloc();
	if (!mm)
		do_exit(ENOMEM << 8);
	if (exec_switch_mm(mm))
		do_exit(EINTR << 8);
	reinterpret_cast<void (*)(struct mm_struct *)>(step)(mm);
	do_exit(0);
}

void run_in_own_mm(struct ktest *t, void (*step)(struct mm_struct *))
{
	pid_t pid = kernel_thread(in_own_mm, reinterpret_cast<void *>(step), SIGCHLD);
	KTEST_EXPECT(t, pid > 0);
	struct waitid_info info = {};
	waitid_common(P_PID, pid, &info, WEXITED, nullptr);
}

// The moves of [vdso]: growing it fails and leaves the recorded address; moving it whole
// moves the address; the remap check itself refuses any other size.
struct mremap_results {
	int setup;
	u64 base, after_grow, after_move;
	long grow, move;
	int other_size;
	u64 after_other;
} mremap_seen;

void mremap_steps(struct mm_struct *mm)
{
	struct mremap_results *r = &mremap_seen;
	r->setup = arch_setup_additional_pages(nullptr, 0);
	r->base = (u64)mm->context.vdso;
	r->grow = (long)do_mremap(r->base, PAGE_SIZE, 2 * PAGE_SIZE, MREMAP_MAYMOVE, 0);
	r->after_grow = (u64)mm->context.vdso;
	u64 target = 0x3000000000UL;
	r->move = (long)do_mremap(r->base, PAGE_SIZE, PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED, target);
	r->after_move = (u64)mm->context.vdso;
	// The check as a two-page move would meet it.
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, target);
	struct vm_area_struct wider = *vma;
	wider.vm_end = wider.vm_start + 2 * PAGE_SIZE;
	const struct vm_special_mapping *sm = static_cast<const struct vm_special_mapping *>(vma->vm_private_data);
	r->other_size = sm->mremap(sm, &wider);
	r->after_other = (u64)mm->context.vdso;
	up_read(&mm->mmap_sem);
}

void vdso_mremap(struct ktest *t)
{
	memset(&mremap_seen, 0xa5, sizeof(mremap_seen));
	run_in_own_mm(t, mremap_steps);
	const struct mremap_results &r = mremap_seen;
	KTEST_EXPECT_EQ(t, r.setup, 0);
	KTEST_EXPECT(t, r.base && !(r.base & 4095));
	KTEST_EXPECT_EQ(t, r.grow, -EFAULT);
	KTEST_EXPECT_EQ(t, r.after_grow, r.base);
	KTEST_EXPECT_EQ(t, r.move, 0x3000000000L);
	KTEST_EXPECT_EQ(t, r.after_move, 0x3000000000UL);
	KTEST_EXPECT_EQ(t, r.other_size, -EINVAL);
	KTEST_EXPECT_EQ(t, r.after_other, 0x3000000000UL);
}

// With its image refused at boot a process still starts, without a vDSO.
struct refused_results {
	int setup;
	u64 vdso;
	int areas;
} refused_seen;

void refused_steps(struct mm_struct *mm)
{
	refused_seen.setup = arch_setup_additional_pages(nullptr, 0);
	refused_seen.vdso = (u64)mm->context.vdso;
	refused_seen.areas = mm->map_count;
}

void refused_image_maps_nothing(struct ktest *t)
{
	unsigned long pages = vdso_abi_table[VDSO_ABI_AA64].vdso_pages;
	vdso_abi_table[VDSO_ABI_AA64].vdso_pages = 0;
	memset(&refused_seen, 0xa5, sizeof(refused_seen));
	run_in_own_mm(t, refused_steps);
	vdso_abi_table[VDSO_ABI_AA64].vdso_pages = pages;
	KTEST_EXPECT_EQ(t, refused_seen.setup, 0);
	KTEST_EXPECT_EQ(t, refused_seen.vdso, 0);
	KTEST_EXPECT_EQ(t, refused_seen.areas, 0);
}

const struct ktest_case vdso_cases[] = {
	KTEST_CASE(images_prepared),
	KTEST_CASE(bad_image_refused),
	KTEST_CASE(native_program),
	KTEST_CASE(compat_program),
	KTEST_CASE(vvar_write_faults),
	KTEST_CASE(vdso_mremap),
	KTEST_CASE(refused_image_maps_nothing),
	KTEST_CASE(clock_modes_fall_back),
	{},
};

} // namespace

KTEST_SUITE(vdso, vdso_cases);
