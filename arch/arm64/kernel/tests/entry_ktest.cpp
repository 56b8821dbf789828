// Exception entry, system calls and traps on the real processor. A small user mapping holds
// a code page and a stack page; user code runs until its "udf" ends the session, which an
// undefined-instruction hook turns back into a return to the test with the frame it saw.
// The suites named *_panic end the run on purpose; the runner checks their reports.
#include <asm/boot.h>
#include <asm/esr.h>
#include <asm/extable.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/syscall.h>
#include <asm/sysreg.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess_ttbr0.h>
#include <asm/unistd32.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/cred.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/fs_struct.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <uapi/ombri/mount.h>
#include <ombri/pid.h>
#include <ombri/preempt.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/errno.h>
#include <ombri/extable.h>
#include <ombri/irqflags.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/err.h>
#include <ombri/panic.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/unistd.h>

#include "pmu_count.h"
#include "../../../../fs/tests/kernel_mkdir.h"

extern "C" {
u64 el0_session_enter(const struct pt_regs *frame, u64 *jmpbuf, unsigned long stack_top);
__noreturn void el0_session_return(u64 *jmpbuf);
}

// Saves the callee-saved state, builds the frame at the top of the session's task stack, as
// an entry from user space would leave it, and leaves through the real exit to user space.
__asm__(".text\n"
	".balign 4\n"
	".globl el0_session_enter\n"
	"el0_session_enter:\n"
	"	stp x19, x20, [x1, #0]\n"
	"	stp x21, x22, [x1, #16]\n"
	"	stp x23, x24, [x1, #32]\n"
	"	stp x25, x26, [x1, #48]\n"
	"	stp x27, x28, [x1, #64]\n"
	"	stp x29, x30, [x1, #80]\n"
	"	mov x4, sp\n"
	"	stp x4, x18, [x1, #96]\n"
	"	sub sp, x2, #320\n"
	"	mov x3, #0\n"
	"1:	ldr x4, [x0, x3]\n"
	"	str x4, [sp, x3]\n"
	"	add x3, x3, #8\n"
	"	cmp x3, #320\n"
	"	b.lo 1b\n"
	"	mrs x28, sp_el0\n"
	"	b ret_to_user\n"
	".globl el0_session_return\n"
	"el0_session_return:\n"
	"	msr daifset, #0xf\n"
	"	ldp x19, x20, [x0, #0]\n"
	"	ldp x21, x22, [x0, #16]\n"
	"	ldp x23, x24, [x0, #32]\n"
	"	ldp x25, x26, [x0, #48]\n"
	"	ldp x27, x28, [x0, #64]\n"
	"	ldp x29, x30, [x0, #80]\n"
	"	ldp x2, x18, [x0, #96]\n"
	"	mov sp, x2\n"
	"	mov x0, #0\n"
	"	ret\n");

namespace {

constexpr u64 USER_CODE = 0x400000, USER_STACK = 0x401000;
// Far from the ASIDs the allocator hands out first; 0 is the reserved one of closed user access.
constexpr u64 SESSION_ASID = 0xff00;
constexpr u32 A64_SVC = 0xd4000001, A64_UDF = 0x00000000;
constexpr u32 A32_SVC = 0xef000000, A32_UDF = 0xe7f000f0;

alignas(4096) u64 user_l1[512];
alignas(4096) u64 user_l2[512];
alignas(4096) u64 user_l3[512];
alignas(4096) u32 user_code[1024];
alignas(4096) u8 user_stack[4096];

u64 session_jmpbuf[14];
// The session runs as if the boot task's stack were this one; twice its size in alignment,
// like every task stack.
alignas(2 * THREAD_SIZE) u8 session_stack[THREAD_SIZE];
struct pt_regs session_exit_regs;
bool session_frame_at_top;

u64 pa(const void *p) { return (u64)p - kimage_voffset; }

int session_end(struct pt_regs *regs, u32)
{
	session_exit_regs = *regs;
	session_frame_at_top = regs == current_pt_regs();
	el0_session_return(session_jmpbuf);
}

struct undef_hook a64_end_hook = {{}, 0xffffffff, A64_UDF, PSR_MODE_MASK | PSR_MODE32_BIT, PSR_MODE_EL0t, session_end};
struct undef_hook a32_end_hook = {{}, 0xffffffff, A32_UDF, PSR_MODE_MASK | PSR_MODE32_BIT, PSR_AA32_MODE_USR, session_end};
bool hooks_registered;

// A page table for the low half with two user pages; the kernel may not execute them.
void map_user_pages()
{
	constexpr u64 page = 3 | (4 << 2) | (1 << 6) | (3 << 8) | (1 << 10) | (1 << 11) | (1UL << 53);
	user_l1[0] = pa(user_l2) | 3;
	user_l2[(USER_CODE >> 21) & 511] = pa(user_l3) | 3;
	user_l3[(USER_CODE >> 12) & 511] = pa(user_code) | page;
	user_l3[(USER_STACK >> 12) & 511] = pa(user_stack) | page;
	dsb(ishst);
}

void load_code(const u32 *insns, unsigned n)
{
	memcpy(user_code, insns, n * 4);
	for (unsigned long a = (unsigned long)user_code; a < (unsigned long)(user_code + n); a += 4)
		__asm__ __volatile__("dc cvau, %0" :: "r"(a) : "memory");
	dsb(ish);
	// Inner shareable: the task may run the code on another CPU than the one that wrote it.
	__asm__ __volatile__("ic ialluis" ::: "memory");
	dsb(ish);
	isb();
}

// The session's two user pages as the current task's address space, for as long as it lives.
// Without hardware PAN the return to user space (and every user-access window) installs the
// task's table from its thread_info; with it, the address-space switch would have written
// TTBR0. The task has no address space of its own for a switch to install, so it stays on
// the CPU whose TTBR0 holds the pages: a system call that sleeps could otherwise resume it on
// another CPU, where the user addresses are not mapped.
struct user_pages_installed {
	u64 old_ttbr0, old_hw_ttbr0;
	struct cpumask old_allowed;
	user_pages_installed()
	{
		cpumask_copy(&old_allowed, current->cpus_ptr);
		set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
		old_ttbr0 = current->thread_info.ttbr0;
		old_hw_ttbr0 = read_sysreg(ttbr0_el1);
		map_user_pages();
		current->thread_info.ttbr0 = pa(user_l1) | SESSION_ASID << 48;
		if (!system_uses_ttbr0_pan()) {
			write_sysreg(current->thread_info.ttbr0, ttbr0_el1);
			isb();
		}
		__asm__ __volatile__("tlbi vmalle1\n\tdsb ish\n\tisb" ::: "memory");
	}
	~user_pages_installed()
	{
		current->thread_info.ttbr0 = old_ttbr0;
		if (!system_uses_ttbr0_pan()) {
			write_sysreg(old_hw_ttbr0, ttbr0_el1);
			isb();
		}
		__asm__ __volatile__("tlbi vmalle1\n\tdsb ish\n\tisb" ::: "memory");
		set_cpus_allowed_ptr(current, &old_allowed);
	}
};

// Runs user code from the start of the code page with the given registers and returns the
// frame of the session's last trap.
// The read-only TLS register and the task's TLS value as the session's program left them.
u64 session_tls, session_tp_value;

struct pt_regs run_user(const u32 *insns, unsigned n, const struct pt_regs &in, bool aarch32)
{
	if (!hooks_registered) {
		register_undef_hook(&a64_end_hook);
		register_undef_hook(&a32_end_hook);
		hooks_registered = true;
	}
	load_code(insns, n);
	user_pages_installed installed;
	unsigned long daif = arch_local_save_flags();

	struct pt_regs frame = in;
	frame.pc = USER_CODE;
	frame.sp = USER_STACK + 4096;
	frame.pstate = aarch32 ? PSR_AA32_MODE_USR : PSR_MODE_EL0t;
	if (aarch32) {
		frame.regs[13] = USER_STACK + 4096;
		set_thread_flag(TIF_32BIT);
	}
	memset(&session_exit_regs, 0, sizeof(session_exit_regs));
	void *task_stack = current->stack;
	current->stack = session_stack;
	el0_session_enter(&frame, session_jmpbuf, (unsigned long)session_stack + THREAD_SIZE);
	current->stack = task_stack;

	// Once the task is no longer 32-bit, a switch saves and restores its TLS the native
	// way, which would lose what the program set: read it before.
	preempt_disable();
	session_tls = read_sysreg(tpidrro_el0);
	session_tp_value = current->thread.uw.tp_value;
	clear_thread_flag(TIF_32BIT);
	preempt_enable();
	arch_local_irq_restore(daif);
	return session_exit_regs;
}

bool has_aarch32_el0()
{
	return (read_sysreg(id_aa64pfr0_el1) & 0xf) == 2;
}

void svc_result(struct ktest *t, u64 nr, u64 x5, long expect)
{
	static const u32 code[] = {A64_SVC, A64_UDF};
	struct pt_regs in = {};
	in.regs[8] = nr;
	in.regs[5] = x5;
	in.regs[1] = 0x1111;
	struct pt_regs out = run_user(code, 2, in, false);
	KTEST_EXPECT_EQ(t, out.regs[0], (u64)expect);
	// The rest of the caller's registers come back as they went in.
	KTEST_EXPECT_EQ(t, out.regs[1], 0x1111);
	KTEST_EXPECT_EQ(t, out.regs[8], nr);
	KTEST_EXPECT_EQ(t, out.pc, USER_CODE + 4);
}

void user_svc_unknown_numbers(struct ktest *t)
{
	svc_result(t, __NR_syscalls, 0, -ENOSYS);
	svc_result(t, 0xffffffff, 0, -ENOSYS);
	// Only the low word names the call: this is read, of a descriptor the program lacks.
	svc_result(t, 0xffffffff00000000UL | __NR_read, 0, -EBADF);
}

// A call keeps the first argument as it came in (orig_x0: restarts and the "syscall" file
// read it once the result has taken its register), whichever way the number leads. The frame
// of the entry that ends the session still holds it: only a system call writes it.
void user_svc_keeps_first_argument(struct ktest *t)
{
	static const u32 a64[] = {A64_SVC, A64_UDF}, a32[] = {A32_SVC, A32_UDF};
	static const struct {
		bool aarch32;
		u32 nr;
		u64 x0, orig_x0;
	} cases[] = {
		{false, __NR_getppid, 0x0123456789abcdefUL, 0x0123456789abcdefUL},
		{false, __NR_syscalls, 0xfedcba9876543210UL, 0xfedcba9876543210UL},
		{true, __NR_compat_getppid, 0x89abcdef, 0x89abcdef},
		{true, __NR_compat_syscalls, 0x76543210, 0x76543210},
	};
	for (const auto &c : cases) {
		if (c.aarch32 && !has_aarch32_el0())
			continue;
		struct pt_regs in = {};
		in.regs[0] = c.x0;
		in.regs[c.aarch32 ? 7 : 8] = c.nr;
		struct pt_regs out = run_user(c.aarch32 ? a32 : a64, 2, in, c.aarch32);
		KTEST_EXPECT_EQ(t, out.orig_x0, c.orig_x0);
		KTEST_EXPECT(t, out.regs[0] != c.x0);
	}
}

void user_mmap_unaligned_offset(struct ktest *t)
{
	svc_result(t, __NR_mmap, 4095, -EINVAL);
}

void user_frame_on_entry(struct ktest *t)
{
	static const u32 code[] = {A64_UDF};
	struct pt_regs in = {};
	for (int i = 0; i < 31; i++)
		in.regs[i] = 0x100 + i;
	struct pt_regs out = run_user(code, 1, in, false);
	for (int i = 0; i < 31; i++)
		KTEST_EXPECT_EQ(t, out.regs[i], 0x100 + i);
	KTEST_EXPECT_EQ(t, out.sp, USER_STACK + 4096);
	KTEST_EXPECT_EQ(t, out.pc, USER_CODE);
	KTEST_EXPECT_EQ(t, out.syscallno, NO_SYSCALL);
	KTEST_EXPECT_EQ(t, out.stackframe[0], 0);
	KTEST_EXPECT_EQ(t, out.stackframe[1], 0);
	KTEST_EXPECT_EQ(t, out.pstate & (PSR_MODE_MASK | PSR_MODE32_BIT), PSR_MODE_EL0t);
	KTEST_EXPECT_EQ(t, current->thread_info.shadow_call_stack, 0);
	KTEST_EXPECT(t, session_frame_at_top);
}

// The dispatcher on a made-up frame: what it records and which way it returns.
void dispatch_records_call(struct ktest *t)
{
	struct pt_regs f = {};
	f.regs[0] = 0x1234;
	f.regs[8] = __NR_syscalls;
	unsigned long daif = arch_local_save_flags();
	el0_svc_dispatch(&f, __NR_syscalls, sys_call_table);
	// No work pending: back with everything masked, for the fast exit.
	KTEST_EXPECT_EQ(t, arch_local_save_flags() & 0x3c0, 0x3c0);
	KTEST_EXPECT_EQ(t, f.orig_x0, 0x1234);
	KTEST_EXPECT_EQ(t, f.syscallno, __NR_syscalls);
	KTEST_EXPECT_EQ(t, f.regs[0], (u64)-ENOSYS);

	// With system-call work the slow way runs and a user-issued -1 reads -ENOSYS.
	set_thread_flag(TIF_SYSCALL_TRACE);
	f.regs[0] = 7;
	el0_svc_dispatch(&f, NO_SYSCALL, sys_call_table);
	clear_thread_flag(TIF_SYSCALL_TRACE);
	KTEST_EXPECT_EQ(t, arch_local_save_flags() & 0x3c0, 0);
	arch_local_irq_restore(daif);
	KTEST_EXPECT_EQ(t, f.orig_x0, 7);
	KTEST_EXPECT_EQ(t, f.syscallno, NO_SYSCALL);
	KTEST_EXPECT_EQ(t, f.regs[0], (u64)-ENOSYS);
}

void personality_query_keeps_value(struct ktest *t)
{
	struct pt_regs f = {};
	unsigned int old = current->personality;
	f.regs[0] = 0xffffffff;
	KTEST_EXPECT_EQ(t, __arm64_sys_personality(&f), old);
	KTEST_EXPECT_EQ(t, current->personality, old);
	f.regs[0] = 0x20000;
	KTEST_EXPECT_EQ(t, __arm64_sys_personality(&f), old);
	KTEST_EXPECT_EQ(t, current->personality, 0x20000);
	current->personality = old;
}

struct compat_case {
	u32 nr, r0, r1, r2;
	u64 result;
};

void compat_private_calls(struct ktest *t)
{
	if (!has_aarch32_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	static const u32 code[] = {A32_SVC, A32_UDF};
	static const struct compat_case cases[] = {
		{__ARM_NR_compat_set_tls, 0xdeadbeef, 0, 0, 0},
		{__ARM_NR_COMPAT_BASE + 3, 0, 0, 0, 0xffffffda},
		{__NR_compat_syscalls, 0, 0, 0, 0xffffffda},
		{__ARM_NR_compat_cacheflush, 0x2000, 0x1000, 0, 0xffffffea},
		{__ARM_NR_compat_cacheflush, 0x1000, 0x2000, 1, 0xffffffea},
		{__NR_compat_read, 0, 0, 0, 0xfffffff7}, // -EBADF: the program has no descriptor 0
	};
	u64 old_tls = read_sysreg(tpidrro_el0);
	u64 old_tp_value = current->thread.uw.tp_value;
	for (const auto &c : cases) {
		struct pt_regs in = {};
		in.regs[7] = c.nr;
		in.regs[0] = c.r0;
		in.regs[1] = c.r1;
		in.regs[2] = c.r2;
		struct pt_regs out = run_user(code, 2, in, true);
		KTEST_EXPECT_EQ(t, out.regs[0], c.result);
		KTEST_EXPECT_EQ(t, out.pc, USER_CODE + 4);
		KTEST_EXPECT_EQ(t, out.pstate & (PSR_MODE_MASK | PSR_MODE32_BIT), PSR_AA32_MODE_USR);
		if (c.nr == __ARM_NR_compat_set_tls) {
			KTEST_EXPECT_EQ(t, session_tls, 0xdeadbeef);
			KTEST_EXPECT_EQ(t, session_tp_value, 0xdeadbeef);
		}
	}
	preempt_disable();
	current->thread.uw.tp_value = old_tp_value;
	write_sysreg(old_tls, tpidrro_el0);
	preempt_enable();
}

void fixup_returns_efault(struct ktest *t)
{
	u32 v = 0x55;
	KTEST_EXPECT_EQ(t, user_read_u32(0x10000000, &v), -EFAULT);
	KTEST_EXPECT_EQ(t, v, 0);
	KTEST_EXPECT_EQ(t, kernel_read_u32(0, &v), -EFAULT);
	u32 here;
	KTEST_EXPECT_EQ(t, kernel_read_u32((unsigned long)&fixup_returns_efault, &here), 0);
	KTEST_EXPECT(t, here != 0);
}

// The user copies on the processor: the page after the stack page is unmapped, so each copy
// that runs into it stops at its first byte and reports what it did not do.
void user_copies_stop_at_the_unmapped_page(struct ktest *t)
{
	user_pages_installed installed;
	constexpr u64 END = USER_STACK + 4096;
	char *u = (char *)END;
	char buf[16];
	memset(buf, 'k', sizeof(buf));
	KTEST_EXPECT_EQ(t, copy_to_user(u - 13, buf, 16), 3);
	KTEST_EXPECT_EQ(t, user_stack[4096 - 13], 'k');
	KTEST_EXPECT_EQ(t, copy_to_user(u - 3, buf, 3), 0);
	memset(buf, 0x77, sizeof(buf));
	KTEST_EXPECT_EQ(t, copy_from_user(buf, u - 13, 16), 3);
	KTEST_EXPECT_EQ(t, buf[12], 'k');
	KTEST_EXPECT_EQ(t, buf[13], 0);
	KTEST_EXPECT_EQ(t, clear_user(u - 9, 12), 3);
	KTEST_EXPECT_EQ(t, user_stack[4096 - 9], 0);
	KTEST_EXPECT_EQ(t, check_zeroed_user(u - 9, 9), 1);
	KTEST_EXPECT_EQ(t, check_zeroed_user(u - 10, 10), 0);
	KTEST_EXPECT_EQ(t, check_zeroed_user(u - 8, 9), -EFAULT);
	// A string that ends in the page's last byte: the word read faults, bytes finish it.
	memcpy(user_stack + 4096 - 6, "abcde", 6);
	KTEST_EXPECT_EQ(t, strncpy_from_user(buf, u - 6, 16), 5);
	KTEST_EXPECT(t, !strcmp(buf, "abcde"));
	KTEST_EXPECT_EQ(t, strnlen_user(u - 6, 16), 6);
	user_stack[4095] = 'f';
	KTEST_EXPECT_EQ(t, strncpy_from_user(buf, u - 6, 16), -EFAULT);
	KTEST_EXPECT_EQ(t, strnlen_user(u - 6, 16), 0);
	u32 v = 1;
	KTEST_EXPECT_EQ(t, get_user(v, (u32 *)(u - 2)), -EFAULT);
	KTEST_EXPECT_EQ(t, v, 0);
	KTEST_EXPECT_EQ(t, put_user(0xabcdu, (u32 *)(u - 4)), 0);
	KTEST_EXPECT_EQ(t, get_user(v, (u32 *)(u - 4)), 0);
	KTEST_EXPECT_EQ(t, v, 0xabcd);
}

// The user string helpers' counts on the processor, and pointers they must refuse without an
// oops: kernel memory, and a user address with nothing mapped.
void user_strings_count_and_refuse_bad_pointers(struct ktest *t)
{
	user_pages_installed installed;
	const char *u = (const char *)USER_STACK;
	char buf[32];
	memcpy(user_stack + 64, "hello", 6);
	memset(buf, 'x', sizeof(buf));
	KTEST_EXPECT_EQ(t, strncpy_from_user(buf, u + 64, 5), 5);
	KTEST_EXPECT_EQ(t, buf[4], 'o');
	KTEST_EXPECT_EQ(t, buf[5], 'x'); // unterminated: the count ran out first
	KTEST_EXPECT_EQ(t, strncpy_from_user(buf, u + 64, 6), 5);
	KTEST_EXPECT(t, !strcmp(buf, "hello"));

	memcpy(user_stack + 128, "abc", 4);
	KTEST_EXPECT_EQ(t, strnlen_user(u + 128, 10), 4);
	KTEST_EXPECT_EQ(t, strnlen_user(u + 128, 2), 4); // the NUL is in the one word read
	memset(user_stack + 256, 'a', 20);
	user_stack[276] = 0;
	KTEST_EXPECT_EQ(t, strnlen_user(u + 256, 8), 9);
	KTEST_EXPECT_EQ(t, strnlen_user(u + 256, 30), 21);

	static const char kernel_string[] = "kernel";
	const char *bad[] = { kernel_string, (const char *)0x10000000 };
	for (const char *p : bad) {
		KTEST_EXPECT_EQ(t, strncpy_from_user(buf, p, sizeof(buf)), -EFAULT);
		KTEST_EXPECT_EQ(t, strnlen_user(p, 16), 0);
	}
}

extern "C" struct exception_table_entry __start___ex_table[], __stop___ex_table[];

void extable_sorted_at_boot(struct ktest *t)
{
	KTEST_EXPECT(t, __stop___ex_table - __start___ex_table >= 3);
	for (const struct exception_table_entry *e = __start___ex_table + 1; e < __stop___ex_table; e++)
		KTEST_EXPECT(t, ex_to_insn(e - 1) <= ex_to_insn(e));
	for (const struct exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++)
		KTEST_EXPECT_EQ(t, search_exception_tables(ex_to_insn(e)) != nullptr, 1);
}

noinline int warn_once_site()
{
	return WARN_ON_ONCE(true);
}

void warn_on_once_fires_once(struct ktest *t)
{
	ktest_expect_warnings(t, 1);
	int before = atomic_read(&warn_count);
	KTEST_EXPECT(t, warn_once_site());
	KTEST_EXPECT(t, warn_once_site());
	KTEST_EXPECT_EQ(t, atomic_read(&warn_count), before + 1);
	KTEST_EXPECT(t, test_taint(TAINT_WARN));
}

int first_hook_calls, second_hook_calls;
int first_hook(struct pt_regs *regs, u32) { first_hook_calls++; regs->pc += 4; return 0; }
int second_hook(struct pt_regs *regs, u32) { second_hook_calls++; regs->pc += 4; return 0; }

void earliest_undef_hook_wins(struct ktest *t)
{
	// A kernel-mode undefined instruction; both hooks claim it.
	struct undef_hook a = {{}, 0xffffffff, 0x0000002a, PSR_MODE_MASK, 0, first_hook};
	struct undef_hook b = {{}, 0xffffffff, 0x0000002a, PSR_MODE_MASK, 0, second_hook};
	a.pstate_val = read_sysreg(CurrentEL) == (2 << 2) ? PSR_MODE_EL2h : PSR_MODE_EL1h;
	b.pstate_val = a.pstate_val;
	register_undef_hook(&a);
	register_undef_hook(&b);
	__asm__ __volatile__("udf #42" ::: "memory");
	unregister_undef_hook(&b);
	unregister_undef_hook(&a);
	KTEST_EXPECT_EQ(t, first_hook_calls, 1);
	KTEST_EXPECT_EQ(t, second_hook_calls, 0);
}

noinline bool return_address_is_my_callers()
{
	return return_address(0) == (unsigned long)__builtin_return_address(0);
}

void unwinder_walks_and_stops(struct ktest *t)
{
	unsigned long entries[4];
	struct stack_trace trace = {0, 4, entries, 0};
	save_stack_trace(&trace);
	KTEST_EXPECT(t, trace.nr_entries >= 1 && trace.nr_entries <= 4);
	KTEST_EXPECT(t, entries[0] >= (unsigned long)_text && entries[0] < (unsigned long)_etext);

	KTEST_EXPECT(t, return_address_is_my_callers());

	// A record pointing at itself ends the walk on its second visit.
	alignas(16) unsigned long record[2];
	record[0] = (unsigned long)record;
	record[1] = 0x1234;
	struct stackframe frame;
	start_backtrace(&frame, (unsigned long)record, 0);
	KTEST_EXPECT_EQ(t, unwind_frame(nullptr, &frame), 0);
	KTEST_EXPECT_EQ(t, frame.pc, 0x1234);
	KTEST_EXPECT_EQ(t, unwind_frame(nullptr, &frame), -EINVAL);
	// Outside every known stack: never read.
	start_backtrace(&frame, (unsigned long)user_l1, 0);
	KTEST_EXPECT_EQ(t, unwind_frame(nullptr, &frame), -EINVAL);
}

void class_names(struct ktest *t)
{
	KTEST_EXPECT(t, !strcmp(esr_get_class_string(0x96000005), "DABT (current EL)"));
	KTEST_EXPECT(t, !strcmp(esr_get_class_string(0xf2000800), "BRK (AArch64)"));
	KTEST_EXPECT(t, !strcmp(esr_get_class_string(0x3fUL << 26), "UNRECOGNIZED EC"));
}

struct spinner {
	volatile unsigned long count;
	volatile bool stop;
};

int spin(void *arg)
{
	spinner *s = static_cast<spinner *>(arg);
	while (!s->stop)
		s->count++;
	return 0;
}

// User code that never enters the kernel by itself still gives the CPU away: the tick
// interrupts it, asks for a reschedule, and the return to user space switches to the other
// runnable task before it goes back.
void user_loop_preempted_on_return(struct ktest *t)
{
	constexpr u32 A64_SUBS_X9_1 = 0xf1000529, A64_BNE_BACK1 = 0x54ffffe1;
	static const u32 code[] = {A64_SUBS_X9_1, A64_BNE_BACK1, A64_UDF};
	spinner s = {};
	struct task_struct *p = kthread_create(spin, &s, "spin");
	KTEST_EXPECT(t, !IS_ERR(p));
	if (IS_ERR(p))
		return;
	wake_up_process(p);
	unsigned long before = s.count;
	struct pt_regs in = {};
	in.regs[9] = 50000000;
	unsigned long daif = arch_local_save_flags();
	arch_local_irq_enable();
	struct pt_regs out = run_user(code, 3, in, false);
	arch_local_irq_restore(daif);
	unsigned long during = s.count - before;
	s.stop = true;
	kthread_stop(p);
	KTEST_EXPECT_EQ(t, out.regs[9], 0);
	KTEST_EXPECT(t, during > 0);
}

const struct ktest_case entry_cases[] = {
	KTEST_CASE(user_svc_unknown_numbers),
	KTEST_CASE(user_svc_keeps_first_argument),
	KTEST_CASE(user_mmap_unaligned_offset),
	KTEST_CASE(user_frame_on_entry),
	KTEST_CASE(dispatch_records_call),
	KTEST_CASE(personality_query_keeps_value),
	KTEST_CASE(compat_private_calls),
	KTEST_CASE(fixup_returns_efault),
	KTEST_CASE(user_copies_stop_at_the_unmapped_page),
	KTEST_CASE(user_strings_count_and_refuse_bad_pointers),
	KTEST_CASE(extable_sorted_at_boot),
	KTEST_CASE(warn_on_once_fires_once),
	KTEST_CASE(earliest_undef_hook_wins),
	KTEST_CASE(unwinder_walks_and_stops),
	KTEST_CASE(class_names),
	KTEST_CASE(user_loop_preempted_on_return),
	{},
};

// The reports that end the run.
void null_load(struct ktest *)
{
	volatile u32 *p = nullptr;
	(void)*p;
}

alignas(32768) u8 overflow_area[32768];

void stack_overflow(struct ktest *)
{
	// An SP just below a task-stack base, as a recursion that ran off its stack leaves it.
	unsigned long sp = (unsigned long)overflow_area + 16384 + 1024;
	__asm__ __volatile__("mov sp, %0\n\tbrk #1" :: "r"(sp) : "memory");
}

void bug_hit(struct ktest *)
{
	BUG();
}

void compat_bad_private_call(struct ktest *t)
{
	if (!has_aarch32_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	static const u32 code[] = {A32_SVC, A32_UDF};
	struct pt_regs in = {};
	in.regs[7] = __ARM_NR_COMPAT_END;
	run_user(code, 2, in, true);
}

// The identity calls from user space. A session runs a straight line of calls and stores
// each result with "str x0/r0, [x19/r9, #8n]" in the results area at the start of the stack
// page; the kernel reads that page through user_stack.
constexpr u32 a64_movz(unsigned rd, u32 imm, unsigned hw = 0) { return 0xd2800000 | hw << 21 | imm << 5 | rd; }
constexpr u32 a64_movk(unsigned rd, u32 imm, unsigned hw) { return 0xf2800000 | hw << 21 | imm << 5 | rd; }
constexpr u32 a64_str_x0_x19(unsigned slot) { return 0xf9000000 | slot << 10 | 19 << 5 | 0; }
constexpr u32 a32_movw(unsigned rd, u32 imm) { return 0xe3000000 | (imm >> 12) << 16 | rd << 12 | (imm & 0xfff); }
constexpr u32 a32_movt(unsigned rd, u32 imm) { return 0xe3400000 | (imm >> 12) << 16 | rd << 12 | (imm & 0xfff); }
constexpr u32 a32_str_r0_r9(unsigned slot) { return 0xe5800000 | 9 << 16 | 0 << 12 | slot * 4; }

u64 *user_results() { return (u64 *)user_stack; }

// The test thread's identity is put back after each case: it goes on as root.
struct creds_restored {
	const struct cred *saved = get_cred(current_cred());
	~creds_restored()
	{
		commit_creds((struct cred *)saved);
		current->flags &= ~PF_NPROC_EXCEEDED;
	}
};

void left_out_calls_are_enosys(struct ktest *t)
{
	svc_result(t, 186, 0, -ENOSYS);
	svc_result(t, 293, 0, -ENOSYS);
	if (!has_aarch32_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	static const u32 code[] = {A32_SVC, A32_UDF};
	static const u32 numbers[] = {303, 398};
	for (u32 nr : numbers) {
		struct pt_regs in = {};
		in.regs[7] = nr;
		struct pt_regs out = run_user(code, 2, in, true);
		KTEST_EXPECT_EQ(t, out.regs[0], 0xffffffda);
	}
}

void setresuid_drops_capabilities(struct ktest *t)
{
	creds_restored restore;
	constexpr u32 HDR = 0x100, DATA = 0x110;
	static const u32 code[] = {
		a64_movz(8, 147), a64_movz(0, 1000), a64_movz(1, 1000), a64_movz(2, 1000), A64_SVC, a64_str_x0_x19(0),
		a64_movz(8, 90), a64_movz(0, (USER_STACK + HDR) & 0xffff), a64_movk(0, USER_STACK >> 16, 1),
		a64_movz(1, (USER_STACK + DATA) & 0xffff), a64_movk(1, USER_STACK >> 16, 1), A64_SVC, a64_str_x0_x19(1),
		a64_movz(8, 146), a64_movz(0, 0), A64_SVC, a64_str_x0_x19(2),
		a64_movz(8, 174), A64_SVC, a64_str_x0_x19(3),
		A64_UDF,
	};
	memset(user_stack, 0xee, sizeof(user_stack));
	u32 *hdr = (u32 *)(user_stack + HDR);
	hdr[0] = 0x20080522;
	hdr[1] = 0;
	struct pt_regs in = {};
	in.regs[19] = USER_STACK;
	run_user(code, ARRAY_SIZE(code), in, false);
	u64 *r = user_results();
	KTEST_EXPECT_EQ(t, r[0], 0);
	KTEST_EXPECT_EQ(t, r[1], 0);
	KTEST_EXPECT_EQ(t, r[2], (u64)-EPERM);
	KTEST_EXPECT_EQ(t, r[3], 1000);
	const u32 *data = (const u32 *)(user_stack + DATA);
	for (int i = 0; i < 6; i++)
		KTEST_EXPECT_EQ(t, data[i], 0);
}

void compat_sixteen_bit_ids(struct ktest *t)
{
	if (!has_aarch32_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	creds_restored restore;
	constexpr u32 GROUPS_IN = 0x200, GROUPS_OUT = 0x300;
	const u32 list_in = (u32)USER_STACK + GROUPS_IN, list_out = (u32)USER_STACK + GROUPS_OUT;
	const u32 code[] = {
		// setgroups16(2, list_in) while still root
		a32_movw(7, 81), a32_movw(0, 2), a32_movw(1, list_in & 0xffff), a32_movt(1, list_in >> 16), A32_SVC,
		a32_str_r0_r9(0),
		// setresuid32(70000, 70000, 70000)
		a32_movw(7, 208), a32_movw(0, 70000 & 0xffff), a32_movt(0, 70000 >> 16), a32_movw(1, 70000 & 0xffff),
		a32_movt(1, 70000 >> 16), a32_movw(2, 70000 & 0xffff), a32_movt(2, 70000 >> 16), A32_SVC, a32_str_r0_r9(1),
		// getuid16, getuid32
		a32_movw(7, 24), A32_SVC, a32_str_r0_r9(2),
		a32_movw(7, 199), A32_SVC, a32_str_r0_r9(3),
		// getgroups16(4, list_out)
		a32_movw(7, 80), a32_movw(0, 4), a32_movw(1, list_out & 0xffff), a32_movt(1, list_out >> 16), A32_SVC,
		a32_str_r0_r9(4),
		A32_UDF,
	};
	memset(user_stack, 0xee, sizeof(user_stack));
	u16 *in_list = (u16 *)(user_stack + GROUPS_IN);
	in_list[0] = 500;
	in_list[1] = 40;
	struct pt_regs in = {};
	in.regs[9] = USER_STACK;
	run_user(code, ARRAY_SIZE(code), in, true);
	const u32 *r = (const u32 *)user_stack;
	KTEST_EXPECT_EQ(t, r[0], 0);
	KTEST_EXPECT_EQ(t, r[1], 0);
	KTEST_EXPECT_EQ(t, r[2], 65534);
	KTEST_EXPECT_EQ(t, r[3], 70000);
	KTEST_EXPECT_EQ(t, r[4], 2);
	const u16 *out_list = (const u16 *)(user_stack + GROUPS_OUT);
	KTEST_EXPECT_EQ(t, out_list[0], 40);
	KTEST_EXPECT_EQ(t, out_list[1], 500);
	KTEST_EXPECT_EQ(t, out_list[2], 0xeeee);
}

void compat_uname_machine(struct ktest *t)
{
	if (!has_aarch32_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	constexpr u32 NAME = 0x100;
	const u32 name = (u32)USER_STACK + NAME;
	const u32 code[] = {
		// personality(PER_OMBRI32), then uname(name)
		a32_movw(7, 136), a32_movw(0, PER_OMBRI32), A32_SVC, a32_str_r0_r9(0),
		a32_movw(7, 122), a32_movw(0, name & 0xffff), a32_movt(0, name >> 16), A32_SVC, a32_str_r0_r9(1),
		// personality(0xffffffff) only asks
		a32_movw(7, 136), a32_movw(0, 0xffff), a32_movt(0, 0xffff), A32_SVC, a32_str_r0_r9(2),
		A32_UDF,
	};
	unsigned int saved = current->personality;
	memset(user_stack, 0xee, sizeof(user_stack));
	struct pt_regs in = {};
	in.regs[9] = USER_STACK;
	run_user(code, ARRAY_SIZE(code), in, true);
	current->personality = saved;
	const u32 *r = (const u32 *)user_stack;
	KTEST_EXPECT_EQ(t, r[1], 0);
	KTEST_EXPECT_EQ(t, r[2], PER_OMBRI32);
	const char *machine = (const char *)user_stack + NAME + 4 * 65;
	KTEST_EXPECT_EQ(t, memcmp(machine, "armv8l\0\0\0", 9), 0);
	KTEST_EXPECT_EQ(t, machine[9], 0);
	const char *sysname = (const char *)user_stack + NAME;
	KTEST_EXPECT_EQ(t, memcmp(sysname, "Ombri", 6), 0);
}

void process_ids_from_user_space(struct ktest *t)
{
	static const u32 code[] = {
		a64_movz(8, 172), A64_SVC, a64_str_x0_x19(0), // getpid
		a64_movz(8, 173), A64_SVC, a64_str_x0_x19(1), // getppid
		a64_movz(8, 178), A64_SVC, a64_str_x0_x19(2), // gettid
		a64_movz(8, 156), a64_movz(0, 0), A64_SVC, a64_str_x0_x19(3), // getsid(0)
		a64_movz(8, 155), a64_movz(0, 0), A64_SVC, a64_str_x0_x19(4), // getpgid(0)
		A64_UDF,
	};
	memset(user_stack, 0xee, sizeof(user_stack));
	struct pt_regs in = {};
	in.regs[19] = USER_STACK;
	run_user(code, ARRAY_SIZE(code), in, false);
	u64 *r = user_results();
	KTEST_EXPECT_EQ(t, r[0], (u64)task_tgid_vnr(current));
	KTEST_EXPECT_EQ(t, r[1], (u64)task_tgid_vnr(current->real_parent));
	KTEST_EXPECT_EQ(t, r[2], (u64)task_pid_vnr(current));
	KTEST_EXPECT_EQ(t, r[3], (u64)pid_vnr(current->signal->pids[PIDTYPE_SID]));
	KTEST_EXPECT_EQ(t, r[4], (u64)task_pgrp_vnr(current));
	KTEST_EXPECT_EQ(t, r[0], 1);
}

// --- mount calls from user space ---

// A file system of the dentry-tree operations, as a program would mount it.
int ktestfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	static const struct tree_descr none[] = {{""}};
	return simple_fill_super(sb, 0x6b746673, none);
}
int ktestfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, ktestfs_fill_super); }
const struct fs_context_operations ktestfs_ops = {.get_tree = ktestfs_get_tree};
int ktestfs_init(struct fs_context *fc)
{
	fc->ops = &ktestfs_ops;
	return 0;
}
struct file_system_type ktestfs_type = {.name = "ktestfs", .init_fs_context = ktestfs_init, .kill_sb = kill_litter_super};

// Strings for the calls live in the user stack page; their user addresses follow.
u64 user_string(unsigned off, const char *s)
{
	memcpy((char *)user_stack + off, s, strlen(s) + 1);
	return USER_STACK + off;
}

long user_call(u64 nr, u64 a0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0)
{
	static const u32 code[] = {A64_SVC, A64_UDF};
	struct pt_regs in = {};
	in.regs[0] = a0;
	in.regs[1] = a1;
	in.regs[2] = a2;
	in.regs[3] = a3;
	in.regs[4] = a4;
	in.regs[8] = nr;
	return (long)run_user(code, 2, in, false).regs[0];
}

void mount_getcwd_pivot_expire(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, register_filesystem(&ktestfs_type), 0);
	struct path root;
	get_fs_root(current->fs, &root);
	kernel_mkdir(root.dentry, "kt");

	memset(user_stack, 0, sizeof(user_stack));
	u64 none = user_string(0x100, "none"), type = user_string(0x110, "ktestfs");
	u64 kt = user_string(0x120, "/kt"), a = user_string(0x130, "/kt/a"), b = user_string(0x140, "/kt/b");
	KTEST_EXPECT_EQ(t, user_call(__NR_mount, none, kt, type, 0, 0), 0);
	struct path ktp;
	if (kern_path("/kt", 0, &ktp)) {
		KTEST_EXPECT(t, !"/kt resolves");
		return;
	}
	KTEST_EXPECT(t, ktp.mnt != root.mnt);
	kernel_mkdir(ktp.dentry, "a");
	kernel_mkdir(ktp.dentry, "b");
	KTEST_EXPECT_EQ(t, user_call(__NR_mount, none, a, type, 0, 0), 0);
	KTEST_EXPECT_EQ(t, user_call(__NR_mount, none, b, type, 0, 0), 0);

	// The working directory as the program sees it.
	struct path old_pwd, apath;
	get_fs_pwd(current->fs, &old_pwd);
	KTEST_EXPECT_EQ(t, kern_path("/kt/a", 0, &apath), 0);
	set_fs_pwd(current->fs, &apath);
	u64 buf = USER_STACK + 0x800;
	KTEST_EXPECT_EQ(t, user_call(__NR_getcwd, buf, 64), 6);
	KTEST_EXPECT_EQ(t, strcmp((char *)user_stack + 0x800, "/kt/a"), 0);
	KTEST_EXPECT_EQ(t, user_call(__NR_getcwd, buf, 5), -ERANGE);

	// From a root that is itself a mount with a parent, the only fault left in asking to
	// pivot onto /a with the old root at /b is that /b does not lie below /a.
	set_fs_root(current->fs, &ktp);
	u64 ra = user_string(0x150, "/a"), rb = user_string(0x160, "/b");
	KTEST_EXPECT_EQ(t, user_call(__NR_pivot_root, ra, rb), -EINVAL);
	set_fs_root(current->fs, &root);

	// An idle mount goes on the second expiry request.
	KTEST_EXPECT_EQ(t, user_call(__NR_umount2, b, MNT_EXPIRE), -EAGAIN);
	KTEST_EXPECT_EQ(t, user_call(__NR_umount2, b, MNT_EXPIRE), 0);
	KTEST_EXPECT_EQ(t, user_call(__NR_umount2, b, MNT_EXPIRE), -EINVAL);

	set_fs_pwd(current->fs, &old_pwd);
	path_put(&old_pwd);
	path_put(&apath);
	path_put(&ktp);
	KTEST_EXPECT_EQ(t, user_call(__NR_umount2, a, 0), 0);
	KTEST_EXPECT_EQ(t, user_call(__NR_umount2, kt, MNT_DETACH), 0);
	path_put(&root);
}

const struct ktest_case mount_cases[] = {KTEST_CASE(mount_getcwd_pivot_expire), {}};

const struct ktest_case ident_cases[] = {
	KTEST_CASE(left_out_calls_are_enosys),
	KTEST_CASE(setresuid_drops_capabilities),
	KTEST_CASE(compat_sixteen_bit_ids),
	KTEST_CASE(compat_uname_machine),
	KTEST_CASE(process_ids_from_user_space),
	{},
};

const struct ktest_case null_cases[] = {KTEST_CASE(null_load), {}};
const struct ktest_case overflow_cases[] = {KTEST_CASE(stack_overflow), {}};
const struct ktest_case bug_cases[] = {KTEST_CASE(bug_hit), {}};
const struct ktest_case compat_sigill_cases[] = {KTEST_CASE(compat_bad_private_call), {}};


// Instructions per system-call round trip, against the floor of a bare SVC and ERET. The
// floor's table returns from every SVC at once and hands everything else to the real one.
extern "C" char bench_vectors[];
__asm__(".text\n"
	".balign 2048\n"
	".globl bench_vectors\n"
	"bench_vectors:\n"
	".irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15\n"
	".balign 128\n"
	".if \\slot == 8\n"
	"	mrs x10, esr_el1\n"
	"	lsr x10, x10, #26\n"
	"	cmp x10, #0x15\n"
	"	b.ne 1f\n"
	"	eret\n"
	"1:\n"
	".endif\n"
	"	b vectors + \\slot * 128\n"
	".endr\n");

constexpr u32 A64_SUBS_X9 = 0xf1000529, A64_BNE_BACK2 = 0x54ffffc1;

u64 instructions_for(unsigned long loops, bool floor)
{
	static const u32 code[] = {A64_SVC, A64_SUBS_X9, A64_BNE_BACK2, A64_UDF};
	struct pt_regs in = {};
	in.regs[8] = __NR_syscalls;
	in.regs[9] = loops;
	u64 vbar = read_sysreg(vbar_el1);
	if (floor) {
		write_sysreg((u64)bench_vectors, vbar_el1);
		isb();
	}
	u64 start = pmu_instructions();
	run_user(code, 4, in, false);
	u64 end = pmu_instructions();
	write_sysreg(vbar, vbar_el1);
	isb();
	return end - start;
}

void syscall_round_trip(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	// Two lengths: the difference leaves out the session's own entry and exit.
	constexpr unsigned long n = 1000;
	u64 full = (instructions_for(2 * n, false) - instructions_for(n, false)) / n;
	u64 floor = (instructions_for(2 * n, true) - instructions_for(n, true)) / n;
	KTEST_EXPECT(t, floor > 0 && full > floor);
	printk("# syscall round trip: %llu instructions, floor %llu, ratio %llu.%02llu\n", (unsigned long long)full,
	       (unsigned long long)floor, (unsigned long long)(floor ? full / floor : 0),
	       (unsigned long long)(floor ? (full * 100 / floor) % 100 : 0));
}

const struct ktest_case bench_cases[] = {KTEST_CASE(syscall_round_trip), {}};

} // namespace

KTEST_SUITE(entry, entry_cases);
KTEST_SUITE(ident, ident_cases);
KTEST_SUITE(mount_calls, mount_cases);
KTEST_SUITE(syscall_bench, bench_cases);
KTEST_SUITE(oops_null_panic, null_cases);
KTEST_SUITE(stack_overflow_panic, overflow_cases);
KTEST_SUITE(bug_panic, bug_cases);
KTEST_SUITE(compat_sigill_panic, compat_sigill_cases);
