// The system calls the architecture implements itself, and the 64-bit system-call table.
#include <asm/cpufeature.h>
#include <asm/syscall.h>
#include <asm/sysreg.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/mman.h>
#include <ombri/sched.h>
#include <uapi/ombri/unistd.h>

namespace {

long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, unsigned long fd,
	      unsigned long off)
{
	// The caller's offset is in bytes, but ksys_mmap_pgoff counts 4096-byte units. An unaligned
	// offset is refused rather than rounded down: 0x3000 becomes 3, 0x3800 gives -EINVAL.
	if (off & 0xfff)
		return -EINVAL;
	return ksys_mmap_pgoff(addr, len, prot, flags, fd, off >> 12);
}

long sys_personality(unsigned int personality)
{
	// Only the type bits are compared, so flag bits set beside PER_OMBRI32 cannot bypass the
	// check.
	if ((personality & PER_MASK) == PER_OMBRI32 && !system_supports_32bit_el0())
		return -EINVAL;
	unsigned int old = current->personality;
	// 0xffffffff only queries: the current value is returned and nothing changes.
	if (personality != 0xffffffff)
		current->personality = personality;
	return old;
}

} // namespace

long __arm64_sys_mmap(const struct pt_regs *regs)
{
	return sys_mmap(regs->regs[0], regs->regs[1], regs->regs[2], regs->regs[3], regs->regs[4], regs->regs[5]);
}

long __arm64_sys_personality(const struct pt_regs *regs)
{
	return sys_personality((unsigned int)regs->regs[0]);
}

// syscall_table.h is steered by these four macros; sys32.cpp includes it with its own set.
#define SYSCALL_LIST "syscall_list64.h"
#define SYSCALL_NR(name) __NR_##name
#define SYSCALL_COUNT __NR_syscalls
#define SYSCALL_TABLE sys_call_table
#include "syscall_table.h"
