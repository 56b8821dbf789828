/* The process-tracing call: requests, options, event numbers, the system-call information
 * record and the register-set note types of this architecture. */
#ifndef UAPI_OMBRI_PTRACE_H
#define UAPI_OMBRI_PTRACE_H

#include <ombri/types.h>

#define PTRACE_TRACEME 0
#define PTRACE_PEEKTEXT 1
#define PTRACE_PEEKDATA 2
#define PTRACE_PEEKUSR 3
#define PTRACE_POKETEXT 4
#define PTRACE_POKEDATA 5
#define PTRACE_POKEUSR 6
#define PTRACE_CONT 7
#define PTRACE_KILL 8
#define PTRACE_SINGLESTEP 9
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_SYSCALL 24
#define PTRACE_SYSEMU 31
#define PTRACE_SYSEMU_SINGLESTEP 32
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETEVENTMSG 0x4201
#define PTRACE_GETSIGINFO 0x4202
#define PTRACE_SETSIGINFO 0x4203
#define PTRACE_GETREGSET 0x4204
#define PTRACE_SETREGSET 0x4205
#define PTRACE_SEIZE 0x4206
#define PTRACE_INTERRUPT 0x4207
#define PTRACE_LISTEN 0x4208
#define PTRACE_PEEKSIGINFO 0x4209
#define PTRACE_GETSIGMASK 0x420a
#define PTRACE_SETSIGMASK 0x420b
#define PTRACE_GET_SYSCALL_INFO 0x420e

/* The 32-bit tracer's own requests. */
#define COMPAT_PTRACE_GETREGS 12
#define COMPAT_PTRACE_SETREGS 13
#define COMPAT_PTRACE_GET_THREAD_AREA 22
#define COMPAT_PTRACE_SET_SYSCALL 23
#define COMPAT_PTRACE_GETVFPREGS 27
#define COMPAT_PTRACE_SETVFPREGS 28
#define COMPAT_PTRACE_GETHBPREGS 29
#define COMPAT_PTRACE_SETHBPREGS 30

#define PTRACE_PEEKSIGINFO_SHARED 1

#define PTRACE_EVENT_FORK 1
#define PTRACE_EVENT_VFORK 2
#define PTRACE_EVENT_CLONE 3
#define PTRACE_EVENT_EXEC 4
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT 6
#define PTRACE_EVENT_SECCOMP 7
#define PTRACE_EVENT_STOP 128

#define PTRACE_O_TRACESYSGOOD 1
#define PTRACE_O_TRACEFORK (1 << PTRACE_EVENT_FORK)
#define PTRACE_O_TRACEVFORK (1 << PTRACE_EVENT_VFORK)
#define PTRACE_O_TRACECLONE (1 << PTRACE_EVENT_CLONE)
#define PTRACE_O_TRACEEXEC (1 << PTRACE_EVENT_EXEC)
#define PTRACE_O_TRACEVFORKDONE (1 << PTRACE_EVENT_VFORK_DONE)
#define PTRACE_O_TRACEEXIT (1 << PTRACE_EVENT_EXIT)
#define PTRACE_O_TRACESECCOMP (1 << PTRACE_EVENT_SECCOMP)
#define PTRACE_O_EXITKILL (1 << 20)
#define PTRACE_O_SUSPEND_SECCOMP (1 << 21)
#define PTRACE_O_MASK (0x000000ff | PTRACE_O_EXITKILL | PTRACE_O_SUSPEND_SECCOMP)

#define PTRACE_SYSCALL_INFO_NONE 0
#define PTRACE_SYSCALL_INFO_ENTRY 1
#define PTRACE_SYSCALL_INFO_EXIT 2
#define PTRACE_SYSCALL_INFO_SECCOMP 3

/* The messages of the system-call stops. */
#define PTRACE_EVENTMSG_SYSCALL_ENTRY 1
#define PTRACE_EVENTMSG_SYSCALL_EXIT 2

struct ptrace_peeksiginfo_args {
	u64 off;
	u32 flags;
	s32 nr;
};

struct ptrace_syscall_info {
	u8 op;
	u8 pad[3];
	u32 arch;
	u64 instruction_pointer;
	u64 stack_pointer;
	union {
		struct {
			u64 nr;
			u64 args[6];
		} entry;
		struct {
			s64 rval;
			u8 is_error;
		} exit;
		struct {
			u64 nr;
			u64 args[6];
			u32 ret_data;
		} seccomp;
	};
};
static_assert(sizeof(struct ptrace_syscall_info) == 88, "ptrace_syscall_info layout");
static_assert(__builtin_offsetof(struct ptrace_syscall_info, entry.args) == 32, "the arguments");

/* Register-set note types. */
#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_ARM_VFP 0x400
#define NT_ARM_TLS 0x401
#define NT_ARM_HW_BREAK 0x402
#define NT_ARM_HW_WATCH 0x403
#define NT_ARM_SYSTEM_CALL 0x404
#define NT_ARM_SVE 0x405
#define NT_ARM_PAC_MASK 0x406

struct user_hwdebug_state {
	u32 dbg_info;
	u32 pad;
	struct {
		u64 addr;
		u32 ctrl;
		u32 pad;
	} dbg_regs[16];
};
static_assert(sizeof(struct user_hwdebug_state) == 264, "user_hwdebug_state layout");

/* NT_ARM_SVE: this header, then at offset 16 either an FP/SIMD image (user_fpsimd_state)
 * or the SVE registers in the signal frame's layout (Z0-Z31, P0-P15, FFR) with FPSR and
 * FPCR after them on the next 16-byte boundary. */
struct user_sve_header {
	u32 size;     /* bytes of the whole set as it is now */
	u32 max_size; /* bytes of the set at the longest vector length */
	u16 vl;
	u16 max_vl;
	u16 flags;
	u16 reserved;
};
static_assert(sizeof(struct user_sve_header) == 16, "user_sve_header layout");
#define SVE_PT_REGS_MASK 1
#define SVE_PT_REGS_FPSIMD 0
#define SVE_PT_REGS_SVE 1
/* The process-control length flags, shifted down by 16. */
#define SVE_PT_VL_INHERIT 2
#define SVE_PT_VL_ONEXEC 4
#define SVE_PT_REGS_OFFSET 16
#define SVE_PT_FPSIMD_SIZE 528
#define __SVE_PT_ROUND16(x) (((x) + 15) / 16 * 16)
#define SVE_PT_SVE_FPSR_OFFSET(regs_size) __SVE_PT_ROUND16(SVE_PT_REGS_OFFSET + (regs_size))
#define SVE_PT_SVE_FPCR_OFFSET(regs_size) (SVE_PT_SVE_FPSR_OFFSET(regs_size) + 4)
#define SVE_PT_SVE_SIZE(regs_size) __SVE_PT_ROUND16(SVE_PT_SVE_FPCR_OFFSET(regs_size) + 4 - SVE_PT_REGS_OFFSET)

/* NT_ARM_PAC_MASK: the address bits that hold pointer authentication codes. */
struct user_pac_mask {
	u64 data_mask;
	u64 insn_mask;
};

#define AUDIT_ARCH_AARCH64 0xc00000b7
#define AUDIT_ARCH_ARM 0x40000028

#endif
