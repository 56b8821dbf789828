// Futexes on the host's simulated machine: threads are kernel tasks sharing one address
// space, their futex words live in its anonymous and tmpfs mappings, and every operation
// goes through the system call's dispatcher or the call itself.
#include "../../../mm/tests/tmpfs_fixture.h"
#include "../../tests/cred_fixture.h"

#include <atomic>
#include <vector>

#include <asm/futex.h>
#include <ombri/futex.h>
#include <ombri/pid.h>
#include <ombri/completion.h>
#include <uapi/ombri/time_types.h>

#include "../futex.h"
#include "../../locking/lock_order.h"

using namespace tmpfs_test;

extern "C" {
long sys_futex(u32 *uaddr, int op, u32 val, const struct __kernel_timespec *utime, u32 *uaddr2, u32 val3);
long sys_set_robust_list(struct robust_list_head *head, size_t len);
long sys_get_robust_list(int pid, struct robust_list_head **head_ptr, size_t *len_ptr);
long compat_sys_set_robust_list(u32 head, u32 len);
long compat_sys_get_robust_list(int pid, u32 *head_ptr, u32 *len_ptr);
// The host's sched_param has the kernel's layout: one int.
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
}

namespace {

constexpr unsigned long kWords = 0x10000000UL; // anonymous private memory of the process
constexpr unsigned long kFileA = 0x20000000UL; // one tmpfs file mapped shared twice
constexpr unsigned long kFileB = 0x30000000UL;

u32 *word(unsigned long i) { return (u32 *)(kWords + 4 * i); }

u32 peek(u32 *uaddr)
{
	u32 v = 0;
	EXPECT_EQ(get_user(v, uaddr), 0);
	return v;
}

void poke(u32 *uaddr, u32 v) { ASSERT_EQ(put_user(v, uaddr), 0); }

void futex_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	ASSERT_EQ(futex_init(), 0);
	// No address 0 is mapped for the probe: the fault proves the fixup.
	EXPECT_EQ(futex_cmpxchg_enabled, 1);
}

// A thread of the current process: a task on cpu running fn in address space mm.
struct thread {
	sim_task t;
	thread(struct mm_struct *mm, unsigned int cpu, std::function<void()> fn)
	{
		t.start(cpu, [mm, fn] {
			struct mm_struct *lazy = current->active_mm;
			current->flags &= ~PF_KTHREAD;
			current->mm = current->active_mm = mm;
			fn();
			current->mm = nullptr;
			current->active_mm = lazy;
			current->flags |= PF_KTHREAD;
		});
	}
	~thread() { EXPECT_TRUE(t.finish()); }
};

// Waiters queued on the word at uaddr of mm, a private one or (shared) an anonymous one.
int queued(struct mm_struct *mm, u32 *uaddr, bool shared = false)
{
	union futex_key key = FUTEX_KEY_INIT;
	key.private_.mm = mm;
	key.private_.address = (unsigned long)uaddr & PAGE_MASK;
	key.both.offset = (unsigned long)uaddr % PAGE_SIZE | (shared ? FUT_OFF_MMSHARED : 0);
	struct futex_bucket *hb = futex_hash(&key);
	int n = 0;
	spin_lock(&hb->lock);
	struct futex_waiter *w;
	plist_for_each_entry(w, &hb->chain, list)
		n += futex_match(&w->key, &key);
	spin_unlock(&hb->lock);
	return n;
}

bool wait_queued(struct mm_struct *mm, u32 *uaddr, int n)
{
	return wait_until([&] { return queued(mm, uaddr) == n; });
}

// The process with futex words mapped at kWords, run in a task.
template <typename Fn> void in_futex_process(Fn fn)
{
	in_process([&](struct mm_struct *mm) {
		futex_up();
		ASSERT_EQ(map_anon(kWords, 4 * kPg), (long)kWords);
		ASSERT_TRUE(user_write(kWords, std::string(4 * kPg, '\0')));
		fn(mm);
	});
}

// Waiters that record the order in which they were woken.
struct wake_log {
	std::atomic<int> next{0};
	std::atomic<int> order[16];
	wake_log()
	{
		for (auto &o : order)
			o = -1;
	}
	void woke(int who) { order[who] = next++; }
	bool count(int n)
	{
		return wait_until([&] { return next.load() == n; });
	}
};

TEST(FutexKey, AlignmentAndKinds)
{
	in_futex_process([](struct mm_struct *mm) {
		union futex_key k1 = FUTEX_KEY_INIT, k2 = FUTEX_KEY_INIT;
		// Refused before the word is touched.
		unsigned long before = host_user_accesses();
		for (unsigned long off : {1UL, 2UL, 3UL, 4094UL})
			EXPECT_EQ(futex_get_key((u32 *)(kWords + off), true, &k1, FUTEX_READ), -EINVAL) << off;
		EXPECT_EQ(sys_futex((u32 *)(kWords + 2), FUTEX_WAIT, 0, nullptr, nullptr, 0), -EINVAL);
		EXPECT_EQ(host_user_accesses(), before);

		// Private keys: two threads of one process agree.
		ASSERT_EQ(futex_get_key(word(3), false, &k1, FUTEX_READ), 0);
		EXPECT_EQ(k1.both.offset, 12u);
		thread other(mm, 2, [&] { ASSERT_EQ(futex_get_key(word(3), false, &k2, FUTEX_READ), 0); });
		EXPECT_TRUE(other.t.finish());
		EXPECT_TRUE(futex_match(&k1, &k2));

		// A shared operation on the same anonymous word names it differently.
		union futex_key ks = FUTEX_KEY_INIT;
		ASSERT_EQ(futex_get_key(word(3), true, &ks, FUTEX_READ), 0);
		EXPECT_EQ(ks.both.offset, 12u | FUT_OFF_MMSHARED);
		EXPECT_FALSE(futex_match(&k1, &ks));
		futex_put_key(&ks);

		// A shared futex on a read-only anonymous page can never change: -EFAULT.
		ASSERT_EQ(map_anon(kWords + 8 * kPg, kPg, MAP_PRIVATE, PROT_READ), (long)(kWords + 8 * kPg));
		EXPECT_EQ(futex_get_key((u32 *)(kWords + 8 * kPg), true, &ks, FUTEX_READ), -EFAULT);
		EXPECT_EQ(futex_get_key((u32 *)(kWords + 8 * kPg), false, &ks, FUTEX_READ), 0);
		// Outside the user range.
		unsigned long last = user_addr_max() & ~3UL;
		EXPECT_EQ(futex_get_key((u32 *)(last + 4), false, &ks, FUTEX_READ), -EFAULT);
	});
}

TEST(FutexKey, TwoMappingsOfOneFilePageMatch)
{
	in_futex_process([](struct mm_struct *) {
		tmpfs_file f(shm_mnt, 2 * kPg);
		for (unsigned long at : {kFileA, kFileB})
			ASSERT_EQ((long)vm_mmap(f.f, at, 2 * kPg, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0), (long)at);
		union futex_key a = FUTEX_KEY_INIT, b = FUTEX_KEY_INIT, c = FUTEX_KEY_INIT;
		ASSERT_EQ(futex_get_key((u32 *)(kFileA + kPg + 8), true, &a, FUTEX_READ), 0);
		ASSERT_EQ(futex_get_key((u32 *)(kFileB + kPg + 8), true, &b, FUTEX_READ), 0);
		ASSERT_EQ(futex_get_key((u32 *)(kFileB + 8), true, &c, FUTEX_READ), 0);
		EXPECT_EQ(a.both.offset, 8u | FUT_OFF_INODE);
		EXPECT_EQ(a.shared.pgoff, 1u);
		EXPECT_NE(a.shared.i_seq, 0u);
		EXPECT_EQ(a.shared.i_seq, (u64)atomic64_read(&f.inode()->i_sequence));
		EXPECT_TRUE(futex_match(&a, &b));
		EXPECT_FALSE(futex_match(&a, &c)); // the other page of the file

		// A wake through one mapping reaches a waiter through the other.
		std::atomic<long> got{1};
		thread waiter(current->mm, 2, [&] { got = sys_futex((u32 *)(kFileA + kPg + 8), FUTEX_WAIT, 0, nullptr, nullptr, 0); });
		ASSERT_TRUE(wait_until([&] { return atomic_read(&futex_hash(&a)->waiters) == 1; }));
		settle();
		EXPECT_EQ(sys_futex((u32 *)(kFileB + kPg + 8), FUTEX_WAKE, 1, nullptr, nullptr, 0), 1);
		EXPECT_TRUE(waiter.t.finish());
		EXPECT_EQ(got.load(), 0);
	});
}

TEST(FutexWait, ChangedWordAndFaultOutsideTheLock)
{
	in_futex_process([](struct mm_struct *) {
		poke(word(0), 7);
		for (int op : {FUTEX_WAIT, FUTEX_WAIT_PRIVATE})
			EXPECT_EQ(sys_futex(word(0), op, 6, nullptr, nullptr, 0), -EAGAIN) << op;
		// A word on a page never touched: the read under the bucket lock faults, the page is
		// brought in outside it, and the check is made again.
		unsigned long fresh = kWords + 16 * kPg;
		ASSERT_EQ(map_anon(fresh, kPg), (long)fresh);
		for (int op : {FUTEX_WAIT, FUTEX_WAIT_PRIVATE}) {
			ASSERT_EQ(map_anon(fresh, kPg), (long)fresh); // a fresh page each round
			EXPECT_EQ(sys_futex((u32 *)fresh, op, 1, nullptr, nullptr, 0), -EAGAIN) << op;
		}
		// A word nobody maps.
		EXPECT_EQ(sys_futex((u32 *)(kWords + 64 * kPg), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0), -EFAULT);
		EXPECT_EQ(sys_futex((u32 *)(kWords + 64 * kPg), FUTEX_WAIT, 0, nullptr, nullptr, 0), -EFAULT);
		// A zero bitset matches nothing.
		EXPECT_EQ(sys_futex(word(0), FUTEX_WAIT_BITSET, 7, nullptr, nullptr, 0), -EINVAL);
		EXPECT_EQ(sys_futex(word(0), FUTEX_WAKE_BITSET, 1, nullptr, nullptr, 0), -EINVAL);
	});
}

TEST(FutexWake, ArrivalOrderRealTimeFirstAndBitsets)
{
	in_futex_process([](struct mm_struct *mm) {
		wake_log log;
		std::vector<std::unique_ptr<thread>> waiters;
		// Three of normal priority, then one FIFO 50 queued last.
		for (int i = 0; i < 4; i++) {
			waiters.push_back(std::make_unique<thread>(mm, 1 + i % 3, [&log, i] {
				if (i == 3) {
					struct sched_param p = {.sched_priority = 50};
					ASSERT_EQ(sched_setscheduler_nocheck(current, SCHED_FIFO, &p), 0);
				}
				EXPECT_EQ(sys_futex(word(1), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0), 0);
				log.woke(i);
			}));
			ASSERT_TRUE(wait_queued(mm, word(1), i + 1));
		}
		for (int n = 1; n <= 4; n++) {
			EXPECT_EQ(sys_futex(word(1), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0), 1);
			ASSERT_TRUE(log.count(n));
		}
		EXPECT_EQ(log.order[3].load(), 0); // the real-time waiter first
		EXPECT_EQ(log.order[0].load(), 1);
		EXPECT_EQ(log.order[1].load(), 2);
		EXPECT_EQ(log.order[2].load(), 3);
		waiters.clear();

		// Bitsets: a wake with 0x1 leaves the 0x2 waiter asleep.
		std::atomic<int> woke2{0};
		thread w2(mm, 2, [&] {
			EXPECT_EQ(sys_futex(word(2), FUTEX_WAIT_BITSET_PRIVATE, 0, nullptr, nullptr, 0x2), 0);
			woke2 = 1;
		});
		ASSERT_TRUE(wait_queued(mm, word(2), 1));
		EXPECT_EQ(sys_futex(word(2), FUTEX_WAKE_BITSET_PRIVATE, 10, nullptr, nullptr, 0x1), 0);
		settle();
		EXPECT_EQ(woke2.load(), 0);
		EXPECT_EQ(sys_futex(word(2), FUTEX_WAKE_BITSET_PRIVATE, 10, nullptr, nullptr, 0x6), 1);
		EXPECT_TRUE(w2.t.finish());
		// Nobody waits: 0 without taking the lock.
		EXPECT_EQ(sys_futex(word(2), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0), 0);
	});
}

TEST(FutexWake, PiWaiterIsRefused)
{
	in_futex_process([](struct mm_struct *mm) {
		// A waiter record standing for a PI waiter, queued by hand.
		struct futex_waiter w = FUTEX_WAITER_INIT;
		w.pi_state = (struct futex_pi_state *)&w;
		ASSERT_EQ(futex_get_key(word(5), false, &w.key, FUTEX_READ), 0);
		struct futex_bucket *hb = futex_queue_lock(&w);
		futex_enqueue(&w, hb);
		spin_unlock(&hb->lock);
		EXPECT_EQ(sys_futex(word(5), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0), -EINVAL);
		EXPECT_EQ(sys_futex(word(6), FUTEX_WAKE_OP_PRIVATE, 1, (const struct __kernel_timespec *)1, word(5),
				    FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_EQ, 0)),
			  -EINVAL);
		EXPECT_EQ(sys_futex(word(5), FUTEX_REQUEUE_PRIVATE, 0, (const struct __kernel_timespec *)1, word(6), 0),
			  -EINVAL);
		std::string log = vfs_test::captured([&] {
			DEFINE_WAKE_Q(wq);
			spin_lock(&hb->lock);
			futex_mark_wake(&wq, &w);
			spin_unlock(&hb->lock);
			EXPECT_TRUE(wake_q_empty(&wq));
		});
		EXPECT_NE(log.find("refusing to wake PI futex"), std::string::npos) << log;
		EXPECT_EQ(queued(mm, word(5)), 1); // left queued
		spin_lock(&hb->lock);
		plist_del(&w.list, &hb->chain);
		spin_unlock(&hb->lock);
		futex_hb_waiters_dec(hb);
		EXPECT_EQ(atomic_read(&hb->waiters), 0);
	});
}

TEST(FutexRequeue, WakesMovesAndCompares)
{
	in_futex_process([](struct mm_struct *mm) {
		wake_log log;
		std::vector<std::unique_ptr<thread>> waiters;
		for (int i = 0; i < 5; i++) {
			waiters.push_back(std::make_unique<thread>(mm, 1 + i % 3, [&log, i] {
				EXPECT_EQ(sys_futex(word(10), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0), 0);
				log.woke(i);
			}));
			ASSERT_TRUE(wait_queued(mm, word(10), i + 1));
		}
		// A stale expected value moves nobody.
		EXPECT_EQ(sys_futex(word(10), FUTEX_CMP_REQUEUE_PRIVATE, 1, (const struct __kernel_timespec *)10,
				    word(11), 1),
			  -EAGAIN);
		EXPECT_EQ(queued(mm, word(10)), 5);
		// Negative counts are refused.
		EXPECT_EQ(sys_futex(word(10), FUTEX_REQUEUE_PRIVATE, (u32)-1, (const struct __kernel_timespec *)1,
				    word(11), 0),
			  -EINVAL);
		// Wake 1 and move up to 10 of 5: 5 handled, the first woken, four now on word 11.
		EXPECT_EQ(sys_futex(word(10), FUTEX_CMP_REQUEUE_PRIVATE, 1, (const struct __kernel_timespec *)10,
				    word(11), 0),
			  5);
		ASSERT_TRUE(log.count(1));
		EXPECT_EQ(log.order[0].load(), 0);
		EXPECT_EQ(queued(mm, word(10)), 0);
		EXPECT_EQ(queued(mm, word(11)), 4);
		// A wake of word 10 finds nobody; the moved waiters wake on word 11 in their order.
		EXPECT_EQ(sys_futex(word(10), FUTEX_WAKE_PRIVATE, 10, nullptr, nullptr, 0), 0);
		EXPECT_EQ(sys_futex(word(11), FUTEX_REQUEUE_PRIVATE, 1, (const struct __kernel_timespec *)0, word(10), 0), 1);
		ASSERT_TRUE(log.count(2));
		EXPECT_EQ(log.order[1].load(), 1);
		EXPECT_EQ(sys_futex(word(11), FUTEX_WAKE_PRIVATE, 10, nullptr, nullptr, 0), 3);
		ASSERT_TRUE(log.count(5));
	});
}

TEST(FutexWakeOp, OperationsAndComparisons)
{
	in_futex_process([](struct mm_struct *) {
		struct op_case {
			u32 before;
			unsigned int op;
			u32 after;
			int result; // futex_atomic_op_inuser
		} cases[] = {
			{5, FUTEX_OP(FUTEX_OP_SET, 9, FUTEX_OP_CMP_EQ, 5), 9, 1},
			{5, FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0), 6, 1},
			{0, FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0), 1, 0},
			{(u32)-1, FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0), 0, 0}, // signed: -1 > 0 is false
			{0x0f, FUTEX_OP(FUTEX_OP_OR, 0x30, FUTEX_OP_CMP_NE, 0x0f), 0x3f, 0},
			{0x0f, FUTEX_OP(FUTEX_OP_ANDN, 0x3, FUTEX_OP_CMP_LT, 0x10), 0x0c, 1},
			{0x0f, FUTEX_OP(FUTEX_OP_XOR, 0xff, FUTEX_OP_CMP_LE, 0x0f), 0xf0, 1},
			{0x0f, FUTEX_OP(FUTEX_OP_XOR, 0xff, FUTEX_OP_CMP_LE, 0x0e), 0xf0, 0},
			{0x10, FUTEX_OP(FUTEX_OP_SET, 0, FUTEX_OP_CMP_GE, 0x10), 0, 1},
			{0x0f, FUTEX_OP(FUTEX_OP_SET, 0, FUTEX_OP_CMP_GE, 0x10), 0, 0},
			// The 12-bit fields are signed: oparg -1 is 0xffffffff, cmparg -2048 the least.
			{3, FUTEX_OP(FUTEX_OP_ADD, -1, FUTEX_OP_CMP_GE, -2048), 2, 1},
			{3, (FUTEX_OP_OPARG_SHIFT << 28) | (unsigned int)FUTEX_OP(FUTEX_OP_OR, 4, FUTEX_OP_CMP_EQ, 3), 0x13, 1},
			{3, (FUTEX_OP_OPARG_SHIFT << 28) | (unsigned int)FUTEX_OP(FUTEX_OP_OR, 31, FUTEX_OP_CMP_EQ, 3), 0x80000003, 1},
			{3, FUTEX_OP(5, 1, FUTEX_OP_CMP_EQ, 0), 3, -ENOSYS},
			{3, FUTEX_OP(FUTEX_OP_ADD, 1, 6, 0), 4, -ENOSYS}, // the op is done before the compare
		};
		for (auto &c : cases) {
			poke(word(20), c.before);
			EXPECT_EQ(futex_atomic_op_inuser(c.op, word(20)), c.result) << std::hex << c.op;
			EXPECT_EQ(peek(word(20)), c.after) << std::hex << c.op;
		}

		// A shift of 40 is reported with 40 and done as 8; 31 is still silent.
		std::string log = vfs_test::captured([&] {
			poke(word(20), 0);
			EXPECT_EQ(futex_atomic_op_inuser((FUTEX_OP_OPARG_SHIFT << 28) | (unsigned int)FUTEX_OP(FUTEX_OP_SET, 40, 0, 0x100),
							 word(20)),
				  0);
		});
		EXPECT_EQ(peek(word(20)), 0x100u);
		EXPECT_NE(log.find("futex_wake_op: "), std::string::npos) << log;
		EXPECT_NE(log.find(" tries to shift op by 40; fix this program"), std::string::npos) << log;

		// Lost reservations: 128 in a row give -EAGAIN, 127 still succeed.
		host_futex_lose_reservations(FUTEX_MAX_LOOPS - 1);
		EXPECT_EQ(futex_atomic_op_inuser(FUTEX_OP(FUTEX_OP_SET, 1, FUTEX_OP_CMP_EQ, 0), word(20)), 0);
		host_futex_lose_reservations(FUTEX_MAX_LOOPS);
		EXPECT_EQ(futex_atomic_op_inuser(FUTEX_OP(FUTEX_OP_SET, 2, FUTEX_OP_CMP_EQ, 1), word(20)), -EAGAIN);
		EXPECT_EQ(peek(word(20)), 1u);
		// The system call retries them away.
		host_futex_lose_reservations(3 * FUTEX_MAX_LOOPS);
		EXPECT_EQ(sys_futex(word(21), FUTEX_WAKE_OP_PRIVATE, 1, (const struct __kernel_timespec *)1, word(20),
				    FUTEX_OP(FUTEX_OP_SET, 2, FUTEX_OP_CMP_EQ, 1)),
			  0);
		EXPECT_EQ(peek(word(20)), 2u);
	});
}

TEST(FutexWakeOp, WakesTheSecondWordOnlyWhenTheComparisonHolds)
{
	in_futex_process([](struct mm_struct *mm) {
		wake_log log;
		std::vector<std::unique_ptr<thread>> waiters;
		// Waiters 0 and 1 on word 30, 2 and 3 on word 31 (which holds 0).
		for (int i = 0; i < 4; i++) {
			u32 *w = word(30 + i / 2);
			waiters.push_back(std::make_unique<thread>(mm, 1 + i % 3, [&log, i, w] {
				EXPECT_EQ(sys_futex(w, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0), 0);
				log.woke(i);
			}));
			ASSERT_TRUE(wait_queued(mm, w, i % 2 + 1));
		}
		// Old value 0: not positive, only word 30's first waiter.
		unsigned int op = FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0);
		EXPECT_EQ(sys_futex(word(30), FUTEX_WAKE_OP_PRIVATE, 1, (const struct __kernel_timespec *)5, word(31), op), 1);
		ASSERT_TRUE(log.count(1));
		EXPECT_EQ(peek(word(31)), 1u);
		EXPECT_EQ(queued(mm, word(31)), 2);
		// Old value 1: both of word 31 as well.
		EXPECT_EQ(sys_futex(word(30), FUTEX_WAKE_OP_PRIVATE, 1, (const struct __kernel_timespec *)5, word(31), op), 3);
		ASSERT_TRUE(log.count(4));
		EXPECT_EQ(peek(word(31)), 2u);
		// A second word nobody maps is -EFAULT once it cannot be made writable.
		EXPECT_EQ(sys_futex(word(30), FUTEX_WAKE_OP_PRIVATE, 1, (const struct __kernel_timespec *)5,
				    (u32 *)(kWords + 64 * kPg), op),
			  -EFAULT);
	});
}

TEST(FutexCall, CommandsAndTimeouts)
{
	in_futex_process([](struct mm_struct *) {
		auto ts = (struct __kernel_timespec *)(kWords + 2 * kPg);
		struct time_case {
			s64 sec, nsec;
			long want;
		} times[] = {
			{0, 1000000000, -EINVAL},
			{0, -1, -EINVAL},
			{-1, 0, -EINVAL},
			{0, 999999999, -EAGAIN}, // valid: the word differs, so no sleep
			{9223372036LL, 0, -EAGAIN},
		};
		poke(word(0), 1);
		for (auto &c : times) {
			struct __kernel_timespec t = {c.sec, c.nsec};
			ASSERT_TRUE(user_write((unsigned long)ts, std::string((const char *)&t, sizeof(t))));
			for (int op : {FUTEX_WAIT, FUTEX_WAIT_BITSET})
				EXPECT_EQ(sys_futex(word(0), op, 0, ts, nullptr, FUTEX_BITSET_MATCH_ANY), c.want)
					<< c.sec << " " << c.nsec << " op " << op;
		}
		EXPECT_EQ(sys_futex(word(0), FUTEX_WAIT, 0, (struct __kernel_timespec *)(kWords + 64 * kPg), nullptr, 0),
			  -EFAULT);
		struct cmd_case {
			int op;
			long want;
		} cmds[] = {
			{FUTEX_WAIT | FUTEX_CLOCK_REALTIME, -ENOSYS},
			{FUTEX_WAKE | FUTEX_CLOCK_REALTIME, -ENOSYS},
			{FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, -EAGAIN},
			{FUTEX_FD, -ENOSYS},
			{13, -ENOSYS},
			{FUTEX_WAIT_REQUEUE_PI, -EAGAIN}, // the word holds 1
			{FUTEX_CMP_REQUEUE_PI, -EINVAL},  // a requeue onto a PI futex wakes exactly one
		};
		for (auto &c : cmds)
			EXPECT_EQ(sys_futex(word(0), c.op, 0, nullptr, word(1), FUTEX_BITSET_MATCH_ANY), c.want) << c.op;
	});
}

// ---- PI futexes ----

long lock_pi(u32 *w) { return sys_futex(w, FUTEX_LOCK_PI_PRIVATE, 0, nullptr, nullptr, 0); }
long unlock_pi(u32 *w) { return sys_futex(w, FUTEX_UNLOCK_PI_PRIVATE, 0, nullptr, nullptr, 0); }
u32 my_tid() { return (u32)task_pid_vnr(current); }

// The PI cases take the futex locks in the written-down order only.
class FutexPi : public testing::Test {
protected:
	void SetUp() override { violations = lock_order_violations; }
	void TearDown() override { EXPECT_EQ(lock_order_violations, violations); }
	unsigned long violations = 0;
};

TEST_F(FutexPi, OwnerWordProtocol)
{
	in_futex_process([](struct mm_struct *) {
		u32 me = my_tid();
		// Free: taken by the compare-and-exchange, released to 0.
		poke(word(40), 0);
		EXPECT_EQ(lock_pi(word(40)), 0);
		EXPECT_EQ(peek(word(40)), me);
		// Our own id: a deadlock.
		EXPECT_EQ(lock_pi(word(40)), -EDEADLK);
		EXPECT_EQ(sys_futex(word(40), FUTEX_TRYLOCK_PI_PRIVATE, 0, nullptr, nullptr, 0), -EDEADLK);
		EXPECT_EQ(unlock_pi(word(40)), 0);
		EXPECT_EQ(peek(word(40)), 0u);
		// Only the owner unlocks.
		poke(word(40), me + 1);
		EXPECT_EQ(unlock_pi(word(40)), -EPERM);
		EXPECT_EQ(peek(word(40)), me + 1);
		// An id naming no task, and one naming a kernel thread.
		poke(word(40), 0x3ffffff0);
		EXPECT_EQ(lock_pi(word(40)), -ESRCH);
		EXPECT_EQ(peek(word(40)), 0x3ffffff0u | FUTEX_WAITERS);
		sim_task kthread;
		std::atomic<bool> stop{false};
		kthread.start(3, [&] {
			while (!stop.load())
				schedule_timeout_interruptible(1);
		});
		poke(word(40), (u32)task_pid_vnr(kthread.task()));
		EXPECT_EQ(lock_pi(word(40)), -EPERM);
		stop = true;
		wake_up_process(kthread.task());
		EXPECT_TRUE(kthread.finish());
		// A dead owner's word: taken, and the mark kept for user space to see.
		poke(word(40), FUTEX_OWNER_DIED);
		EXPECT_EQ(lock_pi(word(40)), 0);
		EXPECT_EQ(peek(word(40)), me | FUTEX_OWNER_DIED);
		EXPECT_EQ(unlock_pi(word(40)), 0);
		EXPECT_EQ(peek(word(40)), 0u);
		// Unaligned and unmapped words.
		EXPECT_EQ(lock_pi((u32 *)(kWords + 2)), -EINVAL);
		EXPECT_EQ(lock_pi((u32 *)(kWords + 64 * kPg)), -EFAULT);
		EXPECT_EQ(unlock_pi((u32 *)(kWords + 64 * kPg)), -EFAULT);
	});
}

TEST_F(FutexPi, TrylockOnAHeldWordAndUnlockWithoutKernelWaiters)
{
	in_futex_process([](struct mm_struct *mm) {
		std::atomic<u32> owner_tid{0};
		struct completion release;
		init_completion(&release);
		thread owner(mm, 2, [&] {
			EXPECT_EQ(lock_pi(word(41)), 0);
			owner_tid = my_tid();
			wait_for_completion(&release);
			// Waiters bit set by the trylock, nobody waiting in the kernel: 0.
			EXPECT_EQ(unlock_pi(word(41)), 0);
		});
		ASSERT_TRUE(wait_until([&] { return owner_tid.load() != 0; }));
		EXPECT_EQ(sys_futex(word(41), FUTEX_TRYLOCK_PI_PRIVATE, 0, nullptr, nullptr, 0), -EAGAIN);
		EXPECT_EQ(peek(word(41)), owner_tid.load() | FUTEX_WAITERS);
		EXPECT_EQ(queued(mm, word(41)), 0);
		complete(&release);
		EXPECT_TRUE(owner.t.finish());
		EXPECT_EQ(peek(word(41)), 0u);
	});
}

TEST_F(FutexPi, WaitersBoostTheOwnerAndUnlockHandsToTheTopWaiter)
{
	in_futex_process([](struct mm_struct *mm) {
		std::atomic<u32> owner_tid{0};
		std::atomic<struct task_struct *> owner_task{nullptr};
		struct completion release;
		init_completion(&release);
		thread owner(mm, 1, [&] {
			EXPECT_EQ(lock_pi(word(42)), 0);
			owner_task = current;
			owner_tid = my_tid();
			wait_for_completion(&release);
			EXPECT_EQ(unlock_pi(word(42)), 0);
			EXPECT_EQ(current->prio, 120);
		});
		ASSERT_TRUE(wait_until([&] { return owner_tid.load() != 0; }));
		// A normal waiter, then a FIFO 50 one: the second is the top waiter.
		std::atomic<u32> got[2] = {0, 0};
		std::atomic<u32> tids[2] = {0, 0};
		std::atomic<int> order{0};
		std::vector<std::unique_ptr<thread>> waiters;
		for (int i = 0; i < 2; i++) {
			waiters.push_back(std::make_unique<thread>(mm, 2 + i, [&, i] {
				if (i == 1) {
					struct sched_param p = {.sched_priority = 50};
					ASSERT_EQ(sched_setscheduler_nocheck(current, SCHED_FIFO, &p), 0);
				}
				tids[i] = my_tid();
				EXPECT_EQ(lock_pi(word(42)), 0);
				got[i] = peek(word(42));
				order++;
				EXPECT_EQ(unlock_pi(word(42)), 0);
			}));
			ASSERT_TRUE(wait_queued(mm, word(42), i + 1));
		}
		ASSERT_TRUE(wait_until([&] { return owner_task.load()->prio == 49; }));
		EXPECT_EQ(peek(word(42)), owner_tid.load() | FUTEX_WAITERS);
		complete(&release);
		EXPECT_TRUE(owner.t.finish());
		ASSERT_TRUE(wait_until([&] { return order.load() == 2; }));
		// The FIFO waiter got it first, with the waiters bit since another still waited;
		// the last one released the word to 0.
		EXPECT_EQ(got[1].load(), tids[1].load() | FUTEX_WAITERS);
		EXPECT_EQ(got[0].load() & FUTEX_TID_MASK, tids[0].load());
		waiters.clear();
		EXPECT_EQ(peek(word(42)), 0u);
	});
}

TEST_F(FutexPi, ExitingOwnerHandsTheLockOnWithTheOwnerDiedMark)
{
	in_futex_process([](struct mm_struct *mm) {
		std::atomic<u32> owner_tid{0};
		struct completion go;
		init_completion(&go);
		thread owner(mm, 1, [&] {
			EXPECT_EQ(lock_pi(word(43)), 0);
			owner_tid = my_tid();
			wait_for_completion(&go);
			futex_exit_release(current);
			EXPECT_TRUE(list_empty(&current->pi_state_list));
		});
		ASSERT_TRUE(wait_until([&] { return owner_tid.load() != 0; }));
		std::atomic<u32> got{0}, tid{0};
		thread waiter(mm, 2, [&] {
			tid = my_tid();
			EXPECT_EQ(lock_pi(word(43)), 0);
			got = peek(word(43));
			EXPECT_EQ(unlock_pi(word(43)), 0);
		});
		ASSERT_TRUE(wait_queued(mm, word(43), 1));
		settle();
		complete(&go);
		EXPECT_TRUE(owner.t.finish());
		EXPECT_TRUE(waiter.t.finish());
		EXPECT_EQ(got.load(), tid.load() | FUTEX_WAITERS | FUTEX_OWNER_DIED);
		EXPECT_EQ(peek(word(43)), 0u);
	});
}

long wait_requeue_pi(u32 *w, u32 val, u32 *pi)
{
	return sys_futex(w, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE_FLAG, val, nullptr, pi, 0);
}
long cmp_requeue_pi(u32 *w, int nr_wake, long nr_requeue, u32 *pi, u32 cmp)
{
	return sys_futex(w, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, nr_wake,
			 (const struct __kernel_timespec *)nr_requeue, pi, cmp);
}

TEST_F(FutexPi, RequeueOntoAPiFutex)
{
	in_futex_process([](struct mm_struct *mm) {
		// Refusals before anyone sleeps.
		poke(word(50), 0);
		poke(word(51), 0);
		EXPECT_EQ(wait_requeue_pi(word(50), 0, word(50)), -EINVAL);
		EXPECT_EQ(sys_futex(word(50), FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 1, nullptr, word(51), 0), -EAGAIN);
		EXPECT_EQ(cmp_requeue_pi(word(50), 2, 1, word(51), 0), -EINVAL);
		EXPECT_EQ(cmp_requeue_pi(word(50), 1, 1, word(50), 0), -EINVAL);
		EXPECT_EQ(cmp_requeue_pi(word(50), 1, 1, word(51), 0), 0); // nobody waits

		for (bool held : {false, true}) {
			SCOPED_TRACE(held ? "word 2 held" : "word 2 free");
			// Three waiters on the condition word 50, each to take the PI word 51.
			std::atomic<int> done{0};
			std::atomic<u32> seen[3] = {0, 0, 0};
			std::atomic<u32> tids[3] = {0, 0, 0};
			std::vector<std::unique_ptr<thread>> waiters;
			for (int i = 0; i < 3; i++) {
				waiters.push_back(std::make_unique<thread>(mm, 1 + i, [&, i] {
					tids[i] = my_tid();
					EXPECT_EQ(wait_requeue_pi(word(50), 0, word(51)), 0);
					seen[i] = peek(word(51));
					EXPECT_EQ(unlock_pi(word(51)), 0);
					done++;
				}));
				ASSERT_TRUE(wait_queued(mm, word(50), i + 1));
			}
			// A plain wake never takes them.
			EXPECT_EQ(sys_futex(word(50), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0), -EINVAL);
			if (held)
				ASSERT_EQ(lock_pi(word(51)), 0);
			// A stale compare value moves nobody.
			EXPECT_EQ(cmp_requeue_pi(word(50), 1, 10, word(51), 1), -EAGAIN);
			EXPECT_EQ(queued(mm, word(50)), 3);
			// All three handled: one given the free word at once, or all three queued on
			// the held word's rt-mutex.
			EXPECT_EQ(cmp_requeue_pi(word(50), 1, 10, word(51), 0), 3);
			EXPECT_EQ(queued(mm, word(50)), 0);
			if (held) {
				settle();
				EXPECT_EQ(done.load(), 0);
				EXPECT_EQ(queued(mm, word(51)), 3);
				EXPECT_EQ(unlock_pi(word(51)), 0);
			}
			ASSERT_TRUE(wait_until([&] { return done.load() == 3; }));
			waiters.clear();
			// Each owner found its own id with the waiters bit while others still waited; the
			// last one released the word to 0.
			int with_bit = 0;
			for (int i = 0; i < 3; i++) {
				EXPECT_EQ(seen[i].load() & FUTEX_TID_MASK, tids[i].load()) << i;
				with_bit += !!(seen[i].load() & FUTEX_WAITERS);
			}
			EXPECT_GE(with_bit, 2);
			EXPECT_EQ(peek(word(51)), 0u);
		}

		// A plain waiter on the word: the PI requeue refuses it.
		std::atomic<long> plain{1};
		thread w(mm, 2, [&] { plain = sys_futex(word(52), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0); });
		ASSERT_TRUE(wait_queued(mm, word(52), 1));
		EXPECT_EQ(cmp_requeue_pi(word(52), 1, 1, word(53), 0), -EINVAL);
		EXPECT_EQ(sys_futex(word(52), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0), 1);
		EXPECT_TRUE(w.t.finish());
		EXPECT_EQ(plain.load(), 0);
	});
}

// A robust list in user memory: entries at kRobust + 64 * i, each with its futex word 16
// bytes on, the head at kRobust.
constexpr unsigned long kRobust = 0x40000000UL;
unsigned long entry(int i) { return kRobust + 64 + 64 * (unsigned long)i; }
u32 *entry_word(int i) { return (u32 *)(entry(i) + 16); }

void write_ulong(unsigned long at, unsigned long v)
{
	ASSERT_TRUE(user_write(at, std::string((const char *)&v, sizeof(v))));
}

// The head with n listed entries, the last pointing back to the head (or to entry loop_to).
void build_list(int n, unsigned long pending, int loop_to = -1)
{
	write_ulong(kRobust, n ? entry(0) : kRobust);
	write_ulong(kRobust + 8, 16);
	write_ulong(kRobust + 16, pending);
	for (int i = 0; i < n; i++)
		write_ulong(entry(i), i + 1 < n ? entry(i + 1) : loop_to < 0 ? kRobust : entry(loop_to));
}

TEST(FutexRobust, RegistrationCalls)
{
	in_futex_process([](struct mm_struct *) {
		auto head = (struct robust_list_head *)kRobust;
		ASSERT_EQ(map_anon(kRobust, 64 * kPg), (long)kRobust);
		for (size_t len : {16UL, 23UL, 25UL})
			EXPECT_EQ(sys_set_robust_list(head, len), -EINVAL) << len;
		EXPECT_EQ(sys_set_robust_list(head, 24), 0);
		EXPECT_EQ(current->robust_list, head);
		auto out = (struct robust_list_head **)(kWords + 2 * kPg);
		auto len = (size_t *)(kWords + 2 * kPg + 8);
		EXPECT_EQ(sys_get_robust_list(0, out, len), 0);
		EXPECT_EQ(user_read((unsigned long)out, 8), std::string((const char *)&head, 8));
		size_t l = 0;
		EXPECT_EQ(get_user(l, len), 0);
		EXPECT_EQ(l, 24u);
		EXPECT_EQ(sys_get_robust_list(task_pid_vnr(current), out, len), 0);
		EXPECT_EQ(sys_get_robust_list(0, (struct robust_list_head **)(kWords + 64 * kPg), len), -EFAULT);
		EXPECT_EQ(sys_get_robust_list(0x3ffffff0, out, len), -ESRCH);

		// The 32-bit calls: a head of 12 bytes.
		for (u32 clen : {8u, 11u, 13u, 24u})
			EXPECT_EQ(compat_sys_set_robust_list(0x1000, clen), -EINVAL) << clen;
		EXPECT_EQ(compat_sys_set_robust_list(0x1000, 12), 0);
		EXPECT_EQ(compat_sys_get_robust_list(0, (u32 *)out, (u32 *)len), 0);
		EXPECT_EQ(peek((u32 *)out), 0x1000u);
		EXPECT_EQ(peek((u32 *)len), 12u);
		current->robust_list = nullptr;
		current->compat_robust_list = 0;

		// Another process's head needs read access to it in the tracer's sense.
		std::atomic<pid_t> other_pid{0};
		struct completion done;
		init_completion(&done);
		thread other(nullptr, 2, [&] {
			other_pid = task_pid_vnr(current);
			wait_for_completion(&done);
		});
		ASSERT_TRUE(wait_until([&] { return other_pid.load() != 0; }));
		EXPECT_EQ(sys_get_robust_list(other_pid, out, len), 0);
		cred_test::boot_once();
		cred_test::become(1000, 1000);
		EXPECT_EQ(sys_get_robust_list(other_pid, out, len), -EPERM);
		EXPECT_EQ(compat_sys_get_robust_list(other_pid, (u32 *)out, (u32 *)len), -EPERM);
		EXPECT_EQ(sys_get_robust_list(0, out, len), 0);
		complete(&done);
	});
}

TEST(FutexRobust, ExitMarksHeldWordsAndWakes)
{
	in_futex_process([](struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kRobust, 64 * kPg), (long)kRobust);
		std::atomic<int> woken{0};
		// Entry 0: held with waiters; 1: another thread's; 2: held without waiters;
		// 3: pending, released (0), with a waiter.
		std::vector<std::unique_ptr<thread>> waiters;
		std::atomic<pid_t> tid{0};
		struct completion go;
		init_completion(&go);
		thread dying(mm, 3, [&] {
			tid = task_pid_vnr(current);
			u32 me = (u32)tid.load();
			poke(entry_word(0), me | FUTEX_WAITERS);
			poke(entry_word(1), (me + 1) | FUTEX_WAITERS);
			poke(entry_word(2), me);
			poke(entry_word(3), 0);
			build_list(3, entry(3));
			ASSERT_EQ(sys_set_robust_list((struct robust_list_head *)kRobust, 24), 0);
			wait_for_completion(&go);
			futex_exit_release(current);
			EXPECT_EQ(current->futex_state, (unsigned int)FUTEX_STATE_DEAD);
			EXPECT_EQ(current->robust_list, nullptr);
		});
		ASSERT_TRUE(wait_until([&] { return tid.load() != 0; }));
		settle();
		u32 me = (u32)tid.load();
		for (int e : {0, 0, 1, 3, 3}) {
			u32 expect = peek(entry_word(e));
			waiters.push_back(std::make_unique<thread>(mm, 1 + e % 2, [&, e, expect] {
				EXPECT_EQ(sys_futex(entry_word(e), FUTEX_WAIT, expect, nullptr, nullptr, 0), 0);
				woken++;
			}));
		}
		ASSERT_TRUE(wait_until([&] {
			return queued(mm, entry_word(0), true) == 2 && queued(mm, entry_word(1), true) == 1 &&
			       queued(mm, entry_word(3), true) == 2;
		}));
		settle();
		complete(&go);
		EXPECT_TRUE(dying.t.finish());
		// One waiter of entry 0 and one of entry 3.
		ASSERT_TRUE(wait_until([&] { return woken.load() == 2; }));
		settle();
		EXPECT_EQ(woken.load(), 2);
		EXPECT_EQ(peek(entry_word(0)), FUTEX_WAITERS | FUTEX_OWNER_DIED);
		EXPECT_EQ(peek(entry_word(1)), (me + 1) | FUTEX_WAITERS);
		EXPECT_EQ(peek(entry_word(2)), (u32)FUTEX_OWNER_DIED);
		EXPECT_EQ(peek(entry_word(3)), 0u);
		// Let the rest go.
		for (int e : {0, 1, 3})
			sys_futex(entry_word(e), FUTEX_WAKE, 10, nullptr, nullptr, 0);
		waiters.clear();
	});
}

TEST(FutexRobust, LoopedListStopsAfterTheLimit)
{
	in_futex_process([](struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kRobust, 64 * kPg), (long)kRobust);
		constexpr int n = ROBUST_LIST_LIMIT + 50;
		thread dying(mm, 2, [&] {
			u32 me = (u32)task_pid_vnr(current);
			for (int i = 0; i < n; i++)
				poke(entry_word(i), me);
			build_list(n, 0, 10); // the last entry points back into the list
			ASSERT_EQ(sys_set_robust_list((struct robust_list_head *)kRobust, 24), 0);
			futex_exit_release(current);
			// The first 2048 entries are handled, the next not.
			EXPECT_EQ(peek(entry_word(ROBUST_LIST_LIMIT - 1)), (u32)FUTEX_OWNER_DIED);
			EXPECT_EQ(peek(entry_word(ROBUST_LIST_LIMIT)), me);
		});
		EXPECT_TRUE(dying.t.finish());
	});
}

} // namespace
