// The 64-bit ELF format: AArch64 executables and their interpreters, loaded by the shared
// loader (binfmt_elf_load.h) with the 64-bit records, limits and register start.
#include "binfmt_elf_load.h"

#include <ombri/coredump.h>
#include <ombri/elf.h>

#include <ombri/init.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/signal_frame.h>
#include <asm/task_layout.h>
#include <asm/thread_info.h>
#include <asm/vdso.h>

namespace {

// The 64-bit answers to every question the shared loader asks, given as compile-time constants and
// static hooks, so no object of this type is needed. The loader calls arch_ok on the program's
// header while the old image can still be kept, set_personality once that image is gone, and
// additional_pages, the capability words and start after the segments are mapped.
struct elf64_traits {
	using ehdr = Elf64_Ehdr;
	using phdr = Elf64_Phdr;
	using word = u64;
	static constexpr unsigned long TASK_SIZE_ = TASK_SIZE_64;
	static constexpr unsigned long STACK_TOP_ = STACK_TOP_64;
	// Two thirds of the 39-bit space, away from programs a loader may map.
	static constexpr unsigned long ET_DYN_BASE = 0x5555555555UL;
	static constexpr const char *PLATFORM = "aarch64";
	// Seven letters and the NUL, so build_stack copies a complete string to the stack.
	static constexpr unsigned long PLATFORM_LEN = 8;
	static constexpr bool HAS_MINSIGSTKSZ = true;

	static bool arch_ok(const ehdr *h) { return h->e_machine == EM_AARCH64; }
	static void set_personality(int executable_stack)
	{
		// A 32-bit task may exec a 64-bit program, so the flag the old image left has to go.
		clear_thread_flag(TIF_32BIT);
		// Without a non-executable stack header, readable memory is executable too.
		current->personality &= ~READ_IMPLIES_EXEC;
		// Only an explicit EXSTACK_DISABLE_X keeps the bit off: EXSTACK_DEFAULT, the value the
		// loader starts from, counts as executable.
		if (executable_stack != EXSTACK_DISABLE_X)
			current->personality |= READ_IMPLIES_EXEC;
	}
	static int additional_pages(struct ombri_binprm *bprm, bool interp)
	{
		return arch_setup_additional_pages(bprm, interp);
	}
	static unsigned long minsigstksz() { return signal_minsigstksz; }
	static unsigned long hwcap() { return (u32)elf_hwcap_bits; }
	// The capability bits go out in two vector entries: bit 33 of elf_hwcap_bits shows up as bit 1
	// here.
	static unsigned long hwcap2() { return (u32)(elf_hwcap_bits >> 32); }
	static void start(struct pt_regs *regs, unsigned long entry, unsigned long sp) { start_thread(regs, entry, sp); }
	// Only declared here: the body needs elf_exec_format, whose load hook needs the loader built
	// on this type.
	static struct ombri_binfmt *format();
};

using loader64 = elf_load::loader<elf64_traits>;

} // namespace

// 73 entries take 4088 bytes of a 4096-byte page, and a 74th would need 4144.
static_assert(sizeof(Elf64_Phdr) == 56 && 4096 / sizeof(Elf64_Phdr) == 73, "at most 73 program headers");

int elf_exec_load(struct ombri_binprm *bprm) { return loader64::load(bprm); }

struct ombri_binfmt elf_exec_format = {
	.lh = {},
	.module = nullptr,
	.load_binary = elf_exec_load,
	.load_shlib = nullptr,
	.core_dump = elf_core_write,
	.min_coredump = 4096,
};

struct ombri_binfmt *elf64_traits::format() { return &elf_exec_format; }

Elf64_Phdr *elf_exec_read_phdrs(const Elf64_Ehdr *hdr, struct file *file) { return loader64::read_phdrs(hdr, file); }
unsigned long elf_exec_span(const Elf64_Phdr *phdrs, int count) { return loader64::span(phdrs, count); }

static int __init init_elf_binfmt(void)
{
	__register_binfmt(&elf_exec_format, 0);
	return 0;
}
core_initcall(init_elf_binfmt);
