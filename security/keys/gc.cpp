// The key collector: one work item on the system workqueue that erases keys nobody holds,
// reaps links to expired, revoked and invalidated keys once their grace delay is over, and
// takes a dying key type's keys apart in three passes (mark dead, drop links, destroy).
#include "internal.h"

#include <ombri/jiffies.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>
#include <ombri/wait_bit.h>
#include <ombri/workqueue.h>

// Destroys keys in the background, so that dropping a reference only has to queue work. Requests
// set bits in key_collect_flags, arm the timer or just queue the work item; key_collect_work_fn
// then walks the serial tree, moves unreferenced keys to a private list and destroys them after an
// RCU grace period. The passes over a dying type carry their progress from run to run in
// key_collect_state, while key_collect_type sleeps until the last one is done.
unsigned key_collect_delay = 300;
unsigned long key_collect_flags;
time64_t key_collect_next_time = TIME64_MAX;
DECLARE_WORK(key_collect_work, key_collect_work_fn);

namespace {

struct key_type *key_collect_dead_type;
struct timer_list key_collect_timer;
bool key_collect_timer_ready;

// The pass state kept between runs of the work item.
enum : u8 {
	REAP_AGAIN = 0x01,
	REAPING_LINKS = 0x02,
	SET_TIMER = 0x04,
	REAPING_DEAD_1 = 0x10,
	REAPING_DEAD_2 = 0x20,
	REAPING_DEAD_3 = 0x40,
	FOUND_DEAD_KEY = 0x80,
};
u8 key_collect_state;

void key_collect_timer_fn(struct timer_list *)
{
	// A target left in the past would make later requests look too late to arm the timer, so it is
	// reset first.
	key_collect_next_time = TIME64_MAX;
	set_bit(KEY_COLLECT_EXPIRED, &key_collect_flags);
	schedule_work(&key_collect_work);
}

DEFINE_SPINLOCK(key_collect_timer_lock);

void key_destroy_graveyard(struct list_head *keys)
{
	while (!list_empty(keys)) {
		struct key *key = list_entry(keys->next, struct key, graveyard_link);
		short state = key->state;

		list_del(&key->graveyard_link);
		// Only a positive key has a payload for its type to destroy. A key that went through pass
		// 3 has key_type_dead, which has no destroy, so its payload is not destroyed twice.
		if (state == KEY_IS_POSITIVE && key->type->destroy)
			key->type->destroy(key);
		security_key_free(key);
		if (test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
			spin_lock(&key->user->lock);
			key->user->quota_keys--;
			key->user->quota_bytes -= key->quotalen;
			spin_unlock(&key->user->lock);
		}
		atomic_dec(&key->user->nr_keys);
		if (state != KEY_IS_UNINSTANTIATED)
			atomic_dec(&key->user->nr_instantiated);
		// The owner is released after its counters are updated, since this may free it.
		key_owner_put(key->user);
		key_put_tag(key->domain_tag);
		kfree(key->description);
		memset(key, 0, sizeof(*key));
		kmem_cache_free(key_jar, key);
	}
}

} // namespace

void key_collect_schedule(time64_t gc_at)
{
	time64_t now = ktime_get_real_seconds();

	if (gc_at <= now || test_bit(KEY_COLLECT_TYPE, &key_collect_flags)) {
		schedule_work(&key_collect_work);
		return;
	}
	spin_lock(&key_collect_timer_lock);
	if (!key_collect_timer_ready) {
		timer_setup(&key_collect_timer, key_collect_timer_fn, 0);
		key_collect_timer_ready = true;
	}
	// A pending timer is only moved earlier: with 1300 pending, 1200 rearms it and 1500 changes
	// nothing.
	if (gc_at < key_collect_next_time) {
		key_collect_next_time = gc_at;
		mod_timer(&key_collect_timer, jiffies + (unsigned long)(gc_at - now) * HZ);
	}
	spin_unlock(&key_collect_timer_lock);
}

void key_collect_schedule_links(void)
{
	set_bit(KEY_COLLECT_EXPIRED, &key_collect_flags);
	schedule_work(&key_collect_work);
}

void key_collect_type(struct key_type *ktype)
{
	key_collect_dead_type = ktype;
	// BUSY goes up before TYPE: a run that sees TYPE may clear BUSY at its end, and setting it
	// after that would leave the wait below without a wake-up.
	set_bit(KEY_COLLECT_TYPE_BUSY, &key_collect_flags);
	set_bit(KEY_COLLECT_TYPE, &key_collect_flags);
	schedule_work(&key_collect_work);
	wait_on_bit(&key_collect_flags, KEY_COLLECT_TYPE_BUSY, TASK_UNINTERRUPTIBLE);
	key_collect_dead_type = nullptr;
}

void key_collect_work_fn(struct work_struct *)
{
	LIST_HEAD(graveyard);
	time64_t now = ktime_get_real_seconds();
	// With now at 10000 and a delay of 300 the limit is 9700: a key that expired at 9650 has had
	// its grace time, one that expired at 9800 has not.
	time64_t limit = now > (time64_t)key_collect_delay ? now - key_collect_delay : key_collect_delay;
	time64_t new_timer = TIME64_MAX;
	struct key_type *dead = key_collect_dead_type;
	// The shift moves on to the next pass: 0x10 becomes 0x20 and 0x20 becomes 0x40. Pass 3 is
	// masked out, so the sequence ends after it.
	u8 state = (key_collect_state & (REAPING_DEAD_1 | REAPING_DEAD_2)) << 1;
	struct rb_node *cursor;

	if (test_and_clear_bit(KEY_COLLECT_EXPIRED, &key_collect_flags))
		state |= REAPING_LINKS | SET_TIMER;
	if (test_and_clear_bit(KEY_COLLECT_TYPE, &key_collect_flags))
		state |= REAPING_DEAD_1;

	spin_lock(&key_serial_spin);
	cursor = rb_first(&key_serial_index);
	while (cursor) {
		struct key *key = rb_entry(cursor, struct key, serial_node);
		cursor = rb_next(cursor);

		if (refcount_read(&key->usage) == 0) {
			// Only this work removes nodes, so the cursor stays good while unlocked.
			rb_erase(&key->serial_node, &key_serial_index);
			spin_unlock(&key_serial_spin);
			list_add_tail(&key->graveyard_link, &graveyard);
			state |= REAP_AGAIN;
			cond_resched();
			spin_lock(&key_serial_spin);
			continue;
		}
		if ((state & REAPING_DEAD_1) && key->type == dead) {
			state |= FOUND_DEAD_KEY;
			set_bit(KEY_FLAG_DEAD, &key->flags);
			key->perm = 0;
			continue;
		}
		if ((state & REAPING_DEAD_1) && key->type == &key_type_keyring && key->restrict_link) {
			spin_unlock(&key_serial_spin);
			keyring_restriction_collect(key, dead);
			spin_lock(&key_serial_spin);
		}
		// Finds the earliest expiry still to be handled. A key without a timeout has expiry 0,
		// which is never above limit.
		if ((state & SET_TIMER) && key->expiry > limit && key->expiry < new_timer)
			new_timer = key->expiry;
		if ((state & REAPING_DEAD_2) && key->type == dead)
			state |= FOUND_DEAD_KEY;
		if ((state & (REAPING_LINKS | REAPING_DEAD_2)) && key->type == &key_type_keyring) {
			spin_unlock(&key_serial_spin);
			keyring_collect(key, limit);
			spin_lock(&key_serial_spin);
		}
		if ((state & REAPING_DEAD_3) && key->type == dead) {
			spin_unlock(&key_serial_spin);
			// Writers of the key are shut out while its type is swapped and its payload destroyed.
			down_write(&key->sem);
			key->type = &key_type_dead;
			if (dead->destroy)
				dead->destroy(key);
			memset(&key->payload, 0xbd, sizeof(key->payload));
			up_write(&key->sem);
			spin_lock(&key_serial_spin);
		}
		if (spin_is_contended(&key_serial_spin) || need_resched()) {
			spin_unlock(&key_serial_spin);
			cond_resched();
			spin_lock(&key_serial_spin);
		}
	}
	spin_unlock(&key_serial_spin);

	if ((state & SET_TIMER) && new_timer != TIME64_MAX)
		key_collect_schedule(new_timer + key_collect_delay);

	// Readers may still be looking at payloads under RCU.
	if ((state & REAPING_DEAD_2) || !list_empty(&graveyard)) {
		// Pass 2 waits even with an empty graveyard, because pass 3 destroys payloads that readers
		// may have reached through links dropped just now.
		synchronize_rcu();
		key_destroy_graveyard(&graveyard);
	}

	if (state & (REAPING_DEAD_1 | REAPING_DEAD_2)) {
		if (!(state & FOUND_DEAD_KEY)) {
			// No key of the dying type is left: skip straight to the last pass.
			state &= ~(REAPING_DEAD_1 | REAPING_DEAD_2);
			state |= REAPING_DEAD_3;
		} else {
			// Keys of the type were found, so another run is queued to take the next pass.
			state |= REAP_AGAIN;
		}
	}
	key_collect_state = state;
	if (state & REAPING_DEAD_3) {
		// The changes to the keys must be visible before the waiter sees BUSY cleared and goes on
		// to give up the type.
		smp_mb();
		clear_bit(KEY_COLLECT_TYPE_BUSY, &key_collect_flags);
		wake_up_bit(&key_collect_flags, KEY_COLLECT_TYPE_BUSY);
	}
	if (state & REAP_AGAIN)
		schedule_work(&key_collect_work);
}
