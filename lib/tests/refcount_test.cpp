/*
 * Checks reference counters at their edges and a count paired with a spinlock. The first half
 * drives a counter to overflow, zero and underflow, where it must stick at a saturated value and
 * print each kind of report once. The second half checks which lock-and-count operations change
 * the count, which return holding the lock, and that lock-free and locked updates from several
 * threads add up exactly. The once-only reports are state of the whole process, so the expected
 * texts depend on the order of calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <ombri/refcount.h>
#include <ombri/lockref.h>
#include <asm/processor.h>
#include <asm/host.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// INT_MIN / 2 seen as unsigned: the middle of the negative half, far from both 0 and INT_MAX, so
// racing changes cannot soon carry it to a valid count.
constexpr unsigned int saturated = 0xC0000000u;

// The warnings are once per event type for the whole run, so the cases that expect a
// report run in one test, in a fixed order, each on a fresh event type.
TEST(Refcount, SaturatesAndWarnsOncePerEvent)
{
	refcount_t r = REFCOUNT_INIT(0);
	// Each capture spans one operation and must be ended before the next begins, so a report is
	// tied to the call that caused it.
	CaptureStderr();
	refcount_inc(&r);
	std::string out = GetCapturedStderr();
	EXPECT_EQ(refcount_read(&r), saturated);
	EXPECT_NE(std::string(out).find("refcount_t: addition on 0; use-after-free.\n"), std::string::npos);

	// The next addition on 0 saturates that counter too, silently.
	refcount_t r2 = REFCOUNT_INIT(0);
	CaptureStderr();
	refcount_inc(&r2);
	EXPECT_EQ(GetCapturedStderr(), "");
	EXPECT_EQ(refcount_read(&r2), saturated);

	// One more than INT_MAX turns negative, which counts as overflow.
	refcount_set(&r, INT_MAX);
	CaptureStderr();
	refcount_inc(&r);
	EXPECT_NE(std::string(GetCapturedStderr()).find("refcount_t: saturated; leaking memory.\n"), std::string::npos);
	EXPECT_EQ(refcount_read(&r), saturated);

	// The not-zero form shares the text but has its own flag.
	refcount_set(&r, INT_MAX);
	CaptureStderr();
	EXPECT_TRUE(refcount_inc_not_zero(&r));
	EXPECT_NE(std::string(GetCapturedStderr()).find("refcount_t: saturated; leaking memory.\n"), std::string::npos);
	EXPECT_EQ(refcount_read(&r), saturated);

	refcount_set(&r, 0);
	CaptureStderr();
	// False keeps the caller from freeing the object a second time.
	EXPECT_FALSE(refcount_dec_and_test(&r));
	EXPECT_NE(std::string(GetCapturedStderr()).find("refcount_t: underflow; use-after-free.\n"), std::string::npos);
	EXPECT_EQ(refcount_read(&r), saturated);

	refcount_set(&r, 1);
	CaptureStderr();
	// This form cannot tell the caller that the count reached 0, so dropping the last reference
	// here is itself an error.
	refcount_dec(&r);
	EXPECT_NE(std::string(GetCapturedStderr()).find("refcount_t: decrement hit 0; leaking memory.\n"), std::string::npos);
	EXPECT_EQ(refcount_read(&r), saturated);

	refcount_set(&r, 0);
	CaptureStderr();
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_NE(std::string(GetCapturedStderr()).find("refcount_t: underflow; use-after-free.\n"), std::string::npos);

	// Once saturated, increments and decrements never bring it back to 0.
	refcount_set(&r, REFCOUNT_SATURATED);
	// The capture only keeps output off the console; its text is not checked.
	CaptureStderr();
	for (int i = 0; i < 4; i++) {
		refcount_inc(&r);
		EXPECT_FALSE(refcount_dec_and_test(&r));
		refcount_dec(&r);
	}
	GetCapturedStderr();
	EXPECT_EQ(refcount_read(&r), saturated);
}

TEST(Refcount, ValidCountsBehave)
{
	refcount_t r = REFCOUNT_INIT(1);
	refcount_inc(&r);
	EXPECT_EQ(refcount_read(&r), 2u);
	EXPECT_FALSE(refcount_dec_and_test(&r));
	EXPECT_TRUE(refcount_dec_and_test(&r));
	EXPECT_EQ(refcount_read(&r), 0u);
	// A count of 0 means the object is on its way out, so it must not be revived.
	EXPECT_FALSE(refcount_inc_not_zero(&r));
	EXPECT_EQ(refcount_read(&r), 0u);

	refcount_set(&r, 1);
	// The last reference is refused and left in place, which lets a caller take a lock before
	// dropping it.
	EXPECT_FALSE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), 1u);
	refcount_set(&r, 3);
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), 2u);
	refcount_set(&r, REFCOUNT_SATURATED);
	// True here does not mean the count moved: a saturated counter stays as it is.
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), saturated);

	refcount_set(&r, 2);
	EXPECT_FALSE(refcount_dec_if_one(&r));
	refcount_set(&r, 1);
	EXPECT_TRUE(refcount_dec_if_one(&r));
	EXPECT_EQ(refcount_read(&r), 0u);
}

TEST(Refcount, DecAndLockTakesTheLockOnlyForTheLastDrop)
{
	DEFINE_SPINLOCK(lock);
	refcount_t r = REFCOUNT_INIT(2);
	// Going from 2 to 1 needs no lock. The next call, from 1 to 0, returns with it held and leaves
	// the unlock to the caller.
	EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(refcount_read(&r), 1u);
	EXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
	EXPECT_TRUE(spin_is_locked(&lock));
	EXPECT_EQ(refcount_read(&r), 0u);
	spin_unlock(&lock);

	unsigned long flags;
	// Interrupts must be on beforehand, so that the saved flags restore them to on at the end.
	local_irq_enable();
	refcount_set(&r, 1);
	EXPECT_TRUE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	EXPECT_TRUE(irqs_disabled());
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(irqs_disabled());
}

// Returning by value copies the lock, which is acceptable only while no other thread can reach it.
struct lockref make_lockref(int count)
{
	struct lockref l;
	spin_lock_init(&l.lock);
	l.count = count;
	return l;
}

TEST(Lockref, ConditionalOperations)
{
	struct lockref l = make_lockref(0);
	EXPECT_EQ(lockref_get_not_zero(&l), 0);
	EXPECT_EQ(l.count, 0);
	lockref_get(&l);
	EXPECT_EQ(lockref_get_not_zero(&l), 1);
	EXPECT_EQ(l.count, 2);
	// Despite the name, this refuses when the result would be 0: 2 drops to 1, and 1 stays.
	EXPECT_EQ(lockref_put_not_zero(&l), 1);
	EXPECT_EQ(lockref_put_not_zero(&l), 0);
	EXPECT_EQ(l.count, 1);
	// Returns the new count, or -1 with the count unchanged when there is nothing to drop.
	EXPECT_EQ(lockref_put_return(&l), 0);
	EXPECT_EQ(lockref_put_return(&l), -1);
	EXPECT_EQ(l.count, 0);

	// get_or_lock on 0 and put_or_lock on 1 return with the lock held, count untouched.
	EXPECT_EQ(lockref_get_or_lock(&l), 0);
	EXPECT_TRUE(spin_is_locked(&l.lock));
	EXPECT_EQ(l.count, 0);
	// A plain write is allowed because the lock is held.
	l.count = 1;
	spin_unlock(&l.lock);
	EXPECT_EQ(lockref_put_or_lock(&l), 0);
	EXPECT_TRUE(spin_is_locked(&l.lock));
	EXPECT_EQ(l.count, 1);
	// The lock is still held from the refused put, as marking dead requires. The negative count
	// then makes both conditional gets fail.
	lockref_mark_dead(&l);
	EXPECT_EQ(l.count, -128);
	EXPECT_TRUE(__lockref_is_dead(&l));
	spin_unlock(&l.lock);

	EXPECT_EQ(lockref_get_not_dead(&l), 0);
	EXPECT_EQ(lockref_get_not_zero(&l), 0);
	EXPECT_EQ(l.count, -128);
	l.count = 0;
	EXPECT_EQ(lockref_get_not_dead(&l), 1);
	EXPECT_EQ(l.count, 1);
	EXPECT_EQ(preempt_count(), 0);
}

TEST(Lockref, HeldLockSendsChangesThroughTheLock)
{
	struct lockref l = make_lockref(5);
	spin_lock(&l.lock);
	std::atomic<bool> done{false};
	std::thread t([&] {
		host_play_cpu(1);
		// No fallback for put_return: it reports -1 at once.
		EXPECT_EQ(lockref_put_return(&l), -1);
		lockref_get(&l);
		done = true;
	});
	// Gives the thread up to 20 * 5 = 100 ms to finish too early; if it does, the loop ends at
	// once.
	for (int i = 0; i < 20 && !done; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_FALSE(done) << "a change while the lock is held waits for it";
	EXPECT_EQ(l.count, 5) << "the holder sees a stable count";
	spin_unlock(&l.lock);
	t.join();
	EXPECT_EQ(l.count, 6);
}

TEST(Lockref, LockFreeAndLockedUpdatesStayExact)
{
	static struct lockref l = make_lockref(1);
	constexpr int cpus = 6, rounds = 20000;
	std::vector<std::thread> threads;
	for (int c = 1; c <= cpus; c++)
		threads.push_back(std::thread([c] {
			host_play_cpu(c);
			// Each round adds two and drops one. A thread's own two references are there when it
			// drops, so the count is above 1 and the put succeeds. In total 1 + 6 * 20000 =
			// 120001; a lost update would show as a difference.
			for (int i = 0; i < rounds; i++) {
				if (c == 1) {
					// One CPU takes the lock now and then, pushing the others
					// onto the locked path.
					spin_lock(&l.lock);
					// Lock-free updates apply only while the lock looks free, so this plain
					// addition cannot overwrite one.
					l.count += 2;
					spin_unlock(&l.lock);
				} else {
					lockref_get(&l);
					lockref_get(&l);
				}
				EXPECT_EQ(lockref_put_not_zero(&l), 1);
			}
		}));
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(l.count, 1 + cpus * rounds);
	EXPECT_FALSE(spin_is_locked(&l.lock));
}

} // namespace
