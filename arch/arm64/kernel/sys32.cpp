// The system-call table of 32-bit tasks.
#include <asm/syscall.h>
#include <asm/unistd32.h>
#include <ombri/kernel.h>
#include <ombri/mman.h>

// mmap2 counts its offset in 4096-byte units, which are this kernel's pages.
extern "C" long __arm64_compat_sys_mmap2(const struct pt_regs *regs)
{
	return ksys_mmap_pgoff((u32)regs->regs[0], (u32)regs->regs[1], (u32)regs->regs[2], (u32)regs->regs[3],
			       (u32)regs->regs[4], (u32)regs->regs[5]);
}

#define SYSCALL_LIST "syscall_list32.h"
#define SYSCALL_NR(name) __NR_compat_##name
#define SYSCALL_COUNT __NR_compat_syscalls
#define SYSCALL_TABLE compat_sys_call_table
#include "syscall_table.h"
