// The 32-bit ELF format: Arm EABI executables for the compat layer, loaded by the shared
// loader (binfmt_elf_load.h) with the 32-bit records, limits, vector pages and register
// start.
#include "binfmt_elf_load.h"
#include <ombri/coredump.h>

#include <ombri/init.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/task_layout.h>
#include <asm/thread_info.h>
#include <asm/vdso.h>

namespace {

struct elf32_traits {
	using ehdr = Elf32_Ehdr;
	using phdr = Elf32_Phdr;
	using word = u32;
	static constexpr unsigned long TASK_SIZE_ = TASK_SIZE_32;
	static constexpr unsigned long STACK_TOP_ = STACK_TOP_32;
	static constexpr unsigned long ET_DYN_BASE = 0x400000UL;
	static constexpr const char *PLATFORM = "v8l";
	static constexpr unsigned long PLATFORM_LEN = 4;
	static constexpr bool HAS_MINSIGSTKSZ = false;

	// Only EABI programs, and only where the CPUs run 32-bit user code.
	static bool arch_ok(const ehdr *h)
	{
		return system_supports_32bit_el0() && h->e_machine == EM_ARM && (h->e_flags & EF_ARM_EABI_MASK);
	}
	static void set_personality(int executable_stack)
	{
		set_thread_flag(TIF_32BIT);
		// Set, never cleared: a bit the caller's personality carries stays.
		if (executable_stack != EXSTACK_DISABLE_X)
			current->personality |= READ_IMPLIES_EXEC;
	}
	static int additional_pages(struct ombri_binprm *bprm, bool interp)
	{
		return aarch32_setup_additional_pages(bprm, interp);
	}
	static unsigned long minsigstksz() { return 0; }
	static unsigned long hwcap() { return compat_elf_hwcap; }
	static unsigned long hwcap2() { return compat_elf_hwcap2; }
	static void start(struct pt_regs *regs, unsigned long entry, unsigned long sp)
	{
		compat_start_thread(regs, entry, sp);
	}
	static struct ombri_binfmt *format();
};

using loader32 = elf_load::loader<elf32_traits>;

} // namespace

static_assert(sizeof(Elf32_Phdr) == 32 && 4096 / sizeof(Elf32_Phdr) == 128, "at most 128 program headers");

int elf_exec_compat_load(struct ombri_binprm *bprm) { return loader32::load(bprm); }

struct ombri_binfmt elf_exec_compat_format = {
	.lh = {},
	.module = nullptr,
	.load_binary = elf_exec_compat_load,
	.load_shlib = nullptr,
	.core_dump = elf_core_compat_write,
	.min_coredump = 4096,
};

struct ombri_binfmt *elf32_traits::format() { return &elf_exec_compat_format; }

static int __init init_compat_elf_binfmt(void)
{
	__register_binfmt(&elf_exec_compat_format, 0);
	return 0;
}
core_initcall(init_compat_elf_binfmt);
