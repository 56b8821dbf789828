// Real-time and deadline tasks on the real CPUs: FIFO spinners spread over the CPUs they may
// use and a waiting one is pulled to a CPU that frees up; a FIFO hog leaves the ordinary
// task beside it the budget's 50 ms of every second; deadline tasks are admitted up to the
// root domain's bandwidth and get their runtime. The test task itself stays on CPU 0.
#include "sched_attrs.h"
#include <asm/processor.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sched_param.h>
#include <uapi/ombri/sched_types.h>
#include "../sched.h"
#include "ktest_spinner.h"

namespace {

volatile bool spin_stop[4];


// Asleep once stopped until the test reaps it, so that its CPU is free meanwhile.
int spinner(void *arg) { return ktest_spin_until(static_cast<volatile bool *>(arg)); }

bool running(struct task_struct *p) { return __atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE) != 0; }

// Waits up to a second of msleeps for cond.
template <typename F> bool within_a_second(F cond)
{
	for (int i = 0; i < 100; i++) {
		if (cond())
			return true;
		msleep(10);
	}
	return cond();
}

void stay_on_cpu0(void) { set_cpus_allowed_ptr(current, cpumask_of(0)); }

struct task_struct *make_spinner(int i, const struct cpumask *cpus, int fifo_prio)
{
	spin_stop[i] = false;
	struct task_struct *t = kthread_create(spinner, (void *)&spin_stop[i], "rt-spin%d", i);
	if (IS_ERR(t))
		return nullptr;
	set_cpus_allowed_ptr(t, cpus);
	if (fifo_prio) {
		struct sched_param param = { fifo_prio };
		sched_setscheduler_nocheck(t, SCHED_FIFO, &param);
	}
	return t;
}

// Both ways of pulling: by default the freed CPU starts the push chain, whose work item
// goes to the overloaded CPU by an interrupt and pushes the waiting task from there; the
// direct pull takes it from the freed CPU itself.
void fifo_spread_and_pull(struct ktest *t, bool chain)
{
	sched_feat_rt_push_ipi = chain;
	stay_on_cpu0();
	struct cpumask cpus;
	cpumask_clear(&cpus);
	for (unsigned int cpu = 1; cpu < 4; cpu++)
		cpumask_set_cpu(cpu, &cpus);
	const int prios[] = { 10, 20, 30, 40 };
	struct task_struct *task[4];
	for (int i = 0; i < 4; i++) {
		task[i] = make_spinner(i, &cpus, prios[i]);
		KTEST_EXPECT(t, task[i] != nullptr);
		if (!task[i])
			return;
	}
	for (struct task_struct *p : task)
		wake_up_process(p);
	// 20, 30 and 40 run on CPUs 1 to 3; 10 waits, where it makes its CPU overloaded (the
	// system's own real-time threads may mark another for a moment).
	KTEST_EXPECT(t, within_a_second([&] { return running(task[1]) && running(task[2]) && running(task[3]); }));
	KTEST_EXPECT(t, !running(task[0]));
	unsigned int seen = 0;
	for (int i = 1; i < 4; i++)
		seen |= 1U << task_cpu(task[i]);
	KTEST_EXPECT_EQ(t, seen, 0xeU);
	KTEST_EXPECT(t, within_a_second([&] {
		return cpumask_test_cpu(task_cpu(task[0]), &cpu_rq(0)->rd->rt_overload_mask);
	}));
	// One that runs on another CPU than 10 waits on stops: 10 moves there to run.
	int sleeper = 1;
	while (sleeper < 3 && task_cpu(task[sleeper]) == task_cpu(task[0]))
		sleeper++;
	unsigned int freed = task_cpu(task[sleeper]);
	spin_stop[sleeper] = true;
	KTEST_EXPECT(t, within_a_second([&] { return running(task[0]); }));
	KTEST_EXPECT_EQ(t, task_cpu(task[0]), freed);
	// Nothing is left waiting: no CPU is overloaded and no chain travels.
	KTEST_EXPECT(t, within_a_second([&] {
		return !READ_ONCE(cpu_rq(0)->rd->rt_overload_count) && READ_ONCE(cpu_rq(0)->rd->push_ipi_cpu) < 0;
	}));
	for (int i = 0; i < 4; i++)
		spin_stop[i] = true;
	for (struct task_struct *p : task)
		kthread_stop(p);
	sched_feat_rt_push_ipi = true;
}

void fifo_tasks_spread_and_the_push_chain_moves_one_waiting(struct ktest *t) { fifo_spread_and_pull(t, true); }
void fifo_tasks_spread_and_one_waiting_is_pulled(struct ktest *t) { fifo_spread_and_pull(t, false); }

// A FIFO hog beside a fair spinner on CPU 2: after the first period (which starts with the
// hog), the fair one gets about 50 ms of each second, the hog the rest. The machine's
// clock is the host's, so the bounds leave room for a loaded host.
void a_fifo_hog_is_throttled_to_its_budget(struct ktest *t)
{
	stay_on_cpu0();
	struct task_struct *fair = make_spinner(0, cpumask_of(2), 0);
	struct task_struct *hog = make_spinner(1, cpumask_of(2), 50);
	KTEST_EXPECT(t, fair && hog);
	if (!fair || !hog)
		return;
	wake_up_process(fair);
	wake_up_process(hog);
	msleep(1100);
	u64 f0 = fair->se.sum_exec_runtime, h0 = hog->se.sum_exec_runtime;
	msleep(3000);
	u64 got = fair->se.sum_exec_runtime - f0, hog_got = hog->se.sum_exec_runtime - h0;
	pr_info("ktest: fair task ran %llu ns, FIFO hog %llu ns in 3 s\n", (unsigned long long)got,
		(unsigned long long)hog_got);
	KTEST_EXPECT(t, got >= 3 * 15 * NSEC_PER_MSEC && got <= 3 * 120 * NSEC_PER_MSEC);
	KTEST_EXPECT(t, hog_got >= 3 * 800 * NSEC_PER_MSEC);
	spin_stop[0] = spin_stop[1] = true;
	kthread_stop(hog);
	kthread_stop(fair);
}

// 95% of four CPUs: 38 tasks of 10 ms in 100 ms, not 39.
void four_cpus_admit_38_deadline_tasks(struct ktest *t)
{
	static struct task_struct *task[39];
	static volatile bool stop_all;
	stop_all = false;
	struct sched_attr a = dl_attr(10 * NSEC_PER_MSEC, 100 * NSEC_PER_MSEC, 100 * NSEC_PER_MSEC);
	int admitted = 0;
	for (int i = 0; i < 39; i++) {
		task[i] = kthread_create(spinner, (void *)&stop_all, "dl-adm%d", i);
		if (IS_ERR(task[i])) {
			task[i] = nullptr;
			continue;
		}
		if (sched_setattr_nocheck(task[i], &a) == 0)
			admitted++;
		else
			KTEST_EXPECT_EQ(t, i, 38);
	}
	KTEST_EXPECT_EQ(t, admitted, 38);
	// Never woken so far: when stopped, they wake as ordinary tasks and end at once.
	stop_all = true;
	for (struct task_struct *p : task) {
		if (!p)
			continue;
		KTEST_EXPECT_EQ(t, become_normal(p), 0);
		kthread_stop(p);
	}
}

// A deadline spinner of 10 ms in 100 ms beside a fair spinner on CPU 3 gets about 100 ms
// of a second (the host's suite holds it to a tick in each period; here the clock is the
// host's, which a loaded host stretches). A host that holds the emulated CPU while the
// spinner waits for its next period takes periods from it without its running, so a short
// second is measured again, up to three times; more than its budget fails at once.
void a_deadline_spinner_gets_its_runtime(struct ktest *t)
{
	stay_on_cpu0();
	spin_stop[2] = spin_stop[3] = false;
	struct task_struct *fair = make_spinner(2, cpumask_of(3), 0);
	struct task_struct *dl = kthread_create(spinner, (void *)&spin_stop[3], "dl-spin");
	KTEST_EXPECT(t, fair && !IS_ERR(dl));
	if (!fair || IS_ERR(dl))
		return;
	set_cpus_allowed_ptr(dl, cpumask_of(3));
	struct sched_attr a = dl_attr(10 * NSEC_PER_MSEC, 100 * NSEC_PER_MSEC, 100 * NSEC_PER_MSEC);
	KTEST_EXPECT_EQ(t, sched_setattr_nocheck(dl, &a), 0);
	wake_up_process(fair);
	wake_up_process(dl);
	msleep(200);
	u64 got = 0;
	for (int window = 0; window < 3; window++) {
		u64 d0 = dl->se.sum_exec_runtime;
		msleep(1000);
		got = dl->se.sum_exec_runtime - d0;
		pr_info("ktest: deadline spinner ran %llu ns in 1 s\n", (unsigned long long)got);
		KTEST_EXPECT(t, got <= 160 * NSEC_PER_MSEC);
		if (got >= 50 * NSEC_PER_MSEC)
			break;
	}
	KTEST_EXPECT(t, got >= 50 * NSEC_PER_MSEC);
	spin_stop[2] = spin_stop[3] = true;
	KTEST_EXPECT_EQ(t, become_normal(dl), 0);
	kthread_stop(dl);
	kthread_stop(fair);
}

const struct ktest_case rt_cases[] = {
	KTEST_CASE(fifo_tasks_spread_and_the_push_chain_moves_one_waiting),
	KTEST_CASE(fifo_tasks_spread_and_one_waiting_is_pulled),
	KTEST_CASE(a_fifo_hog_is_throttled_to_its_budget),
	KTEST_CASE(four_cpus_admit_38_deadline_tasks),
	KTEST_CASE(a_deadline_spinner_gets_its_runtime),
	{},
};

} // namespace

KTEST_SUITE(rt_budget, rt_cases);
