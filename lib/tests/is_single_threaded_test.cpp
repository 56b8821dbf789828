// Whether the current process alone uses its memory map: a lone thread does; a second
// live thread, or another process whose thread uses the same map (as a clone-VM child
// does), makes it not single-threaded. The other process is linked by hand into the task
// list for the query and taken out again, so that every kind of sharer can be set up;
// is_single_threaded_clone_test makes a real clone-VM child.
#include <gtest/gtest.h>
#include <memory>

#include <ombri/mm_struct.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>

namespace {

struct other_process {
	std::unique_ptr<struct task_struct> task = std::make_unique<struct task_struct>();
	struct signal_struct sig = {};
	other_process(struct mm_struct *mm, unsigned int flags)
	{
		memset((void *)task.get(), 0, sizeof(*task));
		INIT_LIST_HEAD(&sig.thread_head);
		task->signal = &sig;
		task->mm = mm;
		task->flags = flags;
		task->group_leader = task.get();
		list_add_tail(&task->thread_node, &sig.thread_head);
		list_add_tail(&task->tasks, &init_task.tasks);
	}
	~other_process() { list_del(&task->tasks); }
};

TEST(SingleThreaded, SharersOfTheMap)
{
	struct task_struct *me = current;
	struct mm_struct mm = {};
	struct mm_struct *saved_mm = me->mm;
	int saved_live = atomic_read(&me->signal->live);
	me->mm = &mm;
	atomic_set(&me->signal->live, 1);
	atomic_set(&mm.mm_users, 1);
	EXPECT_TRUE(current_is_single_threaded()) << "a lone thread";

	atomic_set(&me->signal->live, 2);
	EXPECT_FALSE(current_is_single_threaded()) << "two live threads";
	atomic_set(&me->signal->live, 1);

	atomic_set(&mm.mm_users, 2);
	{
		other_process child(&mm, 0);
		EXPECT_FALSE(current_is_single_threaded()) << "a clone-VM child uses the map";
	}
	{
		struct mm_struct other = {};
		other_process stranger(&other, 0);
		other_process kthread(&mm, PF_KTHREAD);
		EXPECT_TRUE(current_is_single_threaded()) << "a kernel thread borrowing the map does not count";
	}
	me->mm = saved_mm;
	atomic_set(&me->signal->live, saved_live);
}

} // namespace
