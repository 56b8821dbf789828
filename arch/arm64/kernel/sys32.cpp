// The system-call table of 32-bit tasks.
#include <asm/syscall.h>
#include <asm/unistd32.h>
#include <ombri/kernel.h>
#include <ombri/fs.h>
#include <ombri/mman.h>
#include <ombri/pagemap.h>
#include <ombri/compat.h>
#include <ombri/statfs.h>

// mmap2 counts its offset in 4096-byte units, which are this kernel's pages.
extern "C" long __arm64_compat_sys_mmap2(const struct pt_regs *regs)
{
	return ksys_mmap_pgoff((u32)regs->regs[0], (u32)regs->regs[1], (u32)regs->regs[2], (u32)regs->regs[3],
			       (u32)regs->regs[4], (u32)regs->regs[5]);
}

// 64-bit values arrive in register pairs, low word first; the pair starts at an even
// register, so a lone 32-bit argument before it leaves a gap.
static inline loff_t arg_u64(const struct pt_regs *regs, int lo)
{
	return (loff_t)(((u64)(u32)regs->regs[lo + 1] << 32) | (u32)regs->regs[lo]);
}

extern "C" long __arm64_compat_sys_aarch32_truncate64(const struct pt_regs *regs)
{
	return do_sys_truncate((const char __user *)(unsigned long)(u32)regs->regs[0], arg_u64(regs, 2));
}

extern "C" long __arm64_compat_sys_aarch32_ftruncate64(const struct pt_regs *regs)
{
	return (int)do_sys_ftruncate((u32)regs->regs[0], arg_u64(regs, 2), 1);
}

extern "C" long __arm64_compat_sys_aarch32_readahead(const struct pt_regs *regs)
{
	return (int)ksys_readahead((int)regs->regs[0], arg_u64(regs, 2), (u32)regs->regs[4]);
}

// The advice moved to r1 so that both 64-bit values get aligned pairs.
extern "C" long __arm64_compat_sys_aarch32_fadvise64_64(const struct pt_regs *regs)
{
	return ksys_fadvise64_64((int)regs->regs[0], arg_u64(regs, 2), arg_u64(regs, 4), (int)regs->regs[1]);
}

extern "C" long __arm64_compat_sys_aarch32_fallocate(const struct pt_regs *regs)
{
	return ksys_fallocate((int)regs->regs[0], (int)regs->regs[1], arg_u64(regs, 2), arg_u64(regs, 4));
}

// The flags moved to r1 for the same reason.
extern "C" long __arm64_compat_sys_aarch32_sync_file_range2(const struct pt_regs *regs)
{
	return ksys_sync_file_range((int)regs->regs[0], arg_u64(regs, 2), arg_u64(regs, 4), (u32)regs->regs[1]);
}

// The EABI pads the 84-byte statfs64 record to 88 bytes, so 32-bit C libraries pass 88 as
// its size; the record written is the 84 bytes either way.
extern "C" long compat_sys_statfs64(const char __user *, compat_size_t, struct compat_statfs64 __user *);
extern "C" long compat_sys_fstatfs64(unsigned int, compat_size_t, struct compat_statfs64 __user *);

static compat_size_t statfs64_size(const struct pt_regs *regs)
{
	compat_size_t sz = (u32)regs->regs[1];
	return sz == 88 ? 84 : sz;
}

extern "C" long __arm64_compat_sys_aarch32_statfs64(const struct pt_regs *regs)
{
	return compat_sys_statfs64((const char __user *)compat_ptr((compat_uptr_t)regs->regs[0]), statfs64_size(regs),
				   (struct compat_statfs64 __user *)compat_ptr((compat_uptr_t)regs->regs[2]));
}

extern "C" long __arm64_compat_sys_aarch32_fstatfs64(const struct pt_regs *regs)
{
	return compat_sys_fstatfs64((u32)regs->regs[0], statfs64_size(regs),
				    (struct compat_statfs64 __user *)compat_ptr((compat_uptr_t)regs->regs[2]));
}

#define SYSCALL_LIST "syscall_list32.h"
#define SYSCALL_NR(name) __NR_compat_##name
#define SYSCALL_COUNT __NR_compat_syscalls
#define SYSCALL_TABLE compat_sys_call_table
#include "syscall_table.h"
