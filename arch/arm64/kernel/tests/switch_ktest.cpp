// The thread switch and thread creation on the real processor, behind the scheduler's back:
// the test makes task records by hand, gives them their first registers with
// copy_thread_tls and switches to them and back with switch_to. Their first code is a
// stand-in for fork_return, which would finish a scheduler switch.
#include <asm/boot.h>
#include <asm/extable.h>
#include <asm/fpsimd.h>
#include <asm/neon.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/switch_to.h>
#include <asm/sysreg.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess_ttbr0.h>
#include <asm/preempt.h>
#include <asm/process_trace.h>
#include <ombri/cpu.h>
#include <ombri/delay.h>
#include <ombri/jiffies.h>
#include <ombri/notifier.h>
#include <ombri/reboot.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/irqflags.h>
#include <ombri/ktest.h>
#include <ombri/sched.h>
#include <ombri/scs.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <uapi/ombri/sched.h>

#include "../../mm/context.h"
#include <asm/processor.h>
#include <asm/spectre.h>
#include <ombri/notifier.h>
#include <ombri/smp_ipi.h>
#include <ombri/zrm_rtb.h>
#include "pmu_count.h"

extern "C" {
u64 switch_test_read_d0(void);
void switch_test_write_d0(u64 v);
void handmade_task_entry(void);
}

// The first code of a hand-made task: the thread function in x19 with x20, as fork_return
// calls it, but without finishing a scheduler switch that never started.
__asm__(".text\n"
	".balign 4\n"
	".globl handmade_task_entry\n"
	"handmade_task_entry:\n"
	"	mov x0, x20\n"
	"	blr x19\n"
	"	brk #0x800\n");

__asm__(".text\n"
	".arch_extension fp\n"
	".balign 4\n"
	".globl switch_test_read_d0\n"
	"switch_test_read_d0:\n"
	"	fmov x0, d0\n"
	"	ret\n"
	".globl switch_test_write_d0\n"
	"switch_test_write_d0:\n"
	"	fmov d0, x0\n"
	"	ret\n");

namespace {

constexpr int NTASKS = 3;
// Every task stack lies at twice its size in alignment, as the entry code's overflow check
// expects.
struct alignas(2 * THREAD_SIZE) test_stack {
	u8 bytes[THREAD_SIZE];
};
test_stack task_stacks[NTASKS];
struct task_struct tasks[NTASKS];

// What a test task saw while it ran.
struct seen {
	struct task_struct *back; // where it switches to when it has looked
	struct task_struct *other; // the ping-pong partner, if any
	unsigned long rounds;      // ping-pong switches to make before going back
	int runs;
	struct task_struct *current_task;
	struct task_struct *entry_task;
	unsigned long sp;
	u64 contextidr;
	u64 tpidr, tpidrro;
	u64 set_tpidr; // written into TPIDR_EL0 before it switches away
	void *scs_field;
	u64 d0, set_d0;
	bool foreign; // the switch left TIF_FOREIGN_FPSTATE set
	unsigned long daif;
};

// In the locks' text, as the scheduler's own functions will be, so that the wait channel
// of a task switched out here is its caller.
__lockfunc struct task_struct *switch_now(struct task_struct *next)
{
	unsigned long flags = arch_local_irq_save();
	struct task_struct *last;
	switch_to(current, next, last);
	arch_local_irq_restore(flags);
	return last;
}

struct task_struct *make_task(int i, int (*fn)(void *), void *arg)
{
	struct task_struct *p = &tasks[i];
	if (p->thread_info.scs_base)
		scs_release(p);
	memset(p, 0, sizeof(*p));
	p->thread_info = init_task.thread_info;
	p->thread_info.flags = 0;
	p->thread_info.addr_limit = KERNEL_DS;
	p->stack = task_stacks[i].bytes;
	p->stack_refcount = 1;
	p->flags = PF_KTHREAD;
	p->pid = 1000 + i;
	p->state = TASK_RUNNING;
	if (scs_prepare(p, 0))
		return nullptr;
	memset(p->stack, 0, THREAD_SIZE);
	copy_thread_tls(0, (unsigned long)fn, (unsigned long)arg, p, 0);
	p->thread.cpu_context.pc = (unsigned long)handmade_task_entry;
	return p;
}

int looker(void *arg)
{
	seen *s = static_cast<seen *>(arg);
	for (;;) {
		s->runs++;
		s->current_task = current;
		s->entry_task = __this_cpu_read(__entry_task);
		s->sp = (unsigned long)__builtin_frame_address(0);
		s->contextidr = read_sysreg(contextidr_el1);
		s->tpidr = read_sysreg(tpidr_el0);
		s->tpidrro = read_sysreg(tpidrro_el0);
		s->scs_field = current->thread_info.shadow_call_stack;
		s->daif = arch_local_save_flags();
		s->d0 = switch_test_read_d0();
		switch_test_write_d0(s->set_d0);
		write_sysreg(s->set_tpidr, tpidr_el0);
		switch_now(s->back);
	}
}

// A hand-made task that runs fn with s and switches back to the caller; NULL (and a failed
// case) when it cannot be made.
struct task_struct *make_watched(struct ktest *t, int i, int (*fn)(void *), seen *s)
{
	s->back = current;
	struct task_struct *p = make_task(i, fn, s);
	KTEST_EXPECT(t, p);
	return p;
}

bool on_stack(const struct task_struct *p, unsigned long sp)
{
	return sp >= (unsigned long)p->stack && sp < (unsigned long)p->stack + THREAD_SIZE;
}

void first_run_and_resume(struct ktest *t)
{
	struct task_struct *self = current;
	seen s = {};
	s.set_tpidr = 0x3333;
	struct task_struct *child = make_watched(t, 0, looker, &s);
	if (!child)
		return;
	child->thread.uw.tp_value = 0x1111;
	write_sysreg(0x2222, tpidr_el0);
	write_sysreg(0x9999, tpidrro_el0);

	struct task_struct *last = switch_now(child);
	KTEST_EXPECT_EQ(t, last, child);
	KTEST_EXPECT_EQ(t, s.runs, 1);
	KTEST_EXPECT_EQ(t, s.current_task, child);
	KTEST_EXPECT_EQ(t, s.entry_task, child);
	KTEST_EXPECT(t, on_stack(child, s.sp));
	KTEST_EXPECT_EQ(t, s.contextidr, 1000);
	KTEST_EXPECT_EQ(t, s.tpidr, 0x1111);
	KTEST_EXPECT_EQ(t, s.tpidrro, 0);
	// A running task's shadow stack lives in x18; the field holds it only while switched out.
	KTEST_EXPECT_EQ(t, s.scs_field, nullptr);
	// The switch itself runs and resumes with interrupts off.
	KTEST_EXPECT(t, s.daif & PSR_I_BIT);

	KTEST_EXPECT_EQ(t, current, self);
	// The running CPU's record, read where the task cannot move off that CPU.
	preempt_disable();
	struct task_struct *entry_task = __this_cpu_read(__entry_task);
	preempt_enable();
	KTEST_EXPECT_EQ(t, entry_task, self);
	KTEST_EXPECT_EQ(t, read_sysreg(contextidr_el1), (u64)(u32)self->pid);
	KTEST_EXPECT_EQ(t, read_sysreg(tpidr_el0), 0x2222);
	KTEST_EXPECT_EQ(t, child->thread.uw.tp_value, 0x3333);
	KTEST_EXPECT(t, child->thread_info.shadow_call_stack != nullptr);
	KTEST_EXPECT(t, on_stack(child, child->thread.cpu_context.sp));

	// The second time the task resumes where it switched away, not at its entry.
	s.set_tpidr = 0x4444;
	KTEST_EXPECT_EQ(t, switch_now(child), child);
	KTEST_EXPECT_EQ(t, s.runs, 2);
	KTEST_EXPECT_EQ(t, s.tpidr, 0x3333);
	KTEST_EXPECT_EQ(t, child->thread.uw.tp_value, 0x4444);
	KTEST_EXPECT_EQ(t, read_sysreg(tpidr_el0), 0x2222);
	write_sysreg(0, tpidr_el0);
}

void compat_task_tls(struct ktest *t)
{
	seen s = {};
	s.set_tpidr = 0x6666;
	struct task_struct *child = make_watched(t, 0, looker, &s);
	if (!child)
		return;
	set_ti_thread_flag(&child->thread_info, TIF_32BIT);
	child->thread.uw.tp_value = 0x4444;
	child->thread.uw.tp2_value = 0x5555;
	write_sysreg(0x2222, tpidr_el0);

	switch_now(child);
	// A 32-bit task sees its read-only thread pointer in TPIDRRO_EL0 and keeps TPIDR_EL0 apart.
	KTEST_EXPECT_EQ(t, s.tpidrro, 0x4444);
	KTEST_EXPECT_EQ(t, s.tpidr, 0x5555);
	KTEST_EXPECT_EQ(t, child->thread.uw.tp2_value, 0x6666);
	KTEST_EXPECT_EQ(t, child->thread.uw.tp_value, 0x4444);
	KTEST_EXPECT_EQ(t, read_sysreg(tpidr_el0), 0x2222);
	KTEST_EXPECT_EQ(t, read_sysreg(tpidrro_el0), 0);
	write_sysreg(0, tpidr_el0);
}

int ping_pong(void *arg)
{
	seen *s = static_cast<seen *>(arg);
	for (;;) {
		s->runs++;
		if ((unsigned long)s->runs >= s->rounds)
			switch_now(s->back);
		else
			switch_now(s->other);
	}
}

void two_tasks_alternate(struct ktest *t)
{
	seen a = {}, b = {};
	struct task_struct *ta = make_task(0, ping_pong, &a);
	struct task_struct *tb = make_task(1, ping_pong, &b);
	KTEST_EXPECT(t, ta && tb);
	if (!ta || !tb)
		return;
	a.other = tb;
	b.other = ta;
	a.back = b.back = current;
	a.rounds = b.rounds = 1000;
	struct task_struct *last = switch_now(ta);
	// a ran its 1000th time after b's 999th and came back.
	KTEST_EXPECT_EQ(t, last, ta);
	KTEST_EXPECT_EQ(t, a.runs, 1000);
	KTEST_EXPECT_EQ(t, b.runs, 999);
}

// A task with user state as the return to user space treats it: its registers are loaded
// on the way out when the switch found them foreign, and only then.
int user_looker(void *arg)
{
	seen *s = static_cast<seen *>(arg);
	for (;;) {
		s->runs++;
		s->foreign = test_thread_flag(TIF_FOREIGN_FPSTATE);
		if (s->foreign)
			fpsimd_restore_current_state();
		s->d0 = switch_test_read_d0();
		switch_test_write_d0(s->set_d0);
		switch_now(s->back);
	}
}

// Each task sees only its own FP state; one that comes back to the CPU it left, with nobody
// using the registers since, skips the reload; a kernel-mode NEON section in between makes
// it reload, and its state was saved before the section clobbered the registers.
void fp_state_per_user_task(struct ktest *t)
{
	seen a = {}, b = {};
	struct task_struct *ta = make_task(0, user_looker, &a);
	struct task_struct *tb = make_task(1, user_looker, &b);
	KTEST_EXPECT(t, ta && tb);
	if (!ta || !tb)
		return;
	a.back = b.back = current;
	ta->thread.uw.fpsimd_state.vregs[0] = 0xa;
	tb->thread.uw.fpsimd_state.vregs[0] = 0xb;
	a.set_d0 = 0xaa;
	b.set_d0 = 0xbb;
	switch_now(ta);
	switch_now(tb);
	KTEST_EXPECT(t, a.foreign && b.foreign);
	KTEST_EXPECT_EQ(t, a.d0, 0xa);
	KTEST_EXPECT_EQ(t, b.d0, 0xb);
	switch_now(ta);
	KTEST_EXPECT(t, a.foreign);
	KTEST_EXPECT_EQ(t, a.d0, 0xaa);
	KTEST_EXPECT_EQ(t, (u64)tb->thread.uw.fpsimd_state.vregs[0], 0xbb);

	// This kernel thread leaves the registers alone: ta's state stays live.
	a.set_d0 = 0xa2;
	switch_now(ta);
	KTEST_EXPECT(t, !a.foreign);
	KTEST_EXPECT_EQ(t, a.d0, 0xaa);

	kernel_neon_begin();
	switch_test_write_d0(0x5eed);
	kernel_neon_end();
	KTEST_EXPECT_EQ(t, (u64)ta->thread.uw.fpsimd_state.vregs[0], 0xa2);
	switch_now(ta);
	KTEST_EXPECT(t, a.foreign);
	KTEST_EXPECT_EQ(t, a.d0, 0xa2);

	// The hand-made tasks' records are reused: leave this CPU's registers owned by nobody.
	kernel_neon_begin();
	kernel_neon_end();
}

void new_kernel_thread_registers(struct ktest *t)
{
	struct task_struct *p = &tasks[2];
	memset(p, 0, sizeof(*p));
	p->stack = task_stacks[2].bytes;
	p->flags = PF_KTHREAD;
	memset(task_pt_regs(p), 0xff, sizeof(struct pt_regs));
	memset(&p->thread, 0xff, sizeof(p->thread));
	KTEST_EXPECT_EQ(t, copy_thread_tls(CLONE_FS, 0x1234, 0x5678, p, 0), 0);

	struct pt_regs *regs = task_pt_regs(p);
	// Kernel threads run with the kernel's address limit, which UAO carries where it exists.
	KTEST_EXPECT_EQ(t, regs->pstate, PSR_MODE_EL1h | (cpus_have_const_cap(ARM64_HAS_UAO) ? PSR_UAO_BIT : 0));
	bool zero = true;
	for (unsigned i = 0; i < 31; i++)
		zero &= regs->regs[i] == 0;
	KTEST_EXPECT(t, zero && regs->sp == 0 && regs->pc == 0 && regs->syscallno == 0);
	const struct cpu_context &c = p->thread.cpu_context;
	KTEST_EXPECT_EQ(t, c.x19, 0x1234);
	KTEST_EXPECT_EQ(t, c.x20, 0x5678);
	KTEST_EXPECT_EQ(t, c.x21 | c.x22 | c.x28 | c.fp, 0);
	KTEST_EXPECT_EQ(t, c.pc, (unsigned long)fork_return);
	KTEST_EXPECT_EQ(t, c.sp, (unsigned long)regs);
	KTEST_EXPECT_EQ(t, p->thread.fpsimd_cpu, NR_CPUS);
	KTEST_EXPECT_EQ(t, p->thread.debug.suspended_step, 0);
	KTEST_EXPECT_EQ(t, p->thread.debug.hbp_break[0], nullptr);
	KTEST_EXPECT_EQ(t, p->thread.debug.hbp_watch[ARM_MAX_WRP - 1], nullptr);
}

// A user child starts from its parent's registers: x0 = 0, the stack argument as SP (x13 for
// a 32-bit child), the parent's live TPIDR_EL0 in its TLS slot and CLONE_SETTLS in tp_value.
void new_user_thread_registers(struct ktest *t)
{
	struct case_ {
		bool compat;
		unsigned long stack;
		unsigned long flags;
	};
	static const case_ cases[] = {
		{false, 0, 0},
		{false, 0x7000, 0},
		{false, 0x7000, CLONE_SETTLS},
		{true, 0, 0},
		{true, 0x7000, CLONE_SETTLS},
	};
	struct pt_regs *parent = current_pt_regs();
	struct pt_regs saved = *parent;
	for (unsigned i = 0; i < 31; i++)
		parent->regs[i] = 0x100 + i;
	parent->sp = 0xfff0;
	parent->pc = 0x400000;
	parent->pstate = PSR_MODE_EL0t;

	for (const case_ &c : cases) {
		struct task_struct *p = &tasks[2];
		memset(p, 0, sizeof(*p));
		p->stack = task_stacks[2].bytes;
		if (c.compat)
			set_ti_thread_flag(&p->thread_info, TIF_32BIT);
		p->thread.uw.tp_value = 0xdead;
		p->thread.uw.tp2_value = 0xdead;
		write_sysreg(0x7777, tpidr_el0);
		KTEST_EXPECT_EQ(t, copy_thread_tls(c.flags, c.stack, 0, p, 0x8888), 0);
		struct pt_regs *regs = task_pt_regs(p);
		KTEST_EXPECT_EQ(t, regs->regs[0], 0);
		KTEST_EXPECT_EQ(t, regs->regs[1], 0x101);
		KTEST_EXPECT_EQ(t, regs->pc, 0x400000);
		unsigned long want_sp = c.stack ? c.stack : (c.compat ? 0x10d : 0xfff0);
		KTEST_EXPECT_EQ(t, c.compat ? regs->regs[13] : regs->sp, want_sp);
		KTEST_EXPECT_EQ(t, c.compat ? p->thread.uw.tp2_value : p->thread.uw.tp_value,
				(c.flags & CLONE_SETTLS) && !c.compat ? 0x8888 : 0x7777);
		if (c.compat)
			KTEST_EXPECT_EQ(t, p->thread.uw.tp_value, (c.flags & CLONE_SETTLS) ? 0x8888 : 0xdead);
		KTEST_EXPECT_EQ(t, p->thread.cpu_context.x19, 0);
		KTEST_EXPECT_EQ(t, p->thread.cpu_context.pc, (unsigned long)fork_return);
	}
	*parent = saved;
	write_sysreg(0, tpidr_el0);
}

void tls_preserve_reads_the_register(struct ktest *t)
{
	struct thread_struct saved = current->thread;
	write_sysreg(0xabcd, tpidr_el0);
	tls_preserve_current_state();
	KTEST_EXPECT_EQ(t, current->thread.uw.tp_value, 0xabcd);
	current->thread = saved;
	write_sysreg(0, tpidr_el0);
}

void tagged_addr_control(struct ktest *t)
{
	struct case_ {
		int disabled;
		bool compat;
		unsigned long arg;
		long want;
		long flag_after; // the control as read back; -1 for a 32-bit task
	};
	static const case_ cases[] = {
		{0, false, 1, 0, 1},
		{0, false, 0, 0, 0},
		{0, false, 2, -EINVAL, 0},
		{0, false, 3, -EINVAL, 0},
		{1, false, 1, -EINVAL, 0},
		{1, false, 0, 0, 0},
		{0, true, 0, -EINVAL, -EINVAL},
	};
	unsigned long flags = current->thread_info.flags;
	for (const case_ &c : cases) {
		tagged_addr_disabled = c.disabled;
		clear_thread_flag(TIF_TAGGED_ADDR);
		if (c.compat)
			set_thread_flag(TIF_32BIT);
		KTEST_EXPECT_EQ(t, set_tagged_addr_ctrl(c.arg), c.want);
		KTEST_EXPECT_EQ(t, get_tagged_addr_ctrl(), c.flag_after);
		clear_thread_flag(TIF_32BIT);
	}
	tagged_addr_disabled = 0;
	current->thread_info.flags = flags;
}

void align_stack_bounds(struct ktest *t)
{
	bool ok = true;
	for (unsigned long sp = 0x7fff0000; sp < 0x7fff0000 + 64 * 37; sp += 37) {
		unsigned long r = arch_align_stack(sp);
		ok &= r <= sp && (r & 15) == 0 && sp - r < 4096 + 16;
	}
	KTEST_EXPECT(t, ok);
	unsigned int pers = current->personality;
	current->personality |= 0x0040000; // ADDR_NO_RANDOMIZE
	KTEST_EXPECT_EQ(t, arch_align_stack(0x7fff0123), 0x7fff0120);
	current->personality = pers;
}

void wait_channel(struct ktest *t)
{
	seen s = {};
	struct task_struct *child = make_watched(t, 0, looker, &s);
	if (!child)
		return;
	switch_now(child);
	KTEST_EXPECT_EQ(t, get_wchan(nullptr), 0);
	KTEST_EXPECT_EQ(t, get_wchan(current), 0);
	// A task that is runnable is not waiting on anything.
	KTEST_EXPECT_EQ(t, get_wchan(child), 0);
	child->state = TASK_INTERRUPTIBLE;
	unsigned long w = get_wchan(child);
	// The switch was called from the task's own function.
	KTEST_EXPECT(t, w > (unsigned long)looker && w < (unsigned long)looker + 512);
}

// An address space of one user page at USER_PAGE holding `tag`.
constexpr unsigned long USER_PAGE = 0x400000;

struct test_mm {
	struct mm_struct mm;
	u64 *l2, *l3, *page;
};

u64 *zeroed_table() { return (u64 *)get_zeroed_page(GFP_KERNEL); }

bool make_mm(test_mm *t, u32 tag)
{
	constexpr u64 user_data = 3 | (4 << 2) | (1 << 6) | (3 << 8) | (1 << 10) | (1 << 11) | (3UL << 53);
	t->mm.pgd = zeroed_table();
	t->l2 = zeroed_table();
	t->l3 = zeroed_table();
	t->page = zeroed_table();
	atomic64_set(&t->mm.context.id, 0);
	if (!t->mm.pgd || !t->l2 || !t->l3 || !t->page)
		return false;
	*(u32 *)t->page = tag;
	t->mm.pgd[0] = virt_to_phys(t->l2) | 3;
	t->l2[(USER_PAGE >> 21) & 511] = virt_to_phys(t->l3) | 3;
	t->l3[(USER_PAGE >> 12) & 511] = virt_to_phys(t->page) | user_data;
	dsb(ishst);
	return true;
}

void free_mm(test_mm *t)
{
	u64 *tables[] = {t->mm.pgd, t->l2, t->l3, t->page};
	for (u64 *p : tables)
		if (p)
			free_page((unsigned long)p);
}

struct mm_seen {
	struct task_struct *back;
	int err;
	u32 value;
	u64 ttbr0_field;
};

int user_page_reader(void *arg)
{
	mm_seen *s = static_cast<mm_seen *>(arg);
	for (;;) {
		s->ttbr0_field = current->thread_info.ttbr0;
		s->err = user_read_u32(USER_PAGE, &s->value);
		switch_now(s->back);
	}
}

// Each task reads its own address space at the same user address after the switch, by
// whichever way this CPU installs user tables: from the task's thread_info.ttbr0 on a CPU
// without PAN, straight into TTBR0 on one with it.
void address_space_follows_the_switch(struct ktest *t)
{
	test_mm a = {}, b = {};
	mm_seen sa = {}, sb = {};
	sa.back = sb.back = current;
	struct task_struct *ta = make_task(0, user_page_reader, &sa);
	struct task_struct *tb = make_task(1, user_page_reader, &sb);
	bool ok = ta && tb && make_mm(&a, 0xaaaa) && make_mm(&b, 0xbbbb) && asid_allocator_init() == 0;
	KTEST_EXPECT(t, ok);
	if (ok) {
		// Readers of user memory run with the user limit (with UAO the kernel's would turn
		// their unprivileged loads into privileged ones, which PAN refuses).
		ta->thread_info.addr_limit = tb->thread_info.addr_limit = USER_DS;
		unsigned long flags = arch_local_irq_save();
		switch_mm(nullptr, &a.mm, ta);
		arch_local_irq_restore(flags);
		switch_now(ta);
		flags = arch_local_irq_save();
		switch_mm(&a.mm, &b.mm, tb);
		arch_local_irq_restore(flags);
		switch_now(tb);
		KTEST_EXPECT_EQ(t, sa.err, 0);
		KTEST_EXPECT_EQ(t, sa.value, 0xaaaa);
		KTEST_EXPECT_EQ(t, sb.err, 0);
		KTEST_EXPECT_EQ(t, sb.value, 0xbbbb);

		u64 asid_a = (u64)atomic64_read(&a.mm.context.id) & 0xffff;
		u64 asid_b = (u64)atomic64_read(&b.mm.context.id) & 0xffff;
		KTEST_EXPECT(t, asid_a && asid_b && asid_a != asid_b);
		if (system_uses_ttbr0_pan()) {
			KTEST_EXPECT_EQ(t, sa.ttbr0_field, virt_to_phys(a.mm.pgd) | asid_a << 48);
			KTEST_EXPECT_EQ(t, sb.ttbr0_field, virt_to_phys(b.mm.pgd) | asid_b << 48);
		} else {
			// With CnP the table's address carries the common-not-private bit.
			KTEST_EXPECT_EQ(t, read_sysreg(ttbr0_el1) & ~(TTBR_ASID_MASK | 1), virt_to_phys(b.mm.pgd));
		}

		// Back to the first: its ASID is still live, its table comes back.
		sa.value = 0;
		flags = arch_local_irq_save();
		switch_mm(&b.mm, &a.mm, ta);
		arch_local_irq_restore(flags);
		switch_now(ta);
		KTEST_EXPECT_EQ(t, sa.value, 0xaaaa);

		// A task without an address space of its own reaches no user memory.
		flags = arch_local_irq_save();
		switch_mm(&a.mm, nullptr, current);
		arch_local_irq_restore(flags);
		u32 v;
		KTEST_EXPECT_EQ(t, user_read_u32(USER_PAGE, &v), -EFAULT);
	}
	free_mm(&a);
	free_mm(&b);
}

// The speculative-store-bypass bit goes into the saved PSTATE of a user frame only, and not
// for a task that asked for the mitigation.
void ssbs_on_user_frames(struct ktest *t)
{
	struct case_ {
		bool kthread;
		bool ssbd;
		u64 pstate;
		u64 want;
	};
	static const case_ cases[] = {
		{false, false, PSR_MODE_EL0t, PSR_MODE_EL0t | (1UL << 12)},
		{false, false, PSR_AA32_MODE_USR, PSR_AA32_MODE_USR | (1UL << 23)},
		{false, true, PSR_MODE_EL0t, PSR_MODE_EL0t},
		{false, false, PSR_MODE_EL1h, PSR_MODE_EL1h},
		{true, false, PSR_MODE_EL0t, PSR_MODE_EL0t},
	};
	for (const case_ &c : cases) {
		seen s = {};
		struct task_struct *p = make_watched(t, 0, looker, &s);
		if (!p)
			return;
		if (!c.kthread)
			p->flags &= ~PF_KTHREAD;
		if (c.ssbd)
			set_ti_thread_flag(&p->thread_info, TIF_SSBD);
		task_pt_regs(p)->pstate = c.pstate;
		switch_now(p);
		// A CPU with SSBS keeps the bit per task itself: the frame is left as it was.
		KTEST_EXPECT_EQ(t, task_pt_regs(p)->pstate, cpus_have_const_cap(ARM64_SSBS) ? c.pstate : c.want);
	}
}

void task_copy_drops_sve_buffer(struct ktest *t)
{
	struct task_struct *src = &tasks[1], *dst = &tasks[2];
	memset(src, 0, sizeof(*src));
	src->pid = 77;
	src->thread.uw.tp_value = 0x1234;
	src->thread.sve_state = src; // any non-null buffer
	set_ti_thread_flag(&src->thread_info, TIF_SVE);
	set_ti_thread_flag(&src->thread_info, TIF_32BIT);
	KTEST_EXPECT_EQ(t, arch_task_copy(dst, src), 0);
	KTEST_EXPECT_EQ(t, dst->pid, 77);
	KTEST_EXPECT_EQ(t, dst->thread.uw.tp_value, 0x1234);
	KTEST_EXPECT_EQ(t, dst->thread.sve_state, nullptr);
	KTEST_EXPECT(t, !test_ti_thread_flag(&dst->thread_info, TIF_SVE));
	KTEST_EXPECT(t, test_ti_thread_flag(&dst->thread_info, TIF_32BIT));
	KTEST_EXPECT_EQ(t, src->thread.sve_state, src);
	memset(src, 0, sizeof(*src));
	memset(dst, 0, sizeof(*dst));
}

// Exec's reset: TLS registers and slots cleared (TPIDRRO_EL0 too for a 32-bit task), user FP
// state zeroed, tagged addresses off.
int exec_resetter(void *arg)
{
	seen *s = static_cast<seen *>(arg);
	write_sysreg(0x1111, tpidr_el0);
	write_sysreg(0x2222, tpidrro_el0);
	current->thread.uw.tp_value = 0x2222;
	set_thread_flag(TIF_TAGGED_ADDR);
	switch_test_write_d0(0x55);
	flush_thread();
	// The zeroed state reaches the registers on the way back to user space.
	s->foreign = test_thread_flag(TIF_FOREIGN_FPSTATE);
	fpsimd_restore_current_state();
	s->tpidr = read_sysreg(tpidr_el0);
	s->tpidrro = read_sysreg(tpidrro_el0);
	s->d0 = switch_test_read_d0();
	s->runs = test_thread_flag(TIF_TAGGED_ADDR);
	switch_now(s->back);
	return 0;
}

void exec_resets_thread_state(struct ktest *t)
{
	for (int compat = 0; compat < 2; compat++) {
		seen s = {};
		struct task_struct *p = make_watched(t, 0, exec_resetter, &s);
		if (!p)
			return;
		p->flags &= ~PF_KTHREAD;
		if (compat)
			set_ti_thread_flag(&p->thread_info, TIF_32BIT);
		p->thread.uw.fpsimd_state.vregs[0] = 0x77;
		switch_now(p);
		KTEST_EXPECT_EQ(t, s.tpidr, 0);
		KTEST_EXPECT_EQ(t, s.tpidrro, compat ? 0 : 0x2222);
		// A 32-bit task's read-only pointer is reset; a 64-bit one's slot saved the zeroed register.
		KTEST_EXPECT_EQ(t, p->thread.uw.tp_value, 0);
		KTEST_EXPECT(t, s.foreign);
		KTEST_EXPECT_EQ(t, s.d0, 0);
		KTEST_EXPECT_EQ(t, s.runs, 0);
	}
}

struct idle_events {
	unsigned int enter, exit, bad;
	unsigned long notes[4];
	unsigned int nnotes;
};

// Only the test's own idle calls count: the idle loop runs too whenever the test task
// sleeps (in an allocation, on a lock), on this CPU or another.
void count_idle(void *data, unsigned int state, unsigned int cpu)
{
	idle_events *e = static_cast<idle_events *>(data);
	if (is_idle_task(current))
		return;
	if (cpu != raw_smp_processor_id())
		e->bad++;
	else if (state == 1)
		e->enter++;
	else if (state == PWR_EVENT_EXIT && e->enter == e->exit + 1)
		e->exit++;
	else
		e->bad++;
}

idle_events *noted_events;
int note_idle(struct notifier_block *, unsigned long action, void *data)
{
	if (is_idle_task(current))
		return NOTIFY_OK;
	if (noted_events->nnotes < 4 && !data)
		noted_events->notes[noted_events->nnotes++] = action;
	return NOTIFY_OK;
}

// The idle entry waits for an interrupt with interrupts masked, so that one arriving just
// before the wait still ends it, and returns with them enabled. The tick ends the wait.
void idle_waits_for_the_tick(struct ktest *t)
{
	idle_events e = {};
	noted_events = &e;
	struct notifier_block nb = {note_idle, nullptr, 0};
	idle_notifier_register(&nb);
	KTEST_EXPECT_EQ(t, register_trace_cpu_idle(count_idle, &e), 0);

	// Any interrupt ends a wait (another CPU's IPI as well): the CPU idles at least three
	// times and until the tick has come. As in the idle loop, the task stays on its CPU
	// from each entry to its exit: a wake-up's preemption in between would move the exit.
	u64 start = jiffies_64;
	unsigned int idles = 0;
	preempt_disable();
	do {
		local_irq_disable();
		arch_cpu_idle_enter();
		arch_cpu_idle();
		KTEST_EXPECT(t, !irqs_disabled());
		arch_cpu_idle_exit();
		idles++;
	} while ((idles < 3 || jiffies_64 == start) && idles < 100000);
	preempt_enable();
	KTEST_EXPECT(t, jiffies_64 > start);
	unregister_trace_cpu_idle(count_idle, &e);
	idle_notifier_unregister(&nb);
	KTEST_EXPECT_EQ(t, e.enter, idles);
	KTEST_EXPECT_EQ(t, e.exit, idles);
	KTEST_EXPECT_EQ(t, e.bad, 0);
	KTEST_EXPECT_EQ(t, e.nnotes, 4);
	KTEST_EXPECT_EQ(t, e.notes[0], IDLE_START);
	KTEST_EXPECT_EQ(t, e.notes[1], IDLE_END);
}

int idle_starts, idle_ends;
int count_idle_notes(struct notifier_block *, unsigned long action, void *)
{
	__atomic_fetch_add(action == IDLE_START ? &idle_starts : &idle_ends, 1, __ATOMIC_RELAXED);
	return NOTIFY_OK;
}
// Static: another CPU may still be walking the chain through it after it is unregistered.
struct notifier_block idle_counter = {count_idle_notes, nullptr, 0};

// While the test task sleeps its CPU runs the idle loop, which brackets every idle period
// with the platform's idle start and end. A sleep on a loaded host may find its timer
// expired before the task is off the CPU, so the test sleeps until a period was seen.
void idle_loop_notifies_idle_periods(struct ktest *t)
{
	idle_starts = idle_ends = 0;
	idle_notifier_register(&idle_counter);
	unsigned long end = jiffies + 5 * HZ;
	do
		msleep(20);
	while (!__atomic_load_n(&idle_starts, __ATOMIC_RELAXED) && time_before(jiffies, end));
	idle_notifier_unregister(&idle_counter);
	int starts = __atomic_load_n(&idle_starts, __ATOMIC_RELAXED);
	int ends = __atomic_load_n(&idle_ends, __ATOMIC_RELAXED);
	KTEST_EXPECT(t, starts >= 1);
	// A CPU may be inside a period when the counter joins or leaves the chain.
	KTEST_EXPECT(t, ends >= starts - (int)num_online_cpus() && ends <= starts + (int)num_online_cpus());
}

const struct ktest_case switch_cases[] = {
	KTEST_CASE(first_run_and_resume),
	KTEST_CASE(compat_task_tls),
	KTEST_CASE(two_tasks_alternate),
	KTEST_CASE(fp_state_per_user_task),
	KTEST_CASE(new_kernel_thread_registers),
	KTEST_CASE(new_user_thread_registers),
	KTEST_CASE(tls_preserve_reads_the_register),
	KTEST_CASE(tagged_addr_control),
	KTEST_CASE(align_stack_bounds),
	KTEST_CASE(wait_channel),
	KTEST_CASE(address_space_follows_the_switch),
	KTEST_CASE(ssbs_on_user_frames),
	KTEST_CASE(task_copy_drops_sve_buffer),
	KTEST_CASE(exec_resets_thread_state),
	KTEST_CASE(idle_waits_for_the_tick),
	KTEST_CASE(idle_loop_notifies_idle_periods),
	{},
};

// A switch to a task whose shadow stack has lost its end marker stops the machine.
void corrupted_shadow_stack(struct ktest *t)
{
	seen s = {};
	struct task_struct *child = make_watched(t, 0, looker, &s);
	if (!child)
		return;
	((unsigned long *)child->thread_info.scs_base)[SCS_SIZE / sizeof(unsigned long) - 1] = 0;
	switch_now(child);
	ktest_fail(t, __FILE__, __LINE__, "the switch went ahead");
}

const struct ktest_case scs_cases[] = {KTEST_CASE(corrupted_shadow_stack), {}};

// A restart runs the restart handlers by priority with the restart kind and the command;
// the firmware's (PSCI's) resets the machine, which ends the run.
int note_restart(struct notifier_block *, unsigned long mode, void *cmd)
{
	printk("# restart handler: mode %lu cmd %s\n", mode, (const char *)cmd);
	return NOTIFY_DONE;
}

void restart_runs_the_handlers(struct ktest *t)
{
	static struct notifier_block nb = {note_restart, nullptr, 200};
	register_restart_handler(&nb);
	char cmd[] = "ktest";
	machine_restart(cmd);
	ktest_fail(t, __FILE__, __LINE__, "the machine did not restart");
}

const struct ktest_case restart_cases[] = {KTEST_CASE(restart_runs_the_handlers), {}};

// The cost of the switch alone: two tasks hand the CPU to each other directly, with no
// scheduler in between. Instructions per switch from the difference of two run lengths
// (exact under icount); switches per second from the counter (the host's speed under TCG).
u64 ping_pong_run(unsigned long rounds)
{
	seen a = {}, b = {};
	struct task_struct *ta = make_task(0, ping_pong, &a);
	struct task_struct *tb = make_task(1, ping_pong, &b);
	if (!ta || !tb)
		return 0;
	a.other = tb;
	b.other = ta;
	a.back = b.back = current;
	a.rounds = b.rounds = rounds;
	u64 start = pmu_instructions();
	switch_now(ta);
	return pmu_instructions() - start;
}

void raw_switch_cost(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	constexpr unsigned long n = 2000;
	// 2n - 1 switches between the tasks in a run of n rounds each.
	u64 per_switch = (ping_pong_run(2 * n) - ping_pong_run(n)) / (2 * n);
	u64 freq = read_sysreg(cntfrq_el0);
	u64 t0 = read_sysreg(cntvct_el0);
	ping_pong_run(n);
	u64 ticks = read_sysreg(cntvct_el0) - t0;
	// Without icount QEMU's PMU may count nothing; the runner checks the figure it wants.
	KTEST_EXPECT(t, ticks > 0);
	printk("# raw switch: %llu instructions per switch, %llu switches per second\n",
	       (unsigned long long)per_switch, (unsigned long long)(ticks ? (2 * n - 1) * freq / ticks : 0));
}

const struct ktest_case bench_cases[] = {KTEST_CASE(raw_switch_cost), {}};

} // namespace

KTEST_SUITE(switch, switch_cases);
KTEST_SUITE(switch_bench, bench_cases);
KTEST_SUITE(switch_scs_panic, scs_cases);
KTEST_SUITE(machine_restart_ends_run, restart_cases);
