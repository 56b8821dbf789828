// Bit and variable waits on the shared hashed queues.
#include <ombri/wait_bit.h>
#include <ombri/bitops.h>
#include <ombri/hash.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>

namespace {
// Lets tasks sleep until a bit clears or a variable changes, without a wait queue in each object.
// An address, joined with the bit number for bit waits, hashes to one of a fixed set of shared
// queues, so unrelated waiters can meet on one queue and the wake functions compare keys to tell
// them apart. A bit waiter queues itself, tests the bit, sleeps through an action callback and
// tests again; the lock form also claims the bit.
constexpr unsigned int WAIT_TABLE_BITS = 8;
constexpr unsigned int WAIT_TABLE_SIZE = 1U << WAIT_TABLE_BITS;

// The table is usable before anything at boot runs: each head is built empty at compile
// time, its list pointing at itself.
struct wait_table {
	struct wait_queue_head q[WAIT_TABLE_SIZE];
};
// Declared ahead of its definition because the initialiser needs the addresses of its own
// elements.
extern wait_table bit_wait_heads;

template <unsigned... I> struct index_seq {};
// Counts down while prepending: 3 becomes <2, 2>, then <1, 1, 2>, then <0, 0, 1, 2>, whose type is
// index_seq<0, 1, 2>.
template <unsigned N, unsigned... I> struct make_index_seq : make_index_seq<N - 1, N - 1, I...> {};
template <unsigned... I> struct make_index_seq<0, I...> {
	using type = index_seq<I...>;
};

template <unsigned... I> constexpr wait_table make_wait_table(index_seq<I...>)
{
	return wait_table{{__WAIT_QUEUE_HEAD_INITIALIZER(bit_wait_heads.q[I])...}};
}

constinit wait_table bit_wait_heads = make_wait_table(make_index_seq<WAIT_TABLE_SIZE>::type{});
struct wait_queue_head *const bit_wait_table = bit_wait_heads.q;

// The signal rule of prepare_to_wait_event, turned into the actions' error.
int action_result(int mode)
{
	return signal_pending_state(mode, current) ? -EINTR : 0;
}
} // namespace

// Empties the heads again, so it must not run while a task is queued on one.
void wait_bit_init(void)
{
	for (unsigned int i = 0; i < WAIT_TABLE_SIZE; i++)
		init_waitqueue_head(bit_wait_table + i);
}

struct wait_queue_head *bit_waitqueue(void *word, int bit)
{
	const int shift = BITS_PER_LONG == 32 ? 5 : 6;
	// The shift frees the low bits for the bit number: with 64-bit longs, word 0x1000 and bit 3
	// give 0x40003.
	unsigned long val = (unsigned long)word << shift | (unsigned long)bit;
	return bit_wait_table + hash_long(val, WAIT_TABLE_BITS);
}

struct wait_queue_head *__var_waitqueue(void *p)
{
	return bit_wait_table + hash_long((unsigned long)p, WAIT_TABLE_BITS);
}

// Returning 0 for another key, or for a bit that is set again, leaves the entry queued and does
// not use up the exclusive budget in wake_up_walk.
int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *arg)
{
	auto *key = static_cast<struct wait_bit_key *>(arg);
	auto *wait_bit = container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);
	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
	    wait_bit_test(static_cast<unsigned long *>(key->flags), key->bit_nr))
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

// There is no bit to test here, so a matching key is enough and the woken task has to recheck its
// own condition.
int var_entry_wake(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *arg)
{
	auto *key = static_cast<struct wait_bit_key *>(arg);
	auto *wbq_entry = container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);
	if (wbq_entry->key.flags != key->flags || wbq_entry->key.bit_nr != key->bit_nr)
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

void __wake_up_bit(struct wait_queue_head *wq_head, void *word, int bit)
{
	struct wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(word, bit);
	// The caller's barrier orders its bit change before this look at the queue.
	if (waitqueue_active(wq_head))
		__wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

// The bit number -1 must match the one init_wait_var_entry stores, or var_entry_wake rejects the
// key.
void wake_up_var(void *var) { __wake_up_bit(__var_waitqueue(var), var, -1); }

void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags)
{
	wbq_entry->key.flags = var;
	wbq_entry->key.bit_nr = -1;
	wbq_entry->key.timeout = 0;
	wbq_entry->wq_entry.flags = (unsigned int)flags;
	wbq_entry->wq_entry.private_ = current;
	wbq_entry->wq_entry.func = var_entry_wake;
	INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

__sched int __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action,
		  unsigned int mode)
{
	auto *word = static_cast<unsigned long *>(wbq_entry->key.flags);
	int ret = 0;
	do {
		// Queueing and setting the sleep state come before the bit test, so a wake-up between the
		// test and the sleep makes the task runnable again instead of being lost.
		prepare_to_wait(wq_head, &wbq_entry->wq_entry, (int)mode);
		if (wait_bit_test(word, wbq_entry->key.bit_nr))
			ret = (*action)(&wbq_entry->key, (int)mode);
	} while (wait_bit_test(word, wbq_entry->key.bit_nr) && !ret);
	finish_wait(wq_head, &wbq_entry->wq_entry);
	return ret;
}

__sched int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		       wait_bit_action_f *action, unsigned int mode)
{
	auto *word = static_cast<unsigned long *>(wbq_entry->key.flags);
	for (;;) {
		int ret = 0;
		prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, (int)mode);
		if (wait_bit_test(word, wbq_entry->key.bit_nr)) {
			ret = (*action)(&wbq_entry->key, (int)mode);
			// A failed action leaves the queue before the last try, so that it does not
			// take an exclusive wake-up meant for another waiter.
			if (ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
		}
		// The old bit value decides: 0 means this task now holds the bit, and the result is 0 even
		// if the action had failed.
		if (!test_and_set_bit(wbq_entry->key.bit_nr, word)) {
			if (!ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
			return 0;
		}
		if (ret)
			return ret;
	}
}

__sched int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	struct wait_bit_queue_entry wq_entry;
	wq_entry.key = __WAIT_BIT_KEY_INITIALIZER(word, bit);
	init_wait_entry(&wq_entry.wq_entry, 0);
	wq_entry.wq_entry.func = wake_bit_function;
	return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

__sched int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
				    unsigned long timeout)
{
	struct wait_bit_queue_entry wq_entry;
	wq_entry.key = __WAIT_BIT_KEY_INITIALIZER(word, bit);
	// A fixed deadline keeps repeated sleeps from extending the wait: at jiffies 1000 with timeout
	// 250 it is 1250, and a wake-up at 1100 leaves 150.
	wq_entry.key.timeout = jiffies + timeout;
	init_wait_entry(&wq_entry.wq_entry, 0);
	wq_entry.wq_entry.func = wake_bit_function;
	return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

__sched int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	struct wait_bit_queue_entry wq_entry;
	wq_entry.key = __WAIT_BIT_KEY_INITIALIZER(word, bit);
	init_wait_entry(&wq_entry.wq_entry, 0);
	wq_entry.wq_entry.func = wake_bit_function;
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

__sched int bit_wait(struct wait_bit_key *key, int mode)
{
	(void)key;
	schedule();
	return action_result(mode);
}

__sched int bit_wait_io(struct wait_bit_key *key, int mode)
{
	(void)key;
	io_schedule();
	return action_result(mode);
}

__sched int bit_wait_timeout(struct wait_bit_key *key, int mode)
{
	// One reading serves both the check and the subtraction, so the remaining time stays at least
	// 1 tick even if jiffies moves on between them.
	unsigned long now = jiffies;
	if (time_after_eq(now, key->timeout))
		return -EAGAIN;
	schedule_timeout((long)(key->timeout - now));
	return action_result(mode);
}

int bit_wait_io_timeout(struct wait_bit_key *key, int mode)
{
	unsigned long now = jiffies;
	if (time_after_eq(now, key->timeout))
		return -EAGAIN;
	io_schedule_timeout((long)(key->timeout - now));
	return action_result(mode);
}
