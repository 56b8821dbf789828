// Program loading on the real processor: programs loaded through the bpf call from a user
// address space of the suite's own and test-run over a thousand random contexts each, the
// compiled code held to the test interpreter; loads whose pointers fault leave nothing
// behind; and four threads loading and closing programs leave the id table and the
// locked-memory count where they began.
#include <ombri/bpf.h>
#include <ombri/bpf_verifier.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/completion.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/random.h>
#include <ombri/seq_file.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched_user.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/uaccess.h>
#include <ombri/workqueue.h>

#include "../../../mm/tests/own_address_space.h"
#include "test_prog_type.h"

// Each case builds a guest, which maps one block of user memory and installs the test program
// type, then drives sys_bpf by copying a request record into that block. Replies land in the same
// user record, so a helper that needs one reads it before the next call overwrites it. Compiled
// results are judged by a shared mismatch counter, read before and after the runs. The cases about
// leaks let deferred frees finish, take the id count and the locked memory as a baseline, and
// compare again after settling once more.
extern "C" long sys_bpf(int cmd, union bpf_attr __user *uattr, unsigned int size);

namespace {

constexpr unsigned long kUser = 0x30000000UL;
constexpr unsigned long kUserLen = 64UL << 10;

// Fixed places inside the one mapping. The instructions have 28672 bytes before the context
// begins, room for 3584 of them, and the context has 4096 bytes before the log. A larger program
// or context would run into its neighbour.
struct user_area {
	union bpf_attr __user *attr = (union bpf_attr __user *)kUser;
	struct bpf_insn __user *insns = (struct bpf_insn __user *)(kUser + 4096);
	u8 __user *ctx = (u8 __user *)(kUser + 32768);
	char __user *log = (char __user *)(kUser + 36864);
};

// The read lock spans the whole run, since a program and the maps it reaches are freed only after
// a grace period. The processor runs the code itself, so there is no failure to report and the
// result is true.
bool native_run(const struct bpf_prog *prog, void *ctx, u64 *r0)
{
	rcu_read_lock();
	*r0 = BPF_PROG_RUN(prog, ctx);
	rcu_read_unlock();
	return true;
}

// The kernel writes its reply to u.attr and leaves the caller's record as it was, so a caller may
// change one field and call again, but must copy u.attr back to see an answer.
long call(const user_area &u, int cmd, const union bpf_attr &a)
{
	if (copy_to_user(u.attr, &a, sizeof(a)))
		return -EFAULT;
	return sys_bpf(cmd, u.attr, sizeof(a));
}

long load(const user_area &u, const struct bpf_insn *p, u32 n, const char *name)
{
	if (copy_to_user(u.insns, p, n * sizeof(*p)))
		return -EFAULT;
	union bpf_attr a = {};
	a.prog_type = test_prog_type::kType;
	a.insn_cnt = n;
	a.insns = (u64)(unsigned long)u.insns;
	// One byte less than the field is copied at most, so the zeroed last byte still ends a long
	// name.
	memcpy(a.prog_name, name, strnlen(name, sizeof(a.prog_name) - 1));
	return call(u, BPF_PROG_LOAD, a);
}

void close_fd(long fd)
{
	__close_fd(current->files, (unsigned int)fd);
	// The last reference to a file may be queued for later instead of dropped at once; this drops
	// it now.
	flush_delayed_fput();
}

// The order follows the path of a free: a file's last put releases the program, which waits for a
// grace period, whose callback may queue work. Flushing the queues before the barrier would miss
// work queued by those callbacks.
void settle()
{
	flush_delayed_fput();
	rcu_barrier();
	flush_workqueue(system_unbound_wq);
	flush_scheduled_work();
}

// Each answer becomes the next start, so the walk climbs through the ids and counts them until the
// call finds none higher. Any other error also ends it, with the count so far.
u32 count_ids(const user_area &u)
{
	u32 n = 0, id = 0;
	for (;;) {
		union bpf_attr a = {};
		a.start_id = id;
		if (call(u, BPF_PROG_GET_NEXT_ID, a))
			return n;
		union bpf_attr back;
		if (copy_from_user(&back, u.attr, sizeof(back)))
			return n;
		id = back.next_id;
		n++;
	}
}

long locked_vm() { return atomic_long_read(&current_user()->locked_vm); }

// A case's surroundings: its own user memory at kUser and the test type installed, running
// compiled on this processor.
struct guest {
	// The members are built in this order before the constructor's body runs, so the mapping goes
	// into the new address space. They are destroyed in reverse: the test type goes while that
	// address space still exists.
	own_address_space as;
	user_area u;
	test_prog_type::installed types;
	explicit guest(struct ktest *t)
	{
		KTEST_EXPECT(t, own_address_space::map_anon(kUser, kUserLen) == (long)kUser);
		test_prog_type::native_run = native_run;
	}
};

// Programs the rewriting changes: guarded division and modulo, narrowed context loads,
// a bounded loop (and three functions, shared with the host test).
const struct bpf_insn div_mod[] = {
	BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, 0), BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, 4),
	BPF_ALU64_IMM(BPF_AND, BPF_REG_2, 3), BPF_ALU64_REG(BPF_MOD, BPF_REG_0, BPF_REG_2),
	BPF_LDX_MEM(BPF_DW, BPF_REG_3, BPF_REG_1, 32), BPF_LDX_MEM(BPF_DW, BPF_REG_4, BPF_REG_1, 40),
	BPF_ALU64_IMM(BPF_AND, BPF_REG_4, 1), BPF_ALU32_REG(BPF_DIV, BPF_REG_3, BPF_REG_4),
	BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_3), BPF_ALU32_REG(BPF_MOD, BPF_REG_3, BPF_REG_4),
	BPF_ALU64_REG(BPF_XOR, BPF_REG_0, BPF_REG_3), BPF_EXIT_INSN(),
};
// Two loads narrower than the context's 32-bit field, joined without a gap: the bytes 1, 2, 3, 4
// give 0x02 from offset 1 and 0x0403 from offset 2, so r0 = 0x040302.
const struct bpf_insn narrow[] = {
	BPF_LDX_MEM(BPF_B, BPF_REG_0, BPF_REG_1, 1), BPF_LDX_MEM(BPF_H, BPF_REG_2, BPF_REG_1, 2),
	BPF_ALU64_IMM(BPF_LSH, BPF_REG_2, 8), BPF_ALU64_REG(BPF_OR, BPF_REG_0, BPF_REG_2), BPF_EXIT_INSN(),
};
// The jump goes back from instruction 7 to 3, the addition, until r3 reaches 16. Each pass adds r2
// and shifts it right by 3, so the sum depends on both the count and the order.
const struct bpf_insn loop[] = {
	BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, 32), BPF_MOV64_IMM(BPF_REG_0, 0), BPF_MOV64_IMM(BPF_REG_3, 0),
	BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_2), BPF_ALU64_IMM(BPF_RSH, BPF_REG_2, 3),
	BPF_ALU64_IMM(BPF_ADD, BPF_REG_3, 1), BPF_JMP_IMM(BPF_JLT, BPF_REG_3, 16, -4), BPF_EXIT_INSN(),
};

struct corpus_row {
	const char *name;
	const struct bpf_insn *insns;
	u32 len;
};
const corpus_row corpus[] = {
	{"div_mod", div_mod, ARRAY_SIZE(div_mod)},
	{"narrow", narrow, ARRAY_SIZE(narrow)},
	{"functions", test_prog_type::three_functions, ARRAY_SIZE(test_prog_type::three_functions)},
	{"loop", loop, ARRAY_SIZE(loop)},
};

void corpus_runs(struct ktest *t)
{
	guest g(t);
	const user_area &u = g.u;
	// The counter is shared by all cases, so only its growth during this one counts.
	u32 mismatches = test_prog_type::mismatches;
	for (const auto &row : corpus) {
		long fd = load(u, row.insns, row.len, row.name);
		KTEST_EXPECT(t, fd >= 0);
		if (fd < 0) {
			ktest_fail(t, __FILE__, __LINE__, "%s: load gave %ld", row.name, fd);
			continue;
		}
		// Fresh random bytes each time also reach the zero divisors: div_mod masks one divisor to
		// 0..3 and the other to 0..1, so about a quarter and a half of the runs divide by zero.
		for (int i = 0; i < 1000; i++) {
			u8 ctx[64];
			for (auto &b : ctx)
				b = (u8)get_random_u32();
			if (copy_to_user(u.ctx, ctx, sizeof(ctx)))
				break;
			union bpf_attr a = {};
			a.test.prog_fd = (u32)fd;
			a.test.ctx_in = (u64)(unsigned long)u.ctx;
			a.test.ctx_size_in = sizeof(ctx);
			// Only the call's own success is checked here; a wrong result shows in the mismatch
			// counter after the loop.
			KTEST_EXPECT_EQ(t, call(u, BPF_PROG_TEST_RUN, a), 0);
		}
		close_fd(fd);
	}
	KTEST_EXPECT_EQ(t, test_prog_type::mismatches, mismatches);
	settle();
}

void faulting_pointers(struct ktest *t)
{
	guest g(t);
	const user_area &u = g.u;
	// Frees still pending from an earlier case would otherwise lower the counts after the baseline
	// was taken.
	settle();
	u32 ids = count_ids(u);
	long vm = locked_vm();
	const struct bpf_insn ret0[] = {BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};
	KTEST_EXPECT(t, !copy_to_user(u.insns, ret0, sizeof(ret0)));
	// One page beyond the end of the mapping.
	const unsigned long unmapped = kUser + kUserLen + 4096;
	union bpf_attr a = {};
	a.prog_type = test_prog_type::kType;
	a.insn_cnt = 2;
	a.insns = unmapped;
	KTEST_EXPECT_EQ(t, call(u, BPF_PROG_LOAD, a), -EFAULT);
	// The instructions are readable again, so the next fault can come only from the log buffer.
	a.insns = (u64)(unsigned long)u.insns;
	a.log_level = 1;
	a.log_size = 4096;
	a.log_buf = unmapped;
	KTEST_EXPECT_EQ(t, call(u, BPF_PROG_LOAD, a), -EFAULT);
	// The record itself out of reach.
	KTEST_EXPECT_EQ(t, sys_bpf(BPF_PROG_LOAD, (union bpf_attr __user *)unmapped, sizeof(a)), -EFAULT);
	settle();
	KTEST_EXPECT_EQ(t, count_ids(u), ids);
	KTEST_EXPECT_EQ(t, locked_vm(), vm);
}

// The reply is read back even when the run failed, so retval means something only if 0 is
// returned. If a copy fails, retval is left alone.
long test_run(const user_area &u, long fd, const u8 *ctx, u32 len, u32 *retval)
{
	if (copy_to_user(u.ctx, ctx, len))
		return -EFAULT;
	union bpf_attr a = {};
	a.test.prog_fd = (u32)fd;
	a.test.ctx_in = (u64)(unsigned long)u.ctx;
	a.test.ctx_size_in = len;
	long r = call(u, BPF_PROG_TEST_RUN, a);
	union bpf_attr back;
	if (copy_from_user(&back, u.attr, sizeof(back)))
		return -EFAULT;
	*retval = back.test.retval;
	return r;
}

// An array lookup and a hash lookup, both made inline by the rewriting: they find what the
// bpf call stored, and nothing past the array or for an absent key.
void inline_lookups(struct ktest *t)
{
	guest g(t);
	const user_area &u = g.u;
	u32 mismatches = test_prog_type::mismatches;
	static const u32 types_[] = {BPF_MAP_TYPE_ARRAY, BPF_MAP_TYPE_HASH};
	for (u32 type : types_) {
		union bpf_attr m = {};
		m.map_type = type;
		m.key_size = 4;
		m.value_size = 8;
		m.max_entries = 4;
		long map = call(u, BPF_MAP_CREATE, m);
		KTEST_EXPECT(t, map >= 0);
		if (map < 0)
			continue;
		for (u32 key = 0; key < 3; key++) {
			u64 value = 1000 + key;
			union bpf_attr e = {};
			e.map_fd = (u32)map;
			// The log area serves as scratch here: the key in its first 4 bytes, the value 8 bytes
			// in.
			e.key = (u64)(unsigned long)u.log;
			e.value = (u64)(unsigned long)(u.log + 8);
			KTEST_EXPECT(t, !copy_to_user(u.log, &key, 4) && !copy_to_user(u.log + 8, &value, 8));
			KTEST_EXPECT_EQ(t, call(u, BPF_MAP_UPDATE_ELEM, e), 0);
		}
		// key = ctx->len; r0 = *lookup(map, &key), or 7 when there is none.
		const struct bpf_insn p[] = {
			BPF_LDX_MEM(BPF_W, BPF_REG_6, BPF_REG_1, 0),
			BPF_STX_MEM(BPF_W, BPF_REG_10, BPF_REG_6, -4),
			BPF_MOV64_REG(BPF_REG_2, BPF_REG_10),
			BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -4),
			BPF_LD_MAP_FD(BPF_REG_1, (s32)map),
			BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem),
			BPF_JMP_IMM(BPF_JNE, BPF_REG_0, 0, 2),
			BPF_MOV64_IMM(BPF_REG_0, 7),
			BPF_EXIT_INSN(),
			BPF_LDX_MEM(BPF_DW, BPF_REG_0, BPF_REG_0, 0),
			BPF_EXIT_INSN(),
		};
		long fd = load(u, p, ARRAY_SIZE(p), "lookup");
		KTEST_EXPECT(t, fd >= 0);
		if (fd >= 0) {
			// Keys 0 to 2 were stored. Key 3 is where the types differ: an array has all four
			// elements from the start, so it finds a zero, while the hash has no such entry and
			// the program returns 7. Keys 4 and 0xffffffff lie past the array's end and are absent
			// from the hash.
			const struct {
				u32 key, want;
			} rows[] = {{0, 1000}, {1, 1001}, {2, 1002}, {3, type == BPF_MAP_TYPE_ARRAY ? 0u : 7u}, {4, 7}, {0xffffffff, 7}};
			for (const auto &r : rows) {
				u8 ctx[4];
				memcpy(ctx, &r.key, 4);
				u32 ret = 0;
				KTEST_EXPECT_EQ(t, test_run(u, fd, ctx, 4, &ret), 0);
				if (ret != r.want)
					ktest_fail(t, __FILE__, __LINE__, "map type %u key %u gave %u, expected %u", type, r.key, ret,
						   r.want);
			}
			close_fd(fd);
		}
		close_fd(map);
	}
	KTEST_EXPECT_EQ(t, test_prog_type::mismatches, mismatches);
	settle();
}

// With kernel.bpf_stats_enabled on, every run is counted in the program's fdinfo.
void run_statistics(struct ktest *t)
{
	guest g(t);
	const user_area &u = g.u;
	long fd = load(u, narrow, ARRAY_SIZE(narrow), "stats");
	KTEST_EXPECT(t, fd >= 0);
	if (fd < 0)
		return;
	// Calls the file's show_fdinfo directly on a hand-made seq_file over buf. The output carries
	// no terminator, so one is put after the text, or in the last byte when the text filled the
	// buffer.
	auto fdinfo = [&](char *buf, size_t len) {
		struct seq_file m = {};
		m.buf = buf;
		m.size = len;
		struct file *f = fget((unsigned int)fd);
		f->f_op->show_fdinfo(&m, f);
		fput(f);
		buf[m.count < len ? m.count : len - 1] = 0;
	};
	static char buf[512];
	fdinfo(buf, sizeof(buf));
	KTEST_EXPECT(t, strstr(buf, "run_time_ns:\t0\nrun_cnt:\t0\n") != nullptr);
	// The switch is global, so it is turned off again right after the three runs. Three calls must
	// count exactly 3; the time they took varies and is left unchecked.
	static_key_enable(&bpf_stats_enabled_key.key);
	u8 ctx[4] = {1, 2, 3, 4};
	u32 ret;
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, test_run(u, fd, ctx, 4, &ret), 0);
	static_key_disable(&bpf_stats_enabled_key.key);
	fdinfo(buf, sizeof(buf));
	KTEST_EXPECT(t, strstr(buf, "\nrun_cnt:\t3\n") != nullptr);
	// Comparing with buf itself demands that the text starts with these lines, not merely contains
	// them.
	KTEST_EXPECT(t, strstr(buf, "prog_type:\t1\nprog_jited:\t1\nprog_tag:\t") == buf);
	close_fd(fd);
	settle();
}

// The creator fills in done and deadline before the thread wakes, and reads the two counts only
// after done is completed, so they need no lock.
struct loader_thread {
	struct task_struct *task;
	struct completion done;
	u64 deadline;
	long loads, failures;
};

// Every thread can use the same user address because each has an address space of its own. The
// inner block ends that address space before complete(), so nothing of it is still being torn down
// when the waiter starts to compare.
int loader_main(void *data)
{
	auto *l = (loader_thread *)data;
	{
		own_address_space as;
		if (own_address_space::map_anon(kUser, kUserLen) == (long)kUser) {
			user_area u;
			// Bounded by count and by time, whichever ends first.
			for (int i = 0; i < 2000 && ktime_get_ns() < l->deadline; i++) {
				long fd = load(u, loop, ARRAY_SIZE(loop), "t");
				if (fd < 0) {
					l->failures++;
					continue;
				}
				l->loads++;
				close_fd(fd);
			}
		} else {
			l->failures++;
		}
	}
	complete(&l->done);
	return 0;
}

void four_threads(struct ktest *t)
{
	guest g(t);
	const user_area &u = g.u;
	settle();
	u32 ids = count_ids(u);
	long vm = locked_vm();
	// Static, so a thread's record does not depend on the creator's stack; each record is
	// therefore reset before use.
	static loader_thread threads[4];
	for (auto &l : threads) {
		l = {};
		init_completion(&l.done);
		l.deadline = ktime_get_ns() + NSEC_PER_SEC;
		l.task = kthread_create(loader_main, &l, "bpf-load");
		KTEST_EXPECT(t, !IS_ERR(l.task));
		if (IS_ERR(l.task)) {
			// No thread will complete this one, and the loop below waits for all four.
			complete(&l.done);
			continue;
		}
		wake_up_process(l.task);
	}
	long loads = 0;
	for (auto &l : threads) {
		wait_for_completion(&l.done);
		KTEST_EXPECT_EQ(t, l.failures, 0);
		loads += l.loads;
	}
	// Unchanged counts would prove nothing if no load had succeeded.
	KTEST_EXPECT(t, loads > 0);
	settle();
	KTEST_EXPECT_EQ(t, count_ids(u), ids);
	KTEST_EXPECT_EQ(t, locked_vm(), vm);
}

// The empty entry ends the table.
const struct ktest_case bpf_prog_load_cases[] = {
	KTEST_CASE(corpus_runs),
	KTEST_CASE(inline_lookups),
	KTEST_CASE(run_statistics),
	KTEST_CASE(faulting_pointers),
	KTEST_CASE(four_threads),
	{},
};

} // namespace

KTEST_SUITE(bpf_prog_load, bpf_prog_load_cases);
