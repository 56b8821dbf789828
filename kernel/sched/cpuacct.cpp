// CPU accounting per control group, on the legacy hierarchies: each group counts, per CPU,
// the run time its tasks were charged in user and in kernel mode, and their CPU time by
// category. Charges go to the CPU's own slots of the group and every ancestor, without a
// lock; readers sum the slots and may miss a charge that races with them.
#include "sched.h"

#include <asm/irq.h>
#include <asm/ptrace.h>
#include <ombri/cgroup.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kernel_stat.h>
#include <ombri/percpu.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/cgroup_cftype.h>

extern struct cgroup_subsys cpuacct_cgrp_subsys;

namespace {

enum { CPUACCT_STAT_USER, CPUACCT_STAT_SYSTEM, CPUACCT_STAT_NSTATS };
// "stat" counts in clock ticks of 100 a second.
constexpr u64 NSEC_PER_USER_HZ = 10000000;

struct cpuacct_usage {
	u64 usages[CPUACCT_STAT_NSTATS];
};

struct cpuacct {
	struct cgroup_subsys_state css;
	struct cpuacct_usage __percpu *charged_time;
	struct kernel_cpustat __percpu *cpustat;
};

struct cpuacct *css_ca(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct cpuacct, css) : nullptr;
}

// A task outside any css_set, or a slot another controller fills (a test's), has no
// accounting group.
struct cpuacct *task_ca(struct task_struct *p)
{
	struct css_set *cset = task_css_set(p);
	struct cgroup_subsys_state *css = cset ? cset->subsys[cpuacct_cgrp_id] : nullptr;
	return css && css->ss == &cpuacct_cgrp_subsys ? css_ca(css) : nullptr;
}

struct cpuacct *parent_ca(struct cpuacct *ca) { return css_ca(ca->css.parent); }

DEFINE_PER_CPU(struct cpuacct_usage, root_cpuacct_charged_time);

} // namespace

// The root's categories are the system-wide statistics themselves.
struct cpuacct root_cpuacct = {
	.charged_time = &root_cpuacct_charged_time,
	.cpustat = &kernel_cpustat,
};

namespace {

struct cgroup_subsys_state *cpuacct_css_alloc(struct cgroup_subsys_state *parent_css)
{
	if (!parent_css)
		return &root_cpuacct.css;
	auto *ca = static_cast<struct cpuacct *>(kzalloc(sizeof(struct cpuacct), GFP_KERNEL));
	if (!ca)
		goto out;
	ca->charged_time = alloc_percpu(struct cpuacct_usage);
	if (!ca->charged_time)
		goto out_free_ca;
	ca->cpustat = alloc_percpu(struct kernel_cpustat);
	if (!ca->cpustat)
		goto out_free_charged;
	return &ca->css;

out_free_charged:
	free_percpu(ca->charged_time);
out_free_ca:
	kfree(ca);
out:
	return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
}

void cpuacct_css_free(struct cgroup_subsys_state *css)
{
	struct cpuacct *ca = css_ca(css);
	if (ca == &root_cpuacct)
		return;
	free_percpu(ca->cpustat);
	free_percpu(ca->charged_time);
	kfree(ca);
}

// index CPUACCT_STAT_NSTATS: user and system together.
u64 cpuusage_read(struct cpuacct *ca, int cpu, int index)
{
	struct cpuacct_usage *u = per_cpu_ptr(ca->charged_time, cpu);
	if (index == CPUACCT_STAT_NSTATS)
		return READ_ONCE(u->usages[CPUACCT_STAT_USER]) + READ_ONCE(u->usages[CPUACCT_STAT_SYSTEM]);
	return READ_ONCE(u->usages[index]);
}

u64 cpuusage_sum(struct cpuacct *ca, int index)
{
	u64 total = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		total += cpuusage_read(ca, cpu, index);
	return total;
}

u64 cpuusage_read_all(struct cgroup_subsys_state *css, struct cftype *) { return cpuusage_sum(css_ca(css), CPUACCT_STAT_NSTATS); }
u64 cpuusage_user_read(struct cgroup_subsys_state *css, struct cftype *) { return cpuusage_sum(css_ca(css), CPUACCT_STAT_USER); }
u64 cpuusage_sys_read(struct cgroup_subsys_state *css, struct cftype *) { return cpuusage_sum(css_ca(css), CPUACCT_STAT_SYSTEM); }

// Only a reset is accepted.
int cpuusage_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	if (val)
		return -EINVAL;
	struct cpuacct *ca = css_ca(css);
	int cpu;
	for_each_possible_cpu(cpu) {
		struct cpuacct_usage *u = per_cpu_ptr(ca->charged_time, cpu);
		WRITE_ONCE(u->usages[CPUACCT_STAT_USER], 0);
		WRITE_ONCE(u->usages[CPUACCT_STAT_SYSTEM], 0);
	}
	return 0;
}

int percpu_show(struct seq_file *m, int index)
{
	struct cpuacct *ca = css_ca(seq_css(m));
	int cpu;
	for_each_possible_cpu(cpu)
		seq_printf(m, "%llu ", (unsigned long long)cpuusage_read(ca, cpu, index));
	seq_puts(m, "\n");
	return 0;
}

int cpuacct_percpu_show(struct seq_file *m, void *) { return percpu_show(m, CPUACCT_STAT_NSTATS); }
int cpuacct_percpu_user_show(struct seq_file *m, void *) { return percpu_show(m, CPUACCT_STAT_USER); }
int cpuacct_percpu_sys_show(struct seq_file *m, void *) { return percpu_show(m, CPUACCT_STAT_SYSTEM); }

int cpuacct_all_show(struct seq_file *m, void *)
{
	struct cpuacct *ca = css_ca(seq_css(m));
	seq_printf(m, "cpu %s %s\n", "user", "system");
	int cpu;
	for_each_possible_cpu(cpu)
		seq_printf(m, "%d %llu %llu\n", cpu, (unsigned long long)cpuusage_read(ca, cpu, CPUACCT_STAT_USER),
			   (unsigned long long)cpuusage_read(ca, cpu, CPUACCT_STAT_SYSTEM));
	return 0;
}

int cpuacct_stats_show(struct seq_file *m, void *)
{
	struct cpuacct *ca = css_ca(seq_css(m));
	u64 user = 0, system = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		const u64 *cs = per_cpu_ptr(ca->cpustat, cpu)->cpustat;
		user += READ_ONCE(cs[CPUTIME_USER]) + READ_ONCE(cs[CPUTIME_NICE]);
		system += READ_ONCE(cs[CPUTIME_SYSTEM]) + READ_ONCE(cs[CPUTIME_IRQ]) + READ_ONCE(cs[CPUTIME_SOFTIRQ]);
	}
	seq_printf(m, "%s %lld\n", "user", (long long)(user / NSEC_PER_USER_HZ));
	seq_printf(m, "%s %lld\n", "system", (long long)(system / NSEC_PER_USER_HZ));
	return 0;
}

constexpr struct cftype make_file(const char *name) { return cftype_named(name); }

constinit struct cftype cpuacct_files[] = {
	[] {
		struct cftype c = make_file("usage");
		c.read_u64 = cpuusage_read_all;
		c.write_u64 = cpuusage_write;
		return c;
	}(),
	[] {
		struct cftype c = make_file("usage_user");
		c.read_u64 = cpuusage_user_read;
		return c;
	}(),
	[] {
		struct cftype c = make_file("usage_sys");
		c.read_u64 = cpuusage_sys_read;
		return c;
	}(),
	[] {
		struct cftype c = make_file("usage_percpu");
		c.seq_show = cpuacct_percpu_show;
		return c;
	}(),
	[] {
		struct cftype c = make_file("usage_percpu_user");
		c.seq_show = cpuacct_percpu_user_show;
		return c;
	}(),
	[] {
		struct cftype c = make_file("usage_percpu_sys");
		c.seq_show = cpuacct_percpu_sys_show;
		return c;
	}(),
	[] {
		struct cftype c = make_file("usage_all");
		c.seq_show = cpuacct_all_show;
		return c;
	}(),
	[] {
		struct cftype c = make_file("stat");
		c.seq_show = cpuacct_stats_show;
		return c;
	}(),
	{},
};

// The mode the charged time was spent in: a charge from an interrupt reads the frame the
// interrupt saved, which shows where the task was; otherwise the task's own user frame
// while it is in a system call's kernel work would say "user" for all of it, so only a
// charge outside interrupts reads the task's frame. Kernel threads have no user frame.
bool charged_in_user_mode(struct task_struct *p)
{
	if (p->flags & PF_KTHREAD)
		return false;
	struct pt_regs *regs = get_irq_regs();
	if (regs)
		return user_mode(regs);
	if (!p->stack)
		return false;
	return user_mode((const struct pt_regs *)((char *)p->stack + THREAD_STACK_SIZE) - 1);
}

} // namespace

void cpuacct_charge(struct task_struct *p, u64 cputime)
{
	int index = charged_in_user_mode(p) ? CPUACCT_STAT_USER : CPUACCT_STAT_SYSTEM;
	// The time was run on the task's CPU, whose run-queue lock the caller holds: an update
	// made from another CPU (a reader of the task's run time) charges it there too.
	int cpu = (int)task_cpu(p);
	rcu_read_lock();
	for (struct cpuacct *ca = task_ca(p); ca; ca = parent_ca(ca))
		per_cpu_ptr(ca->charged_time, cpu)->usages[index] += cputime;
	rcu_read_unlock();
}

void cpuacct_account_field(struct task_struct *p, int index, u64 val)
{
	int cpu = (int)smp_processor_id();
	rcu_read_lock();
	// The root's numbers are the system-wide ones, which the caller counted already.
	for (struct cpuacct *ca = task_ca(p); ca && ca != &root_cpuacct; ca = parent_ca(ca))
		per_cpu_ptr(ca->cpustat, cpu)->cpustat[index] += val;
	rcu_read_unlock();
}

constinit struct cgroup_subsys cpuacct_cgrp_subsys = [] {
	struct cgroup_subsys ss = {};
	ss.css_alloc = cpuacct_css_alloc;
	ss.css_free = cpuacct_css_free;
	ss.legacy_cftypes = cpuacct_files;
	ss.early_init = true;
	return ss;
}();
