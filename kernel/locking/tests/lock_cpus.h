// Host threads playing CPUs for the lock tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <asm/host.h>

// A host thread that runs fn as CPU `cpu`, in a task of its own.
inline std::thread run_on_cpu(unsigned int cpu, std::function<void()> fn)
{
	return std::thread([cpu, fn = std::move(fn)] {
		host_play_cpu(cpu);
		fn();
	});
}

// Polls cond until it holds; false after a generous bound, so a broken lock fails the
// test instead of hanging it.
template <typename F> bool wait_until(F cond)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::yield();
	}
	return true;
}

// Gives a thread that should now be blocked time to run (and wrongly get through).
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
