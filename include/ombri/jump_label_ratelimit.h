/* Deferred static keys: the last reference is dropped a set time after it was given back,
 * so that a key switched on and off in quick succession is rewritten at most once per
 * that time. */
#ifndef OMBRI_JUMP_LABEL_RATELIMIT_H
#define OMBRI_JUMP_LABEL_RATELIMIT_H

#include <ombri/workqueue.h>
#include <ombri/jump_label.h>

struct static_key_deferred {
	struct static_key key;
	/* Jiffies between the last decrement and the key going off. */
	unsigned long timeout;
	struct delayed_work work;
};

struct static_key_true_deferred {
	struct static_key_deferred key;
};
struct static_key_false_deferred {
	struct static_key_deferred key;
};

#define DEFINE_STATIC_KEY_DEFERRED_TRUE(name, rl) \
	struct static_key_true_deferred name = { { STATIC_KEY_INIT_TRUE, (rl), {} } }
#define DEFINE_STATIC_KEY_DEFERRED_FALSE(name, rl) \
	struct static_key_false_deferred name = { { STATIC_KEY_INIT_FALSE, (rl), {} } }

__BEGIN_DECLS
void __static_key_slow_dec_deferred(struct static_key *key, struct delayed_work *work, unsigned long timeout);
void __static_key_deferred_flush(void *key, struct delayed_work *work);
void jump_label_rate_limit(struct static_key_deferred *key, unsigned long rl);
void jump_label_update_timeout(struct work_struct *work);
__END_DECLS

static inline void static_key_slow_dec_deferred(struct static_key_deferred *key)
{
	__static_key_slow_dec_deferred(&key->key, &key->work, key->timeout);
}
static inline void static_key_deferred_flush(struct static_key_deferred *key)
{
	__static_key_deferred_flush(key, &key->work);
}

#define static_branch_deferred_inc(x) static_branch_inc(&(x)->key)
#define static_branch_slow_dec_deferred(x) __static_key_slow_dec_deferred(&(x)->key.key, &(x)->key.work, (x)->key.timeout)
#define static_branch_deferred_flush(x) __static_key_deferred_flush((x), &(x)->key.work)

#endif
