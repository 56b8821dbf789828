// Signal frames from user space: usr/signal_frames.c runs as a process (64-bit and 32-bit
// builds) and records what its handlers saw and what came back; this suite judges it.
#include <asm/cpufeature.h>
#include <asm/vdso.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../../../../fs/tests/exec_program.h"
#include "../../../../usr/signal_frames_slots.h"

KTEST_INCBIN(signal_frames_a64, OMBRI_USR_DIR "/signal_frames.a64.exec");
KTEST_INCBIN(signal_frames_a32, OMBRI_USR_DIR "/signal_frames.a32.exec");

namespace {

exec_program::results last;

// The program's own memory, as it maps it.
constexpr s64 AREA = 0x80000000, ALT_STACK = AREA + 0x20000, ALT_STACK_SIZE = 0x4000;
// The fixed part of a frame: what a task without SVE state needs.
constexpr s64 FRAME_SIZE = 4688;

s64 slot(unsigned i) { return last.slot(i); }

bool run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/signal_frames.a32" : "/signal_frames.a64", start, start + (end - start));
	KTEST_EXPECT(t, status != -1);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, slot(R_MMAP), AREA);
	KTEST_EXPECT_EQ(t, slot(R_DONE), 0x600d);
	return status == 0;
}

void native_handler_registers(struct ktest *t)
{
	if (!run_program(t, signal_frames_a64, signal_frames_a64_end, false))
		return;
	KTEST_EXPECT_EQ(t, slot(R_SIGACTION_RET), 0);
	// x0, x1, x2 = signal, info, context; the frame starts at the handler's stack pointer
	// with the siginfo, the context 128 bytes in; x29 is the frame record above it, which
	// holds the interrupted frame pointer; x30 is the restorer.
	KTEST_EXPECT_EQ(t, slot(R_H_X0), SIGUSR1);
	KTEST_EXPECT_EQ(t, slot(R_H_X1), slot(R_H_SP));
	KTEST_EXPECT_EQ(t, slot(R_H_X2), slot(R_H_SP) + 128);
	KTEST_EXPECT_EQ(t, slot(R_H_SP) & 15, 0);
	KTEST_EXPECT_EQ(t, slot(R_H_X29), slot(R_H_SP) + FRAME_SIZE);
	KTEST_EXPECT_EQ(t, slot(R_H_X30), slot(R_RESTORER));
	KTEST_EXPECT_EQ(t, slot(R_INFO_SIGNO), SIGUSR1);
	KTEST_EXPECT_EQ(t, slot(R_UC_FLAGS), 0);
	KTEST_EXPECT_EQ(t, slot(R_FRAME_FP), slot(R_INTERRUPTED_FP));
	// Without a restorer of its own the handler returns through the vDSO.
	KTEST_EXPECT(t, slot(R_VDSO_BASE) != 0);
	KTEST_EXPECT_EQ(t, slot(R_VDSO_LR), (s64)VDSO_SYMBOL(slot(R_VDSO_BASE), __kernel_rt_sigreturn));
}

void native_registers_come_back(struct ktest *t)
{
	if (!run_program(t, signal_frames_a64, signal_frames_a64_end, false))
		return;
	// The handler wrote 0xdead into every general register and 0xee into every V byte.
	KTEST_EXPECT_EQ(t, slot(R_KILL_RET), 0);
	KTEST_EXPECT_EQ(t, slot(R_X_MISMATCH), 0);
	KTEST_EXPECT_EQ(t, slot(R_V_MISMATCH), 0);
	KTEST_EXPECT_EQ(t, slot(R_FPSR), 0x0800009f);
	KTEST_EXPECT_EQ(t, slot(R_FPCR), 0x03c00000);
	// Its writes to regs[19] and the fpsimd record's vregs[5] are what the task resumed with.
	KTEST_EXPECT_EQ(t, (u64)slot(R_EDIT_X19), 0x1919191919191919ULL);
	KTEST_EXPECT_EQ(t, (u64)slot(R_EDIT_V5_LO), 0x5555aaaa5555aaaaULL);
	KTEST_EXPECT_EQ(t, (u64)slot(R_EDIT_V5_HI), 0x0505050505050505ULL);
}

void native_forged_frames(struct ktest *t)
{
	if (!run_program(t, signal_frames_a64, signal_frames_a64_end, false))
		return;
	// Without its fpsimd record the frame is refused and the child dies of SIGSEGV.
	KTEST_EXPECT_EQ(t, slot(R_NO_FPSIMD_STATUS) & 0x7f, SIGSEGV);
	// A frame asking to block everything leaves SIGKILL and SIGSTOP deliverable.
	KTEST_EXPECT_EQ(t, slot(R_MASK_STATUS), 0);
	KTEST_EXPECT_EQ(t, (u64)slot(R_MASK_AFTER), ~((1ULL << (SIGKILL - 1)) | (1ULL << (SIGSTOP - 1))));
}

void native_restart_and_alternate_stack(struct ktest *t)
{
	if (!run_program(t, signal_frames_a64, signal_frames_a64_end, false))
		return;
	// A wait interrupted by a handler: restarted with SA_RESTART, -EINTR without.
	KTEST_EXPECT(t, slot(R_CHILD_PID) > 0);
	KTEST_EXPECT_EQ(t, slot(R_RESTART_WAIT), slot(R_CHILD_PID));
	KTEST_EXPECT_EQ(t, slot(R_RESTART_HANDLED), 2);
	KTEST_EXPECT_EQ(t, slot(R_NORESTART_HANDLED), 1);
	KTEST_EXPECT_EQ(t, slot(R_NORESTART_WAIT), -EINTR);
	KTEST_EXPECT_EQ(t, slot(R_NORESTART_REAP), slot(R_CHILD2_PID));
	// SA_ONSTACK: the frame sits at the alternate stack's top, below the frame record.
	KTEST_EXPECT_EQ(t, slot(R_SIGALTSTACK_RET), 0);
	KTEST_EXPECT_EQ(t, slot(R_ALT_BASE), ALT_STACK + ALT_STACK_SIZE - 16 - FRAME_SIZE);
	KTEST_EXPECT(t, slot(R_ALT_SP) >= ALT_STACK && slot(R_ALT_SP) < ALT_STACK + ALT_STACK_SIZE);
	KTEST_EXPECT_EQ(t, slot(R_ALT_SS_SP), ALT_STACK);
	KTEST_EXPECT_EQ(t, slot(R_ALT_SS_SIZE), ALT_STACK_SIZE);
	KTEST_EXPECT_EQ(t, slot(R_ALT_SS_FLAGS), 0);
}

void compat_frames(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	if (!run_program(t, signal_frames_a32, signal_frames_a32_end, true))
		return;
	KTEST_EXPECT_EQ(t, slot(R_SIGACTION_RET), 0);
	// The plain frame is marked for its C library; the rt frame is not.
	KTEST_EXPECT_EQ(t, (u32)slot(R_PLAIN_UC_FLAGS), 0x5ac3c35aU);
	KTEST_EXPECT_EQ(t, (u32)slot(R_RT_UC_FLAGS), 0U);
	// A Thumb handler ran and returns through the Thumb trampoline, an odd address.
	KTEST_EXPECT_EQ(t, slot(R_THUMB_RAN), 1);
	KTEST_EXPECT_EQ(t, slot(R_THUMB_LR), (s64)VDSO32_SYMBOL(slot(R_VDSO_BASE), __kernel_sigreturn_thumb) + 1);
	// r0-r14, d0-d31 and FPSCR over a handler that clobbered them all.
	KTEST_EXPECT_EQ(t, slot(R_KILL_RET), 0);
	KTEST_EXPECT_EQ(t, slot(R_X_MISMATCH), 0);
	KTEST_EXPECT_EQ(t, slot(R_V_MISMATCH), 0);
	KTEST_EXPECT_EQ(t, (u32)slot(R_FPSR), 0xf3c0009fU);
	// A VFP record of 280 bytes and an unaligned r13 are refused with SIGSEGV.
	KTEST_EXPECT_EQ(t, slot(R_BAD_VFP_STATUS) & 0x7f, SIGSEGV);
	KTEST_EXPECT_EQ(t, slot(R_UNALIGNED_STATUS) & 0x7f, SIGSEGV);
	// A write fault's frame has bit 11 of error_code set, and the address.
	KTEST_EXPECT_EQ(t, slot(R_WRITE_FAULT_STATUS), 0);
	KTEST_EXPECT_EQ(t, slot(R_ERROR_CODE), 0x800);
	KTEST_EXPECT_EQ(t, slot(R_FAULT_ADDRESS), 0x1000);
}

const struct ktest_case signal_frames_cases[] = {
	KTEST_CASE(native_handler_registers),
	KTEST_CASE(native_registers_come_back),
	KTEST_CASE(native_forged_frames),
	KTEST_CASE(native_restart_and_alternate_stack),
	KTEST_CASE(compat_frames),
	{},
};

} // namespace

KTEST_SUITE(signal_frames, signal_frames_cases);
