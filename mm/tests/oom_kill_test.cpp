// The out-of-memory killer over a table of processes on the simulated machine: the two
// passes and their reports, the score, ties and the settings that override it, the
// deferred panic, a second OOM while the first victim is still reaped, and the reaper.
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../../fs/tests/vfs_fixture.h"
#include "../../kernel/tests/user_process.h"
#include "own_address_space.h"

#include <ombri/mm.h>
#include <ombri/moduleparam.h>
#include <ombri/notifier.h>
#include <ombri/reboot.h>
#include <ombri/sysctl.h>
#include <ombri/mm_struct.h>
#include <ombri/oom.h>
#include <ombri/pid.h>
#include <ombri/seq_file.h>
#include "../../fs/proc/pid_entry.h"
#include <ombri/reclaim.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/swap.h>

void oom_reap_victim(struct task_struct *tsk);

namespace {

// One process of a table: its memory as the counters tell it, its adjustment, and its
// pid once it runs. It sleeps until killed or released.
struct row {
	long rss;
	long pgtables_bytes;
	short adj;
	bool flag_origin = false;
	pid_t pid = 0;
	std::atomic<bool> ready{false};
	std::atomic<bool> killed{false};
	std::function<void()> body;
};

struct process_table {
	std::vector<std::unique_ptr<row>> rows;
	std::atomic<bool> release{false};
	struct wait_queue_head wq;

	process_table() { init_waitqueue_head(&wq); }

	row &add(long rss, short adj, long pgtables_bytes = 0)
	{
		rows.push_back(std::make_unique<row>());
		row &r = *rows.back();
		r.rss = rss;
		r.adj = adj;
		r.pgtables_bytes = pgtables_bytes;
		return r;
	}

	// Starts every row as a child of the calling process, in table order.
	void start()
	{
		for (auto &rp : rows) {
			row *r = rp.get();
			r->body = [this, r] {
				own_address_space as;
				add_mm_counter(as.mm, MM_ANONPAGES, r->rss);
				atomic_long_set(&as.mm->pgtables_bytes, r->pgtables_bytes);
				as.mm->total_vm = (unsigned long)r->rss;
				current->signal->oom_score_adj = r->adj;
				current->signal->oom_flag_origin = r->flag_origin;
				r->ready = true;
				wait_event_interruptible(wq, release.load() || fatal_signal_pending(current));
				r->killed = fatal_signal_pending(current);
				// A victim stays until the table ends, as one still tearing down would.
				wait_event(wq, release.load());
				add_mm_counter(as.mm, MM_ANONPAGES, -r->rss);
				atomic_long_set(&as.mm->pgtables_bytes, 0);
			};
			r->pid = user_process::fork_process(&r->body);
			ASSERT_GT(r->pid, 0);
			ASSERT_TRUE(wait_until([r] { return r->ready.load(); }));
		}
	}
	void finish()
	{
		release = true;
		wake_up_all(&wq);
		for (auto &r : rows)
			EXPECT_EQ(kernel_wait4(r->pid, nullptr, 0, nullptr), r->pid);
	}
	int killed_count()
	{
		int n = 0;
		for (auto &r : rows)
			n += r->killed;
		return n;
	}
};

// One call of the killer as the allocator makes it, and what it printed.
// The last call's output as the console wrote it, prefixes and all: the table's own lines
// start with brackets too.
std::string last_raw;

std::string oom_call(bool *ret = nullptr, gfp_t gfp = GFP_KERNEL, int order = 0)
{
	testing::internal::CaptureStderr();
	std::string unused = ([&] {
		struct oom_control oc = {};
		oc.zonelist = &contig_page_data.node_zonelists[0];
		oc.gfp_mask = gfp;
		oc.order = order;
		mutex_lock(&oom_lock);
		bool r = out_of_memory(&oc);
		mutex_unlock(&oom_lock);
		if (ret)
			*ret = r;
		return std::string();
	})();
	last_raw = testing::internal::GetCapturedStderr();
	return console_text::without_prefixes(last_raw);
}

std::string killed_line(pid_t pid)
{
	return "Out of memory: Killed process " + std::to_string(pid) + " ";
}

// The test as a process itself, the parent of its table.
void as_parent(std::function<void()> fn)
{
	vfs_test::machine_up();
	user_process::as_process([&] {
		current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
		fn();
	});
}

TEST(OomKill, FirstPassTakesNonNegativeAdjustmentsWithoutAReport)
{
	as_parent([] {
		process_table t;
		row &a = t.add(100, 0);
		row &b = t.add(100, 900);
		row &c = t.add(5000, -500);
		t.start();
		bool ret = false;
		std::string out = oom_call(&ret);
		EXPECT_TRUE(ret);
		EXPECT_NE(out.find(killed_line(b.pid)), std::string::npos) << out;
		EXPECT_EQ(out.find("invoked oom-killer"), std::string::npos) << out;
		EXPECT_EQ(out.find("Could not find task"), std::string::npos) << out;
		ASSERT_TRUE(wait_until([&] { return b.killed.load(); }));
		EXPECT_FALSE(a.killed);
		EXPECT_FALSE(c.killed);
		t.finish();
		EXPECT_EQ(t.killed_count(), 1);
	});
}

TEST(OomKill, SecondPassReportsTheTaskTable)
{
	as_parent([] {
		process_table t;
		row &small = t.add(10, -100);
		row &big = t.add(5000, -200, 8192);
		t.start();
		std::string out = oom_call();
		EXPECT_NE(out.find("Could not find task with adj >= 0\n"), std::string::npos) << out;
		EXPECT_NE(out.find(" invoked oom-killer: gfp_mask=0xcc0("), std::string::npos) << out;
		EXPECT_NE(out.find("), order=0, oom_score_adj=0\n"), std::string::npos) << out;
		EXPECT_NE(out.find("Tasks state (memory values in pages):\n"), std::string::npos) << out;
		EXPECT_NE(last_raw.find("] [  pid  ]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n"),
			  std::string::npos)
			<< last_raw;
		char want[160];
		snprintf(want, sizeof(want), "[%7d] %5d %5d %8lu %8lu %8ld %8lu         %5hd ", big.pid, 0, big.pid, 5000UL,
			 5000UL, 8192L, 0UL, (short)-200);
		EXPECT_NE(last_raw.find(want), std::string::npos) << want << "\n" << last_raw;
		snprintf(want, sizeof(want), "[%7d] %5d %5d %8lu %8lu %8ld %8lu         %5hd ", small.pid, 0, small.pid, 10UL,
			 10UL, 0L, 0UL, (short)-100);
		EXPECT_NE(last_raw.find(want), std::string::npos) << want << "\n" << last_raw;
		std::string summary = "oom-kill:constraint=CONSTRAINT_NONE,nodemask=,task=";
		EXPECT_NE(out.find(summary), std::string::npos) << out;
		EXPECT_NE(out.find(",pid=" + std::to_string(big.pid) + ",uid=0\n"), std::string::npos) << out;
		// 5000 pages are 20000 kB; 8192 page-table bytes are 8 kB.
		EXPECT_NE(out.find(killed_line(big.pid) + "(" + std::string(current->comm) + ") total-vm:20000kB, anon-rss:20000kB, file-rss:0kB, shmem-rss:0kB, UID:0 pgtables:8kB oom_score_adj:-200\n"),
			  std::string::npos)
			<< out;
		t.finish();
		EXPECT_TRUE(big.killed);
		EXPECT_FALSE(small.killed);
	});
}

TEST(OomKill, TiesGoToTheLaterTaskMinusOneThousandNeverFlagOriginAlways)
{
	struct table_case {
		const char *what;
		std::vector<std::pair<long, short>> rows; // rss, adj
		int flag_origin;			  // row that asked to go first, or -1
		int victim;				  // row expected to die, or -1
	};
	const table_case cases[] = {
		{"equal scores: the later one", {{300, 0}, {300, 0}}, -1, 1},
		{"-1000 is never chosen", {{9000, -1000}, {1, 0}}, -1, 1},
		{"flag origin beats any score", {{9000, 0}, {1, 0}}, 1, 1},
	};
	for (const table_case &tc : cases) {
		SCOPED_TRACE(tc.what);
		as_parent([&] {
			process_table t;
			for (auto &r : tc.rows)
				t.add(r.first, r.second);
			if (tc.flag_origin >= 0)
				t.rows[tc.flag_origin]->flag_origin = true;
			t.start();
			std::string out = oom_call();
			if (tc.victim >= 0)
				EXPECT_NE(out.find(killed_line(t.rows[tc.victim]->pid)), std::string::npos) << out;
			t.finish();
			EXPECT_EQ(t.killed_count(), 1);
			EXPECT_TRUE(t.rows[tc.victim]->killed);
		});
	}
}

TEST(OomKill, ScoreAndItsProcFile)
{
	as_parent([] {
		process_table t;
		row &r = t.add(1000, 100, 8192);
		t.start();
		struct task_struct *p = find_get_task_by_vpid(r.pid);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(oom_badness(p, 524288), 53402);
		EXPECT_EQ(oom_badness(p, 1000), 1102);
		EXPECT_EQ(oom_badness(p, 999), 1002);
		// The proc file measures against this machine, 16124 pages of RAM and no swap:
		// 1000 + (1002 + 100 * 16) * 1000 / 16124 = 1161, shown as two thirds of it.
		ASSERT_EQ(totalram_pages(), 16124u);
		char buf[64] = {};
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		EXPECT_EQ(proc_oom_score(&m, nullptr, nullptr, p), 0);
		EXPECT_EQ(std::string(buf, m.count), "774\n");
		put_task_struct(p);
		t.finish();
	});
}

TEST(OomKill, PanicOnOomWaitsFiveSecondsAndAKillResetsTheWindow)
{
	as_parent([] {
		sysctl_panic_on_oom = 1;
		oom_panic_deadline = 0;
		bool ret = false;
		// Nothing to kill at all: the first call opens the window and kills nobody.
		unsigned long start = jiffies;
		std::string out = oom_call(&ret);
		EXPECT_TRUE(ret);
		EXPECT_EQ(oom_panic_deadline, start + 1250);
		EXPECT_EQ(out.find("Killed process"), std::string::npos);
		host_jiffies += 1249;
		out = oom_call(&ret);
		EXPECT_TRUE(ret);
		EXPECT_EQ(oom_panic_deadline, start + 1250);

		// A kill in the window closes it.
		process_table t;
		row &v = t.add(100, 0);
		t.start();
		out = oom_call(&ret);
		EXPECT_NE(out.find(killed_line(v.pid)), std::string::npos) << out;
		EXPECT_EQ(oom_panic_deadline, 0u);
		t.finish();
		sysctl_panic_on_oom = 0;
	});
}

TEST(OomKill, ASecondOomWhileTheVictimIsReapedKillsNobody)
{
	as_parent([] {
		process_table t;
		row &first = t.add(5000, 0);
		row &second = t.add(10, 0);
		t.start();
		std::string out = oom_call();
		EXPECT_NE(out.find(killed_line(first.pid)), std::string::npos) << out;
		// No reaper runs here: the victim's address space is not marked skipped yet.
		bool ret = false;
		out = oom_call(&ret);
		EXPECT_TRUE(ret);
		EXPECT_EQ(out.find("Killed process"), std::string::npos) << out;
		t.finish();
		EXPECT_FALSE(second.killed);
	});
}

TEST(OomKill, ReaperGivesUpOnAHeldMmapSem)
{
	as_parent([] {
		process_table t;
		row &v = t.add(100, 0);
		t.start();
		oom_call();
		struct task_struct *p = find_get_task_by_vpid(v.pid);
		ASSERT_NE(p, nullptr);
		struct mm_struct *mm = p->signal->oom_mm;
		ASSERT_NE(mm, nullptr);
		down_write(&mm->mmap_sem);
		std::string out = vfs_test::captured([&] {
			sim_task reaper;
			reaper.start(2, [&] {
				get_task_struct(p);
				oom_reap_victim(p);
			});
			EXPECT_TRUE(reaper.finish_ticking());
		});
		up_write(&mm->mmap_sem);
		EXPECT_NE(out.find("oom_reaper: unable to reap pid:" + std::to_string(v.pid) + " ("), std::string::npos)
			<< out;
		EXPECT_TRUE(test_bit(MMF_OOM_SKIP, &mm->flags));
		put_task_struct(p);
		t.finish();
	});
}

TEST(OomKill, TheMemoryKillerDaemonsSigkillQueuesTheVictimForReaping)
{
	struct reap_case {
		const char *what;
		int setting;
		bool queued;
	};
	const reap_case cases[] = {
		{"reap_mem_on_sigkill on", 1, true},
		{"reap_mem_on_sigkill off", 0, false},
	};
	for (const reap_case &rc : cases) {
		SCOPED_TRACE(rc.what);
		as_parent([&] {
			sysctl_reap_mem_on_sigkill = rc.setting;
			process_table t;
			row &v = t.add(100, 0);
			t.start();
			struct task_struct *p = find_get_task_by_vpid(v.pid);
			ASSERT_NE(p, nullptr);
			struct mm_struct *mm = p->mm;
			ASSERT_NE(mm, nullptr);
			mmgrab(mm);
			char comm[TASK_COMM_LEN];
			memcpy(comm, current->comm, sizeof(comm));
			memset(current->comm, 0, sizeof(current->comm));
			memcpy(current->comm, "lmkd", 4);
			EXPECT_EQ(group_send_sig_info(SIGKILL, SEND_SIG_NOINFO, p, PIDTYPE_TGID), 0);
			memcpy(current->comm, comm, sizeof(comm));
			EXPECT_EQ(p->signal->oom_mm == mm, rc.queued);
			EXPECT_EQ(test_bit(MMF_OOM_REAP_QUEUED, &mm->flags), rc.queued);
			// A kill by the daemon is no out-of-memory kill: the reserves stay closed.
			EXPECT_FALSE(test_ti_thread_flag(&p->thread_info, TIF_MEMDIE));
			ASSERT_TRUE(wait_until([&] { return v.killed.load(); }));
			put_task_struct(p);
			t.finish();
			mmdrop(mm);
			sysctl_reap_mem_on_sigkill = 1;
		});
	}
}

int write_param(const char *assignment)
{
	char line[96];
	snprintf(line, sizeof(line), "%s", assignment);
	char *err = parse_args("test", line, __start___param, (unsigned)(__stop___param - __start___param), -1, -1,
			       nullptr, nullptr);
	return IS_ERR(err) ? (int)PTR_ERR(err) : 0;
}

int write_row(const char *name, const char *text)
{
	for (struct ctl_table *t = oom_vm_table; t->procname; t++) {
		if (strcmp(t->procname, name))
			continue;
		char buf[16];
		snprintf(buf, sizeof(buf), "%s", text);
		size_t len = strlen(buf);
		loff_t pos = 0;
		return t->proc_handler(t, 1, buf, &len, &pos);
	}
	ADD_FAILURE() << name;
	return 0;
}

TEST(OomKill, SettingsRefuseBadValues)
{
	struct row_case {
		const char *name, *text;
		int ret;
		int *var;
		int want;
	};
	const row_case cases[] = {
		{"panic_on_oom", "2", 0, &sysctl_panic_on_oom, 2},
		{"panic_on_oom", "3", -EINVAL, &sysctl_panic_on_oom, 2},
		{"panic_on_oom", "-1", -EINVAL, &sysctl_panic_on_oom, 2},
		{"panic_on_oom", "0", 0, &sysctl_panic_on_oom, 0},
		{"oom_dump_tasks", "0", 0, &sysctl_oom_dump_tasks, 0},
		{"oom_dump_tasks", "1", 0, &sysctl_oom_dump_tasks, 1},
		{"reap_mem_on_sigkill", "1", 0, &sysctl_reap_mem_on_sigkill, 1},
		{"oom_kill_allocating_task", "0", 0, &sysctl_oom_kill_allocating_task, 0},
	};
	for (const row_case &c : cases) {
		EXPECT_EQ(write_row(c.name, c.text), c.ret) << c.name << "=" << c.text;
		EXPECT_EQ(*c.var, c.want) << c.name << "=" << c.text;
	}
	EXPECT_EQ(sysctl_oom_dump_tasks, 1);
	EXPECT_EQ(sysctl_reap_mem_on_sigkill, 1);
	// The boot option takes numbers only.
	EXPECT_EQ(write_param("oom_kill.panic_on_adj_zero=x"), -EINVAL);
	EXPECT_EQ(panic_on_adj_zero, 0);
	EXPECT_EQ(write_param("oom_kill.panic_on_adj_zero=1"), 0);
	EXPECT_EQ(panic_on_adj_zero, 1);
	panic_on_adj_zero = 0;
}

TEST(OomKill, SuspendMaskAlternatesAndReportsCallTheNotifiers)
{
	vfs_test::machine_up();
	// Boot is over: every flag is honoured.
	gfp_t boot_mask = gfp_allowed_mask;
	gfp_allowed_mask = (gfp_t)0x17FFFFF;
	gfp_t saved = gfp_allowed_mask;
	mutex_lock(&system_transition_mutex);
	std::string out = vfs_test::captured([] { pm_restrict_gfp_mask(); });
	EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
	EXPECT_EQ(gfp_allowed_mask, saved & ~(__GFP_IO | __GFP_FS));
	EXPECT_TRUE(pm_suspended_storage());
	// A second restriction without a restore warns; the restore still brings back the
	// mask saved first.
	out = vfs_test::captured([] { pm_restrict_gfp_mask(); });
	EXPECT_NE(out.find("WARNING"), std::string::npos) << out;
	pm_restore_gfp_mask();
	EXPECT_EQ(gfp_allowed_mask, saved & ~(__GFP_IO | __GFP_FS));
	// Nothing saved: a restore changes nothing.
	gfp_allowed_mask = saved;
	pm_restore_gfp_mask();
	EXPECT_EQ(gfp_allowed_mask, saved);
	EXPECT_FALSE(pm_suspended_storage());
	mutex_unlock(&system_transition_mutex);

	// Every OOM report runs the memory-report notifiers.
	static int reports;
	static struct notifier_block nb = {};
	nb.notifier_call = [](struct notifier_block *, unsigned long, void *) {
		reports++;
		return 0;
	};
	ASSERT_EQ(show_mem_notifier_register(&nb), 0);
	as_parent([] {
		process_table t;
		t.add(10, -100);
		t.start();
		oom_call();
		t.finish();
	});
	EXPECT_EQ(reports, 1);
	show_mem_notifier_unregister(&nb);
	gfp_allowed_mask = boot_mask;
}

} // namespace
