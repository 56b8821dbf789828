// The scheduler's trace events on the simulated machine: real tasks wake, sleep, move, are
// preempted and lent a priority while the events record into a ring, and each record is
// read back as the line the trace file shows.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../locking/tests/sleepers.h"
#include "sched_attrs.h"
#include "sched_test_helpers.h"
#include "../../trace/tests/trace_ring_lines.h"

#include <ombri/rcupdate.h>
#include <ombri/ring_buffer.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include <trace/events/sched.h>
#include <trace/hooks/sched.h>
#include <uapi/ombri/sched_types.h>
#include "../sched.h"

extern "C" {
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
extern struct trace_event_call event_sched_switch, event_sched_waking, event_sched_wakeup, event_sched_wakeup_new,
	event_sched_enq_deq_task, event_sched_migrate_task, event_sched_wait_task, event_sched_pi_setprio,
	event_sched_stat_sleep, event_sched_stat_blocked, event_sched_stat_iowait, event_sched_stat_wait,
	event_sched_stat_runtime, event_sched_blocked_reason, event_sched_overutilized, event_sched_process_free;
}

namespace {

// Every event of the list records into one ring, as their "enable" files would.
struct recorder {
	struct trace_array tr = {};
	std::vector<struct trace_event_call *> calls;
	std::vector<struct trace_event_file> files;
	explicit recorder(std::initializer_list<struct trace_event_call *> list) : calls(list), files(list.size())
	{
		tr.trace_buf.ring = ring_buffer_alloc(256 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
		EXPECT_NE(tr.trace_buf.ring, nullptr);
		for (size_t i = 0; i < calls.size(); i++) {
			if (!calls[i]->event.type)
				EXPECT_EQ(trace_event_raw_init(calls[i]), 0);
			files[i] = {};
			files[i].tr = &tr;
			files[i].event_call = calls[i];
		}
	}
	~recorder() { ring_buffer_free(tr.trace_buf.ring); }
	void enable()
	{
		for (size_t i = 0; i < calls.size(); i++)
			EXPECT_EQ(calls[i]->class_->reg(calls[i], TRACE_REG_REGISTER, &files[i]), 0);
	}
	void disable()
	{
		for (size_t i = 0; i < calls.size(); i++)
			calls[i]->class_->reg(calls[i], TRACE_REG_UNREGISTER, &files[i]);
	}
	// Every record of every CPU as "name: text" lines of the trace file.
	std::vector<std::string> lines() { return trace_test::ring_lines(tr.trace_buf.ring, calls); }
};

bool has_line(const std::vector<std::string> &lines, const std::string &part, const std::string &also = "")
{
	for (const std::string &l : lines)
		if (l.find(part) != std::string::npos && l.find(also) != std::string::npos)
			return true;
	return false;
}

size_t count_lines(const std::vector<std::string> &lines, const std::string &part)
{
	size_t n = 0;
	for (const std::string &l : lines)
		n += l.find(part) != std::string::npos;
	return n;
}

std::string dump(const std::vector<std::string> &lines, const std::string &pid)
{
	std::string s;
	for (const std::string &l : lines)
		if (l.find(pid) != std::string::npos)
			s += l;
	return s;
}

bool off_cpu_asleep(struct task_struct *t)
{
	return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != TASK_RUNNING && !__atomic_load_n(&t->on_rq, __ATOMIC_ACQUIRE) &&
	       !__atomic_load_n(&t->on_cpu, __ATOMIC_ACQUIRE);
}

int idle_fn(void *)
{
	return sleep_until_stopped(TASK_INTERRUPTIBLE);
}

// Sleeps once uninterruptibly, once in I/O wait, once interruptibly, each until woken.
std::atomic<int> sleeper_round{0};
int sleeper_fn(void *)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	sleeper_round = 1;
	schedule();
	set_current_state(TASK_UNINTERRUPTIBLE);
	sleeper_round = 2;
	io_schedule();
	set_current_state(TASK_INTERRUPTIBLE);
	sleeper_round = 3;
	schedule();
	sleeper_round = 4;
	return idle_fn(nullptr);
}

// Becomes a deadline task and sleeps until woken, then ordinary again.
std::atomic<bool> dl_done{false}, dl_asleep{false};
std::atomic<int> dl_result{1};
int deadline_fn(void *)
{
	struct sched_attr a = dl_attr(10000000, 100000000, 100000000);
	dl_result = sched_setattr_nocheck(current, &a);
	if (dl_result == 0) {
		set_current_state(TASK_INTERRUPTIBLE);
		dl_asleep = true;
		schedule();
		__set_current_state(TASK_RUNNING);
		become_normal(current);
	}
	dl_done = true;
	return idle_fn(nullptr);
}

TEST(SchedEvents, RecordsOfWakeUpsSleepsSwitchesAndMoves)
{
	static_branch_enable(&sched_schedstats);
	recorder rec{ &event_sched_switch, &event_sched_waking, &event_sched_wakeup, &event_sched_wakeup_new,
		      &event_sched_enq_deq_task, &event_sched_migrate_task, &event_sched_wait_task,
		      &event_sched_pi_setprio, &event_sched_stat_sleep, &event_sched_stat_blocked,
		      &event_sched_stat_iowait, &event_sched_stat_runtime, &event_sched_blocked_reason };
	rec.enable();

	// The sleeper on CPU 2, woken four times.
	struct task_struct *s = pinned_task(sleeper_fn, nullptr, 2, "tr-sleeper");
	ASSERT_NE(s, nullptr);
	const std::string spid = std::to_string(s->pid);
	for (int round = 1; round <= 3; round++) {
		wake_up_process(s);
		ASSERT_TRUE(wait_until([&] { return sleeper_round.load() == round && off_cpu_asleep(s); })) << round;
		if (round == 1)
			EXPECT_NE(wait_task_inactive(s, TASK_UNINTERRUPTIBLE), 0UL);
	}
	wake_up_process(s);
	ASSERT_TRUE(wait_until([&] { return sleeper_round.load() == 4 && off_cpu_asleep(s); }));

	// A priority lent by a waiter and taken back.
	struct task_struct waiter = {};
	waiter.prio = 49;
	unsigned long flags;
	raw_spin_lock_irqsave(&s->pi_lock, flags);
	rt_mutex_setprio(s, &waiter);
	raw_spin_unlock_irqrestore(&s->pi_lock, flags);
	raw_spin_lock_irqsave(&s->pi_lock, flags);
	rt_mutex_setprio(s, nullptr);
	raw_spin_unlock_irqrestore(&s->pi_lock, flags);

	// A fair spinner on CPU 3 preempted by a FIFO task woken there.
	host_spinner spin;
	struct task_struct *f = pinned_task(host_spin, &spin, 3, "tr-spinner");
	struct task_struct *r = pinned_task(idle_fn, nullptr, 3, "tr-fifo");
	ASSERT_TRUE(f && r);
	struct sched_param p10 = { 10 };
	ASSERT_EQ(sched_setscheduler_nocheck(r, SCHED_FIFO, &p10), 0);
	wake_up_process(f);
	ASSERT_TRUE(wait_until([&] { return spin.started.load() && cpu_curr(3) == f; }));
	wake_up_process(r);
	ASSERT_TRUE(wait_until([&] { return off_cpu_asleep(r) && cpu_curr(3) == f; }));
	// CPU 3 free again for the mover.
	spin.stop = true;
	ASSERT_TRUE(wait_until([&] { return cpu_curr(3) != f; }));

	// A task asleep on CPU 1 whose mask now says CPU 3 moves there when woken.
	struct task_struct *m = pinned_task(idle_fn, nullptr, 1, "tr-mover");
	ASSERT_NE(m, nullptr);
	wake_up_process(m);
	ASSERT_TRUE(wait_until([&] { return off_cpu_asleep(m) && task_cpu(m) == 1; }));
	struct cpumask three;
	cpumask_clear(&three);
	cpumask_set_cpu(3, &three);
	ASSERT_EQ(set_cpus_allowed_ptr(m, &three), 0);
	wake_up_process(m);
	ASSERT_TRUE(wait_until([&] { return off_cpu_asleep(m) && task_cpu(m) == 3; }));

	// A deadline task that sleeps.
	dl_done = dl_asleep = false;
	struct task_struct *d = pinned_task(deadline_fn, nullptr, 1, "tr-deadline");
	ASSERT_NE(d, nullptr);
	wake_up_process(d);
	ASSERT_TRUE(wait_until([&] { return dl_done || (dl_asleep && off_cpu_asleep(d)); }));
	EXPECT_EQ(dl_result.load(), 0);
	wake_up_process(d);
	ASSERT_TRUE(wait_until([&] { return dl_done.load(); }));

	rec.disable();
	for (struct task_struct *t : { s, f, r, m, d })
		kthread_stop(t);
	static_branch_disable(&sched_schedstats);

	std::vector<std::string> lines = rec.lines();
	const std::string fpid = std::to_string(f->pid), rpid = std::to_string(r->pid), mpid = std::to_string(m->pid),
			  dpid = std::to_string(d->pid);
	const std::string sleeper = "comm=tr-sleeper pid=" + spid + " ";
	const struct {
		std::string part, also;
	} want[] = {
		// New on kthreadd's CPU, bound to CPU 2, then woken: the target three digits wide.
		{ "sched_wakeup_new: ", "pid=" + spid + " prio=120 target_cpu=00" },
		{ "sched_waking: " + sleeper + "prio=120 target_cpu=002\n", "" },
		{ "sched_wakeup: " + sleeper + "prio=120 target_cpu=002\n", "" },
		// Queued and taken off CPU 2, its mask the one CPU 2.
		{ "sched_enq_deq_task: cpu=2 enqueue " + sleeper + "prio=120 nr_running=", " rt_nr_running=0 affine=4 demand=0 pred_demand=0\n" },
		{ "sched_enq_deq_task: cpu=2 dequeue " + sleeper + "prio=120 nr_running=", " affine=4 " },
		// Its three sleeps as the switches away record them.
		{ "sched_switch: prev_comm=tr-sleeper prev_pid=" + spid + " prev_prio=120 prev_state=D ==> next_comm=", "" },
		{ "sched_switch: prev_comm=tr-sleeper prev_pid=" + spid + " prev_prio=120 prev_state=S ==> next_comm=", "" },
		{ "sched_wait_task: " + sleeper + "prio=120\n", "" },
		// What each wake-up ended.
		{ "sched_stat_blocked: " + sleeper + "delay=", " [ns]\n" },
		{ "sched_stat_iowait: " + sleeper + "delay=", " [ns]\n" },
		{ "sched_stat_sleep: " + sleeper + "delay=", " [ns]\n" },
		{ "sched_blocked_reason: pid=" + spid + " iowait=0 caller=", "" },
		{ "sched_blocked_reason: pid=" + spid + " iowait=1 caller=", "" },
		{ "sched_pi_setprio: " + sleeper + "oldprio=120 newprio=49\n", "" },
		{ "sched_pi_setprio: " + sleeper + "oldprio=49 newprio=120\n", "" },
		{ "sched_stat_runtime: comm=tr-spinner pid=" + fpid + " runtime=", " [ns] vruntime=" },
		// Preempted by the FIFO task: still runnable, with the preemption mark.
		{ "sched_switch: prev_comm=tr-spinner prev_pid=" + fpid + " prev_prio=120 prev_state=R+ ==> next_comm=tr-fifo next_pid=" + rpid + " next_prio=89\n", "" },
		{ "sched_migrate_task: comm=tr-mover pid=" + mpid + " prio=120 orig_cpu=1 dest_cpu=3 running=0\n", "" },
		// A deadline task's priority is recorded as 150.
		{ "sched_switch: prev_comm=tr-deadline prev_pid=" + dpid + " prev_prio=150 prev_state=S ==> ", "" },
	};
	for (const auto &w : want)
		EXPECT_TRUE(has_line(lines, w.part, w.also)) << w.part << "..." << w.also << "\n" << dump(lines, spid);
	// The four wake-ups of the sleeper are four wakings.
	EXPECT_EQ(count_lines(lines, "sched_waking: " + sleeper), 4U);
}

// The overutilised mark of a domain: recorded when it changes, not when it stays.
TEST(SchedEvents, OverutilizedIsRecordedOnlyOnChange)
{
	recorder rec{ &event_sched_overutilized };
	rcu_read_lock();
	struct sched_domain *sd = rcu_dereference(cpu_rq(0)->sd);
	rcu_read_unlock();
	if (!sd || !sd->shared)
		GTEST_SKIP() << "no domains on this machine";
	u8 saved = READ_ONCE(sd->shared->overutilized);
	WRITE_ONCE(sd->shared->overutilized, 0);
	rec.enable();
	fair_mark_overutilized(sd);
	fair_mark_overutilized(sd);
	rec.disable();
	WRITE_ONCE(sd->shared->overutilized, saved);
	std::vector<std::string> lines = rec.lines();
	ASSERT_EQ(lines.size(), 1U);
	EXPECT_EQ(lines[0], "sched_overutilized: overutilized=1 sd_span=0-3\n");
}

std::string format_of(struct trace_event_call *call)
{
	static struct trace_seq s;
	memset(&s, 0, sizeof(s));
	if (!call->event.type)
		EXPECT_EQ(trace_event_raw_init(call), 0);
	if (list_empty(trace_get_fields(call)))
		EXPECT_EQ(call->class_->define_fields(call), 0);
	trace_event_print_format(call, &s);
	return std::string(s.buffer, trace_seq_used(&s));
}

TEST(SchedEvents, FormatFilesShowTheFieldsInOrder)
{
	std::string f = format_of(&event_sched_switch);
	const char *fields[] = {
		"\tfield:char prev_comm[16];\toffset:8;\tsize:16;\tsigned:0;\n",
		"\tfield:pid_t prev_pid;\toffset:24;\tsize:4;\tsigned:1;\n",
		"\tfield:int prev_prio;\toffset:28;\tsize:4;\tsigned:1;\n",
		"\tfield:long prev_state;\toffset:32;\tsize:8;\tsigned:1;\n",
		"\tfield:char next_comm[16];\toffset:40;\tsize:16;\tsigned:0;\n",
		"\tfield:pid_t next_pid;\toffset:56;\tsize:4;\tsigned:1;\n",
		"\tfield:int next_prio;\toffset:60;\tsize:4;\tsigned:1;\n",
	};
	size_t at = 0;
	for (const char *field : fields) {
		size_t pos = f.find(field, at);
		EXPECT_NE(pos, std::string::npos) << field << f;
		at = pos == std::string::npos ? at : pos;
	}
	EXPECT_NE(f.find("print fmt: \"prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s%s ==> next_comm=%s next_pid=%d next_prio=%d\""),
		  std::string::npos) << f;
	std::string e = format_of(&event_sched_enq_deq_task);
	EXPECT_NE(e.find("\tfield:bool enqueue;\toffset:36;\tsize:1;\tsigned:0;\n"), std::string::npos) << e;
	EXPECT_NE(e.find("\tfield:unsigned int nr_running;\toffset:40;\tsize:4;\tsigned:0;\n"), std::string::npos) << e;
	EXPECT_NE(e.find("print fmt: \"cpu=%d %s comm=%s pid=%d prio=%d nr_running=%u rt_nr_running=%u affine=%x demand=%u pred_demand=%u\""),
		  std::string::npos) << e;
	std::string o = format_of(&event_sched_overutilized);
	EXPECT_NE(o.find("\tfield:bool overutilized;\toffset:8;\tsize:1;\tsigned:0;\n"
			 "\tfield:char cpulist[32];\toffset:9;\tsize:32;\tsigned:0;\n"),
		  std::string::npos) << o;
}

} // namespace

// The placement hooks: attachable once, and a CPU a probe writes decides. The probes stay
// attached for the rest of the run, so they answer only while a test asks them to.
namespace {

std::atomic<int> hook_answer{-1};
void fallback_probe(void *, int, struct task_struct *, int *new_cpu) { *new_cpu = hook_answer; }
void other_fallback_probe(void *, int, struct task_struct *, int *) {}
void fair_probe(void *, struct task_struct *, int, int, int, int *target) { *target = hook_answer; }
void rt_probe(void *, struct task_struct *, int, int, int, int *new_cpu) { *new_cpu = hook_answer; }
void lowest_probe(void *, struct task_struct *, struct cpumask *, int *lowest) { *lowest = hook_answer; }

TEST(SchedHooks, APlacementProbeAttachesOnceAndItsCpuDecides)
{
	ASSERT_EQ(register_trace_virelan_rvh_select_fallback_rq(fallback_probe, nullptr), 0);
	testing::internal::CaptureStderr();
	EXPECT_EQ(register_trace_virelan_rvh_select_fallback_rq(other_fallback_probe, nullptr), -EBUSY);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_NE(log.find("WARNING: CPU:"), std::string::npos) << log;
	ASSERT_EQ(register_trace_virelan_rvh_select_task_rq_fair(fair_probe, nullptr), 0);
	ASSERT_EQ(register_trace_virelan_rvh_select_task_rq_rt(rt_probe, nullptr), 0);
	ASSERT_EQ(register_trace_virelan_rvh_find_lowest_rq(lowest_probe, nullptr), 0);

	struct task_struct *fair = pinned_task(idle_fn, nullptr, 1, "hk-fair");
	struct task_struct *rt = pinned_task(idle_fn, nullptr, 1, "hk-fifo");
	ASSERT_TRUE(fair && rt);
	struct sched_param p10 = { 10 };
	ASSERT_EQ(sched_setscheduler_nocheck(rt, SCHED_FIFO, &p10), 0);
	struct cpumask one_two;
	cpumask_clear(&one_two);
	cpumask_set_cpu(1, &one_two);
	cpumask_set_cpu(2, &one_two);
	ASSERT_EQ(set_cpus_allowed_ptr(fair, &one_two), 0);
	ASSERT_EQ(set_cpus_allowed_ptr(rt, &one_two), 0);
	// Without an answer the probes leave the choice alone: the fallback is the first allowed
	// CPU and a real-time task placed for an exec stays where it is.
	const struct {
		const char *what;
		std::function<int()> choose;
		int unhooked;
	} cases[] = {
		{ "fallback", [&] { return select_fallback_rq(3, fair, false); }, 1 },
		{ "fair", [&] { return fair_class.select_cpu(fair, 1, 0x04, 0, 1); }, -2 },
		{ "rt", [&] { return realtime_class.select_cpu(rt, 1, 0x04, 0, 1); }, 1 },
		{ "lowest", [&] { return rt_find_lowest_cpu(rt); }, -2 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		hook_answer = -1;
		int plain = c.choose();
		if (c.unhooked >= -1)
			EXPECT_EQ(plain, c.unhooked);
		hook_answer = 3;
		EXPECT_EQ(c.choose(), 3);
	}
	hook_answer = -1;
	kthread_stop(fair);
	kthread_stop(rt);
}

} // namespace
