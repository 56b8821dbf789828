// The host port's processor for the scheduler: simulated CPUs, task switching, interrupts
// and idle.
//
// Every kernel task runs on a host thread of its own, and a switch is a hand-off: the
// task giving up the CPU wakes the next task's thread and blocks until some CPU hands
// itself back to it. So only the task holding a simulated CPU runs kernel code on it.
// Threads rather than fibers, because each task then keeps a host-sized stack that the
// sanitizers know without annotations (instrumented code needs far more than the 16 KiB a
// kernel task gets), debuggers and sanitizer reports show one thread per task, and the
// per-thread state the port already keeps (current, the CPU number, the interrupt flag)
// simply travels with the task. A task that ends leaves its thread through a long jump
// back to the thread's first frame.
//
// Interrupts are posted to a simulated CPU as bits in host_irq_pending and taken when the
// task holding that CPU unmasks them, as the hardware would take them at the next
// instruction; an idle CPU sleeps until something is posted.
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <csetjmp>
#include <mutex>
#include <thread>
#include <vector>
#include <pthread.h>
#include <unistd.h>

#include <asm/host.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/current.h>
#include <asm/preempt.h>
#include <asm/switch_to.h>
#include <ombri/cred.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/cpuset.h>
#include <ombri/kernel_stat.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/smp.h>
// kthread.h would bring the kernel's calendar types into a file that has the C library's.
extern "C" struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[], ...);
#include <ombri/err.h>

struct host_task {
	std::mutex lock;
	std::condition_variable cv;
	bool go = false;
	// Handed over by the switch that resumes this task.
	struct task_struct *last = nullptr;
	unsigned int cpu = 0;
	struct task_struct *task = nullptr;
	unsigned long fn = 0;
	unsigned long arg = 0;
	bool own_thread = false;
	jmp_buf exit_env;
	// An idle task whose thread plays a secondary CPU from its first run.
	bool secondary = false;
};

unsigned long host_irq_pending[NR_CPUS];
unsigned long host_call_ipis[NR_CPUS];

namespace {

struct host_cpu {
	std::mutex lock;
	std::condition_variable cv;
	// The task holding the CPU: only it takes the CPU's interrupts.
	struct task_struct *owner = nullptr;
	// Its idle task's thread left through cpu_die, and may be asked to start again.
	bool dead = false;
	bool restart = false;
	// A starting step refused it: it parked without going online, as the firmware's
	// start reports a CPU that failed.
	bool refused = false;
	jmp_buf start_env;
};
// Never destroyed: idle CPUs still wait on them when the test process exits.
host_cpu *const cpus = new host_cpu[NR_CPUS];

void (*tick_handler)(void);

// Threads whose task has ended. Such a thread still runs its thread-local destructors
// (the test framework keeps per-thread state) after it has handed its CPU on, so the
// process must not end under it: it is joined, lazily when the next task is made and
// for certain when the process exits, before the leak checker looks.
std::mutex ended_lock;
std::vector<pthread_t> *const ended = new std::vector<pthread_t>;
pid_t ended_owner;

void join_ended(bool wait)
{
	std::lock_guard<std::mutex> guard(ended_lock);
	// A forked child has none of its parent's threads to join.
	if (getpid() != ended_owner)
		return;
	size_t kept = 0;
	for (pthread_t tid : *ended) {
		if (wait ? pthread_join(tid, nullptr) == 0 : pthread_tryjoin_np(tid, nullptr) == 0)
			continue;
		(*ended)[kept++] = tid;
	}
	ended->resize(kept);
}

void join_ended_at_exit()
{
	join_ended(true);
}

void default_tick(void)
{
	account_process_tick(current, 0);
	scheduler_tick();
}

host_task *host_task_of(struct task_struct *p)
{
	if (!p->thread.host) {
		// A thread that was running before the scheduler knew it (the boot task, a
		// CPU's idle task): its record is made at its first switch.
		host_task *t = new host_task;
		t->task = p;
		p->thread.host = t;
	}
	return p->thread.host;
}

void wait_for_cpu(host_task *self)
{
	std::unique_lock<std::mutex> guard(self->lock);
	self->cv.wait(guard, [self] { return self->go; });
	self->go = false;
}

__noreturn void host_secondary_start(unsigned int cpu, struct task_struct *idle);

void *task_thread(void *p)
{
	host_task *self = static_cast<host_task *>(p);
	wait_for_cpu(self);
	host_current = self->task;
	host_cpu_id = self->cpu;
	host_irq_flags = HOST_IRQ_MASKED;
	if (self->secondary)
		host_secondary_start(self->cpu, self->task);
	if (setjmp(self->exit_env) == 0) {
		// What the architecture's fork return does for a kernel task.
		schedule_tail(self->last);
		int ret = reinterpret_cast<int (*)(void *)>(self->fn)(reinterpret_cast<void *>(self->arg));
		do_exit(ret);
	}
	// The task ended and handed its CPU on: nothing refers to this record any more.
	delete self;
	return nullptr;
}

// The secondary path a started CPU runs on its idle task, as the architecture's entry
// does once the CPU has its stack: the starting steps with interrupts off, then online and
// into the idle loop. A CPU started again after it died comes back here.
__noreturn void host_secondary_start(unsigned int cpu, struct task_struct *idle)
{
	setjmp(cpus[cpu].start_env);
	host_current = idle;
	host_cpu_id = cpu;
	host_irq_flags = HOST_IRQ_MASKED;
	cpus[cpu].owner = idle;
	if (notify_cpu_starting(cpu)) {
		std::unique_lock<std::mutex> guard(cpus[cpu].lock);
		cpus[cpu].refused = true;
		cpus[cpu].dead = true;
		cpus[cpu].cv.notify_all();
		cpus[cpu].cv.wait(guard, [cpu] { return cpus[cpu].restart; });
		cpus[cpu].restart = false;
		guard.unlock();
		longjmp(cpus[cpu].start_env, 1);
	}
	set_cpu_online(cpu, true);
	// The idle loop runs with preemption off, as after the boot CPU's first schedule.
	preempt_disable();
	local_irq_enable();
	cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
	__builtin_unreachable();
}

} // namespace

struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next)
{
	host_task *self = host_task_of(prev);
	host_task *other = next->thread.host;
	unsigned int cpu = host_cpu_id;
	bool dead = prev->state == TASK_DEAD;
	if (dead && self->own_thread) {
		// Listed before the next task runs, so no one can end the process unjoined.
		std::lock_guard<std::mutex> guard(ended_lock);
		ended->push_back(pthread_self());
	}
	cpus[cpu].owner = next;
	{
		std::lock_guard<std::mutex> guard(other->lock);
		other->last = prev;
		other->cpu = cpu;
		other->go = true;
	}
	other->cv.notify_one();
	if (dead && self->own_thread)
		longjmp(self->exit_env, 1);
	wait_for_cpu(self);
	host_cpu_id = self->cpu;
	return self->last;
}

int copy_thread_tls(unsigned long clone_flags, unsigned long fn, unsigned long arg, struct task_struct *p,
		    unsigned long tls)
{
	(void)clone_flags;
	(void)tls;
	static std::once_flag reaper;
	std::call_once(reaper, [] {
		ended_owner = getpid();
		atexit(join_ended_at_exit);
	});
	join_ended(false);
	host_task *t = new host_task;
	t->task = p;
	t->fn = fn;
	t->arg = arg;
	t->own_thread = true;
	pthread_t tid;
	if (pthread_create(&tid, nullptr, task_thread, t) != 0) {
		delete t;
		return -11; // -EAGAIN: the host has no thread to give
	}
	p->thread.host = t;
	return 0;
}

int arch_task_copy(struct task_struct *dst, struct task_struct *src)
{
	*dst = *src;
	return 0;
}

void arch_release_task_struct(struct task_struct *) {}

void release_thread(struct task_struct *p)
{
	// A task that never ran still has its thread waiting for its first switch.
	(void)p;
}

void host_take_interrupts(void)
{
	for (;;) {
		unsigned int cpu = host_cpu_id;
		if (cpus[cpu].owner != host_current || (host_irq_flags & HOST_IRQ_MASKED))
			return;
		unsigned long bits = __atomic_exchange_n(&host_irq_pending[cpu], 0UL, __ATOMIC_ACQ_REL);
		if (!bits)
			return;
		host_irq_flags = HOST_IRQ_MASKED;
		// As the interrupt entry does: RCU watches a CPU taken out of idle by it.
		rcu_irq_enter();
		preempt_count_add(HARDIRQ_OFFSET);
		if (bits & HOST_IRQ_TICK)
			(tick_handler ? tick_handler : default_tick)();
		if (bits & HOST_IRQ_RESCHED)
			scheduler_ipi();
		if (bits & HOST_IRQ_CALL)
			generic_smp_call_function_single_interrupt();
		preempt_count_sub(HARDIRQ_OFFSET);
		rcu_irq_exit();
		// As the exception return to kernel code does: preempt the interrupted task
		// when it may be preempted and a reschedule is wanted.
		if (scheduler_started && !READ_ONCE(current_thread_info()->preempt_count))
			preempt_schedule_irq();
		host_irq_flags = 0;
	}
}

void host_post_interrupt(unsigned int cpu, unsigned long kinds)
{
	__atomic_fetch_or(&host_irq_pending[cpu], kinds, __ATOMIC_ACQ_REL);
	std::lock_guard<std::mutex> guard(cpus[cpu].lock);
	cpus[cpu].cv.notify_all();
}

void host_set_tick_handler(void (*handler)(void))
{
	tick_handler = handler;
}

void smp_send_reschedule(int cpu)
{
	host_post_interrupt((unsigned int)cpu, HOST_IRQ_RESCHED);
}

void arch_send_call_function_single_ipi(int cpu)
{
	__atomic_add_fetch(&host_call_ipis[cpu], 1UL, __ATOMIC_RELAXED);
	host_post_interrupt((unsigned int)cpu, HOST_IRQ_CALL);
}

void arch_send_call_function_ipi_mask(const struct cpumask *mask)
{
	int cpu;
	for_each_cpu(cpu, mask)
		arch_send_call_function_single_ipi(cpu);
}

// Starts the CPU's idle task on its thread: the first time the thread fork_idle made for
// it, later the same thread back from cpu_die. Returns once the CPU is online, as the
// firmware start does.
int __cpu_up(unsigned int cpu, struct task_struct *idle)
{
	host_task *t = host_task_of(idle);
	{
		std::lock_guard<std::mutex> guard(cpus[cpu].lock);
		if (cpus[cpu].dead) {
			cpus[cpu].dead = false;
			cpus[cpu].restart = true;
			cpus[cpu].cv.notify_all();
		} else {
			std::lock_guard<std::mutex> tguard(t->lock);
			t->secondary = true;
			t->cpu = cpu;
			t->go = true;
			t->cv.notify_one();
		}
	}
	while (!cpu_online(cpu)) {
		{
			std::lock_guard<std::mutex> guard(cpus[cpu].lock);
			if (cpus[cpu].refused) {
				cpus[cpu].refused = false;
				return -EIO;
			}
		}
		std::this_thread::yield();
	}
	return 0;
}

int __cpu_disable(void)
{
	set_cpu_online(smp_processor_id(), false);
	return 0;
}

// Waits until the dead CPU's thread has left for good.
void __cpu_die(unsigned int cpu)
{
	std::unique_lock<std::mutex> guard(cpus[cpu].lock);
	cpus[cpu].cv.wait(guard, [cpu] { return cpus[cpu].dead; });
}

void cpu_die(void)
{
	unsigned int cpu = host_cpu_id;
	idle_task_exit();
	{
		std::unique_lock<std::mutex> guard(cpus[cpu].lock);
		cpus[cpu].dead = true;
		cpus[cpu].cv.notify_all();
		cpus[cpu].cv.wait(guard, [cpu] { return cpus[cpu].restart; });
		cpus[cpu].restart = false;
		__atomic_store_n(&host_irq_pending[cpu], 0UL, __ATOMIC_RELAXED);
	}
	longjmp(cpus[cpu].start_env, 1);
}

void arch_cpu_idle_dead(void) { cpu_die(); }

// The host's processors need no preparation, and there is nothing to report once up.
void smp_prepare_cpus(unsigned int) {}
void smp_cpus_done(unsigned int) {}
// Panic on the host ends the process: no other CPU has to be stopped first.
void smp_send_stop(void) {}

// The host's wait for an interrupt: sleep until one is posted to this CPU, then take it.
void arch_cpu_idle(void)
{
	unsigned int cpu = host_cpu_id;
	{
		std::unique_lock<std::mutex> guard(cpus[cpu].lock);
		cpus[cpu].cv.wait(guard, [cpu] { return __atomic_load_n(&host_irq_pending[cpu], __ATOMIC_ACQUIRE) != 0; });
	}
	local_irq_enable();
}

// Nothing on the host listens for a CPU going idle: no power-state notifiers are run there.
void arch_cpu_idle_enter(void) {}
void arch_cpu_idle_exit(void) {}

// The boot's set-up of the pid map (kernel/pid.cpp, lib/radix-tree.cpp), declared here
// because this file sees the host's headers.
extern "C" {
extern struct kmem_cache *radix_tree_node_cachep;
void radix_tree_init(void);
void pid_idr_init(void);
struct pid_namespace;
extern struct pid_namespace init_pid_ns;
struct pid *alloc_pid(struct pid_namespace *ns);
void fork_init(void);
void proc_caches_init(void);
void uts_ns_init(void);
extern int max_threads;
typedef int pid_t;
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
struct task_struct *find_task_by_vpid(pid_t nr);
int kthreadd(void *unused);
extern struct task_struct *kthreadd_task;
void cpu_stop_init(void);
}

extern "C" void workqueue_init_early(void);

void host_workqueue_early(void)
{
	static std::once_flag made;
	std::call_once(made, [] {
		// Every CPU number a test may play, whatever this test's machine says now.
		unsigned int saved_ids = nr_cpu_ids;
		struct cpumask saved_possible = __cpu_possible_mask;
		nr_cpu_ids = NR_CPUS;
		cpumask_setall(&__cpu_possible_mask);
		if (!radix_tree_node_cachep)
			radix_tree_init();
		workqueue_init_early();
		nr_cpu_ids = saved_ids;
		__cpu_possible_mask = saved_possible;
	});
}

namespace {
int host_bringup(void *done)
{
	cpu_stop_init();
	smp_init();
	sched_init_smp();
	cpuset_init_smp();
	__atomic_store_n(static_cast<int *>(done), 1, __ATOMIC_RELEASE);
	return 0;
}
} // namespace

void host_sched_start(unsigned int ncpus)
{
	static std::once_flag started;
	std::call_once(started, [ncpus] {
		for (unsigned int cpu = 0; cpu < ncpus; cpu++) {
			set_cpu_possible(cpu, true);
			set_cpu_present(cpu, true);
		}
		nr_cpu_ids = ncpus;
		sched_init();
		// What the boot sets up before the first task is made: the number map of pids.
		if (!radix_tree_node_cachep)
			radix_tree_init();
		pid_idr_init();
		host_workqueue_early();
		// RCU's node tree, as the boot builds it before the other CPUs come (the rest of
		// RCU's boot step, SRCU's, is left to the tests that want it).
		rcu_init_tree();
		// Every new task copies its creator's credentials.
		cred_init();
		host_security_boot();
		// The root CPU set, which every task is in until the groups are set up.
		cpuset_init();
		// Pid 1 is held for good, as the boot's init holds it: the namespace closes
		// when its first process goes before any other came.
		(void)alloc_pid(&init_pid_ns);
		fork_init();
		proc_caches_init();
		signals_init();
		uts_ns_init();
		// The thread limit follows the memory the kernel manages, which the host's tests
		// mostly do not set up: the host's own threads are the limit here.
		max_threads = 0x3fffffff;
		boot_cpu_hotplug_init();
		call_function_init();
		cpus[0].owner = current;
		sched_cpu_starting(0);
		sched_cpu_activate(0);
		// Kernel threads come from kthreadd, pid 2 as at boot; the test thread is its
		// parent, and it reaps its own children.
		pid_t pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
		BUG_ON(pid != 2);
		kthreadd_task = find_task_by_vpid(pid);
		// The grace-period thread, as the boot's early initcalls start it.
		rcu_spawn_gp_kthread();
		// Suites that never end RCU's boot phase leave what exited threads freed after a
		// grace period (pids, task records) on the callback lists, which live in memory
		// the leak checker does not scan: at exit, before its check, they run.
		std::atexit([] {
			if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE)
				rcu_barrier();
		});
		// The other CPUs come up as at boot, through the hotplug walk, each on its own
		// idle task; the walk sleeps, so a kernel thread runs it as the init thread does
		// at boot, while this idle task runs what is runnable.
		static int brought_up;
		struct task_struct *t = kthread_create_on_node(host_bringup, &brought_up, -1, "host_bringup");
		BUG_ON(IS_ERR(t));
		wake_up_process(t);
		while (!__atomic_load_n(&brought_up, __ATOMIC_ACQUIRE))
			schedule();
	});
}

void host_yield(void)
{
	if (!scheduler_started || !current->sched_class) {
		std::this_thread::sleep_for(std::chrono::microseconds(100));
		return;
	}
	if (is_idle_task(current))
		schedule();
	else
		yield();
}
