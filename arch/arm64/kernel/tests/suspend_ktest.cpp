// CPU suspend on QEMU: a finisher that returns has failed, and the call says so; a CPU that
// really loses its context (the firmware powers it off, another CPU powers it on again at
// the resume entry) comes back in the same call with its translation, PAN and UAO, and
// takes its timer and interrupts again.
#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <asm/suspend.h>
#include <asm/sysreg.h>
#include <asm/thread_info.h>
#include <asm/uaccess_ttbr0.h>
#include <ombri/cpu_logical_map.h>
#include <ombri/cpu_pm.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/mm_struct.h>
#include <ombri/psci.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/stop_machine.h>

namespace {

int finisher_result;
int returning_finisher(unsigned long arg) { return finisher_result + (int)arg; }

// A finisher that returns has failed: its error, or -EOPNOTSUPP for 0.
void returning_finisher_fails(struct ktest *t)
{
	unsigned long daif = read_sysreg(daif);
	finisher_result = 0;
	KTEST_EXPECT_EQ(t, cpu_suspend(0, returning_finisher), -EOPNOTSUPP);
	finisher_result = -EIO;
	KTEST_EXPECT_EQ(t, cpu_suspend(0, returning_finisher), -EIO);
	KTEST_EXPECT_EQ(t, read_sysreg(daif), daif);
}

// The round trip: under stop-machine on two CPUs, the sleeper suspends with a finisher that
// calls CPU_OFF; the waker waits for the firmware to report it off and starts it again at
// cpu_resume. Times are counted on the counter: interrupts are off on both.
struct round_trip {
	unsigned int sleeper;
	volatile bool finisher_called, resumed;
	int suspend_ret, cpu_on_ret, pm_enter_ret;
	bool off_seen;
	u64 ttbr0_before, ttbr0_after, pan_after, uao_after;
	struct mm_struct *mm;
};
round_trip rt;

int power_off_finisher(unsigned long)
{
	rt.finisher_called = true;
	int err = psci_ops.cpu_off(PSCI_0_2_POWER_STATE_TYPE_MASK);
	// Still here: the firmware refused.
	return err ? err : -EIO;
}

u64 counter_now(void) { return read_sysreg(cntvct_el0); }
u64 counter_ms(unsigned int ms) { return (u64)ms * (read_sysreg(cntfrq_el0) / 1000); }

void sleep_and_resume(void)
{
	struct task_struct *tsk = current;
	// A user address space on TTBR0 and the kernel's address limit: both must come back.
	struct mm_struct *prev = tsk->active_mm;
	switch_mm_irqs_off(prev, rt.mm, tsk);
	tsk->active_mm = rt.mm;
	unsigned long limit = tsk->thread_info.addr_limit;
	tsk->thread_info.addr_limit = KERNEL_DS;
	uao_thread_switch(tsk);
	rt.ttbr0_before = read_sysreg(ttbr0_el1);

	rt.pm_enter_ret = cpu_pm_enter();
	rt.suspend_ret = cpu_suspend(0, power_off_finisher);
	cpu_pm_exit();
	rt.ttbr0_after = read_sysreg(ttbr0_el1);
	// PSTATE.PAN and PSTATE.UAO, which only CPUs that have them can read.
	if (cpus_have_const_cap(ARM64_HAS_PAN))
		rt.pan_after = read_sysreg(S3_0_C4_C2_3);
	if (cpus_have_const_cap(ARM64_HAS_UAO))
		rt.uao_after = read_sysreg(S3_0_C4_C2_4);

	tsk->thread_info.addr_limit = limit;
	uao_thread_switch(tsk);
	switch_mm_irqs_off(rt.mm, prev, tsk);
	tsk->active_mm = prev;
	rt.resumed = true;
}

void wake_the_sleeper(void)
{
	u64 end = counter_now() + counter_ms(2000);
	while (!rt.finisher_called && counter_now() < end)
		cpu_relax();
	u64 hwid = __cpu_logical_map[rt.sleeper];
	while (counter_now() < end) {
		if (psci_ops.affinity_info(hwid, 0) == PSCI_0_2_AFFINITY_LEVEL_OFF) {
			rt.off_seen = true;
			break;
		}
	}
	if (!rt.off_seen)
		return;
	rt.cpu_on_ret = psci_ops.cpu_on(hwid, __pa_symbol(cpu_resume));
	while (!rt.resumed && counter_now() < end)
		cpu_relax();
}

int round_trip_fn(void *)
{
	if (smp_processor_id() == rt.sleeper)
		sleep_and_resume();
	else
		wake_the_sleeper();
	return 0;
}

// The resumed CPU's own timer and interrupts: a thread there that sleeps five times.
volatile int naps_done;
int nap_fn(void *)
{
	for (int i = 0; i < 5; i++)
		msleep(4);
	naps_done = 1;
	return 0;
}

void a_cpu_powered_off_and_on_again_resumes_in_the_same_call(struct ktest *t)
{

	if (num_online_cpus() < 2 || !psci_ops.cpu_off || !psci_ops.cpu_on || !psci_ops.affinity_info) {
		ktest_skip(t, "needs a second CPU and the firmware's CPU_OFF, CPU_ON and AFFINITY_INFO");
		return;
	}
	rt = {};
	rt.sleeper = 1;
	rt.mm = mm_alloc();
	KTEST_EXPECT(t, rt.mm != nullptr);
	if (!rt.mm)
		return;
	struct cpumask both = {};
	cpumask_set_cpu(0, &both);
	cpumask_set_cpu(rt.sleeper, &both);
	KTEST_EXPECT_EQ(t, stop_machine(round_trip_fn, nullptr, &both), 0);
	KTEST_EXPECT(t, rt.finisher_called);
	KTEST_EXPECT(t, rt.off_seen);
	KTEST_EXPECT_EQ(t, rt.cpu_on_ret, 0);
	KTEST_EXPECT(t, rt.resumed);
	KTEST_EXPECT_EQ(t, rt.pm_enter_ret, 0);
	KTEST_EXPECT_EQ(t, rt.suspend_ret, 0);
	KTEST_EXPECT_EQ(t, rt.ttbr0_after, rt.ttbr0_before);
	// Without hardware PAN the kernel runs on the reserved table and user space gets its
	// own at the return; with it, the address space's table is back.
	if (!system_uses_ttbr0_pan())
		KTEST_EXPECT(t, (rt.ttbr0_after & ~TTBR_ASID_MASK & ~1UL) == virt_to_phys(rt.mm->pgd));
	else
		KTEST_EXPECT(t, (rt.ttbr0_after & ~TTBR_ASID_MASK & ~1UL) == __pa_symbol(reserved_pg_dir));
	if (cpus_have_const_cap(ARM64_HAS_PAN))
		KTEST_EXPECT_EQ(t, rt.pan_after, PSR_PAN_BIT);
	if (cpus_have_const_cap(ARM64_HAS_UAO))
		KTEST_EXPECT_EQ(t, rt.uao_after, PSR_UAO_BIT);
	mmput(rt.mm);

	naps_done = 0;
	struct task_struct *p = kthread_create(nap_fn, nullptr, "resumed_naps");
	KTEST_EXPECT(t, !IS_ERR(p));
	if (IS_ERR(p))
		return;
	kthread_bind(p, rt.sleeper);
	wake_up_process(p);
	unsigned long end = jiffies + msecs_to_jiffies(2000);
	while (!naps_done && time_before(jiffies, end))
		msleep(1);
	KTEST_EXPECT(t, naps_done);
}

const struct ktest_case suspend_cases[] = {
	KTEST_CASE(returning_finisher_fails),
	KTEST_CASE(a_cpu_powered_off_and_on_again_resumes_in_the_same_call),
	{},
};

} // namespace

KTEST_SUITE(suspend, suspend_cases);
