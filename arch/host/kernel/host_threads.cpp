// Host threads for the kernel threads of the host build, and the yield that stands in for
// a run queue: one condition variable that every yielding thread waits on for at most a
// millisecond, so that a missed wake-up costs a moment and never a hang.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>

#include <asm/host.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/current.h>
#include <asm/preempt.h>
#include <ombri/sched.h>

namespace {
std::mutex yield_lock;
std::condition_variable yield_cv;
unsigned long yield_generation;
}

namespace {
struct start_args {
	void (*fn)(void *arg);
	void *arg;
};

void *thread_start(void *p)
{
	start_args args = *static_cast<start_args *>(p);
	delete static_cast<start_args *>(p);
	args.fn(args.arg);
	return nullptr;
}
} // namespace

bool host_thread_start(void (*fn)(void *arg), void *arg)
{
	pthread_t tid;
	start_args *args = new start_args{fn, arg};
	if (pthread_create(&tid, nullptr, thread_start, args) != 0) {
		delete args;
		return false;
	}
	pthread_detach(tid);
	return true;
}

void host_enter_task(struct task_struct *task)
{
	task->thread_info.preempt_count = PREEMPT_ENABLED;
	host_current = task;
	host_cpu_id = 0;
	host_irq_flags = 0;
}

void host_yield(void)
{
	std::unique_lock<std::mutex> guard(yield_lock);
	unsigned long gen = yield_generation;
	yield_cv.wait_for(guard, std::chrono::milliseconds(1), [gen] { return yield_generation != gen; });
}

void host_yield_wake_all(void)
{
	{
		std::lock_guard<std::mutex> guard(yield_lock);
		yield_generation++;
	}
	yield_cv.notify_all();
}
