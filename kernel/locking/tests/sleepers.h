// Kernel tasks on simulated CPUs for the tests of the sleeping primitives: each task is a
// host thread playing a CPU of its own, with a task record of its own.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "lock_cpus.h"

#include <ombri/sched.h>
#include <asm/thread_info.h>

class sim_task {
public:
	// running marks the task as on its CPU, so that lockers may spin on it as an owner.
	void start(unsigned int cpu, std::function<void()> fn, bool running = false)
	{
		thread_ = run_on_cpu(cpu, [this, fn = std::move(fn), running] {
			__atomic_store_n(&current->on_cpu, running ? 1 : 0, __ATOMIC_RELAXED);
			task_ = current;
			fn();
			__atomic_store_n(&current->on_cpu, 0, __ATOMIC_RELAXED);
			done_ = true;
		});
		wait_until([&] { return task_.load() != nullptr; });
	}
	~sim_task()
	{
		if (thread_.joinable())
			thread_.join();
	}
	bool done() const { return done_; }
	// False when the task is still blocked after a generous bound.
	bool finish()
	{
		bool ok = wait_until([&] { return done_.load(); });
		if (ok)
			thread_.join();
		return ok;
	}
	struct task_struct *task() const { return task_; }

private:
	std::atomic<struct task_struct *> task_{nullptr};
	std::atomic<bool> done_{false};
	std::thread thread_;
};

// A signal pending for the running task, as far as the sleeping primitives can tell.
class pending_signal {
public:
	pending_signal() { set_thread_flag(TIF_SIGPENDING); }
	~pending_signal() { clear_thread_flag(TIF_SIGPENDING); }
};
