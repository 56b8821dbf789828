// The scheduler's control-group controllers on the host. The cpu controller over a
// "cgroup2" mount: its five files, the clamp texts and refusals, effective clamps down the
// tree, a task's computed clamp and the moves. The CPU accounting controller (legacy
// hierarchies only) through its handlers: the charge by mode, the hierarchy walk, and what
// its files print.
#include "../../cgroup/tests/cgroup_fixture.h"
#include "../sched.h"

#include <asm/irq.h>
#include <asm/ptrace.h>
#include <ombri/kernel_stat.h>
#include <ombri/percpu.h>
#include <ombri/task.h>

extern struct cgroup_subsys cpu_cgrp_subsys, cpuacct_cgrp_subsys;

namespace {

using namespace cgroup_test;

struct CpuCgroup : testing::Test {
	void SetUp() override { boot(true); }
	static void run(std::function<void()> fn, unsigned int cpu = 1)
	{
		proc_test::run_in_task(
			[fn] {
				movable();
				fn();
			},
			cpu);
	}
};

struct task_group *tg_of(const std::string &path)
{
	return container_of(group(path)->subsys[cpu_cgrp_id], struct task_group, css);
}

/* ---- the cpu controller ---- */

TEST_F(CpuCgroup, FilesAppearWithTheControllerAndNeverOnTheRoot)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("a"), 0);
		ASSERT_EQ(cg_mkdir("a/b"), 0);
		ASSERT_EQ(m.write("cgroup.subtree_control", "+cpu"), 4);
		EXPECT_EQ(m.read("a/b/cpu.uclamp.min"), "error -2");
		EXPECT_EQ(m.read("a/cpu.uclamp.max"), "max\n");
		ASSERT_EQ(m.write("a/cgroup.subtree_control", "+cpu"), 4);
		struct {
			const char *file, *text;
		} want[] = {
			{"cpu.uclamp.min", "0.00\n"},
			{"cpu.uclamp.max", "max\n"},
			{"cpu.uclamp.latency_sensitive", "0\n"},
			{"cpu.uclamp.sched_boost_no_override", "0\n"},
			{"cpu.uclamp.colocate", "0\n"},
		};
		for (auto &w : want) {
			EXPECT_EQ(m.read(std::string("a/b/") + w.file), w.text) << w.file;
			EXPECT_EQ(m.read(w.file), "error -2") << w.file;
		}
		// The controller is threaded: a thread root takes it.
		ASSERT_EQ(cg_mkdir("a/t"), 0);
		ASSERT_EQ(cg_mkdir("a/t/u"), 0);
		ASSERT_EQ(m.write("a/t/u/cgroup.type", "threaded"), 8);
		EXPECT_EQ(m.write("a/t/cgroup.subtree_control", "+cpu"), 4);
		EXPECT_EQ(m.read("a/t/u/cpu.uclamp.max"), "max\n");
		EXPECT_EQ(m.write("a/t/cgroup.subtree_control", "-cpu"), 4);
		drain();
		EXPECT_EQ(m.write("a/cgroup.subtree_control", "-cpu"), 4);
		drain();
		EXPECT_EQ(m.write("cgroup.subtree_control", "-cpu"), 4);
		remove_all({"a", "a/b", "a/t", "a/t/u"});
	});
}

TEST_F(CpuCgroup, ClampTextsStoredReadBackOrRefused)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(m.write("cgroup.subtree_control", "+cpu"), 4);
		ASSERT_EQ(cg_mkdir("c"), 0);
		struct task_group *tg = tg_of("c");
		// text, error (0: stored), hundredths, clamp value, what reads back
		struct {
			const char *text;
			long error;
			u32 percent;
			unsigned int value;
			const char *read;
		} cases[] = {
			{"max", 0, 10000, 1024, "max\n"},
			{"33.33", 0, 3333, 341, "33.33\n"},
			{"50", 0, 5000, 512, "50.00\n"},
			{" 7.5\n", 0, 750, 77, "7.50\n"},
			{"0", 0, 0, 0, "0.00\n"},
			{"0.04", 0, 4, 0, "0.04\n"},
			{"0.05", 0, 5, 1, "0.05\n"},
			// The last share below the full clamp value, and the first that rounds up to it
			// (and so reads as "max").
			{"99.95", 0, 9995, 1023, "99.95\n"},
			{"99.96", 0, 9996, 1024, "max\n"},
			{"100", 0, 10000, 1024, "max\n"},
			{"100.01", -ERANGE, 0, 0, nullptr},
			{"101", -ERANGE, 0, 0, nullptr},
			{"-1", -ERANGE, 0, 0, nullptr},
			{"-0.5", -ERANGE, 0, 0, nullptr},
			{"abc", -EINVAL, 0, 0, nullptr},
			{"1.2.3", -EINVAL, 0, 0, nullptr},
			{" ", -EINVAL, 0, 0, nullptr},
		};
		for (int idx : {UCLAMP_MIN, UCLAMP_MAX}) {
			std::string file = idx == UCLAMP_MIN ? "c/cpu.uclamp.min" : "c/cpu.uclamp.max";
			ASSERT_EQ(m.write(file, "12.34"), 5);
			for (auto &c : cases) {
				std::string text = c.text;
				ssize_t n = m.write(file, text);
				if (c.error) {
					// A refusal leaves the last good value.
					EXPECT_EQ(n, c.error) << file << " " << c.text;
					EXPECT_EQ(tg->clamp_percent[idx], 1234u) << c.text;
					EXPECT_EQ(tg->uclamp_req[idx].value, 126u) << c.text;
					EXPECT_EQ(m.read(file), "12.34\n") << c.text;
					continue;
				}
				EXPECT_EQ(n, (ssize_t)text.size()) << file << " " << c.text;
				EXPECT_EQ(tg->clamp_percent[idx], c.percent) << c.text;
				EXPECT_EQ(tg->uclamp_req[idx].value, c.value) << c.text;
				EXPECT_EQ(m.read(file), c.read) << c.text;
				ASSERT_EQ(m.write(file, "12.34"), 5);
			}
		}
		remove_all({"c"});
		EXPECT_EQ(m.write("cgroup.subtree_control", "-cpu"), 4);
	});
}

TEST_F(CpuCgroup, EffectiveClampsFollowTheParent)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(m.write("cgroup.subtree_control", "+cpu"), 4);
		ASSERT_EQ(cg_mkdir("p"), 0);
		ASSERT_EQ(m.write("p/cgroup.subtree_control", "+cpu"), 4);
		ASSERT_EQ(cg_mkdir("p/c"), 0);
		struct task_group *p = tg_of("p"), *c = tg_of("p/c");
		auto eff = [](struct task_group *tg) {
			return std::make_pair(tg->uclamp[UCLAMP_MIN].value, tg->uclamp[UCLAMP_MAX].value);
		};
		using pair = std::pair<unsigned int, unsigned int>;
		EXPECT_EQ(eff(c), (pair{0, 1024}));
		ASSERT_EQ(m.write("p/cpu.uclamp.max", "50"), 2);
		EXPECT_EQ(eff(p), (pair{0, 512}));
		EXPECT_EQ(c->uclamp_req[UCLAMP_MAX].value, 1024u);
		EXPECT_EQ(eff(c), (pair{0, 512}));
		// A group made under the limit starts with it.
		ASSERT_EQ(cg_mkdir("p/d"), 0);
		EXPECT_EQ(eff(tg_of("p/d")), (pair{0, 512}));
		ASSERT_EQ(m.write("p/cpu.uclamp.max", "max"), 3);
		EXPECT_EQ(eff(c), (pair{0, 1024}));
		EXPECT_EQ(eff(tg_of("p/d")), (pair{0, 1024}));
		// A floor above the ceiling is held at the ceiling, in the group and below it.
		ASSERT_EQ(m.write("p/cpu.uclamp.min", "100"), 3);
		ASSERT_EQ(m.write("p/cpu.uclamp.max", "25"), 2);
		EXPECT_EQ(eff(p), (pair{256, 256}));
		ASSERT_EQ(m.write("p/c/cpu.uclamp.min", "80"), 2);
		EXPECT_EQ(eff(c), (pair{256, 256}));
		ASSERT_EQ(m.write("p/cpu.uclamp.max", "90"), 2);
		EXPECT_EQ(eff(p), (pair{922, 922}));
		EXPECT_EQ(eff(c), (pair{819, 922}));
		ASSERT_EQ(m.write("p/cpu.uclamp.min", "10"), 2);
		EXPECT_EQ(eff(p), (pair{102, 922}));
		EXPECT_EQ(eff(c), (pair{102, 922}));
		remove_all({"p", "p/c", "p/d"});
		EXPECT_EQ(m.write("cgroup.subtree_control", "-cpu"), 4);
	});
}

TEST_F(CpuCgroup, TaskClampLiesWithinItsGroupsPairAndMovesFollow)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(m.write("cgroup.subtree_control", "+cpu"), 4);
		ASSERT_EQ(cg_mkdir("k"), 0);
		ASSERT_EQ(m.write("k/cpu.uclamp.min", "25"), 2);
		ASSERT_EQ(m.write("k/cpu.uclamp.max", "50"), 2);
		member t(m, "k");
		ASSERT_EQ(t.result, 1);
		struct task_struct *p = t.task();
		EXPECT_EQ(p->sched_task_group, tg_of("k"));
		// requested (user-defined or the default) -> computed, min then max
		struct {
			bool user;
			unsigned int min, max, want_min, want_max;
		} cases[] = {
			{false, 0, 0, 256, 512},
			{true, 100, 200, 256, 256},
			{true, 300, 400, 300, 400},
			{true, 900, 1024, 512, 512},
		};
		for (auto &c : cases) {
			p->uclamp_req[UCLAMP_MIN] = {c.min, c.user};
			p->uclamp_req[UCLAMP_MAX] = {c.max, c.user};
			EXPECT_EQ(task_clamp_compute(p, UCLAMP_MIN), c.want_min) << c.min;
			EXPECT_EQ(task_clamp_compute(p, UCLAMP_MAX), c.want_max) << c.max;
		}
		// Back in the root group only its own request limits it.
		ASSERT_EQ(m.write("cgroup.procs", std::to_string(task_pid_nr(p))), (ssize_t)std::to_string(task_pid_nr(p)).size());
		EXPECT_TRUE(p->sched_task_group == &root_task_group);
		EXPECT_EQ(task_clamp_compute(p, UCLAMP_MIN), 900u);
		p->uclamp_req[UCLAMP_MIN] = {0, 0};
		p->uclamp_req[UCLAMP_MAX] = {0, 0};
		t.leave();
		remove_all({"k"});
		EXPECT_EQ(m.write("cgroup.subtree_control", "-cpu"), 4);
	});
}

struct fork_report {
	struct completion done;
	struct task_group *tg;
};

int report_group(void *arg)
{
	auto *r = static_cast<fork_report *>(arg);
	r->tg = current->sched_task_group;
	complete(&r->done);
	return 0;
}

TEST_F(CpuCgroup, AChildStartsInItsParentsGroup)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(m.write("cgroup.subtree_control", "+cpu"), 4);
		ASSERT_EQ(cg_mkdir("f"), 0);
		ASSERT_EQ(m.write("f/cgroup.procs", "0"), 1);
		EXPECT_EQ(current->sched_task_group, tg_of("f"));
		// The child's group comes from its css_set, not from the copy of the parent's
		// record (which a move racing with the fork may leave behind): a stale pointer in
		// the parent does not reach it.
		current->sched_task_group = &root_task_group;
		fork_report r;
		init_completion(&r.done);
		ASSERT_GT(kernel_thread(report_group, &r, 0), 0);
		wait_for_completion(&r.done);
		current->sched_task_group = tg_of("f");
		EXPECT_EQ(r.tg, tg_of("f"));
		ASSERT_EQ(m.write("cgroup.procs", "0"), 1);
		EXPECT_TRUE(wait_until([] { return !cgroup_is_populated(group("f")); }));
		remove_all({"f"});
		EXPECT_EQ(m.write("cgroup.subtree_control", "-cpu"), 4);
	});
}

TEST_F(CpuCgroup, SwitchesAndRefusals)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(m.write("cgroup.subtree_control", "+cpu"), 4);
		ASSERT_EQ(cg_mkdir("w"), 0);
		struct {
			const char *file, *text;
			long result;
			const char *read;
		} steps[] = {
			{"w/cpu.uclamp.latency_sensitive", "1", 1, "1\n"},
			{"w/cpu.uclamp.latency_sensitive", "2", -EINVAL, "1\n"},
			{"w/cpu.uclamp.latency_sensitive", "abc", -EINVAL, "1\n"},
			{"w/cpu.uclamp.latency_sensitive", "0", 1, "0\n"},
			{"w/cpu.uclamp.sched_boost_no_override", "7", 1, "1\n"},
			{"w/cpu.uclamp.sched_boost_no_override", "0", 1, "0\n"},
			{"w/cpu.uclamp.colocate", "1", 1, "1\n"},
			{"w/cpu.uclamp.colocate", "0", -EPERM, "1\n"},
			{"w/cpu.uclamp.colocate", "1", -EPERM, "1\n"},
		};
		for (auto &s : steps) {
			EXPECT_EQ(m.write(s.file, s.text), s.result) << s.file << " " << s.text;
			EXPECT_EQ(m.read(s.file), s.read) << s.file << " " << s.text;
		}
		remove_all({"w"});
		EXPECT_EQ(m.write("cgroup.subtree_control", "-cpu"), 4);
	});
}

TEST_F(CpuCgroup, ATaskNotYetWokenCannotMove)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(m.write("cgroup.subtree_control", "+cpu"), 4);
		ASSERT_EQ(cg_mkdir("n"), 0);
		member t(m, "");
		struct task_struct *p = t.task();
		std::string pid = std::to_string(task_pid_nr(p));
		// It sleeps on its release; seen as new, it is refused, and once not it moves.
		unsigned long flags;
		raw_spin_lock_irqsave(&p->pi_lock, flags);
		long old = p->state;
		p->state = TASK_NEW;
		raw_spin_unlock_irqrestore(&p->pi_lock, flags);
		EXPECT_EQ(m.write("n/cgroup.procs", pid), -EINVAL);
		raw_spin_lock_irqsave(&p->pi_lock, flags);
		p->state = old;
		raw_spin_unlock_irqrestore(&p->pi_lock, flags);
		EXPECT_TRUE(p->sched_task_group == nullptr || p->sched_task_group == &root_task_group);
		EXPECT_EQ(m.write("n/cgroup.procs", pid), (ssize_t)pid.size());
		EXPECT_EQ(p->sched_task_group, tg_of("n"));
		t.leave();
		remove_all({"n"});
		EXPECT_EQ(m.write("cgroup.subtree_control", "-cpu"), 4);
	});
}

/* ---- CPU accounting ---- */

// A group's state of the accounting controller outside any hierarchy, a task that belongs
// to it, and the controller's files read and written the way the core would.
struct acct_files {
	struct cgroup_subsys_state *css;
	struct css_set cset = {};
	struct cgroup cgrp = {};
	explicit acct_files(struct cgroup_subsys_state *state) { use(state); }
	void use(struct cgroup_subsys_state *state)
	{
		css = state;
		cset.subsys[cpuacct_cgrp_id] = css;
		cgrp.subsys[cpuacct_cgrp_id] = css;
	}
	struct cftype *file(const char *name)
	{
		for (struct cftype *c = cpuacct_cgrp_subsys.legacy_cftypes; c->name[0]; c++)
			if (!strcmp(c->name, name))
				return c;
		ADD_FAILURE() << name;
		return nullptr;
	}
	std::string read(const char *name)
	{
		struct cftype *cft = file(name);
		if (cft->read_u64)
			return std::to_string(cft->read_u64(css, cft));
		struct kernfs_node dir = {}, kn = {};
		dir.priv = &cgrp;
		kn.parent = &dir;
		kn.priv = cft;
		struct kernfs_open_file of = {};
		of.kn = &kn;
		std::vector<char> buf(4096);
		struct seq_file seq = {};
		seq.buf = buf.data();
		seq.size = buf.size();
		seq.private_ = &of;
		EXPECT_EQ(cft->seq_show(&seq, nullptr), 0);
		return std::string(buf.data(), seq.count);
	}
	int write(const char *name, u64 val)
	{
		struct cftype *cft = file(name);
		return cft->write_u64 ? cft->write_u64(css, cft, val) : -EACCES;
	}
};

struct cgroup_subsys_state *acct_root() { return init_css_set.subsys[cpuacct_cgrp_id]; }

struct acct_group : acct_files {
	explicit acct_group(struct cgroup_subsys_state *parent) : acct_files(nullptr)
	{
		struct cgroup_subsys_state *state = cpuacct_cgrp_subsys.css_alloc(parent);
		EXPECT_FALSE(IS_ERR(state));
		state->ss = &cpuacct_cgrp_subsys;
		state->parent = parent;
		use(state);
	}
	~acct_group() { cpuacct_cgrp_subsys.css_free(css); }
};

// A user task's record: its saved frame at the top of its stack shows the given mode.
struct acct_task {
	std::vector<char> stack = std::vector<char>(THREAD_STACK_SIZE);
	struct task_struct *p;
	explicit acct_task(acct_files &g)
	{
		p = static_cast<struct task_struct *>(calloc(1, sizeof(struct task_struct)));
		p->stack = stack.data();
		p->cgroups = &g.cset;
	}
	~acct_task() { free(p); }
	void mode(u64 pstate) { ((struct pt_regs *)(stack.data() + THREAD_STACK_SIZE) - 1)->pstate = pstate; }
};

TEST_F(CpuCgroup, AccountingChargeGoesByTheSavedModeUpTheTree)
{
	run([] {
		acct_group parent(acct_root()), child(parent.css);
		acct_task t(child);
		acct_files root(acct_root());
		u64 root_user = std::stoull(root.read("usage_user"));
		u64 root_sys = std::stoull(root.read("usage_sys"));
		t.mode(PSR_MODE_EL0t);
		cpuacct_charge(t.p, 3000);
		t.mode(PSR_MODE_EL1h);
		cpuacct_charge(t.p, 500);
		// From an interrupt the interrupted frame tells, not the task's entry frame.
		struct pt_regs irq = {};
		irq.pstate = PSR_MODE_EL1h;
		t.mode(PSR_MODE_EL0t);
		struct pt_regs *old = set_irq_regs(&irq);
		cpuacct_charge(t.p, 20);
		set_irq_regs(old);
		// A kernel thread has no user frame.
		t.p->flags |= PF_KTHREAD;
		cpuacct_charge(t.p, 1);
		t.p->flags &= ~PF_KTHREAD;
		for (acct_group *g : {&parent, &child}) {
			EXPECT_EQ(g->read("usage_user"), "3000");
			EXPECT_EQ(g->read("usage_sys"), "521");
			EXPECT_EQ(g->read("usage"), "3521");
		}
		EXPECT_EQ(std::stoull(root.read("usage_user")) - root_user, 3000u);
		EXPECT_EQ(std::stoull(root.read("usage_sys")) - root_sys, 521u);
	}, 1);
}

TEST_F(CpuCgroup, AccountingFilesPerCpuAllAndReset)
{
	acct_group *g = nullptr;
	acct_task *t = nullptr;
	run([&] {
		g = new acct_group(acct_root());
		t = new acct_task(*g);
		t->mode(PSR_MODE_EL0t);
	});
	// Time goes to the CPU the task ran on: the one charging, or another CPU that brings
	// the task's run time up to date (3 for a task on 1).
	run([&] {
		t->p->cpu = 1;
		cpuacct_charge(t->p, 700);
	}, 1);
	run([&] {
		t->p->cpu = 2;
		cpuacct_charge(t->p, 40);
		t->mode(PSR_MODE_EL1h);
		cpuacct_charge(t->p, 9);
	}, 2);
	run([&] {
		t->p->cpu = 1;
		t->mode(PSR_MODE_EL0t);
		cpuacct_charge(t->p, 5);
		t->mode(PSR_MODE_EL1h);
	}, 3);
	run([&] {
		EXPECT_EQ(g->read("usage_percpu"), "0 705 49 0 \n");
		EXPECT_EQ(g->read("usage_percpu_user"), "0 705 40 0 \n");
		EXPECT_EQ(g->read("usage_percpu_sys"), "0 0 9 0 \n");
		EXPECT_EQ(g->read("usage_all"), "cpu user system\n0 0 0\n1 705 0\n2 40 9\n3 0 0\n");
		// Category time: user and nice make "user", system, irq and softirq "system", in
		// ticks of 10 ms; idle and the others count in neither.
		cpuacct_account_field(t->p, CPUTIME_USER, 25000000);
		cpuacct_account_field(t->p, CPUTIME_NICE, 5000000);
		cpuacct_account_field(t->p, CPUTIME_SYSTEM, 10000000);
		cpuacct_account_field(t->p, CPUTIME_IRQ, 6000000);
		cpuacct_account_field(t->p, CPUTIME_SOFTIRQ, 4000000);
		cpuacct_account_field(t->p, CPUTIME_IDLE, 900000000);
		cpuacct_account_field(t->p, CPUTIME_STEAL, 900000000);
		EXPECT_EQ(g->read("stat"), "user 3\nsystem 2\n");
		// Only a reset is taken; it clears the charged time on every CPU and keeps "stat".
		EXPECT_EQ(g->write("usage", 5), -EINVAL);
		EXPECT_EQ(g->read("usage"), "754");
		EXPECT_EQ(g->write("usage", 0), 0);
		EXPECT_EQ(g->read("usage"), "0");
		EXPECT_EQ(g->read("usage_all"), "cpu user system\n0 0 0\n1 0 0\n2 0 0\n3 0 0\n");
		EXPECT_EQ(g->read("stat"), "user 3\nsystem 2\n");
		delete t;
		delete g;
	});
}

// The root's categories are the system's own; a child counts only its own tasks' time.
TEST_F(CpuCgroup, AccountingRootStatIsTheSystemsChildOnlyItsTasks)
{
	run([] {
		acct_group g(acct_root());
		acct_task t(g);
		acct_files root(acct_root());
		auto system_ticks = [] {
			u64 user = 0, sys = 0;
			int cpu;
			for_each_possible_cpu(cpu) {
				const u64 *cs = per_cpu(kernel_cpustat, cpu).cpustat;
				user += cs[CPUTIME_USER] + cs[CPUTIME_NICE];
				sys += cs[CPUTIME_SYSTEM] + cs[CPUTIME_IRQ] + cs[CPUTIME_SOFTIRQ];
			}
			return "user " + std::to_string(user / 10000000) + "\nsystem " + std::to_string(sys / 10000000) + "\n";
		};
		auto system_ns = [](int index) {
			u64 sum = 0;
			int cpu;
			for_each_possible_cpu(cpu)
				sum += per_cpu(kernel_cpustat, cpu).cpustat[index];
			return sum;
		};
		EXPECT_EQ(g.read("stat"), "user 0\nsystem 0\n");
		u64 user_before = system_ns(CPUTIME_USER), sys_before = system_ns(CPUTIME_SYSTEM);
		account_user_time(t.p, 40000000);
		account_system_index_time(t.p, 30000000, CPUTIME_SYSTEM);
		EXPECT_EQ(g.read("stat"), "user 4\nsystem 3\n");
		// The system's figures, which are the root's, count the time once.
		EXPECT_EQ(system_ns(CPUTIME_USER) - user_before, 40000000u);
		EXPECT_EQ(system_ns(CPUTIME_SYSTEM) - sys_before, 30000000u);
		EXPECT_EQ(root.read("stat"), system_ticks());
		// Time of a task outside the group changes the system's figures only.
		acct_files other(acct_root());
		acct_task u(other);
		account_user_time(u.p, 50000000);
		EXPECT_EQ(g.read("stat"), "user 4\nsystem 3\n");
		EXPECT_EQ(root.read("stat"), system_ticks());
	});
}

} // namespace
