// Benchmark under QEMU with instruction counting (-icount shift=0: one nanosecond of guest
// time per instruction), one run: the cost of an item queued to one CPU's pool and run
// there, against the scheduler's two-task wake-up round trip measured in the same run.
//   tools/qemu-run --image build/image/Image-test --ktest workqueue_bench --icount
#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/timekeeping.h>
#include <ombri/workqueue.h>

namespace {

constexpr int kItems = 1000;
struct work_struct items[kItems];
volatile int ran;

void count_item(struct work_struct *) { ran++; }

struct completion ping, pong;

int ponger(void *)
{
	for (int i = 0; i < kItems; i++) {
		wait_for_completion(&ping);
		complete(&pong);
	}
	return 0;
}

void items_against_wakeups(struct ktest *t)
{
	ran = 0;
	for (auto &w : items)
		INIT_WORK(&w, count_item);
	u64 start = ktime_get_ns();
	for (auto &w : items)
		queue_work_on(0, system_wq, &w);
	flush_work(&items[kItems - 1]);
	u64 per_item = (ktime_get_ns() - start) / kItems;
	KTEST_EXPECT_EQ(t, ran, kItems);

	init_completion(&ping);
	init_completion(&pong);
	struct task_struct *p = kthread_create(ponger, nullptr, "bench-pong");
	KTEST_EXPECT(t, !IS_ERR(p));
	if (IS_ERR(p))
		return;
	kthread_bind(p, 0);
	wake_up_process(p);
	start = ktime_get_ns();
	for (int i = 0; i < kItems; i++) {
		complete(&ping);
		wait_for_completion(&pong);
	}
	u64 per_round_trip = (ktime_get_ns() - start) / kItems;
	kthread_stop(p);
	pr_info("workqueue bench: %llu instructions per item, %llu per wake-up round trip, ratio %llu.%02llu\n",
		per_item, per_round_trip, per_item / per_round_trip, per_item * 100 / per_round_trip % 100);
}

const struct ktest_case workqueue_bench_cases[] = {
	KTEST_CASE(items_against_wakeups),
	{},
};

} // namespace

KTEST_SUITE(workqueue_bench, workqueue_bench_cases);
