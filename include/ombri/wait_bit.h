/* Waiting for a bit in a word, or for a variable, to change, on one of 256 shared hashed
 * queues instead of a queue of one's own. Unrelated words share queues, so the wake
 * functions compare keys. */
#ifndef OMBRI_WAIT_BIT_H
#define OMBRI_WAIT_BIT_H

#include <ombri/bitops.h>
#include <ombri/wait.h>

/* Identifies what a waiter sleeps on. Since unrelated words hash to the same queue, a wake-up has
   to match the key and not just find the queue. */
struct wait_bit_key {
	void *flags;          /* the word */
	int bit_nr;           /* -1 for a variable wait */
	unsigned long timeout; /* jiffies, for the timed bit waits */
};

/* Lives in the waiter's stack frame in ___wait_var_event, so it must be off the queue before that
   frame ends: finish_wait unhooks it, or the signal path has already done so. */
struct wait_bit_queue_entry {
	struct wait_bit_key key;
	struct wait_queue_entry wq_entry;
};

#define __WAIT_BIT_KEY_INITIALIZER(word, bit) { (word), (bit), 0 }

/* The sleeping step of a bit wait, passed in so that plain, I/O and timed sleeps can share the
   same out-of-line code. */
typedef int wait_bit_action_f(struct wait_bit_key *key, int mode);

__BEGIN_DECLS
void wait_bit_init(void);
struct wait_queue_head *bit_waitqueue(void *word, int bit);
struct wait_queue_head *__var_waitqueue(void *p);
void __wake_up_bit(struct wait_queue_head *wq_head, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_var(void *var);
void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags);
int __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		  wait_bit_action_f *action, unsigned int mode);
int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		       wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
				    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key);
int var_entry_wake(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key);
int bit_wait(struct wait_bit_key *key, int mode);
int bit_wait_io(struct wait_bit_key *key, int mode);
int bit_wait_timeout(struct wait_bit_key *key, int mode);
int bit_wait_io_timeout(struct wait_bit_key *key, int mode);
__END_DECLS

static inline bool wait_bit_test(const unsigned long *word, int bit)
{
	/* The acquire load pairs with the release in clear_and_wake_up_bit: whoever sees the bit clear
	   also sees what was written before it was cleared. With 64-bit longs, bit 70 is bit 6 of
	   word[1]. */
	return (__atomic_load_n(&word[bit / BITS_PER_LONG], __ATOMIC_ACQUIRE) >> (bit % BITS_PER_LONG)) & 1;
}

static inline int wait_on_bit(unsigned long *word, int bit, unsigned int mode)
{
	if (!wait_bit_test(word, bit))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}
static inline int wait_on_bit_io(unsigned long *word, int bit, unsigned int mode)
{
	if (!wait_bit_test(word, bit))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}
/* A bit that is already clear gives 0 whatever the timeout, even 0. */
static inline int wait_on_bit_timeout(unsigned long *word, int bit, unsigned int mode, unsigned long timeout)
{
	if (!wait_bit_test(word, bit))
		return 0;
	return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}
static inline int wait_on_bit_action(unsigned long *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	if (!wait_bit_test(word, bit))
		return 0;
	return out_of_line_wait_on_bit(word, bit, action, mode);
}
static inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned int mode)
{
	/* The old value decides: 0 means the bit was clear and this caller has just set it, so it now
	   holds the bit; otherwise another holder must clear it first. */
	if (!test_and_set_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}
static inline int wait_on_bit_lock_io(unsigned long *word, int bit, unsigned int mode)
{
	if (!test_and_set_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait_io, mode);
}
static inline int wait_on_bit_lock_action(unsigned long *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	if (!test_and_set_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, action, mode);
}

/* Takes the bit before the word, the reverse of the waiting functions. */
static inline void clear_and_wake_up_bit(int bit, unsigned long *word)
{
	__atomic_fetch_and(&word[bit / BITS_PER_LONG], ~(1UL << (bit % BITS_PER_LONG)), __ATOMIC_RELEASE);
	/* Orders the clearing before the wake-up's look at the queue. Otherwise the waker could find
	   no waiter while a task queueing itself still saw the bit set and slept on. */
	smp_mb__after_atomic();
	wake_up_bit(word, bit);
}

/* Uses var only as an address to choose the queue and fill the key, so wakers must pass the same
   address to wake_up_var. The condition is evaluated again on every pass. */
#define ___wait_var_event(var, condition, state, exclusive, ret, cmd) ({ \
	struct wait_queue_head *__wq_head = __var_waitqueue(var); \
	struct wait_bit_queue_entry __wbq_entry; \
	init_wait_var_entry(&__wbq_entry, var, (exclusive) ? WQ_FLAG_EXCLUSIVE : 0); \
	___wait_loop(prepare_to_wait_event(__wq_head, &__wbq_entry.wq_entry, state), \
		     finish_wait(__wq_head, &__wbq_entry.wq_entry), condition, state, ret, cmd); })

#define wait_var_event(var, condition) do { \
	if (condition) \
		break; \
	(void)___wait_var_event(var, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule()); \
} while (0)
/* The loop tests the condition before the signal result, so a condition that holds wins and gives
   0. */
#define wait_var_event_killable(var, condition) ({ \
	int __ret = 0; \
	if (!(condition)) \
		__ret = (int)___wait_var_event(var, condition, TASK_KILLABLE, 0, 0, schedule()); \
	__ret; })
#define wait_var_event_interruptible(var, condition) ({ \
	int __ret = 0; \
	if (!(condition)) \
		__ret = (int)___wait_var_event(var, condition, TASK_INTERRUPTIBLE, 0, 0, schedule()); \
	__ret; })
/* Gives the jiffies left, or 0 if time ran out with the condition still false. With timeout 100, a
   condition met with 40 left gives 40; met just as time runs out, it gives 1. */
#define wait_var_event_timeout(var, condition, timeout) ({ \
	long __ret = timeout; \
	if (!___wait_cond_timeout(condition)) \
		__ret = ___wait_var_event(var, ___wait_cond_timeout(condition), TASK_UNINTERRUPTIBLE, 0, timeout, \
					  __ret = schedule_timeout(__ret)); \
	__ret; })

#endif
