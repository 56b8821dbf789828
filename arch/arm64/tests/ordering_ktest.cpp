// The store-buffering litmus test on the real processor: each of two CPUs stores to its
// own word, then reads the other's. With a full barrier between the store and the load
// (what set_current_state and the value-returning atomics promise) at least one of them
// sees the other's store; without it both can read the old values, and a sleeper and its
// waker miss each other. Two pairs run at once on four CPUs, one pair through
// set_current_state's barrier, one through a fully ordered atomic exchange.
#include <ombri/atomic.h>
#include <ombri/barrier.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/sched.h>

namespace {

constexpr unsigned long kRounds = 1000000;

struct sb_pair {
	// Each word on a line of its own, so the two CPUs do not share one.
	struct {
		atomic_t word;
		char pad[60];
	} x, y;
	// The round both sides may start, how many sides are through it, what each read.
	unsigned long go;
	atomic_t finished;
	int read[2];
	unsigned long both_old;
	bool through_atomics;
	struct completion done[2];
};

struct sb_side {
	sb_pair *pair;
	int side;
};

int sb_side_thread(void *arg)
{
	sb_side *s = static_cast<sb_side *>(arg);
	sb_pair *p = s->pair;
	atomic_t *mine = s->side ? &p->y.word : &p->x.word;
	atomic_t *theirs = s->side ? &p->x.word : &p->y.word;
	for (unsigned long round = 1; round <= kRounds; round++) {
		while (smp_load_acquire(&p->go) != round)
			cpu_relax();
		if (p->through_atomics)
			atomic_xchg(mine, 1);
		else
			smp_store_mb(mine->counter, 1);
		WRITE_ONCE(p->read[s->side], atomic_read(theirs));
		// The side that finishes the round second judges it and starts the next.
		if (atomic_add_return(1, &p->finished) == 2) {
			if (!READ_ONCE(p->read[0]) && !READ_ONCE(p->read[1]))
				p->both_old++;
			atomic_set(&p->x.word, 0);
			atomic_set(&p->y.word, 0);
			atomic_set(&p->finished, 0);
			smp_store_release(&p->go, round + 1);
		}
	}
	complete(&p->done[s->side]);
	return 0;
}

sb_pair pairs[2];
sb_side sides[2][2];
struct task_struct *side_tasks[2][2];

struct task_struct *start_side(sb_side *s, unsigned int cpu)
{
	struct task_struct *t = kthread_create(sb_side_thread, s, "litmus/%u", cpu);
	if (IS_ERR(t))
		return t;
	struct cpumask only;
	cpumask_clear(&only);
	cpumask_set_cpu(cpu, &only);
	set_cpus_allowed_ptr(t, &only);
	wake_up_process(t);
	return t;
}

void store_buffering_never_sees_both_old_values(struct ktest *t)
{
	if (num_online_cpus() < 4) {
		ktest_skip(t, "needs four online CPUs");
		return;
	}
	for (int i = 0; i < 2; i++) {
		sb_pair *p = &pairs[i];
		atomic_set(&p->x.word, 0);
		atomic_set(&p->y.word, 0);
		atomic_set(&p->finished, 0);
		p->both_old = 0;
		p->through_atomics = i == 1;
		init_completion(&p->done[0]);
		init_completion(&p->done[1]);
		smp_store_release(&p->go, 1UL);
		for (int side = 0; side < 2; side++) {
			sides[i][side] = {p, side};
			struct task_struct *task = start_side(&sides[i][side], (unsigned int)(2 * i + side));
			KTEST_EXPECT(t, !IS_ERR(task));
			if (IS_ERR(task))
				return;
			side_tasks[i][side] = task;
		}
	}
	for (int i = 0; i < 2; i++) {
		for (int side = 0; side < 2; side++) {
			wait_for_completion(&pairs[i].done[side]);
			kthread_stop(side_tasks[i][side]);
		}
		if (pairs[i].both_old)
			ktest_fail(t, __FILE__, __LINE__, "%s: both sides read the old value in %lu of %lu rounds",
				   i ? "atomic_xchg" : "set_current_state", pairs[i].both_old, kRounds);
	}
}

const struct ktest_case ordering_cases[] = {
	KTEST_CASE(store_buffering_never_sees_both_old_values),
	{},
};

} // namespace

KTEST_SUITE(ordering, ordering_cases);
