// current_is_single_threaded with a real child: a process on the host's simulated machine
// takes an address space of its own, and a child cloned with CLONE_VM shares it until it
// exits.
#include "../../kernel/locking/tests/sleepers.h"
#include "../../mm/tests/page_alloc_fixture.h"

#include <atomic>

#include <ombri/completion.h>
#include <ombri/mm_struct.h>
#include <ombri/sched.h>
#include <ombri/task.h>

using namespace page_alloc_test;

namespace {

DECLARE_COMPLETION(child_may_go);
std::atomic<bool> child_running;

int child_fn(void *)
{
	child_running = true;
	wait_for_completion(&child_may_go);
	return 0;
}

TEST(SingleThreadedClone, ACloneVmChildSharesTheMap)
{
	host_mm_init(kBase, 64 << 20);
	kmem_cache_init();
	sim_task parent;
	parent.start(1, [] {
		struct mm_struct *mm = mm_alloc();
		ASSERT_NE(mm, nullptr);
		// A process of its own rather than a kernel thread borrowing a map.
		struct mm_struct *lazy = current->active_mm;
		current->flags &= ~PF_KTHREAD;
		current->mm = current->active_mm = mm;
		EXPECT_TRUE(current_is_single_threaded());
		pid_t pid = kernel_thread(child_fn, nullptr, CLONE_VM | SIGCHLD);
		ASSERT_GT(pid, 0);
		while (!child_running)
			host_yield();
		EXPECT_EQ(atomic_read(&mm->mm_users), 2);
		EXPECT_FALSE(current_is_single_threaded()) << "the child uses the same map";
		complete(&child_may_go);
		// The child's exit gives its use of the map back; this thread, like every kernel
		// thread, ignores SIGCHLD, so the child is reaped as it ends.
		while (atomic_read(&mm->mm_users) > 1)
			host_yield();
		EXPECT_TRUE(current_is_single_threaded());
		current->mm = nullptr;
		current->active_mm = lazy;
		current->flags |= PF_KTHREAD;
		mmput(mm);
	});
	EXPECT_TRUE(parent.finish());
}

} // namespace
