/* Static branches: conditions that change once or rarely, tested on hot paths.
 *
 * PLACEHOLDER: a flag read with acquire ordering under the final names, until code patching
 * lands (that work turns the test into a patched branch). Switching a key off with release
 * ordering keeps what was written before the switch visible to a reader that sees it off. */
#ifndef OMBRI_JUMP_LABEL_H
#define OMBRI_JUMP_LABEL_H

#include <ombri/types.h>

struct static_key {
	int enabled;
};
struct static_key_true {
	struct static_key key;
};
struct static_key_false {
	struct static_key key;
};

#define STATIC_KEY_TRUE_INIT { { 1 } }
#define STATIC_KEY_FALSE_INIT { { 0 } }
#define DEFINE_STATIC_KEY_TRUE(name) struct static_key_true name = STATIC_KEY_TRUE_INIT
#define DEFINE_STATIC_KEY_FALSE(name) struct static_key_false name = STATIC_KEY_FALSE_INIT

#define static_key_enabled(k) (__atomic_load_n(&(k)->key.enabled, __ATOMIC_ACQUIRE) > 0)
#define static_branch_likely(k) likely(static_key_enabled(k))
#define static_branch_unlikely(k) unlikely(static_key_enabled(k))
#define static_branch_enable(k) __atomic_store_n(&(k)->key.enabled, 1, __ATOMIC_RELEASE)
#define static_branch_disable(k) __atomic_store_n(&(k)->key.enabled, 0, __ATOMIC_RELEASE)

/* The plain key, counted: on while the count is above zero. */
#define STATIC_KEY_INIT_FALSE { 0 }
static inline int static_key_count(struct static_key *key)
{
	return __atomic_load_n(&key->enabled, __ATOMIC_ACQUIRE);
}
static inline bool static_key_false(struct static_key *key)
{
	return __builtin_expect(static_key_count(key) > 0, 0);
}
static inline void static_key_slow_inc_cpuslocked(struct static_key *key)
{
	__atomic_add_fetch(&key->enabled, 1, __ATOMIC_RELEASE);
}
static inline void static_key_slow_inc(struct static_key *key) { static_key_slow_inc_cpuslocked(key); }
static inline void static_key_slow_dec(struct static_key *key)
{
	__atomic_sub_fetch(&key->enabled, 1, __ATOMIC_RELEASE);
}

#endif
