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

char turns[16];
int turn_count;
int tasks_done;

int take_turns(void *arg)
{
	char me = (char)(unsigned long)arg;
	for (int i = 0; i < 4; i++) {
		turns[turn_count++] = me;
		yield();
	}
	tasks_done++;
	return 0;
}

// The boot task idles by running whatever is runnable until the tasks are done.
void idle_until(int *done, int n)
{
	while (__atomic_load_n(done, __ATOMIC_ACQUIRE) < n)
		schedule();
}

void two_tasks_take_turns(struct ktest *t)
{
	turn_count = 0;
	tasks_done = 0;
	struct task_struct *a = kthread_create(take_turns, (void *)'a', "turn-a");
	struct task_struct *b = kthread_create(take_turns, (void *)'b', "turn-b");
	KTEST_EXPECT(t, !IS_ERR(a) && !IS_ERR(b));
	if (IS_ERR(a) || IS_ERR(b))
		return;
	preempt_disable();
	wake_up_process(a);
	wake_up_process(b);
	preempt_enable();
	idle_until(&tasks_done, 2);
	turns[turn_count] = 0;
	// A yield passes over the task only while the other is within the wake-up
	// granularity, so on real time the order varies; both must switch both ways.
	int changes = 0;
	for (int i = 1; i < turn_count; i++)
		changes += turns[i] != turns[i - 1];
	if (turn_count != 8 || changes < 2)
		ktest_fail(t, __FILE__, __LINE__, "turns %s", turns);
	kthread_stop(a);
	kthread_stop(b);
}

// Two tasks that wake each other and sleep: every round trip is two switches.
constexpr int rounds = 20000;
struct task_struct *ping_task, *pong_task;
int pings, pongs;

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
		__atomic_store_n(&pongs, i, __ATOMIC_RELEASE);
		wake_up_process(ping_task);
	}
	__atomic_add_fetch(&tasks_done, 1, __ATOMIC_RELEASE);
	return 0;
}

void context_switch_rate(struct ktest *t)
{
	tasks_done = pings = pongs = 0;
	ping_task = kthread_create(ping, nullptr, "ping");
	pong_task = kthread_create(pong, nullptr, "pong");
	if (IS_ERR(ping_task) || IS_ERR(pong_task)) {
		KTEST_EXPECT(t, false);
		return;
	}
	unsigned long long switches = nr_context_switches();
	u64 start = sched_clock();
	preempt_disable();
	wake_up_process(pong_task);
	wake_up_process(ping_task);
	preempt_enable();
	idle_until(&tasks_done, 2);
	u64 ns = sched_clock() - start;
	switches = nr_context_switches() - switches;
	KTEST_EXPECT(t, switches >= 2ULL * rounds);
	// Under an instruction-counting clock a nanosecond is one instruction.
	printk("# context switches: %llu in %llu ns, %llu per second, %llu ns each\n", switches, (unsigned long long)ns,
	       ns ? switches * 1000000000ULL / ns : 0ULL, switches ? (unsigned long long)ns / switches : 0ULL);
	kthread_stop(ping_task);
	kthread_stop(pong_task);
}

const struct ktest_case sched_cases[] = {
	KTEST_CASE(boot_task_is_the_idle_task),
	KTEST_CASE(two_tasks_take_turns),
	KTEST_CASE(context_switch_rate),
	{},
};

} // namespace

KTEST_SUITE(sched, sched_cases);
