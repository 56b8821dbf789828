// Bringing the scheduler up: the run queues, the boot task as the boot CPU's idle task,
// the idle tasks of the other CPUs, task set-up for the scheduler, and the boot options.
#include "sched.h"

#include <asm/switch_to.h>

#include <ombri/psi.h>

#include <ombri/sched_isolation.h>

#include <ombri/init.h>
#include <ombri/capability.h>
#include <ombri/cpu.h>
#include <ombri/mm_struct.h>
#include <ombri/mutex.h>
#include <ombri/errno.h>
#include <ombri/sysctl.h>
#include <ombri/jiffies.h>
#include <ombri/loadavg.h>
#include <ombri/sched_clock.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

int scheduler_started;
bool sched_smp_ready;
DEFINE_STATIC_KEY_FALSE(sched_schedstats);
bool schedstats_boot_request;

static void rq_init(struct rq *rq, int cpu)
{
	raw_spin_lock_init(&rq->queue_lock);
	rq->nr_running = 0;
	rq->load_active_count = 0;
	rq->load_sample_due = jiffies + LOAD_FREQ;
	fair_rq_init(&rq->cfs);
	rt_rq_init(&rq->rt);
	rq->rt.rt_runtime = global_rt_budget.runtime_ns;
	dl_rq_init(&rq->dl);
	rq->rd = nullptr;
	rq->cpu_capacity = rq->cpu_capacity_max = 1024;
	rq->deferred_balance_list = nullptr;
	rq->cpu_id = cpu;
	rq->is_online = 0;
	rq->idle_since = 0;
	rq->next_balance = jiffies;
	rq->avg_idle = 2ULL * sysctl_sched_migration_cost;
	rq->max_idle_balance_cost = sysctl_sched_migration_cost;
	INIT_LIST_HEAD(&rq->fair_tasks);
	rq->load_update_tick = rq->blocked_update_tick = jiffies;
	rq->nohz_flags = 0;
	rq->nr_io_waiters = 0;
	init_llist_head(&rq->pending_wakeups);
}

// The scheduling part of a new task: it starts as a nice-0 fair task with fresh counters.
static void sched_reset_task(struct task_struct *p)
{
	p->on_rq = 0;
	p->se.on_rq = 0;
	p->se.exec_start = 0;
	p->se.sum_exec_runtime = 0;
	p->se.prev_sum_exec_runtime = 0;
	p->se.nr_migrations = 0;
	p->se.vruntime = 0;
	INIT_LIST_HEAD(&p->se.group_node);
	memset(&p->se.statistics, 0, sizeof(p->se.statistics));
	memset(&p->se.avg, 0, sizeof(p->se.avg));
	memset(&p->sched_info, 0, sizeof(p->sched_info));
	p->nvcsw = p->nivcsw = 0;
	p->wakee_flips = 0;
	p->wakee_flip_decay_ts = 0;
	p->last_wakee = nullptr;
	p->psi_flags = 0;
	dl_task_init(p);
}

int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	(void)clone_flags;
	sched_reset_task(p);
	// Nobody can wake the task until wake_up_new_task queues it.
	p->state = TASK_NEW;
	// The first switch to the task ends in schedule_tail, which expects the count of a
	// switch in progress: preemption off once by schedule, once by the run-queue lock.
	p->thread_info.preempt_count = PREEMPT_ENABLED + 2;
	int err = sched_fork_policy(p);
	if (err)
		return err;
	pelt_init_entity(&p->se);
	raw_spin_lock_init(&p->pi_lock);
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	// The child starts on the parent's CPU; wake_up_new_task places it.
	__atomic_store_n(&p->cpu, (int)smp_processor_id(), __ATOMIC_RELAXED);
	p->wake_cpu = p->cpu;
	if (p->sched_class->fork_init)
		p->sched_class->fork_init(p);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	p->on_cpu = 0;
	p->wake_q.next = nullptr;
	p->cpus_ptr = &p->cpus_mask;
	if (!p->nr_cpus_allowed)
		common_set_affinity(p, cpu_possible_mask);
	return 0;
}

void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;
	sched_reset_task(idle);
	raw_spin_lock_init(&idle->pi_lock);
	raw_spin_lock_irqsave(&idle->pi_lock, flags);
	raw_spin_lock(&rq->queue_lock);
	idle->state = TASK_RUNNING;
	idle->se.exec_start = sched_clock();
	idle->flags |= PF_IDLE;
	idle->cpus_ptr = &idle->cpus_mask;
	cpumask_clear(&idle->cpus_mask);
	cpumask_set_cpu((unsigned)cpu, &idle->cpus_mask);
	idle->nr_cpus_allowed = 1;
	smp_wmb();
	__atomic_store_n(&idle->cpu, cpu, __ATOMIC_RELAXED);
	idle->wake_cpu = cpu;
	rq->idle_thread = idle;
	rq->curr = idle;
	idle->on_rq = ON_RQ_QUEUED;
	idle->on_cpu = 1;
	raw_spin_unlock(&rq->queue_lock);
	raw_spin_unlock_irqrestore(&idle->pi_lock, flags);
	idle->thread_info.preempt_count = PREEMPT_ENABLED;
	idle->sched_class = &idle_class;
	snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

void sched_init(void)
{
	int cpu;
	rt_budget_init(&global_rt_budget, global_rt_period(), global_rt_runtime());
	dl_params_init(&global_dl_params, global_rt_period(), global_rt_runtime());
	root_domain_init(&default_root_domain);
	default_root_domain.ref_count = 1;
	for_each_possible_cpu(cpu) {
		struct rq *rq = cpu_rq(cpu);
		rq_init(rq, cpu);
		struct rq_lock_state rs;
		lock_rq_irqsave(rq, &rs);
		root_domain_attach_rq(rq, &default_root_domain);
		unlock_rq(rq, &rs);
		// Until domains are built every CPU is its own cache domain.
		per_cpu(llc_id, cpu) = cpu;
		per_cpu(llc_size, cpu) = 1;
	}
	fair_balance_init();
	struct task_struct *boot = current;
	if (!boot->static_prio)
		boot->static_prio = boot->normal_prio = boot->prio = DEFAULT_PRIO;
	set_load_weight(boot);
	// The boot CPU's idle task holds the kernel's address space as the other CPUs' idle
	// tasks do: kernel tasks borrow it from there and hand it on to user tasks, which drop
	// what they were lent.
	mmgrab(&init_mm);
	enter_lazy_tlb(&init_mm, boot);
	init_idle(boot, (int)smp_processor_id());
	load_avg_init();
	if (schedstats_boot_request)
		static_branch_enable(&sched_schedstats);
	else
		static_branch_disable(&sched_schedstats);
	psi_init();
	task_group_cache_init();
	scheduler_started = 1;
}

void sched_init_smp(void)
{
	cpus_read_lock();
	mutex_lock(&sched_domains_mutex);
	sched_init_domains(cpu_active_mask);
	mutex_unlock(&sched_domains_mutex);
	cpus_read_unlock();
	update_balance_interval_cap();
	// The boot thread, held on the boot CPU while the others came up and soon the first
	// program, may run on every CPU but those set apart from the domains.
	BUG_ON(set_cpus_allowed_ptr(current, housekeeping_cpumask(HK_FLAG_DOMAIN)) < 0);
	fair_scale_tunables();
	sched_smp_ready = true;
}

void rq_set_online(struct rq *rq)
{
	if (rq->is_online)
		return;
	rq->is_online = 1;
	cpumask_set_cpu((unsigned)rq->cpu_id, &rq->rd->online);
	for_each_class(c)
		if (c->queue_online)
			c->queue_online(rq);
}

void rq_set_offline(struct rq *rq)
{
	if (!rq->is_online)
		return;
	for_each_class(c)
		if (c->queue_offline)
			c->queue_offline(rq);
	cpumask_clear_cpu((unsigned)rq->cpu_id, &rq->rd->online);
	rq->is_online = 0;
}

int sched_cpu_activate(unsigned int cpu)
{
	cpumask_set_cpu(cpu, &__cpu_active_mask);
	struct rq *rq = cpu_rq(cpu);
	struct rq_lock_state rs;
	lock_rq_irqsave(rq, &rs);
	rq_set_online(rq);
	unlock_rq(rq, &rs);
	// Before the first build the boot builds them all at once.
	if (sched_smp_ready)
		cpuset_update_active_cpus();
	update_balance_interval_cap();
	return 0;
}

int sched_cpu_starting(unsigned int cpu)
{
	cpu_rq(cpu)->load_sample_due = load_avg_next_sample;
	return 0;
}

// The boot CPU never passes through CPU bring-up: its run queue starts here.
int sched_boot_cpu_starting(void)
{
	sched_cpu_starting(smp_processor_id());
	return 0;
}
early_initcall(sched_boot_cpu_starting);

void force_schedstat_enabled(void)
{
	if (!schedstat_enabled()) {
		printk(KERN_WARNING "kernel profiling enabled schedstats, disable via kernel.sched_schedstats.\n");
		static_branch_enable(&sched_schedstats);
	}
}

int setup_schedstats(char *str)
{
	int ret = 0;
	if (!str)
		goto out;
	if (!strcmp(str, "enable")) {
		schedstats_boot_request = true;
		ret = 1;
	} else if (!strcmp(str, "disable")) {
		schedstats_boot_request = false;
		ret = 1;
	}
out:
	if (!ret)
		printk(KERN_WARNING "Unable to parse schedstats=\n");
	return ret;
}
__setup("schedstats=", setup_schedstats);

// "sched_schedstats": shows whether statistics are on; an administrator switches them.
int sysctl_schedstats(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	int state = schedstat_enabled();
	static int zero = 0, one = 1;
	struct ctl_table t = *table;
	t.data = &state;
	t.maxlen = sizeof(state);
	t.extra1 = &zero;
	t.extra2 = &one;
	int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0 || !write)
		return err;
	if (state)
		static_branch_enable(&sched_schedstats);
	else
		static_branch_disable(&sched_schedstats);
	return err;
}

// The bounds of the placement and balancing rows.
static unsigned int sysctl_uint_zero = 0, sysctl_uint_one = 1, sysctl_uint_two = 2, sysctl_prefer_spread_max = 4,
		    sysctl_uint_thousand = 1000;

struct ctl_table sched_sysctl_table[] = {
	{ .procname = "sched_schedstats", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
	  .proc_handler = sysctl_schedstats, .extra1 = nullptr, .extra2 = nullptr },
	{ .procname = "sched_rt_period_us", .data = &sysctl_sched_rt_period, .maxlen = sizeof(unsigned int),
	  .mode = 0644, .child = nullptr, .proc_handler = rt_sysctl_bandwidth_handler, .extra1 = nullptr,
	  .extra2 = nullptr },
	{ .procname = "sched_rt_runtime_us", .data = &sysctl_sched_rt_runtime, .maxlen = sizeof(int), .mode = 0644,
	  .child = nullptr, .proc_handler = rt_sysctl_bandwidth_handler, .extra1 = nullptr, .extra2 = nullptr },
	{ .procname = "sched_rr_timeslice_ms", .data = &sysctl_sched_rr_timeslice, .maxlen = sizeof(int),
	  .mode = 0644, .child = nullptr, .proc_handler = rr_sysctl_timeslice_handler, .extra1 = nullptr,
	  .extra2 = nullptr },
	// Placement and balancing.
	{ .procname = "sched_energy_aware", .data = &sysctl_sched_energy_aware, .maxlen = sizeof(unsigned int),
	  .mode = 0644, .child = nullptr, .proc_handler = sched_energy_aware_handler, .extra1 = nullptr,
	  .extra2 = nullptr },
	{ .procname = "sched_prefer_spread", .data = &sysctl_sched_prefer_spread, .maxlen = sizeof(unsigned int),
	  .mode = 0644, .child = nullptr, .proc_handler = proc_douintvec_minmax, .extra1 = &sysctl_uint_zero,
	  .extra2 = &sysctl_prefer_spread_max },
	{ .procname = "sched_many_wakeup_threshold", .data = &sysctl_sched_many_wakeup_threshold,
	  .maxlen = sizeof(unsigned int), .mode = 0644, .child = nullptr, .proc_handler = proc_douintvec_minmax,
	  .extra1 = &sysctl_uint_two, .extra2 = &sysctl_uint_thousand },
	{ .procname = "sched_user_hint", .data = &sysctl_sched_user_hint, .maxlen = sizeof(unsigned int),
	  .mode = 0644, .child = nullptr, .proc_handler = proc_douintvec_minmax, .extra1 = &sysctl_uint_zero,
	  .extra2 = &sysctl_uint_thousand },
	{ .procname = "sched_force_lb_enable", .data = &sysctl_sched_force_lb_enable, .maxlen = sizeof(unsigned int),
	  .mode = 0644, .child = nullptr, .proc_handler = proc_douintvec_minmax, .extra1 = &sysctl_uint_zero,
	  .extra2 = &sysctl_uint_one },
	{},
};
