// What the key service's files share with each other and with its host tests.
#pragma once

#include <ombri/key-type.h>
#include <ombri/key.h>

extern "C" {

extern struct rb_root key_serial_index;
extern spinlock_t key_serial_spin;
extern struct rb_root key_owner_index;
extern spinlock_t key_owner_spin;
extern struct key_user root_key_owner;
extern struct list_head key_type_list;
extern struct rw_semaphore key_type_rwsem;
extern struct mutex key_build_mutex;
extern struct kmem_cache *key_jar;

struct key_user *key_owner_get(kuid_t uid);
void key_owner_put(struct key_user *user);
void key_set_index_key(struct keyring_index_key *index_key);
struct assoc_array_edit;
int key_instantiate_held(struct key *key, struct key_preparsed_payload *prep, struct key *keyring,
			 struct key *authkey, struct assoc_array_edit **edit);

// Keyring searches.
#define KEYRING_FIND_NO_STATE_CHECK 0x01
#define KEYRING_FIND_STATE_CHECK 0x02
#define KEYRING_FIND_NO_TIME_UPDATE 0x04
#define KEYRING_FIND_NO_PERM_CHECK 0x08
#define KEYRING_FIND_DEPTH_CHECK 0x10
#define KEYRING_FIND_SKIP_EXPIRED 0x20
#define KEYRING_FIND_NESTED 0x40

struct keyring_find_context {
	struct keyring_index_key index_key;
	const struct cred *cred;
	struct key_match_data match_data;
	unsigned flags;
	int (*iterator)(const void *object, void *iterator_data);
	int skipped_ret;
	bool possessed;
	key_ref_t result;
	time64_t now;
};

bool key_default_cmp(const struct key *key, const struct key_match_data *match_data);
key_ref_t keyring_find_rcu(key_ref_t keyring_ref, struct keyring_find_context *ctx);
int key_link_mutex(struct key *keyring, const struct keyring_index_key *index_key);
int key_link_prepare(struct key *keyring, const struct keyring_index_key *index_key,
		     struct assoc_array_edit **edit_out);
void key_link_apply(struct key *key, struct assoc_array_edit **edit);
void key_link_finish(struct key *keyring, const struct keyring_index_key *index_key,
		     struct assoc_array_edit *edit);
struct key *key_find_for_update(key_ref_t keyring_ref, const struct keyring_index_key *index_key);
void keyring_collect(struct key *keyring, time64_t limit);
void keyring_restriction_collect(struct key *keyring, const struct key_type *dead_type);

// The proc files' walks.
struct seq_operations;
extern const struct seq_operations proc_keys_ops;
extern const struct seq_operations proc_key_users_ops;

// The collector.
#define KEY_COLLECT_EXPIRED 0
#define KEY_COLLECT_TYPE 1
#define KEY_COLLECT_TYPE_BUSY 2
extern unsigned long key_collect_flags;
extern time64_t key_collect_next_time;
extern struct work_struct key_collect_work;
void key_collect_schedule(time64_t gc_at);
void key_collect_schedule_links(void);
void key_collect_type(struct key_type *ktype);
void key_collect_work_fn(struct work_struct *work);

// The owner's limits: root's for uid 0.
static inline unsigned key_owner_max_keys(kuid_t uid)
{
	return uid_eq(uid, GLOBAL_ROOT_UID) ? key_limit_root_keys : key_limit_keys;
}
static inline unsigned key_owner_max_bytes(kuid_t uid)
{
	return uid_eq(uid, GLOBAL_ROOT_UID) ? key_limit_root_bytes : key_limit_bytes;
}

#ifdef OMBRI_HOST
// Tests choose where serial numbers start and what the index hash of a description is.
extern key_serial_t (*key_serial_start_hook)(void);
extern bool (*key_hash_hook)(const struct keyring_index_key *index_key, unsigned long *hash);
#endif
}
