// Per-CPU hotplug threads on the host's machine of four CPUs, made through kthreadd: one
// per online CPU, running only there, parked and unparked by the hotplug callbacks, and
// the hotplug state word a dying CPU reports its death through.
#include <gtest/gtest.h>
#include <atomic>

#include "../locking/tests/sleepers.h"

#include <ombri/arm_arch_timer.h>
#include <ombri/cpu.h>
#include <ombri/errno.h>
#include <ombri/panic.h>
#include <ombri/smpboot.h>
#include <ombri/task.h>
#include <asm/host.h>

DEFINE_PER_CPU(struct task_struct *, probe_threads);

namespace {

constexpr unsigned int ncpus = 4;

// What the callbacks saw, per CPU; `where` is the CPU each last ran on.
struct calls {
	std::atomic<int> setup, fn, park, unpark, create, cleanup, cleanup_online;
	std::atomic<int> where{-1};
	std::atomic<bool> kick;
	std::atomic<long> state_at_create{-1};
};
calls seen[ncpus];

void reset()
{
	for (auto &c : seen) {
		c.setup = c.fn = c.park = c.unpark = c.create = c.cleanup = c.cleanup_online = 0;
		c.where = -1;
		c.kick = false;
		c.state_at_create = -1;
	}
}

int should_run(unsigned int cpu) { return seen[cpu].kick.load(); }
void thread_fn(unsigned int cpu)
{
	seen[cpu].where = (int)smp_processor_id();
	seen[cpu].kick = false;
	seen[cpu].fn++;
}
void on_setup(unsigned int cpu)
{
	seen[cpu].where = (int)smp_processor_id();
	seen[cpu].setup++;
}
void on_park(unsigned int cpu)
{
	seen[cpu].where = (int)smp_processor_id();
	seen[cpu].park++;
}
void on_unpark(unsigned int cpu)
{
	seen[cpu].where = (int)smp_processor_id();
	seen[cpu].unpark++;
}
void on_create(unsigned int cpu)
{
	seen[cpu].state_at_create = per_cpu(probe_threads, cpu)->state;
	seen[cpu].create++;
}
void on_cleanup(unsigned int cpu, bool online)
{
	seen[cpu].cleanup++;
	seen[cpu].cleanup_online += online;
}

struct smp_hotplug_thread probe_desc(bool selfparking)
{
	struct smp_hotplug_thread ht = {};
	ht.store = &probe_threads;
	ht.thread_should_run = should_run;
	ht.thread_fn = thread_fn;
	ht.create = on_create;
	ht.setup = on_setup;
	ht.cleanup = on_cleanup;
	ht.park = on_park;
	ht.unpark = on_unpark;
	ht.selfparking = selfparking;
	ht.thread_comm = "probe/%u";
	return ht;
}

struct task_struct *thread_of(unsigned int cpu) { return per_cpu(probe_threads, cpu); }

bool parked_off_cpu(unsigned int cpu)
{
	struct task_struct *t = thread_of(cpu);
	return wait_until([t] { return t->state == TASK_PARKED && !t->on_cpu; });
}

// kthreadd's children that are this test's threads: workers of the workqueues come and go
// beside them.
unsigned int nr_probe_children(struct task_struct *p)
{
	unsigned int n = 0;
	read_lock(&tasklist_lock);
	struct task_struct *c;
	list_for_each_entry(c, &p->children, sibling) n += !strncmp(c->comm, "probe/", 6);
	read_unlock(&tasklist_lock);
	return n;
}

// No case here warns: a warning would be a thread stopped or parked in the wrong state.
class Smpboot : public testing::Test {
protected:
	void SetUp() override { warns = atomic_read(&warn_count); }
	void TearDown() override { EXPECT_EQ(atomic_read(&warn_count), warns); }
	int warns = 0;
};

TEST_F(Smpboot, AThreadPerOnlineCpuRunsThereAndFollowsParkAndUnpark)
{
	reset();
	struct smp_hotplug_thread ht = probe_desc(false);
	ASSERT_EQ(smpboot_register_percpu_thread(&ht), 0);
	for (unsigned int cpu = 0; cpu < ncpus; cpu++) {
		struct task_struct *t = thread_of(cpu);
		ASSERT_NE(t, nullptr) << cpu;
		char name[16];
		snprintf(name, sizeof(name), "probe/%u", cpu);
		EXPECT_STREQ(t->comm, name);
		EXPECT_EQ(t->real_parent, kthreadd_task);
		EXPECT_TRUE(kthread_is_per_cpu(t));
		// Created parked: create saw it so, once.
		EXPECT_EQ(seen[cpu].create.load(), 1);
		EXPECT_EQ(seen[cpu].state_at_create.load(), TASK_PARKED);
		// Its first run, on its own CPU, is the setup; nothing to do after it.
		ASSERT_TRUE(wait_until([cpu] { return seen[cpu].setup.load() == 1; })) << cpu;
		EXPECT_EQ(seen[cpu].where.load(), (int)cpu);
		ASSERT_TRUE(wait_until([t] { return t->state == TASK_INTERRUPTIBLE && !t->on_cpu; }));
		EXPECT_EQ(seen[cpu].fn.load(), 0);
	}

	// The body runs when asked, on the thread's CPU, and only there.
	seen[2].kick = true;
	wake_up_process(thread_of(2));
	ASSERT_TRUE(wait_until([] { return seen[2].fn.load() == 1; }));
	EXPECT_EQ(seen[2].where.load(), 2);
	for (unsigned int cpu : {0u, 1u, 3u})
		EXPECT_EQ(seen[cpu].fn.load(), 0);

	// CPU 2 going down and coming back: park and unpark run on it, once each.
	EXPECT_EQ(smpboot_park_threads(2), 0);
	EXPECT_EQ(thread_of(2)->state, TASK_PARKED);
	EXPECT_EQ(seen[2].park.load(), 1);
	EXPECT_EQ(seen[2].where.load(), 2);
	// Woken while parked, it stays parked.
	seen[2].kick = true;
	wake_up_process(thread_of(2));
	settle();
	EXPECT_EQ(seen[2].fn.load(), 1);
	EXPECT_EQ(smpboot_unpark_threads(2), 0);
	ASSERT_TRUE(wait_until([] { return seen[2].unpark.load() == 1 && seen[2].fn.load() == 2; }));
	EXPECT_EQ(seen[2].where.load(), 2);
	EXPECT_EQ(seen[2].setup.load(), 1);

	// Stopped: cleanup mirrors each setup, the stores are cleared.
	smpboot_unregister_percpu_thread(&ht);
	for (unsigned int cpu = 0; cpu < ncpus; cpu++) {
		EXPECT_EQ(thread_of(cpu), nullptr);
		EXPECT_EQ(seen[cpu].cleanup.load(), 1);
		EXPECT_EQ(seen[cpu].cleanup_online.load(), 1);
	}
}

TEST_F(Smpboot, SelfParkingThreadsStayParkedAndAStopBeforeTheFirstRunCleansNothing)
{
	reset();
	struct smp_hotplug_thread ht = probe_desc(true);
	ASSERT_EQ(smpboot_register_percpu_thread(&ht), 0);
	for (unsigned int cpu = 0; cpu < ncpus; cpu++) {
		ASSERT_NE(thread_of(cpu), nullptr);
		EXPECT_TRUE(parked_off_cpu(cpu));
	}
	// Neither the online callback nor a wake-up unparks them.
	EXPECT_EQ(smpboot_unpark_threads(1), 0);
	wake_up_process(thread_of(1));
	settle();
	EXPECT_TRUE(parked_off_cpu(1));
	// And the park callback leaves them alone: a second park would warn.
	EXPECT_EQ(smpboot_park_threads(1), 0);
	smpboot_unregister_percpu_thread(&ht);
	for (unsigned int cpu = 0; cpu < ncpus; cpu++) {
		EXPECT_EQ(seen[cpu].setup.load(), 0);
		EXPECT_EQ(seen[cpu].park.load(), 0);
		EXPECT_EQ(seen[cpu].cleanup.load(), 0);
		EXPECT_EQ(thread_of(cpu), nullptr);
	}
}

TEST_F(Smpboot, ACpuOfflineAtRegistrationGetsItsThreadWhenItComesUp)
{
	reset();
	struct smp_hotplug_thread ht = probe_desc(false);
	// The walks sleep: they run in a task.
	sim_task down;
	down.start(0, [] { EXPECT_EQ(cpu_down(3), 0); });
	ASSERT_TRUE(down.finish());
	int ret = smpboot_register_percpu_thread(&ht);
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(thread_of(3), nullptr);
	EXPECT_EQ(seen[3].create.load(), 0);
	// A CPU that already has its thread is left alone by the creation callback.
	struct task_struct *had = thread_of(1);
	EXPECT_EQ(smpboot_create_threads(1), 0);
	EXPECT_EQ(thread_of(1), had);
	EXPECT_EQ(seen[1].create.load(), 1);

	// Coming up, the CPU's walk makes its thread and unparks it there.
	sim_task up;
	up.start(0, [] { EXPECT_EQ(cpu_up(3), 0); });
	ASSERT_TRUE(up.finish());
	ASSERT_NE(thread_of(3), nullptr);
	EXPECT_EQ(seen[3].create.load(), 1);
	ASSERT_TRUE(wait_until([] { return seen[3].setup.load() == 1; }));
	EXPECT_EQ(seen[3].where.load(), 3);
	smpboot_unregister_percpu_thread(&ht);
}

TEST_F(Smpboot, AFailedCreationDestroysTheThreadsMadeSoFar)
{
	reset();
	struct smp_hotplug_thread ht = probe_desc(false);
	unsigned int children = nr_probe_children(kthreadd_task);
	// The third CPU's thread record cannot be had.
	static std::atomic<int> records;
	records = 0;
	host_heap_fail = [](size_t size) { return size == 2 * sizeof(void *) && ++records == 3; };
	int ret = smpboot_register_percpu_thread(&ht);
	host_heap_fail = nullptr;
	EXPECT_EQ(ret, -ENOMEM);
	for (unsigned int cpu = 0; cpu < ncpus; cpu++)
		EXPECT_EQ(thread_of(cpu), nullptr);
	// The two made before are gone without running their setup.
	EXPECT_TRUE(wait_until([&] { return nr_probe_children(kthreadd_task) == children; }));
	// Not on the list either: a CPU coming up gets no thread from it.
	EXPECT_EQ(smpboot_create_threads(2), 0);
	EXPECT_EQ(thread_of(2), nullptr);
}

TEST_F(Smpboot, ACpuWithoutAnIdleTaskCannotBeBroughtUp)
{
	EXPECT_EQ(PTR_ERR(cpu_idle_task_get(31)), -ENOMEM);
}

TEST_F(Smpboot, TheHotplugStateAgreesOnOneOutcomeOfADeath)
{
	// The bring-up side: only a CPU that died cleanly may be prepared.
	EXPECT_EQ(cpu_report_state(0), CPU_POST_DEAD);
	EXPECT_EQ(cpu_check_up_prepare(0), 0);
	EXPECT_EQ(cpu_report_state(0), CPU_UP_PREPARE);
	EXPECT_EQ(cpu_check_up_prepare(0), -EIO);
	cpu_set_state_online(0);
	EXPECT_EQ(cpu_report_state(0), CPU_ONLINE);
	EXPECT_EQ(cpu_check_up_prepare(0), -EIO);

	// A death reported before the survivor looks: seen at once.
	EXPECT_TRUE(cpu_report_death());
	EXPECT_EQ(cpu_report_state(0), CPU_DEAD);
	EXPECT_TRUE(cpu_wait_death(0, 5));
	EXPECT_EQ(cpu_report_state(0), CPU_POST_DEAD);
	EXPECT_EQ(cpu_check_up_prepare(0), 0);

	// No report within the time: broken, and the late report finds it frozen. The
	// counter the survivor's first short busy wait reads moves with every read here.
	cpu_set_state_online(0);
	static std::atomic<u64> counter;
	u64 (*saved_counter)(void) = arch_timer_read_counter;
	arch_timer_read_counter = [] { return counter.fetch_add(1000); };
	std::atomic<int> waited{0};
	std::atomic<long> jiffies_spent{0};
	sim_task survivor;
	survivor.start(1, [&] {
		unsigned long start = jiffies;
		waited = cpu_wait_death(0, 1) ? 1 : 2;
		jiffies_spent = (long)(jiffies - start);
	});
	bool finished = survivor.finish_ticking();
	arch_timer_read_counter = saved_counter;
	ASSERT_TRUE(finished);
	EXPECT_EQ(waited.load(), 2);
	// Sleeps of 1, 2, ... 11, 13, 15, ... 33 jiffies, each growing by a tenth rounded up,
	// until one second's 250 is used: 265 in 20 sleeps. Each may end a jiffy late, and the
	// clock runs on while the woken survivor waits for its CPU (on a loaded host, a few
	// jiffies each time); sleeps that never grew (250 of a jiffy, each a jiffy late) would
	// take about 500.
	EXPECT_GE(jiffies_spent.load(), 265);
	EXPECT_LE(jiffies_spent.load(), 265 + 80);
	EXPECT_EQ(cpu_report_state(0), CPU_BROKEN);
	EXPECT_EQ(cpu_check_up_prepare(0), -EAGAIN);
	EXPECT_FALSE(cpu_report_death());
	EXPECT_EQ(cpu_report_state(0), CPU_DEAD_FROZEN);
	EXPECT_EQ(cpu_check_up_prepare(0), -EBUSY);
}

} // namespace
