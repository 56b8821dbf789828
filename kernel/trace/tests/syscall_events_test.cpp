// The system-call events: their first listener marks every thread for the system-call work
// and the last one gone unmarks them, and the work at entry and exit records the number, the
// arguments and the result (a 32-bit task's sign-extended from its low word) as lines of
// the trace file.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "../../tests/user_process.h"
#include "../../tests/cred_fixture.h"

#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <ombri/ring_buffer.h>
#include <ombri/preempt.h>
#include <ombri/smp.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include <trace/events/syscalls.h>

extern "C" struct trace_event_call event_sys_enter, event_sys_exit;

namespace {

using user_process::as_process;
using user_process::fork_process;

bool marked(struct task_struct *t) { return test_ti_thread_flag(&t->thread_info, TIF_SYSCALL_TRACEPOINT); }

// The records as user space reads them through the format files.
struct enter_record {
	struct trace_entry ent;
	long id;
	unsigned long args[6];
};
struct exit_record {
	struct trace_entry ent;
	long id;
	long ret;
};

// Both events recording into one ring, as an instance's two "enable" files would.
struct recorder {
	struct trace_array tr = {};
	struct trace_event_file enter_file = {}, exit_file = {};
	recorder()
	{
		tr.trace_buf.ring = ring_buffer_alloc(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
		for (struct trace_event_call *call : {&event_sys_enter, &event_sys_exit})
			if (!call->event.type)
				EXPECT_EQ(trace_event_raw_init(call), 0);
		enter_file.tr = exit_file.tr = &tr;
		enter_file.event_call = &event_sys_enter;
		exit_file.event_call = &event_sys_exit;
	}
	~recorder() { ring_buffer_free(tr.trace_buf.ring); }
	int enable(struct trace_event_file *f)
	{
		return f->event_call->class_->reg(f->event_call, TRACE_REG_REGISTER, f);
	}
	void disable(struct trace_event_file *f) { f->event_call->class_->reg(f->event_call, TRACE_REG_UNREGISTER, f); }
	// The next record of the CPU the test's process ran on, copied out: the ring keeps
	// records on 4-byte boundaries.
	int cpu = -1;
	template <typename R> bool next(R *rec)
	{
		struct ring_buffer_event *e = ring_buffer_consume(tr.trace_buf.ring, cpu, nullptr, nullptr);
		if (!e)
			return false;
		memcpy(rec, ring_buffer_event_data(e), sizeof(*rec));
		return true;
	}
	// The record's line of the trace file, after the context columns.
	std::string line(struct trace_entry *ent, struct trace_event_call *call)
	{
		static struct trace_iterator iter;
		memset(&iter, 0, sizeof(iter));
		iter.ent = ent;
		EXPECT_EQ(call->event.funcs->trace(&iter, 0, &call->event), TRACE_TYPE_HANDLED);
		return std::string(iter.seq.buffer, trace_seq_used(&iter.seq));
	}
};

// A process that sleeps until told to end.
struct idler {
	std::atomic<bool> end{false}, ready{false};
	struct task_struct *task = nullptr;
	std::function<void()> body = [this] {
		task = current;
		ready = true;
		while (!end) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (!end)
				schedule();
			__set_current_state(TASK_RUNNING);
		}
	};
	void wait_ready()
	{
		while (!ready)
			schedule();
	}
	pid_t stop(pid_t pid)
	{
		end = true;
		wake_up_process(task);
		return kernel_wait4(pid, nullptr, 0, nullptr);
	}
};

TEST(SyscallEvents, TheFirstListenerMarksEveryThreadAndTheLastUnmarks)
{
	cred_test::boot_once();
	as_process([] {
		idler other;
		pid_t pid = fork_process(&other.body);
		ASSERT_GT(pid, 0);
		other.wait_ready();
		recorder r;
		EXPECT_FALSE(marked(current));
		ASSERT_EQ(r.enable(&r.enter_file), 0);
		EXPECT_TRUE(marked(current));
		EXPECT_TRUE(marked(other.task)) << "another process";
		ASSERT_EQ(r.enable(&r.exit_file), 0);
		r.disable(&r.enter_file);
		EXPECT_TRUE(marked(other.task)) << "the exit event still listens";
		// A process made meanwhile starts marked: it copies its creator's flags.
		idler late;
		pid_t late_pid = fork_process(&late.body);
		ASSERT_GT(late_pid, 0);
		late.wait_ready();
		EXPECT_TRUE(marked(late.task));
		r.disable(&r.exit_file);
		EXPECT_FALSE(marked(current));
		EXPECT_FALSE(marked(other.task));
		EXPECT_FALSE(marked(late.task));
		EXPECT_EQ(other.stop(pid), pid);
		EXPECT_EQ(late.stop(late_pid), late_pid);
	});
}

TEST(SyscallEvents, EntryAndExitRecordTheCall)
{
	cred_test::boot_once();
	as_process([] {
		recorder r;
		ASSERT_EQ(r.enable(&r.enter_file), 0);
		ASSERT_EQ(r.enable(&r.exit_file), 0);
		struct pt_regs regs = {};
		regs.syscallno = 64;
		regs.orig_x0 = 3;
		regs.regs[0] = 0xdead; // the first argument's register is the result's by now
		for (int i = 1; i < 6; i++)
			regs.regs[i] = 0x1000 + i;
		// One CPU's records for the whole sequence.
		preempt_disable();
		r.cpu = raw_smp_processor_id();
		EXPECT_EQ(syscall_trace_enter(&regs), 64);

		// The result as x0 holds it, and for a 32-bit task its low word sign-extended: the
		// two sides of the word's sign bit.
		const struct {
			bool compat;
			u64 x0;
			long ret;
		} results[] = {
			{false, 0xfffffffffffffff2, -14},
			{false, 0xfffffff2, 0xfffffff2},
			{true, 0xfffffff2, -14},
			{true, 0x7fffffff, 0x7fffffff},
		};
		for (const auto &c : results) {
			if (c.compat)
				set_thread_flag(TIF_32BIT);
			regs.regs[0] = c.x0;
			syscall_trace_exit(&regs);
			clear_thread_flag(TIF_32BIT);
		}
		preempt_enable();
		r.disable(&r.enter_file);
		r.disable(&r.exit_file);
		syscall_trace_exit(&regs); // no longer marked: nothing recorded

		enter_record enter;
		ASSERT_TRUE(r.next(&enter));
		EXPECT_EQ(enter.ent.type, event_sys_enter.event.type);
		EXPECT_EQ(enter.id, 64);
		const unsigned long want_args[6] = {3, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005};
		EXPECT_EQ(memcmp(enter.args, want_args, sizeof(want_args)), 0);
		EXPECT_EQ(r.line(&enter.ent, &event_sys_enter), "sys_enter: NR 64 (3, 1001, 1002, 1003, 1004, 1005)\n");
		for (const auto &c : results) {
			exit_record exit;
			ASSERT_TRUE(r.next(&exit));
			EXPECT_EQ(exit.ent.type, event_sys_exit.event.type);
			EXPECT_EQ(exit.id, 64);
			EXPECT_EQ(exit.ret, c.ret) << std::hex << c.x0;
		}
		exit_record extra;
		EXPECT_FALSE(r.next(&extra));
		struct exit_record sample = {};
		sample.ent.type = (unsigned short)event_sys_exit.event.type;
		sample.id = 64;
		sample.ret = -14;
		EXPECT_EQ(r.line(&sample.ent, &event_sys_exit), "sys_exit: NR 64 = -14\n");
	});
}

} // namespace
