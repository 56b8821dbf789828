// Inheritance and side-band records on the host: children of a profiled task get copies
// that fold back into the parent at their exit, a parent closed while children run frees
// them, a child of a disabled parent starts off and the enable reaches it; COMM, MMAP and
// KSYMBOL records; a CPU taken down stops its events; a mapped file's name or "//toolong",
// poll's hang-up once the target is gone and the refresh limit's SIGIO to the owner.
#include "perf_fixture.h"
#include "../../../fs/tests/ready_file.h"
#include "../../sched/sched.h"

#include <string>

#include <ombri/anon_inodes.h>
#include <asm/ptrace.h>
#include <ombri/fcntl.h>
#include <uapi/ombri/siginfo.h>

#include <ombri/cgroup.h>
#include <ombri/completion.h>
#include <ombri/kdev_t.h>
#include <ombri/mnt_namespace.h>
#include <ombri/net_namespace.h>
#include <ombri/nsfs.h>
#include <ombri/nsproxy.h>
#include <ombri/utsname.h>
#include <ombri/cpu.h>
#include <ombri/irq_work.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/pid.h>
#include <ombri/proc_fs.h>
#include <ombri/rcupdate.h>
#include <ombri/task.h>
#include <uapi/ombri/sched.h>
#include <uapi/ombri/signal.h>

using namespace perf_test;

namespace {

struct child_plan {
	fake_pmu *pmu;
	s64 add;
	struct completion *go;
	struct completion *ready;
};

// The child adds to its copy of the parent's events while it runs.
int child_body(void *arg)
{
	child_plan *plan = static_cast<child_plan *>(arg);
	if (plan->ready)
		complete(plan->ready);
	if (plan->go)
		wait_for_completion(plan->go);
	preempt_disable();
	struct perf_event_context *ctx = current->perf_event_ctxp[perf_hw_context];
	if (ctx) {
		struct perf_event *e;
		list_for_each_entry(e, &ctx->event_list, event_entry)
			if (e->state == PERF_EVENT_STATE_ACTIVE)
				local64_add(plan->add, &e->count);
	}
	preempt_enable();
	return 0;
}

// A kernel task's children are reaped by themselves: wait until this one is gone.
void wait_gone(pid_t pid)
{
	for (;;) {
		rcu_read_lock();
		bool there = find_task_by_vpid(pid) != nullptr;
		rcu_read_unlock();
		if (!there)
			return;
		schedule();
	}
}

TEST(PerfInherit, AChildsCountFoldsIntoItsParent)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.hw);
		a.inherit = 1;
		long fd = open_event(um, a, 0, -1);
		ASSERT_GE(fd, 0);
		struct perf_event *parent = event_of(fd);
		child_plan plan = {&p.hw, 40, nullptr, nullptr};
		pid_t pid = kernel_thread(child_body, &plan, SIGCHLD);
		ASSERT_GT(pid, 0);
		wait_gone(pid);
		EXPECT_TRUE(list_empty(&parent->child_list)) << "the exited child left";
		EXPECT_EQ(atomic64_read(&parent->child_count), 40);
		auto buf = um.alloc<u64>(1);
		local64_set(&parent->count, 2);
		EXPECT_EQ(sys_read((unsigned int)fd, (char *)buf.u, 8), 8);
		EXPECT_EQ(*buf.k, 42u);
		close_fd(fd);
	});
}

// Two children of one profile, handing the CPU to each other: at a switch between them the
// PMU keeps its programming and the contexts trade tasks, and with inherit_stat each task
// still reads its own counts. Another task may run between the two in some rounds; the CPU's
// switch count tells the direct rounds, where the one switch was from the first to the second.
// Only that CPU's additions count: the test's own task holds the profile elsewhere.
constexpr int kSwapRounds = 20;
constexpr int kSwapCpu = 3;

struct swap_plan {
	struct completion ready2, go2, go1;
	struct perf_event_context *ctx1_before[kSwapRounds], *ctx2_after[kSwapRounds];
	int adds_before[kSwapRounds], adds_after[kSwapRounds];
	u64 switches_before[kSwapRounds], switches_after[kSwapRounds];
	s64 count2[kSwapRounds];
};

swap_plan *the_swap;

// Adds n to the caller's counting events; returns the count it saw first.
s64 add_to_active(s64 n)
{
	s64 seen = -1;
	preempt_disable();
	struct perf_event_context *ctx = current->perf_event_ctxp[perf_hw_context];
	struct perf_event *e;
	list_for_each_entry(e, &ctx->event_list, event_entry) {
		seen = local64_read(&e->count);
		if (e->state == PERF_EVENT_STATE_ACTIVE)
			local64_add(n, &e->count);
	}
	preempt_enable();
	return seen;
}

int swap_first(void *)
{
	swap_plan *s = the_swap;
	set_cpus_allowed_ptr(current, cpumask_of(kSwapCpu));
	wait_for_completion(&s->ready2);
	for (int i = 0; i < kSwapRounds; i++) {
		add_to_active(5);
		s->ctx1_before[i] = current->perf_event_ctxp[perf_hw_context];
		preempt_disable();
		s->adds_before[i] = the_pmus().hw.cpu_adds[kSwapCpu];
		s->switches_before[i] = READ_ONCE(cpu_rq(kSwapCpu)->nr_switches);
		preempt_enable();
		complete(&s->go2);
		wait_for_completion(&s->go1);
	}
	return 0;
}

int swap_second(void *)
{
	swap_plan *s = the_swap;
	set_cpus_allowed_ptr(current, cpumask_of(kSwapCpu));
	complete(&s->ready2);
	for (int i = 0; i < kSwapRounds; i++) {
		wait_for_completion(&s->go2);
		preempt_disable();
		s->adds_after[i] = the_pmus().hw.cpu_adds[kSwapCpu];
		s->switches_after[i] = READ_ONCE(cpu_rq(kSwapCpu)->nr_switches);
		preempt_enable();
		s->ctx2_after[i] = current->perf_event_ctxp[perf_hw_context];
		s->count2[i] = add_to_active(7);
		complete(&s->go1);
	}
	return 0;
}

TEST(PerfInherit, ClonesTradeContextsAtASwitchBetweenThem)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.hw);
		a.inherit = 1;
		a.inherit_stat = 1;
		long fd = open_event(um, a, 0, -1);
		ASSERT_GE(fd, 0);
		struct perf_event *parent = event_of(fd);
		swap_plan *plan = new swap_plan();
		init_completion(&plan->ready2);
		init_completion(&plan->go2);
		init_completion(&plan->go1);
		the_swap = plan;
		pid_t second = kernel_thread(swap_second, nullptr, SIGCHLD);
		ASSERT_GT(second, 0);
		pid_t first = kernel_thread(swap_first, nullptr, SIGCHLD);
		ASSERT_GT(first, 0);
		wait_gone(first);
		wait_gone(second);
		int traded = 0, direct = 0;
		for (int i = 0; i < kSwapRounds; i++) {
			EXPECT_EQ(plan->count2[i], 7 * i) << "round " << i << ": the second reads its own count";
			if (plan->ctx2_after[i] == plan->ctx1_before[i])
				traded++;
			if (plan->switches_after[i] - plan->switches_before[i] != 1)
				continue;
			direct++;
			EXPECT_EQ(plan->ctx2_after[i], plan->ctx1_before[i]) << "round " << i << ": the contexts traded";
			EXPECT_EQ(plan->adds_after[i], plan->adds_before[i]) << "round " << i << ": nothing reprogrammed";
		}
		EXPECT_GE(traded, kSwapRounds / 2) << "the second ran the first's context";
		EXPECT_GE(direct, 1) << "no round switched straight from the first to the second";
		EXPECT_EQ(atomic64_read(&parent->child_count), 12 * kSwapRounds);
		delete plan;
		close_fd(fd);
	});
}

TEST(PerfInherit, ChildrenOfADisabledParentStartOffAndFollowItsEnable)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.hw);
		a.inherit = 1;
		a.disabled = 1;
		long fd = open_event(um, a, 0, -1);
		ASSERT_GE(fd, 0);
		struct perf_event *parent = event_of(fd);
		DECLARE_COMPLETION_ONSTACK(go);
		DECLARE_COMPLETION_ONSTACK(ready);
		child_plan plan = {&p.hw, 0, &go, &ready};
		pid_t pid = kernel_thread(child_body, &plan, SIGCHLD);
		ASSERT_GT(pid, 0);
		wait_for_completion(&ready);
		mutex_lock(&parent->child_mutex);
		struct perf_event *child = list_first_entry_or_null(&parent->child_list, struct perf_event, child_list);
		mutex_unlock(&parent->child_mutex);
		ASSERT_NE(child, nullptr);
		EXPECT_EQ(child->state, PERF_EVENT_STATE_OFF);
		EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_ENABLE, 0), 0);
		EXPECT_GE(child->state, PERF_EVENT_STATE_INACTIVE) << "the enable reached the child";
		// Closing the parent while the child runs frees the child at once.
		close_fd(fd);
		complete(&go);
		wait_gone(pid);
	});
}

TEST(PerfInherit, CommAndKsymbolRecords)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.sw);
		a.comm = 1;
		a.ksymbol = 1;
		long fd = open_event(um, a, 0, -1);
		ASSERT_GE(fd, 0);
		struct perf_event *e = event_of(fd);
		struct perf_buffer *rb = attach_buffer(e, 1);
		char saved[16];
		memcpy(saved, current->comm, 16);
		memset(current->comm, 0, 16);
		memcpy(current->comm, "abc", 3);
		perf_event_comm(current, true);
		memcpy(current->comm, saved, 16);
		testing::internal::CaptureStderr();
		perf_event_ksymbol(PERF_RECORD_KSYMBOL_TYPE_UNKNOWN, 0x1000, 16, false, "prog");
		perf_event_ksymbol(PERF_RECORD_KSYMBOL_TYPE_UNKNOWN, 0x1000, 16, false, "prog");
		std::string log = testing::internal::GetCapturedStderr();
		size_t warned = 0;
		for (size_t at = log.find("Invalid KSYMBOL type 0x0"); at != std::string::npos;
		     at = log.find("Invalid KSYMBOL type 0x0", at + 1))
			warned++;
		EXPECT_EQ(warned, 1u) << "once";
		perf_event_ksymbol(PERF_RECORD_KSYMBOL_TYPE_BPF, 0x2000, 32, false, "bpf_prog_1");
		local_irq_disable();
		irq_work_run();
		local_irq_enable();
		std::vector<record> got = records(rb);
		ASSERT_EQ(got.size(), 2u) << "COMM and the BPF symbol only";
		EXPECT_EQ(got[0].type, (u32)PERF_RECORD_COMM);
		EXPECT_EQ(got[0].size, 8 + 16) << "8 of ids, 8 of name";
		EXPECT_EQ(got[0].misc, PERF_RECORD_MISC_COMM_EXEC);
		EXPECT_STREQ((const char *)got[0].body + 8, "abc");
		EXPECT_EQ(got[1].type, (u32)PERF_RECORD_KSYMBOL);
		close_fd(fd);
	});
}

// A NAMESPACES record names each namespace the system has by its file's device and
// inode; the kinds it does not have stay zero.
TEST(PerfInherit, NamespacesRecordNamesTheNamespaceFiles)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		// This machine starts no network: its first namespace gets the file identity the
		// network's start-up gives it.
		static bool nsfs_up = [] {
			nsfs_init();
			if (!init_net.ns.ops) {
				init_net.ns.ops = &netns_operations;
				EXPECT_EQ(proc_alloc_inum(&init_net.ns.inum), 0);
			}
			return true;
		}();
		(void)nsfs_up;
		struct perf_event_attr a = attr_of(p.sw);
		a.namespaces = 1;
		long fd = open_event(um, a, 0, -1);
		ASSERT_GE(fd, 0);
		struct perf_event *e = event_of(fd);
		struct perf_buffer *rb = attach_buffer(e, 1);
		perf_event_namespaces(current);
		local_irq_disable();
		irq_work_run();
		local_irq_enable();
		std::vector<record> got = records(rb);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].type, (u32)PERF_RECORD_NAMESPACES);
		EXPECT_EQ(got[0].size, 136u);
		u64 w[16];
		memcpy(w, got[0].body, sizeof(w));
		EXPECT_EQ(w[1], 7u) << "seven pairs";
		struct path path;
		ASSERT_EQ(ns_get_path(&path, current, &mntns_operations), 0);
		dev_t sdev = path.dentry->d_inode->i_sb->s_dev;
		path_put(&path);
		// The 32-bit form: minor's low byte, the major, then minor's high bits.
		u64 dev = (MINOR(sdev) & 0xff) | ((u64)MAJOR(sdev) << 8) | ((u64)(MINOR(sdev) & ~0xffU) << 12);
		EXPECT_NE(dev, 0u);
		struct nsproxy *ns = current->nsproxy;
		struct {
			int index;
			u64 dev, ino;
		} want[] = {
			{NET_NS_INDEX, dev, ns->net_ns->ns.inum},
			{UTS_NS_INDEX, dev, ns->uts_ns->ns.inum},
			{IPC_NS_INDEX, 0, 0},
			{PID_NS_INDEX, 0, 0},
			{USER_NS_INDEX, 0, 0},
			{MNT_NS_INDEX, dev, ns->mnt_ns->ns.inum},
			{CGROUP_NS_INDEX, dev, ns->cgroup_ns->ns.inum},
		};
		for (auto &k : want) {
			EXPECT_EQ(w[2 + 2 * k.index], k.dev) << "index " << k.index;
			EXPECT_EQ(w[3 + 2 * k.index], k.ino) << "index " << k.index;
		}
		close_fd(fd);
	});
}

TEST(PerfInherit, ACpuTakenDownStopsItsEvents)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		long fd = open_event(um, attr_of(p.hw), -1, 3);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(event_of(fd)->state, PERF_EVENT_STATE_ACTIVE);
		ASSERT_EQ(cpu_down(3), 0);
		EXPECT_LT(event_of(fd)->state, PERF_EVENT_STATE_ACTIVE) << "out of its context";
		EXPECT_EQ(p.hw.in_use[3], 0);
		EXPECT_EQ(open_event(um, attr_of(p.hw), -1, 3), -ENODEV);
		ASSERT_EQ(cpu_up(3), 0);
		long again = open_event(um, attr_of(p.hw), -1, 3);
		EXPECT_GE(again, 0);
		if (again >= 0)
			close_fd(again);
		close_fd(fd);
	});
}

TEST(PerfInherit, MappingRecordNames)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.sw);
		a.mmap_data = 1;
		long fd = open_event(um, a, 0, -1);
		ASSERT_GE(fd, 0);
		struct perf_buffer *rb = attach_buffer(event_of(fd), 1);
		struct mm_struct mm = {};
		mm.start_brk = 0x10000;
		mm.brk = 0x30000;
		mm.start_stack = 0x7f0000;
		struct {
			unsigned long start, end;
			const char *name;
		} cases[] = {
			{0x10000, 0x30000, "[heap]"},
			{0x7e0000, 0x800000, "[stack]"},
			{0x50000, 0x60000, "//anon"},
		};
		for (auto &c : cases) {
			struct vm_area_struct vma = {};
			vma.vm_mm = &mm;
			vma.vm_start = c.start;
			vma.vm_end = c.end;
			vma.vm_flags = VM_READ | VM_WRITE;
			perf_event_mmap(&vma);
		}
		local_irq_disable();
		irq_work_run();
		local_irq_enable();
		std::vector<record> got = records(rb);
		ASSERT_EQ(got.size(), 3u);
		for (size_t i = 0; i < 3; i++) {
			SCOPED_TRACE(cases[i].name);
			EXPECT_EQ(got[i].type, (u32)PERF_RECORD_MMAP);
			EXPECT_EQ(got[i].misc, PERF_RECORD_MISC_USER | PERF_RECORD_MISC_MMAP_DATA);
			EXPECT_STREQ((const char *)got[i].body + 32, cases[i].name);
			u64 len;
			memcpy(&len, got[i].body + 16, 8);
			EXPECT_EQ(len, cases[i].end - cases[i].start);
		}
		close_fd(fd);
	});
}

TEST(PerfInherit, AnExitingTargetAndAReadRecordAtChildExit)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		DECLARE_COMPLETION_ONSTACK(go);
		DECLARE_COMPLETION_ONSTACK(ready);
		child_plan plan = {&p.hw, 9, &go, &ready};
		struct perf_event_attr a = attr_of(p.hw);
		a.inherit = 1;
		a.inherit_stat = 1;
		long fd = open_event(um, a, 0, -1);
		ASSERT_GE(fd, 0);
		struct perf_event *parent = event_of(fd);
		struct perf_buffer *rb = attach_buffer(parent, 1);
		pid_t pid = kernel_thread(child_body, &plan, SIGCHLD);
		ASSERT_GT(pid, 0);
		wait_for_completion(&ready);
		rcu_read_lock();
		struct task_struct *child = find_task_by_vpid(pid);
		rcu_read_unlock();
		ASSERT_NE(child, nullptr);
		// A target on its way out takes no new context.
		child->flags |= PF_EXITING;
		EXPECT_EQ(open_event(um, attr_of(p.sw), pid, -1), -ESRCH);
		child->flags &= ~PF_EXITING;
		complete(&go);
		wait_gone(pid);
		local_irq_disable();
		irq_work_run();
		local_irq_enable();
		std::vector<record> got = records(rb);
		ASSERT_EQ(got.size(), 1u) << "the child's values before they fold";
		EXPECT_EQ(got[0].type, (u32)PERF_RECORD_READ);
		EXPECT_EQ(got[0].size, 8 + 8 + 8);
		u64 value;
		memcpy(&value, got[0].body + 8, 8);
		EXPECT_EQ(value, 9u);
		EXPECT_EQ(atomic64_read(&parent->child_count), 9);
		close_fd(fd);
	});
}

} // namespace

namespace {

struct file_operations empty_fops = {};

extern "C" long sys_fcntl(unsigned int, unsigned int, unsigned long);

// The name a file-backed mapping's record carries: its path, or "//toolong" when the path
// does not fit. An anonymous-inode file's path is made of "anon_inode:" and its name, 63
// characters at most.
TEST(PerfInherit, AMappedFilesNameOrTooLong)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.sw);
		a.mmap_data = 1;
		long fd = open_event(um, a, 0, -1);
		ASSERT_GE(fd, 0);
		struct perf_buffer *rb = attach_buffer(event_of(fd), 1);
		struct mm_struct mm = {};
		std::string fits(52, 'f'), over(53, 'o');
		struct {
			std::string name;
			std::string shown;
		} cases[] = {
			{"[x]", "anon_inode:[x]"},
			{fits, "anon_inode:" + fits},
			{over, "//toolong"},
			{std::string(300, 'l'), "//toolong"},
		};
		for (auto &c : cases) {
			struct file *f = anon_inode_getfile(c.name.c_str(), &empty_fops, nullptr, O_RDONLY);
			ASSERT_FALSE(IS_ERR(f)) << c.name;
			struct vm_area_struct vma = {};
			vma.vm_mm = &mm;
			vma.vm_start = 0x50000;
			vma.vm_end = 0x52000;
			vma.vm_flags = VM_READ | VM_WRITE;
			vma.vm_file = f;
			perf_event_mmap(&vma);
			fput(f);
		}
		flush_delayed_fput();
		local_irq_disable();
		irq_work_run();
		local_irq_enable();
		std::vector<record> got = records(rb);
		ASSERT_EQ(got.size(), 4u);
		for (size_t i = 0; i < 4; i++) {
			EXPECT_EQ(got[i].type, (u32)PERF_RECORD_MMAP);
			EXPECT_EQ(std::string((const char *)got[i].body + 32), cases[i].shown) << i;
			// The record holds the name, its terminator and zeroes up to 8 bytes.
			EXPECT_EQ(got[i].size, 8 + 32 + ((cases[i].shown.size() + 1 + 7) & ~7UL)) << i;
		}
		close_fd(fd);
	});
}

// An event whose task is gone reports a hang-up to poll; a live one does not.
TEST(PerfInherit, PollHangsUpOnceTheTargetIsGone)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct completion go, ready;
		init_completion(&go);
		init_completion(&ready);
		child_plan plan = {&p.hw, 1, &go, &ready};
		pid_t pid = kernel_thread(child_body, &plan, SIGCHLD);
		ASSERT_GT(pid, 0);
		wait_for_completion(&ready);
		long fd = open_event(um, attr_of(p.hw), pid, -1);
		ASSERT_GE(fd, 0);
		struct file *f = fget((unsigned int)fd);
		// Without a buffer there is nothing to wait for: a hang-up at once.
		EXPECT_EQ(f->f_op->poll(f, nullptr) & EPOLLHUP, (__poll_t)EPOLLHUP);
		attach_buffer(event_of(fd), 1);
		EXPECT_EQ(f->f_op->poll(f, nullptr) & EPOLLHUP, 0U) << "its task still lives";
		complete(&go);
		wait_gone(pid);
		EXPECT_EQ(event_of(fd)->state, PERF_EVENT_STATE_EXIT);
		EXPECT_EQ(f->f_op->poll(f, nullptr) & EPOLLHUP, (__poll_t)EPOLLHUP);
		fput(f);
		close_fd(fd);
	});
}

// The refresh limit ends with POLL_HUP, delivered as SIGIO to the descriptor's owner.
TEST(PerfInherit, TheFasyncOwnerGetsTheHangUp)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		fcntl_init();
		ready_test::signal_process proc;
		for (bool subscribed : {true, false}) {
			struct perf_event_attr a = attr_of(p.hw);
			a.sample_period = 1000;
			a.disabled = 1;
			long fd = open_event(um, a, -1, kCpu);
			ASSERT_GE(fd, 0);
			struct perf_event *e = event_of(fd);
			ASSERT_EQ(sys_fcntl((unsigned int)fd, F_SETOWN, (unsigned long)current->tgid), 0);
			if (subscribed)
				ASSERT_EQ(sys_fcntl((unsigned int)fd, F_SETFL, FASYNC), 0);
			EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_REFRESH, 1), 0);
			on_cpu(kCpu, [&] {
				struct pt_regs regs = {};
				struct perf_sample_data data;
				perf_sample_data_init(&data, 0, 1000);
				EXPECT_EQ(perf_event_overflow(e, &data, &regs), 1);
				irq_work_run();
			});
			kernel_siginfo_t info = {};
			if (subscribed) {
				EXPECT_EQ(ready_test::signal_process::take(&info), SIGIO);
				EXPECT_EQ(info.si_code, SI_KERNEL) << "a plain SIGIO without F_SETSIG";
				ASSERT_EQ(sys_fcntl((unsigned int)fd, F_SETSIG, SIGIO), 0);
				EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_REFRESH, 1), 0);
				on_cpu(kCpu, [&] {
					struct pt_regs regs = {};
					struct perf_sample_data data;
					perf_sample_data_init(&data, 0, 1000);
					EXPECT_EQ(perf_event_overflow(e, &data, &regs), 1);
					irq_work_run();
				});
				EXPECT_EQ(ready_test::signal_process::take(&info), SIGIO);
				EXPECT_EQ(info.si_code, POLL_HUP);
				EXPECT_EQ(info.si_fd, (int)fd);
			}
			EXPECT_EQ(ready_test::signal_process::take(&info), 0) << "one signal per hang-up, none unsubscribed";
			close_fd(fd);
		}
	});
}

} // namespace
