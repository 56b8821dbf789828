// The membarrier call on the host's four simulated CPUs: the commands and flags it takes,
// registration before the private barrier, and which CPUs the expedited barriers call on
// (those running the caller's address space; for the global one, user tasks of registered
// address spaces only, never kernel threads).
#include <gtest/gtest.h>
#include <atomic>

#include "../../locking/tests/sleepers.h"
#include "../sched.h"

#include <asm/host.h>
#include <ombri/membarrier.h>
#include <ombri/mm_struct.h>
#include <uapi/ombri/membarrier.h>

namespace {

// An address space as far as the barriers look at it: who uses it and what it registered.
struct mm_struct test_mm;

// A task on a CPU that runs in test_mm (or in none) until let go, taking its interrupts.
struct mm_runner {
	std::atomic<bool> running{false}, release{false};
	sim_task task;
	void start(unsigned int cpu, bool in_mm)
	{
		task.start(cpu, [this, in_mm] {
			if (in_mm) {
				current->mm = &test_mm;
				current->active_mm = &test_mm;
			}
			running = true;
			while (!release.load()) {
				local_irq_disable();
				local_irq_enable();
			}
			if (in_mm)
				current->mm = nullptr;
		});
		ASSERT_TRUE(wait_until([this] { return running.load(); }));
	}
	void stop()
	{
		release = true;
		ASSERT_TRUE(task.finish());
	}
};

unsigned long calls(unsigned int cpu) { return __atomic_load_n(&host_call_ipis[cpu], __ATOMIC_RELAXED); }

// Runs cmd from a task of test_mm on CPU 3 and says which CPUs were called meanwhile.
struct barrier_result {
	long ret;
	bool called[4];
};
barrier_result barrier_from_mm(int cmd)
{
	static barrier_result r;
	static int c;
	c = cmd;
	unsigned long before[4];
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		before[cpu] = calls(cpu);
	sim_task t;
	t.start(3, [] {
		current->mm = &test_mm;
		current->active_mm = &test_mm;
		r.ret = sys_membarrier(c, 0);
		current->mm = nullptr;
	});
	EXPECT_TRUE(t.finish());
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		r.called[cpu] = calls(cpu) != before[cpu];
	return r;
}

class Membarrier : public ::testing::Test {
protected:
	void SetUp() override
	{
		memset(&test_mm, 0, sizeof(test_mm));
		// Three users: the barriers cannot take the one-user short cut.
		atomic_set(&test_mm.mm_users, 3);
		atomic_set(&test_mm.mm_count, 1);
	}
};

TEST_F(Membarrier, CommandsAndFlags)
{
	const struct {
		int cmd;
		unsigned int flags;
		long ret;
	} cases[] = {
		{ MEMBARRIER_CMD_QUERY, 0, 0x7f },
		{ MEMBARRIER_CMD_QUERY, 1, -EINVAL },
		{ MEMBARRIER_CMD_GLOBAL, 0, 0 },
		{ MEMBARRIER_CMD_GLOBAL, 1, -EINVAL },
		{ 3, 0, -EINVAL },
		{ 128, 0, -EINVAL },
		{ -1, 0, -EINVAL },
	};
	for (const auto &c : cases)
		EXPECT_EQ(sys_membarrier(c.cmd, c.flags), c.ret) << c.cmd << "/" << c.flags;
}

TEST_F(Membarrier, PrivateBarrierNeedsRegistrationAndCallsOnlyTheCpusRunningTheAddressSpace)
{
	mm_runner in1, out2;
	in1.start(1, true);
	out2.start(2, false);
	EXPECT_EQ(barrier_from_mm(MEMBARRIER_CMD_PRIVATE_EXPEDITED).ret, -EPERM);
	EXPECT_EQ(barrier_from_mm(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE).ret, -EPERM);
	EXPECT_EQ(barrier_from_mm(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED).ret, 0);
	EXPECT_EQ(atomic_read(&test_mm.membarrier_state),
		  MEMBARRIER_STATE_PRIVATE_EXPEDITED | MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY);
	// The CPU running it was given the state bit (the ready bit comes after the copies are
	// made); the other was not called.
	EXPECT_EQ(READ_ONCE(cpu_rq(1)->mm_barrier_state), MEMBARRIER_STATE_PRIVATE_EXPEDITED);
	EXPECT_EQ(READ_ONCE(cpu_rq(2)->mm_barrier_state), 0);
	// Twice: nothing changes.
	EXPECT_EQ(barrier_from_mm(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED).ret, 0);
	EXPECT_EQ(atomic_read(&test_mm.membarrier_state), 0x3);

	barrier_result r = barrier_from_mm(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
	EXPECT_EQ(r.ret, 0);
	EXPECT_TRUE(r.called[1]);
	EXPECT_FALSE(r.called[2]);
	EXPECT_FALSE(r.called[3]) << "the caller's own CPU";
	// Core-synchronising needs a registration of its own.
	EXPECT_EQ(barrier_from_mm(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE).ret, -EPERM);
	EXPECT_EQ(barrier_from_mm(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE).ret, 0);
	EXPECT_EQ(atomic_read(&test_mm.membarrier_state), 0x33);
	r = barrier_from_mm(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE);
	EXPECT_EQ(r.ret, 0);
	EXPECT_TRUE(r.called[1]);
	EXPECT_FALSE(r.called[2]);
	in1.stop();
	out2.stop();
}

TEST_F(Membarrier, GlobalExpeditedSkipsKernelThreadsOfRegisteredAddressSpaces)
{
	mm_runner in1;
	in1.start(1, true);
	EXPECT_EQ(barrier_from_mm(MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED).ret, 0);
	EXPECT_EQ(atomic_read(&test_mm.membarrier_state),
		  MEMBARRIER_STATE_GLOBAL_EXPEDITED | MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY);
	EXPECT_EQ(READ_ONCE(cpu_rq(1)->mm_barrier_state), MEMBARRIER_STATE_GLOBAL_EXPEDITED);
	// CPU 1's task is a kernel thread in the registered address space: not called.
	barrier_result r = barrier_from_mm(MEMBARRIER_CMD_GLOBAL_EXPEDITED);
	EXPECT_EQ(r.ret, 0);
	EXPECT_FALSE(r.called[1]);
	EXPECT_FALSE(r.called[2]);
	in1.stop();
	// A switch away from the address space clears the CPU's copy.
	sim_task other;
	other.start(1, [] {});
	ASSERT_TRUE(other.finish());
	EXPECT_EQ(READ_ONCE(cpu_rq(1)->mm_barrier_state), 0);
}

TEST_F(Membarrier, ExecStartsWithoutRegistrations)
{
	sim_task t;
	t.start(2, [] {
		atomic_set(&test_mm.membarrier_state, 0x3f);
		this_rq()->mm_barrier_state = 0x3f;
		membarrier_exec_mmap(&test_mm);
	});
	ASSERT_TRUE(t.finish());
	EXPECT_EQ(atomic_read(&test_mm.membarrier_state), 0);
	EXPECT_EQ(READ_ONCE(cpu_rq(2)->mm_barrier_state), 0);
}

} // namespace
