/* Static keys: reference-counted conditions that change rarely and are tested on hot paths.
 *
 * In the image a test site is one instruction, a NOP or a B, listed in __jump_table and
 * rewritten when its key switches, so the hot path reads no memory. The host build has no
 * text to patch: its sites read `enabled` with acquire ordering. A key switched off with
 * release ordering keeps what was written before the switch visible to a reader that sees
 * it off. */
#ifndef OMBRI_JUMP_LABEL_H
#define OMBRI_JUMP_LABEL_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/compiler.h>

struct jump_entry;
struct static_key_mod;

struct static_key {
	/* 0 off, > 0 on with that many references, -1 while being switched on. */
	atomic_t enabled;
	/* The key's first patch site, or its per-module list; the low bits carry the type. */
	union {
		unsigned long type;
		struct jump_entry *entries;
		struct static_key_mod *next;
	};
};

#define JUMP_TYPE_FALSE 0UL
#define JUMP_TYPE_TRUE 1UL
#define JUMP_TYPE_LINKED 2UL
#define JUMP_TYPE_MASK 3UL

enum jump_label_type {
	JUMP_LABEL_NOP = 0,
	JUMP_LABEL_JMP,
};

/* One test site, in the relative form: each field is an offset from its own address. */
struct jump_entry {
	s32 code;
	s32 target;
	long key; /* bit 0: the "likely" form; bit 1: the site lies in init text */
};
static_assert(sizeof(struct jump_entry) == 16, "jump_entry layout");
static_assert(__builtin_offsetof(struct jump_entry, target) == 4, "jump_entry layout");
static_assert(__builtin_offsetof(struct jump_entry, key) == 8, "jump_entry layout");

static inline unsigned long jump_entry_code(const struct jump_entry *e) { return (unsigned long)&e->code + e->code; }
static inline unsigned long jump_entry_target(const struct jump_entry *e) { return (unsigned long)&e->target + e->target; }
static inline struct static_key *jump_entry_key(const struct jump_entry *e)
{
	return (struct static_key *)(((unsigned long)&e->key + e->key) & ~3UL);
}
static inline bool jump_entry_is_branch(const struct jump_entry *e) { return ((unsigned long)&e->key + e->key) & 1UL; }

struct module;
struct static_key_mod {
	struct static_key_mod *next;
	struct jump_entry *entries;
	struct module *mod;
};
static_assert(sizeof(struct static_key_mod) == 24, "static_key_mod layout");

struct static_key_true {
	struct static_key key;
};
struct static_key_false {
	struct static_key key;
};

#define STATIC_KEY_INIT_TRUE { ATOMIC_INIT(1), { JUMP_TYPE_TRUE } }
#define STATIC_KEY_INIT_FALSE { ATOMIC_INIT(0), { JUMP_TYPE_FALSE } }
#define STATIC_KEY_INIT STATIC_KEY_INIT_FALSE
#define STATIC_KEY_TRUE_INIT { STATIC_KEY_INIT_TRUE }
#define STATIC_KEY_FALSE_INIT { STATIC_KEY_INIT_FALSE }

#define DEFINE_STATIC_KEY_TRUE(name) struct static_key_true name = STATIC_KEY_TRUE_INIT
#define DEFINE_STATIC_KEY_FALSE(name) struct static_key_false name = STATIC_KEY_FALSE_INIT
#define DECLARE_STATIC_KEY_TRUE(name) extern struct static_key_true name
#define DECLARE_STATIC_KEY_FALSE(name) extern struct static_key_false name

__BEGIN_DECLS
extern bool static_key_initialized;

int static_key_count(struct static_key *key);
void static_key_slow_inc(struct static_key *key);
void static_key_slow_inc_cpuslocked(struct static_key *key);
void static_key_slow_dec(struct static_key *key);
void static_key_slow_dec_cpuslocked(struct static_key *key);
void static_key_enable(struct static_key *key);
void static_key_enable_cpuslocked(struct static_key *key);
void static_key_disable(struct static_key *key);
void static_key_disable_cpuslocked(struct static_key *key);

void jump_label_init(void);
/* Rewrites one site to a NOP or a branch to its target (the architecture's half). */
void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type);
int jump_label_text_reserved(void *start, void *end);
void jump_label_apply_nops(struct module *mod);
__END_DECLS

static inline bool static_key_test(struct static_key *key)
{
	return atomic_read_acquire(&key->enabled) > 0;
}
static inline bool static_key_false(struct static_key *key) { return __builtin_expect(static_key_test(key), 0); }
static inline bool static_key_true(struct static_key *key) { return __builtin_expect(static_key_test(key), 1); }

#ifdef __cplusplus
/* The key of any of the three key types. */
static inline struct static_key *static_key_of(struct static_key *k) { return k; }
static inline struct static_key *static_key_of(struct static_key_true *k) { return &k->key; }
static inline struct static_key *static_key_of(struct static_key_false *k) { return &k->key; }
#endif

#define static_key_enabled(x) static_key_test(static_key_of(x))

#if defined(OMBRI_IMAGE) && defined(__cplusplus)
#include <asm/jump_label.h>
/* A site's sense (bit 0 of its key field) is the value for which it is compiled as the
 * NOP; the key's switch makes it a branch when the key's state differs from it. A key
 * type that does not say its default takes the forms of a key that starts off, and
 * jump_label_init corrects any site whose key started the other way. */
static __always_inline bool static_branch_likely_(struct static_key_true *k) { return !arch_static_branch(&k->key, true); }
static __always_inline bool static_branch_likely_(struct static_key_false *k) { return !arch_static_branch_jump(&k->key, true); }
template <typename T> static __always_inline bool static_branch_likely_(T *k) { return !arch_static_branch(&k->key, true); }
static __always_inline bool static_branch_unlikely_(struct static_key_true *k) { return arch_static_branch_jump(&k->key, false); }
static __always_inline bool static_branch_unlikely_(struct static_key_false *k) { return arch_static_branch(&k->key, false); }
template <typename T> static __always_inline bool static_branch_unlikely_(T *k) { return arch_static_branch(&k->key, false); }
#define static_key_false(k) unlikely(arch_static_branch((k), false))
#define static_key_true(k) likely(!arch_static_branch((k), true))
#define static_branch_likely(x) likely(static_branch_likely_(x))
#define static_branch_unlikely(x) unlikely(static_branch_unlikely_(x))
#else
#define static_branch_likely(x) likely(static_key_test(&(x)->key))
#define static_branch_unlikely(x) unlikely(static_key_test(&(x)->key))
#endif
#define static_branch_inc(x) static_key_slow_inc(&(x)->key)
#define static_branch_dec(x) static_key_slow_dec(&(x)->key)
#define static_branch_inc_cpuslocked(x) static_key_slow_inc_cpuslocked(&(x)->key)
#define static_branch_dec_cpuslocked(x) static_key_slow_dec_cpuslocked(&(x)->key)
#define static_branch_enable(x) static_key_enable(&(x)->key)
#define static_branch_disable(x) static_key_disable(&(x)->key)
#define static_branch_enable_cpuslocked(x) static_key_enable_cpuslocked(&(x)->key)
#define static_branch_disable_cpuslocked(x) static_key_disable_cpuslocked(&(x)->key)

#endif
