// Kernel-mode NEON against migration: one thread holds the registers in NEON sections on
// CPU 1, a second asks may_use_simd() (and, now and then, takes a section of its own, whose
// begin is a fatal assertion on the same answer), and a third moves the second between
// CPUs 1 and 2. A preemptible task that could move between finding its CPU and reading the
// CPU's busy flag would read CPU 1's flag from CPU 2 while the holder has it set, and be
// told it may not use the registers. Run under single-stepping, where an interrupt (and so
// the move) can come between any two instructions.
#include <asm/neon.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/sched.h>

namespace {

struct neon_race {
	bool stop;
	unsigned long sections;
	unsigned long polls;
	unsigned long refusals;
	unsigned long moves_done;
	unsigned long moves;
	struct task_struct *poller;
	struct completion bounced;
};

int neon_holder(void *arg)
{
	neon_race *r = (neon_race *)arg;
	while (!__atomic_load_n(&r->stop, __ATOMIC_ACQUIRE)) {
		kernel_neon_begin();
		__udelay(2);
		kernel_neon_end();
		r->sections++;
		cond_resched();
	}
	return 0;
}

int neon_poller(void *arg)
{
	neon_race *r = (neon_race *)arg;
	while (!kthread_should_stop()) {
		if (!may_use_simd()) {
			r->refusals++;
		} else if (!(r->polls % 64)) {
			// The answer is what kernel_neon_begin asserts: a wrong "no" would be fatal here.
			kernel_neon_begin();
			kernel_neon_end();
		}
		r->polls++;
	}
	return 0;
}

int neon_bouncer(void *arg)
{
	neon_race *r = (neon_race *)arg;
	for (unsigned long i = 0; i < r->moves; i++) {
		if (set_cpus_allowed_ptr(r->poller, cpumask_of(1 + (i & 1))))
			break;
		r->moves_done++;
		// Let the poller run a little on its new CPU before the next move.
		cond_resched();
	}
	complete(&r->bounced);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void may_use_simd_holds_across_moves(struct ktest *t)
{
	if (num_online_cpus() < 4) {
		ktest_skip(t, "needs four CPUs");
		return;
	}
	static neon_race r;
	r = {};
	r.moves = ktest_param_ull("ktest.neon_moves", 100000);
	init_completion(&r.bounced);
	struct task_struct *holder = kthread_create_on_cpu(neon_holder, &r, 1, "neon_holder/%u");
	struct task_struct *poller = kthread_create_on_node(neon_poller, &r, -1, "neon_poller");
	struct task_struct *bouncer = kthread_create_on_cpu(neon_bouncer, &r, 3, "neon_bouncer/%u");
	KTEST_EXPECT(t, !IS_ERR(holder) && !IS_ERR(poller) && !IS_ERR(bouncer));
	if (IS_ERR(holder) || IS_ERR(poller) || IS_ERR(bouncer))
		return;
	set_cpus_allowed_ptr(poller, cpumask_of(1));
	r.poller = poller;
	wake_up_process(holder);
	wake_up_process(poller);
	wake_up_process(bouncer);
	wait_for_completion(&r.bounced);
	kthread_stop(poller);
	__atomic_store_n(&r.stop, true, __ATOMIC_RELEASE);
	kthread_stop(holder);
	kthread_stop(bouncer);
	pr_info("# neon race: %lu moves, %lu polls, %lu refusals, %lu sections\n", r.moves_done, r.polls,
		r.refusals, r.sections);
	KTEST_EXPECT_EQ(t, r.moves_done, r.moves);
	KTEST_EXPECT_EQ(t, r.refusals, 0);
	KTEST_EXPECT(t, r.polls > r.moves_done);
	KTEST_EXPECT(t, r.sections > 0);
}

const struct ktest_case neon_migrate_cases[] = {
	KTEST_CASE(may_use_simd_holds_across_moves),
	{},
};

} // namespace

KTEST_SUITE(neon_migrate, neon_migrate_cases);
