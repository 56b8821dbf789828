// The AArch64 forms of the atomics and the spinning locks, on the boot CPU: the compiler's
// exclusive-access (LDXR/STXR) sequences always, and the LSE instructions when the CPU has
// them; the pair swaps in the form the CPU runs. The contention test over all CPUs joins
// this suite once secondary CPUs start.
#include <asm/alternative.h>
#include <asm/cmpxchg.h>
#include <ombri/ktest.h>
#include <ombri/atomic.h>
#include <ombri/spinlock.h>
#include <ombri/preempt.h>
#include <ombri/refcount.h>
#include <ombri/lockref.h>

namespace {

bool cpu_has_lse()
{
	unsigned long isar0;
	__asm__("mrs %0, id_aa64isar0_el1" : "=r"(isar0));
	return ((isar0 >> 20) & 0xf) >= 2;
}

void exclusive_atomics(struct ktest *t)
{
	atomic_t v = ATOMIC_INIT(5);
	KTEST_EXPECT_EQ(t, atomic_add_return(3, &v), 8);
	KTEST_EXPECT_EQ(t, atomic_fetch_sub(2, &v), 8);
	KTEST_EXPECT_EQ(t, atomic_cmpxchg(&v, 6, 11), 6);
	KTEST_EXPECT_EQ(t, atomic_cmpxchg(&v, 6, 12), 11);
	KTEST_EXPECT_EQ(t, atomic_xchg(&v, 1), 11);
	u16 half = 0x1234;
	KTEST_EXPECT_EQ(t, __atomic_exchange_n(&half, (u16)0xbeef, __ATOMIC_RELAXED), 0x1234);
	KTEST_EXPECT_EQ(t, half, 0xbeef);
	u64 word = 0;
	u64 expected = 0;
	KTEST_EXPECT(t, __atomic_compare_exchange_n(&word, &expected, 0x100000001ULL, false,
						    __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	KTEST_EXPECT_EQ(t, word, 0x100000001ULL);
}

void lse_atomics(struct ktest *t)
{
	if (!cpu_has_lse()) {
		ktest_skip(t, "no LSE atomics on this CPU");
		return;
	}
	u32 v = 5, old;
	__asm__ __volatile__(".arch_extension lse\n\tldaddal %w[i], %w[old], %[v]"
			     : [old] "=r"(old), [v] "+Q"(v) : [i] "r"(3u) : "memory");
	KTEST_EXPECT_EQ(t, old, 5);
	KTEST_EXPECT_EQ(t, v, 8);
	u32 cmp = 8;
	__asm__ __volatile__(".arch_extension lse\n\tcasal %w[c], %w[n], %[v]"
			     : [c] "+r"(cmp), [v] "+Q"(v) : [n] "r"(20u) : "memory");
	KTEST_EXPECT_EQ(t, cmp, 8);
	KTEST_EXPECT_EQ(t, v, 20);
	// A queued spinlock word changed by LSE is seen by the exclusive-access paths.
	DEFINE_RAW_SPINLOCK(lock);
	u32 locked = 1;
	__asm__ __volatile__(".arch_extension lse\n\tswpa %w[n], %w[o], %[v]"
			     : [o] "=r"(old), [v] "+Q"(lock.raw_lock.val) : [n] "r"(locked) : "memory");
	KTEST_EXPECT_EQ(t, old, 0);
	KTEST_EXPECT(t, raw_spin_is_locked(&lock));
	KTEST_EXPECT_EQ(t, raw_spin_trylock(&lock), 0);
	queued_spin_unlock(&lock.raw_lock);
	KTEST_EXPECT_EQ(t, raw_spin_trylock(&lock), 1);
	raw_spin_unlock(&lock);
}

void spinlock_forms(struct ktest *t)
{
	DEFINE_SPINLOCK(lock);
	unsigned long flags;
	int pc = preempt_count();

	spin_lock(&lock);
	KTEST_EXPECT_EQ(t, preempt_count(), pc + 1);
	KTEST_EXPECT_EQ(t, spin_trylock(&lock), 0);
	KTEST_EXPECT_EQ(t, preempt_count(), pc + 1);
	spin_unlock(&lock);
	KTEST_EXPECT_EQ(t, lock.rlock.raw_lock.val, 0);

	// Interrupts are left as the test runner has them: nothing may be unmasked before
	// the interrupt controller is set up.
	bool was_masked = irqs_disabled();
	spin_lock_irqsave(&lock, flags);
	KTEST_EXPECT(t, irqs_disabled());
	KTEST_EXPECT_EQ(t, irqs_disabled_flags(flags), was_masked);
	spin_unlock_irqrestore(&lock, flags);
	KTEST_EXPECT_EQ(t, irqs_disabled(), was_masked);
	{
		spin_lock_irqsave_guard g(&lock);
		KTEST_EXPECT(t, irqs_disabled());
	}
	KTEST_EXPECT_EQ(t, irqs_disabled(), was_masked);

	spin_lock_bh(&lock);
	KTEST_EXPECT_EQ(t, preempt_count(), pc + SOFTIRQ_LOCK_OFFSET);
	spin_unlock_bh(&lock);
	KTEST_EXPECT_EQ(t, preempt_count(), pc);
	KTEST_EXPECT(t, in_lock_functions((unsigned long)&_raw_spin_lock));
}

void rwlock_forms(struct ktest *t)
{
	DEFINE_RWLOCK(lock);
	read_lock(&lock);
	read_lock(&lock);
	KTEST_EXPECT_EQ(t, lock.raw_lock.cnts, 2 * _QR_BIAS);
	KTEST_EXPECT_EQ(t, write_trylock(&lock), 0);
	read_unlock(&lock);
	read_unlock(&lock);
	write_lock(&lock);
	KTEST_EXPECT_EQ(t, lock.raw_lock.wlocked, _QW_LOCKED);
	KTEST_EXPECT_EQ(t, read_trylock(&lock), 0);
	write_unlock(&lock);
	KTEST_EXPECT_EQ(t, lock.raw_lock.cnts, 0);
}

void counts(struct ktest *t)
{
	refcount_t r = REFCOUNT_INIT(1);
	refcount_inc(&r);
	KTEST_EXPECT(t, !refcount_dec_and_test(&r));
	KTEST_EXPECT(t, refcount_dec_and_test(&r));
	struct lockref l;
	spin_lock_init(&l.lock);
	l.count = 1;
	lockref_get(&l);
	KTEST_EXPECT_EQ(t, l.count, 2);
	KTEST_EXPECT_EQ(t, lockref_put_return(&l), 1);
}

// The pair swaps, in the form this CPU runs: the compare-and-swap where it has the LSE
// atomics (the alternative is in force), the exclusive pair loop otherwise. Each case
// differs from the pair in one word, or in a word's upper half only.
void pair_swaps(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, alternative_is_applied(ARM64_HAS_LSE_ATOMICS), cpu_has_lse());
	struct {
		unsigned long held1, held2, want1, want2;
		bool swaps;
	} cases[] = {
		{1, 2, 1, 2, true},
		{1, 2, 1, 3, false},
		{1, 2, 9, 2, false},
		{1, 2, 9, 9, false},
		{0x100000001UL, 7, 1, 7, false},
		{7, 0x100000001UL, 7, 1, false},
		{~0UL, 0x8000000000000000UL, ~0UL, 0x8000000000000000UL, true},
	};
	struct alignas(16) {
		unsigned long w[2];
	} pair;
	for (unsigned form = 0; form < 2; form++) {
		for (const auto &c : cases) {
			pair.w[0] = c.held1;
			pair.w[1] = c.held2;
			bool swapped = form ? arch_cmpxchg_double(pair.w, c.want1, c.want2, 0x5a5a, 0xa5a5)
					    : arch_cmpxchg_double_local(pair.w, c.want1, c.want2, 0x5a5a, 0xa5a5);
			KTEST_EXPECT_EQ(t, swapped, c.swaps);
			KTEST_EXPECT_EQ(t, pair.w[0], c.swaps ? 0x5a5aUL : c.held1);
			KTEST_EXPECT_EQ(t, pair.w[1], c.swaps ? 0xa5a5UL : c.held2);
		}
	}
}

const struct ktest_case locking_cases[] = {
	KTEST_CASE(exclusive_atomics),
	KTEST_CASE(lse_atomics),
	KTEST_CASE(spinlock_forms),
	KTEST_CASE(rwlock_forms),
	KTEST_CASE(counts),
	KTEST_CASE(pair_swaps),
	{},
};

} // namespace

KTEST_SUITE(locking, locking_cases);
