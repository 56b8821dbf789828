// Task work: order, work added by work, cancelling, and the end of adding at exit.
#include <gtest/gtest.h>
#include <string>

#include <ombri/errno.h>
#include <ombri/task_work.h>
#include <asm/thread_info.h>

namespace {

// Queues callbacks on the running task with task_work_add, lets task_work_run or exit_task_work
// call them, and checks their order through the letters they append to ran. One callback queues a
// further item while it runs. The fixture empties ran before a test and resets the task after it,
// as all tests here work on current.
std::string ran;

struct named_work {
	struct callback_head head;
	char name;
};

void record(struct callback_head *head) { ran += container_of(head, named_work, head)->name; }

named_work late = {{nullptr, record}, 'C'};
void add_late(struct callback_head *head)
{
	record(head);
	EXPECT_EQ(task_work_add(current, &late.head, TWA_NONE), 0);
}

void add_late_twice(struct callback_head *) {}

class TaskWork : public testing::Test {
protected:
	void SetUp() override { ran.clear(); }
	// The exit test leaves current refusing new work; without this reset a later test could not
	// queue any.
	void TearDown() override
	{
		current->task_works = nullptr;
		current->flags &= ~PF_EXITING;
		current->thread_info.flags &= ~(1UL << TIF_NOTIFY_RESUME);
	}
};

TEST_F(TaskWork, NewestRunsFirstAndWorkAddedByWorkRunsInTheSamePass)
{
	named_work a = {{nullptr, record}, 'A'}, b = {{nullptr, add_late}, 'B'};
	ASSERT_EQ(task_work_add(current, &a.head, TWA_NONE), 0);
	ASSERT_EQ(task_work_add(current, &b.head, TWA_RESUME), 0);
	EXPECT_TRUE(current->thread_info.flags & (1UL << TIF_NOTIFY_RESUME));
	task_work_run();
	// B is the newest and runs first, queueing late; A follows, then late's C within the same
	// call.
	EXPECT_EQ(ran, "BAC");
	EXPECT_EQ(current->task_works, nullptr);
	task_work_run();
	EXPECT_EQ(ran, "BAC");
}

TEST_F(TaskWork, CancelTakesTheNewestOfAFunctionQueuedTwice)
{
	named_work a = {{nullptr, record}, 'A'}, b = {{nullptr, add_late}, 'B'}, c = {{nullptr, record}, 'c'};
	EXPECT_EQ(task_work_cancel(current, record), nullptr);
	ASSERT_EQ(task_work_add(current, &a.head, TWA_NONE), 0);
	ASSERT_EQ(task_work_add(current, &c.head, TWA_NONE), 0);
	ASSERT_EQ(task_work_add(current, &b.head, TWA_NONE), 0);
	// From the newest the list is b, c, a; b has another function, so c is the first match.
	EXPECT_EQ(task_work_cancel(current, record), &c.head);
	EXPECT_EQ(task_work_cancel(current, add_late_twice), nullptr);
	task_work_run();
	EXPECT_EQ(ran, "BAC");
}

TEST_F(TaskWork, AddingAfterTheLastRunAtExitIsRefused)
{
	named_work a = {{nullptr, record}, 'A'}, b = {{nullptr, record}, 'B'};
	ASSERT_EQ(task_work_add(current, &a.head, TWA_NONE), 0);
	current->flags |= PF_EXITING;
	exit_task_work(current);
	EXPECT_EQ(ran, "A");
	EXPECT_EQ(task_work_add(current, &b.head, TWA_RESUME), -ESRCH);
	// A refused add must not raise the flag, though it asked for TWA_RESUME.
	EXPECT_FALSE(current->thread_info.flags & (1UL << TIF_NOTIFY_RESUME));
	task_work_run();
	EXPECT_EQ(ran, "A");
	EXPECT_EQ(task_work_cancel(current, record), nullptr);
}

} // namespace
