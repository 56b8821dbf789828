// What the key service's files share with each other and with its host tests.
#pragma once

#include <ombri/key-type.h>
#include <ombri/key.h>
#include <ombri/task_work.h>

extern "C" {

// Ties the key service together around shared state: a tree of keys by serial and a tree of
// owners, each under its own spinlock, and the list of key types under key_type_rwsem. A link is
// made by calling key_link_mutex, key_link_prepare, key_link_apply and key_link_finish in that
// order, with one edit pointer handed along. Searches carry their input and result in a
// keyring_find_context. The collector is driven through its flag bits and schedule functions, and
// the keyctl_ functions take ids and user pointers from the system-call entries.
extern struct rb_root key_serial_index;
// Guards the serial tree. A key without references stays there until the collector erases it, so a
// lookup under this lock must use refcount_inc_not_zero.
extern spinlock_t key_serial_spin;
extern struct rb_root key_owner_index;
// Guards the owner tree and the drop of an owner's last reference; the quota counters have the
// owner's own lock.
extern spinlock_t key_owner_spin;
extern struct key_user root_key_owner;
extern struct list_head key_type_list;
// Held for reading from a successful key_type_lookup until key_type_put, which keeps the type
// registered meanwhile.
extern struct rw_semaphore key_type_rwsem;
// Serialises the step out of the uninstantiated state, so that only one caller can instantiate or
// reject a key.
extern struct mutex key_build_mutex;
extern struct kmem_cache *key_jar;

struct key_user *key_owner_get(kuid_t uid);
void key_owner_put(struct key_user *user);
// Needs type, description and desc_len filled in. A null domain_tag is replaced before the hash is
// made.
void key_set_index_key(struct keyring_index_key *index_key);
struct assoc_array_edit;
// With a keyring given, edit must come from key_link_prepare and the keyring must still be held
// through key_link_mutex. Returns -EBUSY when the key has already left the uninstantiated state.
int key_instantiate_held(struct key *key, struct key_preparsed_payload *prep, struct key *keyring,
			 struct key *authkey, struct assoc_array_edit **edit);

// Keyring searches.
#define KEYRING_FIND_NO_STATE_CHECK 0x01
// These values are single bits and can be combined: 0x02 with 0x10 gives 0x12.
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
// Matches the one key that raw_data points at.
bool key_is_target(const struct key *key, const struct key_match_data *match_data);
key_ref_t keyring_find_rcu(key_ref_t keyring_ref, struct keyring_find_context *ctx);
// When this fails, callers skip key_link_finish; once it has succeeded they call key_link_finish
// on every path, even if key_link_prepare fails.
int key_link_mutex(struct key *keyring, const struct keyring_index_key *index_key);
int key_link_prepare(struct key *keyring, const struct keyring_index_key *index_key,
		     struct assoc_array_edit **edit_out);
// Returns nothing, so whatever may fail has to be settled in key_link_prepare: by now the key is
// already marked instantiated or rejected.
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
// These are bit numbers for set_bit and test_bit, not masks: number 1 stands for mask 0x02.
#define KEY_COLLECT_TYPE 1
#define KEY_COLLECT_TYPE_BUSY 2
extern unsigned long key_collect_flags;
// TIME64_MAX means that no timer is pending, so every real time counts as earlier.
extern time64_t key_collect_next_time;
extern struct work_struct key_collect_work;
// gc_at is absolute, in real-time seconds, and callers add the grace delay themselves: an expiry
// of 1000 with a delay of 300 is passed as 1300.
void key_collect_schedule(time64_t gc_at);
void key_collect_schedule_links(void);
// Sleeps until the passes are finished. Calls must not overlap, since one variable holds the dying
// type.
void key_collect_type(struct key_type *ktype);
void key_collect_work_fn(struct work_struct *work);

// The owner's limits: root's for uid 0.
static inline unsigned key_owner_max_keys(kuid_t uid)
{
	// The limit is read at each check, so a changed value applies from the next one. By default
	// uid 0 may have 1000000 keys and uid 1000 may have 200.
	return uid_eq(uid, GLOBAL_ROOT_UID) ? key_limit_root_keys : key_limit_keys;
}
static inline unsigned key_owner_max_bytes(kuid_t uid)
{
	return uid_eq(uid, GLOBAL_ROOT_UID) ? key_limit_root_bytes : key_limit_bytes;
}

#ifdef OMBRI_HOST
// Tests choose where serial numbers start and what the index hash of a description is.
extern key_serial_t (*key_serial_start_hook)(void);
// Runs before the low four bits are adjusted, so a hash chosen by a test still keeps keyrings
// apart from other keys.
extern bool (*key_hash_hook)(const struct keyring_index_key *index_key, unsigned long *hash);
#endif
}

extern "C" {

#ifndef __user
#define __user
#endif
struct keyctl_pkey_query;
struct keyctl_pkey_params;

// How lookup_user_key treats what it finds.
#define KEY_FIND_CREATE 0x01
#define KEY_FIND_PARTIAL 0x02
#define KEY_FIND_FOR_UNLINK 0x04

// The limits of what user space hands the key calls.
#define KEY_DESC_LIMIT 4096
#define KEY_TYPE_NAME_LIMIT 32
#define KEY_PAYLOAD_LIMIT (1024 * 1024)
#define KEY_CALLOUT_LIMIT 4096

key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, unsigned need_perm);
int user_keyrings_get(struct key **_user_keyring, struct key **_user_session_keyring);
int install_thread_keyring_to_cred(struct cred *new_);
int cred_install_process_keyring(struct cred *new_);
int cred_install_session_keyring(struct cred *cred, struct key *keyring);
int key_install_thread_keyring(void);
int key_install_process_keyring(void);
long session_keyring_join(const char *name);
key_ref_t cred_keyrings_find_rcu(struct keyring_find_context *ctx);
key_ref_t process_keyrings_find_rcu(struct keyring_find_context *ctx);
bool key_possessed_by_cred(const struct cred *cred, struct key *key);

// The parent's pending session keyring from session-to-parent, run as its task work.
struct key_session_change {
	struct callback_head work;
	struct cred *cred;
};
void key_change_session_keyring(struct callback_head *twork);

// Request-key construction.
struct key *request_key_auth_new(struct key *target, const char *op, const void *callout_info,
				 size_t callout_len, struct key *dest_keyring);
struct key *key_find_auth_key(key_serial_t target_id);
struct key *request_key_and_link(struct key_type *type, const char *description, struct key_tag *domain_tag,
				 const void *callout_info, size_t callout_len, void *aux,
				 struct key *dest_keyring, unsigned long flags);
extern unsigned key_negative_timeout;

// The keyctl commands shared by both system-call entries.
struct iov_iter;
long keyctl_get_keyring_id(key_serial_t id, int create);
long keyctl_join_session_keyring(const char __user *_name);
long keyctl_update_key(key_serial_t id, const void __user *_payload, size_t plen);
long keyctl_revoke_key(key_serial_t id);
long keyctl_keyring_clear(key_serial_t ringid);
long keyctl_keyring_link(key_serial_t id, key_serial_t ringid);
long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid);
long keyctl_keyring_move(key_serial_t id, key_serial_t from_ringid, key_serial_t to_ringid,
			 unsigned int flags);
long keyctl_describe_key(key_serial_t id, char __user *buffer, size_t buflen);
long keyctl_keyring_search(key_serial_t ringid, const char __user *_type, const char __user *_description,
			   key_serial_t destringid);
long keyctl_read_key(key_serial_t keyid, char __user *buffer, size_t buflen);
long keyctl_chown_key(key_serial_t id, uid_t user, gid_t group);
long keyctl_setperm_key(key_serial_t id, key_perm_t perm);
long keyctl_instantiate_key(key_serial_t id, const void __user *_payload, size_t plen, key_serial_t ringid);
// The payload vector in its 64-bit or (compat) 32-bit layout.
long keyctl_instantiate_key_iov(key_serial_t id, const void __user *_payload_iov, unsigned ioc, key_serial_t ringid,
				bool compat);
long keyctl_instantiate_key_common(key_serial_t id, struct iov_iter *from, key_serial_t ringid);
long keyctl_negate_key(key_serial_t id, unsigned timeout, key_serial_t ringid);
long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid);
long keyctl_set_reqkey_keyring(int reqkey_defl);
long keyctl_set_timeout(key_serial_t id, unsigned timeout);
long keyctl_assume_authority(key_serial_t id);
long keyctl_get_security(key_serial_t keyid, char __user *buffer, size_t buflen);
long keyctl_session_to_parent(void);
long keyctl_invalidate_key(key_serial_t id);
long keyctl_restrict_keyring(key_serial_t id, const char __user *_type, const char __user *_restriction);
long keyctl_capabilities(unsigned char __user *_buffer, size_t buflen);
long keyctl_pkey_query(key_serial_t id, const char __user *_info, struct keyctl_pkey_query __user *_res);
// op tells encryption, decryption and signing apart; the compat entry passes its keyctl option for
// it.
long keyctl_pkey_e_d_s(int op, const struct keyctl_pkey_params __user *_params, const char __user *_info,
		       const void __user *_in, void __user *_out);
long keyctl_pkey_verify(const struct keyctl_pkey_params __user *_params, const char __user *_info,
			const void __user *_in, const void __user *_in2);
}
