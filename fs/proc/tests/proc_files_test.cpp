// The texts of proc's files on a real mount: process directories and what they list, the
// per-process formats with their privacy rules and control files, and the system files.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "proc_fixture.h"
#include "../../../kernel/tests/cred_fixture.h"

#include <ombri/audit.h>
#include <ombri/capability.h>
#include <ombri/cpumask.h>
#include <ombri/cred.h>
#include <ombri/ioport.h>
#include <ombri/irqdesc.h>
#include <ombri/loadavg.h>
#include <ombri/mm_struct.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/sys.h>
#include <ombri/slab.h>
#include <ombri/mmzone.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/ptrace.h>
#include <ombri/task.h>
#include <asm/uaccess.h>
#include <ombri/vmalloc.h>

using proc_test::as_user;
using proc_test::other_process;
using proc_test::proc_mount;
using proc_test::run_in_task;
using proc_test::lines_of;
using proc_test::with_address_space;
using vfs_test::captured;
using vfs_test::count_of;

namespace {

std::vector<std::string> fields_of(const std::string &line)
{
	std::vector<std::string> out;
	std::istringstream in(line);
	for (std::string f; in >> f;)
		out.push_back(f);
	return out;
}

TEST(ProcProcess, DirectoriesListTheirTable)
{
	run_in_task([] {
		proc_mount m;
		std::string me = std::to_string(current->tgid);
		std::vector<std::string> root = m.list(".");
		ASSERT_GE(root.size(), 3u);
		EXPECT_NE(std::find(root.begin(), root.end(), "self"), root.end());
		EXPECT_NE(std::find(root.begin(), root.end(), me), root.end());
		EXPECT_EQ(std::find(root.begin(), root.end(), "2x"), root.end());
		EXPECT_EQ(m.list("self"), (std::vector<std::string>{"task", "fd", "fdinfo", "ns", "net", "environ", "auxv", "status", "personality",
								     "limits", "sched_boost", "sched_boost_period_ms",
								     "sched_low_latency", "comm", "syscall", "cmdline", "stat", "statm",
								     "maps", "mem", "cwd", "root", "exe", "mounts", "mountinfo",
								     "mountstats", "reclaim", "clear_refs", "smaps", "smaps_rollup",
								     "pagemap", "attr", "wchan", "stack", "sched", "schedstat", "cpuset", "cgroup", "oom_score",
								     "oom_adj", "oom_score_adj", "loginuid", "sessionid", "coredump_filter", "io",
								     "timerslack_ns"}));
		EXPECT_EQ(m.list("self/task"), (std::vector<std::string>{std::to_string(current->pid)}));
		proc_mount::attrs st;
		ASSERT_EQ(m.stat(me, &st), 0);
		EXPECT_EQ(st.mode, S_IFDIR | 0555);
		// itself, its parent's entry, "task", "fd", "fdinfo", "ns", "net" and "attr"
		EXPECT_EQ(st.nlink, 8u);
		EXPECT_EQ(m.stat("99999", &st), -ENOENT);
		EXPECT_EQ(m.stat(me + "/nothing", &st), -ENOENT);
	});
}

TEST(ProcProcess, StatusEscapesWhatStatShowsRaw)
{
	run_in_task([] {
		proc_mount m;
		char saved[sizeof(current->comm)];
		memcpy(saved, current->comm, sizeof(saved));
		memcpy(current->comm, "a b\nc\\d", 8);
		std::string status = m.read("self/status");
		std::string stat = m.read("self/stat");
		memcpy(current->comm, saved, sizeof(saved));

		std::string pid = std::to_string(current->pid);
		EXPECT_EQ(status.rfind("Name:\ta b\\nc\\\\d\n", 0), 0u) << status;
		EXPECT_NE(status.find("\nPid:\t" + pid + "\n"), std::string::npos) << status;
		EXPECT_NE(status.find("\nNgid:\t0\n"), std::string::npos);
		// A kernel task has no address space: no memory lines.
		EXPECT_EQ(status.find("VmSize"), std::string::npos);
		EXPECT_EQ(status.find("CoreDumping"), std::string::npos);
		EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
		EXPECT_EQ(stat.rfind(pid + " (a b\nc\\d) ", 0), 0u) << stat;
	});
}

// The identity fields: stat's process group (5) and session (6), and status's four user
// and four group ids in the order real, effective, saved, file system.
TEST(ProcProcess, GroupSessionAndTheFourIdsEachInTheirPlace)
{
	run_in_task([] {
		proc_mount m;
		pid_t pid = current->tgid;
		ASSERT_EQ(sys_setpgid(0, 0), 0);
		long session = sys_getsid(0);
		ASSERT_GE(session, 0);
		ASSERT_NE(session, (long)pid) << "the case needs a session other than the group";
		std::string stat = m.read("self/stat");
		std::vector<std::string> f = fields_of(stat.substr(stat.find(") ") + 2));
		ASSERT_GE(f.size(), 4u) << stat;
		EXPECT_EQ(f[2], std::to_string(pid)) << stat;
		EXPECT_EQ(f[3], std::to_string(session)) << stat;

		std::string status;
		{
			as_user ids({1001, 1002, 1003, 1004}, {2001, 2002, 2003, 2004});
			status = m.read("self/status");
		}
		EXPECT_NE(status.find("\nUid:\t1001\t1002\t1003\t1004\n"), std::string::npos) << status;
		EXPECT_NE(status.find("\nGid:\t2001\t2002\t2003\t2004\n"), std::string::npos) << status;
	});
}

TEST(ProcProcess, StatHidesTheAddressSpaceFromStrangers)
{
	run_in_task([] {
		proc_mount m;
		other_process target;
		with_address_space as(target.task());
		struct mm_struct *mm = as.mm;
		mm->start_code = 0x400000;
		mm->end_code = 0x401000;
		mm->start_stack = 0x7ffff000;
		mm->arg_start = 0x7fffe000;
		std::string own = m.read(target.dir() + "/stat");
		std::string stranger;
		{
			as_user user(1000);
			stranger = m.read(target.dir() + "/stat");
		}

		std::vector<std::string> a = fields_of(own.substr(own.find(") ") + 2));
		std::vector<std::string> b = fields_of(stranger.substr(stranger.find(") ") + 2));
		// Fields from the state letter on: 24 and 25 are the code bounds, 26 the stack,
		// 43 to 49 data, heap, arguments and environment, 50 the exit code.
		ASSERT_EQ(a.size(), 50u) << own;
		ASSERT_EQ(b.size(), 50u) << stranger;
		EXPECT_EQ(a[23], "4194304");
		EXPECT_EQ(a[24], "4198400");
		EXPECT_EQ(a[25], "2147479552");
		EXPECT_EQ(a[45], "2147475456");
		EXPECT_EQ(b[23], "1");
		EXPECT_EQ(b[24], "1");
		EXPECT_EQ(b[25], "0");
		EXPECT_NE(stranger.find(" 0 0 0 0 0 0 0 0\n"), std::string::npos) << stranger;
		EXPECT_EQ(std::vector<std::string>(b.begin() + 42, b.end()), std::vector<std::string>(8, "0"));
	});
}

// The process view reports the group's user and system split scaled to the time it really
// ran, as the thread view does; a group whose signal lock cannot be taken shows 0 for its
// process group and session.
TEST(ProcProcess, StatTimesAreAdjustedAndGroupsReadZeroWithoutTheSignalLock)
{
	run_in_task([] {
		proc_mount m;
		other_process target;
		struct task_struct *p = target.task();
		// Ticks sampled 1 s of each, the task ran 4 s: 2 s of each, 200 ticks.
		p->utime = 1000000000ULL;
		p->stime = 1000000000ULL;
		p->se.sum_exec_runtime = 4000000000ULL;
		std::vector<std::string> whole = fields_of(m.read(target.dir() + "/stat"));
		std::vector<std::string> thread =
			fields_of(m.read(target.dir() + "/task/" + std::to_string(p->pid) + "/stat"));
		ASSERT_GE(whole.size(), 17u);
		ASSERT_GE(thread.size(), 17u);
		// Fields 14 and 15, counted from 1.
		EXPECT_EQ(whole[13], "200");
		EXPECT_EQ(whole[14], "200");
		EXPECT_EQ(thread[13], "200");
		EXPECT_EQ(thread[14], "200");
		EXPECT_NE(whole[3], "0"); // its parent, read under the lock

		// As for a task whose handlers are gone (it is being reaped).
		struct sighand_struct *sighand = p->sighand;
		rcu_assign_pointer(p->sighand, nullptr);
		std::vector<std::string> gone = fields_of(m.read(target.dir() + "/stat"));
		rcu_assign_pointer(p->sighand, sighand);
		ASSERT_GE(gone.size(), 8u);
		// Parent, process group, session, terminal and its foreground group.
		EXPECT_EQ(std::vector<std::string>(gone.begin() + 3, gone.begin() + 8), std::vector<std::string>(5, "0"));
	});
}

// "TracerPid:" names the task tracing the process, 0 when none does.
TEST(ProcProcess, StatusNamesTheTracer)
{
	run_in_task([] {
		proc_mount m;
		other_process target;
		struct task_struct *p = target.task();
		EXPECT_NE(m.read(target.dir() + "/status").find("\nTracerPid:\t0\n"), std::string::npos);
		write_lock_irq(&tasklist_lock);
		__ptrace_link(p, current, current_cred());
		p->ptrace = PT_PTRACED;
		write_unlock_irq(&tasklist_lock);
		std::string traced = m.read(target.dir() + "/status");
		write_lock_irq(&tasklist_lock);
		__ptrace_unlink(p);
		write_unlock_irq(&tasklist_lock);
		EXPECT_NE(traced.find("\nTracerPid:\t" + std::to_string(current->pid) + "\n"), std::string::npos) << traced;
	});
}

TEST(ProcProcess, OomAdjustmentsAndTheirScales)
{
	run_in_task([] {
		proc_mount m;
		struct {
			const char *file;
			const char *write;
			ssize_t result; // 0: the whole count
			const char *oom_score_adj;
			const char *oom_adj;
		} cases[] = {
			{"oom_adj", "-17", 0, "-1000\n", "-17\n"},
			{"oom_adj", "15", 0, "1000\n", "15\n"},
			{"oom_adj", "1", 0, "58\n", "0\n"},
			{"oom_adj", "16", -EINVAL, "58\n", "0\n"},
			{"oom_adj", "-18", -EINVAL, "58\n", "0\n"},
			{"oom_adj", "0x7", 0, "411\n", "6\n"},
			{"oom_score_adj", " 1000\n", 0, "1000\n", "15\n"},
			{"oom_score_adj", "1001", -EINVAL, "1000\n", "15\n"},
			{"oom_score_adj", "-1001", -EINVAL, "1000\n", "15\n"},
			{"oom_score_adj", "-1000", 0, "-1000\n", "-17\n"},
			{"oom_score_adj", "12x", -EINVAL, "-1000\n", "-17\n"},
			{"oom_score_adj", "0", 0, "0\n", "0\n"},
		};
		std::string log = captured([&] {
			for (auto &c : cases) {
				std::string path = std::string("self/") + c.file;
				ssize_t want = c.result ? c.result : (ssize_t)strlen(c.write);
				EXPECT_EQ(m.write(path, c.write), want) << c.file << " " << c.write;
				EXPECT_EQ(m.read("self/oom_score_adj"), c.oom_score_adj) << c.file << " " << c.write;
				EXPECT_EQ(m.read("self/oom_adj"), c.oom_adj) << c.file << " " << c.write;
			}
		});
		EXPECT_EQ(count_of(log, "/oom_adj is deprecated, please use /proc/"), 1u) << log;
	});
}

// The login identity: unset until the process names it, then fixed unless the writer holds
// the right to change it; the session follows each change and cannot be written.
TEST(ProcProcess, LoginUidAndSession)
{
	run_in_task([] {
		proc_mount m;
		current->loginuid = INVALID_UID;
		current->sessionid = AUDIT_SID_UNSET;
		proc_mount::attrs st;
		ASSERT_EQ(m.stat("self/loginuid", &st), 0);
		EXPECT_EQ(st.mode, S_IFREG | 0644);
		ASSERT_EQ(m.stat("self/sessionid", &st), 0);
		EXPECT_EQ(st.mode, S_IFREG | 0444);
		EXPECT_EQ(m.read("self/loginuid"), "4294967295");
		EXPECT_EQ(m.read("self/sessionid"), "4294967295");
		EXPECT_EQ(m.write("self/loginuid", "12x"), -EINVAL);
		EXPECT_EQ(m.write("self/loginuid", "1000"), 4);
		EXPECT_EQ(m.read("self/loginuid"), "1000");
		std::string ses = m.read("self/sessionid");
		EXPECT_NE(ses, "4294967295");
		{
			cred_test::without_capability no(CAP_AUDIT_CONTROL);
			EXPECT_EQ(m.write("self/loginuid", "1001"), -EPERM);
		}
		EXPECT_EQ(m.read("self/loginuid"), "1000");
		EXPECT_EQ(m.read("self/sessionid"), ses);
		EXPECT_EQ(m.write("self/loginuid", "1001"), 4) << "with the right";
		EXPECT_NE(m.read("self/sessionid"), ses);
		EXPECT_EQ(m.write("self/loginuid", "4294967295"), 10);
		EXPECT_EQ(m.read("self/sessionid"), "4294967295");
		current->loginuid = INVALID_UID;
		current->sessionid = AUDIT_SID_UNSET;
	});
}

TEST(ProcProcess, AnUnprivilegedWriterMayRaiseButNotLower)
{
	run_in_task([] {
		proc_mount m;
		current->signal->oom_score_adj = 0;
		current->signal->oom_score_adj_min = 0;
		// The files of a process are its user's while it may dump core.
		with_address_space as(current);
		as_user user(1000);
		EXPECT_EQ(m.write("self/oom_score_adj", "100"), 3);
		EXPECT_EQ(m.write("self/oom_score_adj", "-1"), -EACCES);
		EXPECT_EQ(m.write("self/oom_adj", "0"), -EACCES);
		EXPECT_EQ(m.read("self/oom_score_adj"), "100\n");
		current->signal->oom_score_adj = 0;
	});
}

TEST(ProcProcess, BoostsNeedTheRightToAttach)
{
	run_in_task([] {
		proc_mount m;
		other_process target;
		std::string dir = target.dir();
		struct {
			const char *file;
			const char *write;
			ssize_t result;
		} owner_cases[] = {
			{"sched_boost_period_ms", "5", -EINVAL}, // no boost yet
			{"sched_boost", "4", -EINVAL},
			{"sched_boost", "-1", -EINVAL},
			{"sched_boost", "3", 1},
			{"sched_boost_period_ms", "5", 1},
			{"sched_low_latency", "y", 1},
		};
		for (auto &c : owner_cases)
			EXPECT_EQ(m.write(dir + "/" + c.file, c.write), c.result) << c.file << " " << c.write;
		EXPECT_EQ(m.read(dir + "/sched_boost"), "3\n");
		EXPECT_EQ(m.read(dir + "/sched_boost_period_ms"), "5\n");
		EXPECT_EQ(m.read(dir + "/sched_low_latency"), "1\n");
		{
			as_user user(1000);
			for (const char *file : {"sched_boost", "sched_boost_period_ms", "sched_low_latency"})
				EXPECT_EQ(m.write(dir + "/" + file, "0"), -EPERM) << file;
			EXPECT_EQ(m.read(dir + "/sched_boost"), "3\n"); // reading stays open to all
		}
		EXPECT_EQ(m.write(dir + "/sched_boost", "0"), 1);
		EXPECT_EQ(m.read(dir + "/sched_boost_period_ms"), "0\n"); // no boost, no period
	});
}

// The host port knows no wait channel, kernel frames or saved user registers of its tasks
// (the image's suite reads real ones): what stays to show here is who may look.
TEST(ProcProcess, KernelContextFilesCheckTheirReaders)
{
	run_in_task([] {
		proc_mount m;
		// A target with no capabilities of its own, so that a reader without any still
		// passes the attach check and only the opener's right to the stack is in question.
		other_process target([] {
			struct cred *c = prepare_creds();
			c->cap_permitted = c->cap_effective = cap_empty_set();
			commit_creds(c);
		});
		std::string dir = target.dir();
		EXPECT_EQ(m.read(dir + "/wchan"), "0");
		EXPECT_EQ(m.read(dir + "/syscall"), "running\n");
		EXPECT_EQ(m.read(dir + "/stack"), "");
		// "stack" asks the opener's credentials: opened privileged, read by root without
		// capabilities, it shows; opened by root without capabilities, it does not, even
		// once the reader has them back.
		struct file *privileged = m.open(dir + "/stack", O_RDONLY);
		ASSERT_FALSE(IS_ERR(privileged));
		struct file *plain;
		{
			as_user powerless_root(0);
			EXPECT_EQ(vfs_test::mount_paths::read_file(privileged), "");
			plain = m.open(dir + "/stack", O_RDONLY);
			ASSERT_FALSE(IS_ERR(plain));
		}
		EXPECT_EQ(vfs_test::mount_paths::read_file(plain), proc_test::error_text(-EACCES));
		// "syscall" (and "stack") are for those who may attach, asked at each read.
		struct file *sys = m.open(dir + "/syscall", O_RDONLY);
		ASSERT_FALSE(IS_ERR(sys));
		{
			as_user user(1000);
			EXPECT_EQ(vfs_test::mount_paths::read_file(sys), proc_test::error_text(-EPERM));
			EXPECT_EQ(vfs_test::mount_paths::read_file(privileged), proc_test::error_text(-EPERM));
			EXPECT_EQ(m.read(dir + "/wchan"), "0"); // never an error: 0 when not allowed
		}
		fput(sys);
		fput(plain);
		fput(privileged);
	});
}

TEST(ProcProcess, LimitsShowUnlimitedAndUnits)
{
	run_in_task([] {
		proc_mount m;
		struct rlimit saved = current->signal->rlim[RLIMIT_NOFILE];
		current->signal->rlim[RLIMIT_NOFILE] = {1024, 4096};
		struct rlimit saved_nice = current->signal->rlim[RLIMIT_NICE];
		current->signal->rlim[RLIMIT_NICE] = {RLIM_INFINITY, RLIM_INFINITY};
		std::vector<std::string> lines = lines_of(m.read("self/limits"));
		current->signal->rlim[RLIMIT_NOFILE] = saved;
		current->signal->rlim[RLIMIT_NICE] = saved_nice;
		ASSERT_EQ(lines.size(), 17u);
		EXPECT_EQ(lines[0], "Limit                     Soft Limit           Hard Limit           Units     ");
		EXPECT_EQ(lines[8], "Max open files            1024                 4096                 files     ");
		EXPECT_EQ(lines[14], "Max nice priority         unlimited            unlimited            ");
	});
}

TEST(ProcProcess, CommKeepsFifteenBytesAndOnlyForItsGroup)
{
	run_in_task([] {
		proc_mount m;
		char saved[sizeof(current->comm)];
		memcpy(saved, current->comm, sizeof(saved));
		EXPECT_EQ(m.write("self/comm", "twenty_characters_xx"), 20);
		EXPECT_EQ(m.read("self/comm"), "twenty_characte\n");
		memcpy(current->comm, saved, sizeof(saved));
		other_process target;
		EXPECT_EQ(m.write(target.dir() + "/comm", "x"), -EINVAL);
	});
}

TEST(ProcSystem, LoadavgRoundsToTwoPlaces)
{
	run_in_task([] {
		proc_mount m;
		unsigned long saved[3] = {avenrun[0], avenrun[1], avenrun[2]};
		// 11 bits of fraction: 10 units still print 0.00, 11 units round up to 0.01.
		avenrun[0] = 10;
		avenrun[1] = 11;
		avenrun[2] = 3 * 2048 + 1024;
		std::string text = m.read("loadavg");
		memcpy(avenrun, saved, sizeof(saved));
		EXPECT_EQ(text.rfind("0.00 0.01 3.50 ", 0), 0u) << text;
	});
}

TEST(ProcSystem, MeminfoLabelsInOrder)
{
	run_in_task([] {
		proc_mount m;
		static const char *const labels[] = {
			"MemTotal", "MemFree", "MemAvailable", "Buffers", "Cached", "SwapCached", "Active", "Inactive",
			"Active(anon)", "Inactive(anon)", "Active(file)", "Inactive(file)", "Unevictable", "Mlocked",
			"SwapTotal", "SwapFree", "Dirty", "Writeback", "AnonPages", "Mapped", "Shmem", "KReclaimable",
			"Slab", "SReclaimable", "SUnreclaim", "KernelStack", "ShadowCallStack", "PageTables",
			"NFS_Unstable", "Bounce", "WritebackTmp", "CommitLimit", "Committed_AS", "VmallocTotal",
			"VmallocUsed", "VmallocChunk", "Percpu", "CmaTotal", "CmaFree",
		};
		std::vector<std::string> lines = lines_of(m.read("meminfo"));
		ASSERT_EQ(lines.size(), std::size(labels));
		for (size_t i = 0; i < lines.size(); i++) {
			const std::string &l = lines[i];
			EXPECT_EQ(l.substr(0, l.find(':')), labels[i]);
			// Label and colon padded to 16 columns, the value in 8, then " kB".
			ASSERT_EQ(l.size(), 27u) << l;
			EXPECT_EQ(l.substr(24), " kB") << l;
			EXPECT_NE(l[23], ' ') << l;
		}
		EXPECT_NE(lines[0], "MemTotal:              0 kB");
	});
}

TEST(ProcSystem, StatHasOneLinePerOnlineCpu)
{
	run_in_task([] {
		proc_mount m;
		std::vector<std::string> lines = lines_of(m.read("stat"));
		unsigned int online = num_online_cpus();
		ASSERT_GE(lines.size(), online + 8);
		EXPECT_EQ(lines[0].rfind("cpu  ", 0), 0u) << lines[0];
		EXPECT_EQ(fields_of(lines[0]).size(), 11u);
		for (unsigned int i = 0; i < online; i++) {
			EXPECT_EQ(lines[1 + i].rfind("cpu" + std::to_string(i) + " ", 0), 0u) << lines[1 + i];
			EXPECT_EQ(fields_of(lines[1 + i]).size(), 11u);
		}
		const char *rest[] = {"intr ", "ctxt ", "btime ", "processes ", "procs_running ", "procs_blocked ",
				      "softirq "};
		for (size_t i = 0; i < std::size(rest); i++)
			EXPECT_EQ(lines[1 + online + i].rfind(rest[i], 0), 0u) << lines[1 + online + i];
		EXPECT_EQ(fields_of(lines[1 + online]).size(), 2u + (size_t)nr_irqs);
		EXPECT_EQ(fields_of(lines.back()).size(), 12u);
	});
}

TEST(ProcSystem, SoftirqsAndVersion)
{
	run_in_task([] {
		proc_mount m;
		std::vector<std::string> lines = lines_of(m.read("softirqs"));
		ASSERT_EQ(lines.size(), 11u);
		EXPECT_EQ(lines[0].substr(0, 23), std::string(20, ' ') + "CPU");
		EXPECT_EQ(lines[1].substr(0, 13), "          HI:");
		EXPECT_EQ(lines[10].substr(0, 13), "         RCU:");
		EXPECT_EQ(m.read("version").rfind("Ombri version ", 0), 0u);
		std::string uptime = m.read("uptime");
		EXPECT_EQ(fields_of(uptime).size(), 2u) << uptime;
	});
}

} // namespace

namespace {

TEST(ProcSystem, SchedstatWithOneCpuIsThreeLines)
{
	run_in_task([] {
		proc_mount m;
		struct cpumask saved;
		cpumask_copy(&saved, cpu_online_mask);
		for (unsigned int cpu = 1; cpu < nr_cpu_ids; cpu++)
			set_cpu_online(cpu, false);
		std::vector<std::string> one = lines_of(m.read("schedstat"));
		for (unsigned int cpu = 1; cpu < nr_cpu_ids; cpu++)
			set_cpu_online(cpu, cpumask_test_cpu(cpu, &saved));
		std::vector<std::string> all = lines_of(m.read("schedstat"));
		ASSERT_EQ(one.size(), 3u);
		EXPECT_EQ(one[0], "version 15");
		EXPECT_EQ(one[1].rfind("timestamp ", 0), 0u);
		std::vector<std::string> f = fields_of(one[2]);
		ASSERT_EQ(f.size(), 10u) << one[2];
		EXPECT_EQ(f[0], "cpu0");
		EXPECT_EQ(f[2], "0");
		EXPECT_EQ(all.size(), 2u + num_online_cpus());
	});
}

TEST(ProcSystem, IomemShowsAddressesOnlyToAdministrators)
{
	run_in_task([] {
		proc_mount m;
		static struct resource parent = {.start = 0x7f000000, .end = 0x7f00ffff, .name = "proc-test"};
		static struct resource child = {.start = 0x7f001000, .end = 0x7f001fff, .name = "proc-test-child"};
		ASSERT_EQ(insert_resource(&iomem_resource, &parent), 0);
		ASSERT_EQ(insert_resource(&parent, &child), 0);
		std::string root = m.read("iomem");
		std::string user;
		{
			as_user u(1000);
			user = m.read("iomem");
		}
		release_resource(&child);
		release_resource(&parent);
		EXPECT_NE(root.find("7f000000-7f00ffff : proc-test\n"), std::string::npos) << root;
		EXPECT_NE(root.find("\n  7f001000-7f001fff : proc-test-child\n"), std::string::npos) << root;
		EXPECT_NE(user.find("00000000-00000000 : proc-test\n"), std::string::npos) << user;
		EXPECT_EQ(user.find("7f00"), std::string::npos) << user;
		EXPECT_EQ(m.read("execdomains"), "0-0\tOmbri           \t[kernel]\n");
	});
}

// /proc/kmsg hands out the log once: what it read is gone for the next reader, a
// non-blocking read of nothing is refused, and poll tells of unread text only.
TEST(ProcSystem, KmsgConsumesTheLogForItsReader)
{
	run_in_task([] {
		proc_mount m;
		proc_mount::attrs st;
		ASSERT_EQ(m.stat("kmsg", &st), 0);
		EXPECT_EQ(st.mode, S_IFREG | 0400);
		struct file *f = m.open("kmsg", O_RDONLY | O_NONBLOCK);
		ASSERT_FALSE(IS_ERR(f));
		auto drain = [&] {
			std::string text;
			static char buf[4096];
			constexpr unsigned long kUserBuf = 0x10000000;
			host_user_window(kUserBuf, buf, sizeof(buf));
			for (;;) {
				loff_t pos = 0;
				ssize_t n = f->f_op->read(f, (char __user *)kUserBuf, sizeof(buf), &pos);
				if (n <= 0) {
					EXPECT_EQ(n, -EAGAIN);
					return text;
				}
				text.append(buf, (size_t)n);
			}
		};
		drain();
		EXPECT_EQ(vfs_poll(f, nullptr), 0u);
		printk(KERN_INFO "proc kmsg test marker\n");
		EXPECT_EQ(vfs_poll(f, nullptr), (__poll_t)(EPOLLIN | EPOLLRDNORM));
		std::string text = drain();
		EXPECT_NE(text.find("proc kmsg test marker\n"), std::string::npos) << text;
		EXPECT_EQ(text.find("proc kmsg test marker", text.find("marker") + 1), std::string::npos);
		fput(f);
		{
			as_user user(1000);
			EXPECT_TRUE(IS_ERR(m.open("kmsg", O_RDONLY)));
		}
	});
}

TEST(ProcSystem, MemoryReportsNameEveryCounterAndFreeList)
{
	run_in_task([] {
		proc_mount m;
		std::vector<std::string> vmstat = lines_of(m.read("vmstat", 100));
		ASSERT_EQ(vmstat.size(), 119u);
		EXPECT_EQ(vmstat[0].rfind("nr_free_pages ", 0), 0u) << vmstat[0];
		EXPECT_EQ(vmstat[118].rfind("speculative_pgfault_file ", 0), 0u) << vmstat[118];

		struct zone *zone = nullptr, *z;
		int populated = 0;
		for_each_populated_zone(z) {
			zone = zone ? zone : z;
			populated++;
		}
		ASSERT_NE(zone, nullptr);
		std::vector<std::string> buddy = lines_of(m.read("buddyinfo"));
		ASSERT_EQ(buddy.size(), (size_t)populated);
		char want[256];
		int at = snprintf(want, sizeof(want), "Node 0, zone %8s ", zone->name);
		for (int order = 0; order < MAX_ORDER; order++)
			at += snprintf(want + at, sizeof(want) - (size_t)at, "%6lu ", zone->free_area[order].nr_free);
		EXPECT_EQ(buddy[0], want);

		std::string info = m.read("zoneinfo");
		EXPECT_EQ(count_of(info, "\n  per-node stats"), 1u);
		EXPECT_EQ(count_of(info, "\n        protection: ("), (size_t)MAX_NR_ZONES) << info;
		EXPECT_EQ(count_of(info, "\n  pagesets"), (size_t)populated);
		EXPECT_NE(info.find("\n  start_pfn:           " + std::to_string(zone->zone_start_pfn) + "\n"),
			  std::string::npos);
	});
}

// A free list is counted up to 100000 blocks: the last count shown plainly and the first
// shown as a lower bound.
TEST(ProcSystem, PagetypeinfoCapsLongFreeLists)
{
	run_in_task([] {
		proc_mount m;
		struct zone *zone = nullptr, *z;
		for_each_populated_zone(z) if (!zone) zone = z;
		ASSERT_NE(zone, nullptr);
		// Order 10 of the reserve type: empty in the test machine, and filled by hand here.
		struct list_head *list = &zone->free_area[MAX_ORDER - 1].free_list[MIGRATE_ISOLATE];
		ASSERT_TRUE(list_empty(list));
		std::vector<struct list_head> fake(100000);
		char prefix[64];
		snprintf(prefix, sizeof(prefix), "Node    0, zone %8s, type %12s ", zone->name,
			 migratetype_names[MIGRATE_ISOLATE]);
		for (size_t n : {99999u, 100000u}) {
			spin_lock_irq(&zone->lock);
			for (size_t i = 0; i < n; i++)
				list_add_tail(&fake[i], list);
			spin_unlock_irq(&zone->lock);
			std::string text = m.read("pagetypeinfo");
			spin_lock_irq(&zone->lock);
			INIT_LIST_HEAD(list);
			spin_unlock_irq(&zone->lock);
			size_t line = text.find(prefix);
			ASSERT_NE(line, std::string::npos) << text;
			std::string row = text.substr(line, text.find('\n', line) - line);
			const char *tail = n == 99999 ? " 99999 " : ">100000 ";
			EXPECT_EQ(row.substr(row.size() - strlen(tail)), tail) << row;
		}
		EXPECT_EQ(m.read("pagetypeinfo").rfind("Page block order: 10\nPages per block:  1024\n\n", 0), 0u);
	});
}

TEST(ProcSystem, VmallocinfoShowsAnAreaWithItsGuardPage)
{
	run_in_task([] {
		proc_mount m;
		// Addresses are not shown to the test either: the page's own line is told by its size.
		const std::string one_page = "    8192 ";
		auto areas = [&](const std::string &text) {
			size_t n = 0;
			for (const std::string &line : lines_of(text))
				if (line.find(one_page) != std::string::npos && line.find(" pages=1 vmalloc") != std::string::npos)
					n++;
			return n;
		};
		size_t before = areas(m.read("vmallocinfo", 512));
		void *p = vmalloc(PAGE_SIZE);
		ASSERT_NE(p, nullptr);
		std::string text = m.read("vmallocinfo", 512);
		vfree(p);
		EXPECT_EQ(areas(text), before + 1) << text;
		EXPECT_EQ(text.rfind("0x", 0), 0u) << text;
	});
}

} // namespace

namespace {

TEST(ProcProcess, HidepidHidesOtherUsersProcesses)
{
	run_in_task([] {
		other_process target;
		std::string dir = target.dir(), me = std::to_string(current->tgid);
		struct {
			const char *hidepid;
			const char *gid;
			bool listed;
			const char *read; // the stranger's read of the target's status
		} cases[] = {
			{"0", "0", true, "Name:"},
			{"1", "0", true, "error -1"},
			{"2", "0", false, "error -2"},
			{"2", "1000", true, "Name:"}, // the group sees everything
		};
		for (auto &c : cases) {
			proc_mount m({{"hidepid", c.hidepid}, {"gid", c.gid}});
			ASSERT_EQ(m.error, 0);
			as_user user(1000);
			std::vector<std::string> names = m.list(".");
			bool listed = std::find(names.begin(), names.end(), dir) != names.end();
			EXPECT_EQ(listed, c.listed) << c.hidepid << " " << c.gid;
			EXPECT_NE(std::find(names.begin(), names.end(), me), names.end()) << c.hidepid;
			EXPECT_EQ(m.read(dir + "/status").substr(0, strlen(c.read)), c.read) << c.hidepid << " " << c.gid;
		}
		init_pid_ns.hide_pid = 0;
		init_pid_ns.pid_gid = GLOBAL_ROOT_GID;
	});
}

} // namespace
