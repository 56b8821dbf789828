// The scheduler on the real processor: the boot task is the boot CPU's idle task, and
// kernel tasks switch through the architecture's register and stack switch.
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/err.h>
#include <ombri/preempt.h>
#include <ombri/sched_clock.h>
#include <ombri/string.h>

namespace {

void boot_task_is_the_idle_task(struct ktest *t)
{
	KTEST_EXPECT(t, strcmp(current->comm, "swapper/0") == 0);
	KTEST_EXPECT(t, is_idle_task(current));
	KTEST_EXPECT(t, idle_task(0) == current);
}

// Two tasks that wake each other and sleep: every round trip is two switches, and the
// turns alternate strictly.
struct task_struct *ping_task, *pong_task;
int rounds, pings, pongs, tasks_done;
char turns[16];
int turn_count;

void take_turn(char me)
{
	if (turn_count < (int)sizeof(turns) - 1)
		turns[turn_count++] = me;
}

// Sleeps until *count reaches n.
void sleep_until(int *count, int n)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(count, __ATOMIC_ACQUIRE) >= n)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

int ping(void *)
{
	for (int i = 1; i <= rounds; i++) {
		take_turn('a');
		__atomic_store_n(&pings, i, __ATOMIC_RELEASE);
		wake_up_process(pong_task);
		sleep_until(&pongs, i);
	}
	__atomic_add_fetch(&tasks_done, 1, __ATOMIC_RELEASE);
	return 0;
}

int pong(void *)
{
	for (int i = 1; i <= rounds; i++) {
		sleep_until(&pings, i);
		take_turn('b');
		__atomic_store_n(&pongs, i, __ATOMIC_RELEASE);
		wake_up_process(ping_task);
	}
	__atomic_add_fetch(&tasks_done, 1, __ATOMIC_RELEASE);
	return 0;
}

// The boot task idles by running whatever is runnable until the tasks are done.
void idle_until(int *done, int n)
{
	while (__atomic_load_n(done, __ATOMIC_ACQUIRE) < n)
		schedule();
}

// Runs the pair for n rounds; returns the switches done and the time taken.
unsigned long long ping_pong(struct ktest *t, int n, u64 *ns)
{
	rounds = n;
	tasks_done = pings = pongs = turn_count = 0;
	ping_task = kthread_create(ping, nullptr, "ping");
	pong_task = kthread_create(pong, nullptr, "pong");
	if (IS_ERR(ping_task) || IS_ERR(pong_task)) {
		KTEST_EXPECT(t, false);
		return 0;
	}
	unsigned long long switches = nr_context_switches();
	u64 start = sched_clock();
	preempt_disable();
	wake_up_process(pong_task);
	wake_up_process(ping_task);
	preempt_enable();
	idle_until(&tasks_done, 2);
	*ns = sched_clock() - start;
	kthread_stop(ping_task);
	kthread_stop(pong_task);
	return nr_context_switches() - switches;
}

void two_tasks_take_turns(struct ktest *t)
{
	u64 ns;
	KTEST_EXPECT(t, ping_pong(t, 4, &ns) >= 8);
	turns[turn_count] = 0;
	if (strcmp(turns, "abababab") != 0)
		ktest_fail(t, __FILE__, __LINE__, "turns %s", turns);
}

void context_switch_rate(struct ktest *t)
{
	constexpr int n = 20000;
	u64 ns;
	unsigned long long switches = ping_pong(t, n, &ns);
	KTEST_EXPECT(t, switches >= 2ULL * n);
	// Under an instruction-counting clock a nanosecond is one instruction.
	printk("# context switches: %llu in %llu ns, %llu per second, %llu ns each\n", switches, (unsigned long long)ns,
	       ns ? switches * 1000000000ULL / ns : 0ULL, switches ? (unsigned long long)ns / switches : 0ULL);
}

const struct ktest_case sched_cases[] = {
	KTEST_CASE(boot_task_is_the_idle_task),
	KTEST_CASE(two_tasks_take_turns),
	KTEST_CASE(context_switch_rate),
	{},
};

} // namespace

KTEST_SUITE(sched, sched_cases);
