/* Keys kept in the kernel for processes and kernel subsystems: the key object, its owner's
 * quota record, references carrying possession, and the calls other subsystems make. */
#pragma once

#include <ombri/assoc_array.h>
#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/rbtree.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/rwsem.h>
#include <ombri/spinlock.h>
#include <ombri/time64.h>
#include <ombri/types.h>
#include <ombri/uidgid.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef s32 key_serial_t;
typedef u32 key_perm_t;

struct key;
struct key_type;
struct key_restriction;
struct cred;

/* Permission groups, from high byte to low: possessor, owner user, group, other. */
#define KEY_POS_VIEW 0x01000000
#define KEY_POS_READ 0x02000000
#define KEY_POS_WRITE 0x04000000
#define KEY_POS_SEARCH 0x08000000
#define KEY_POS_LINK 0x10000000
#define KEY_POS_SETATTR 0x20000000
#define KEY_POS_ALL 0x3f000000
#define KEY_USR_VIEW 0x00010000
#define KEY_USR_READ 0x00020000
#define KEY_USR_WRITE 0x00040000
#define KEY_USR_SEARCH 0x00080000
#define KEY_USR_LINK 0x00100000
#define KEY_USR_SETATTR 0x00200000
#define KEY_USR_ALL 0x003f0000
#define KEY_GRP_VIEW 0x00000100
#define KEY_GRP_READ 0x00000200
#define KEY_GRP_WRITE 0x00000400
#define KEY_GRP_SEARCH 0x00000800
#define KEY_GRP_LINK 0x00001000
#define KEY_GRP_SETATTR 0x00002000
#define KEY_GRP_ALL 0x00003f00
#define KEY_OTH_VIEW 0x00000001
#define KEY_OTH_READ 0x00000002
#define KEY_OTH_WRITE 0x00000004
#define KEY_OTH_SEARCH 0x00000008
#define KEY_OTH_LINK 0x00000010
#define KEY_OTH_SETATTR 0x00000020
#define KEY_OTH_ALL 0x0000003f
#define KEY_PERM_UNDEF 0xffffffff

/* A domain tag: keys of equal description in different domains are different keys. */
struct key_tag {
	struct rcu_head rcu;
	refcount_t usage;
	bool removed;
};

/* The index of a key in a keyring: the first bytes of the description travel beside its
 * length in one word, so most comparisons never touch the description itself. */
struct keyring_index_key {
	unsigned long hash;
	union {
		struct {
			u16 desc_len;
			char desc[sizeof(long) - 2];
		};
		unsigned long x;
	};
	struct key_type *type;
	struct key_tag *domain_tag;
	const char *description;
};

union key_payload {
	void *rcu_data0;
	void *data[4];
};

/* A possessed reference is the key's address with bit 0 set. */
typedef struct key_ref_opaque *key_ref_t;

static inline key_ref_t make_key_ref(const struct key *key, bool possession)
{
	return (key_ref_t)((unsigned long)key | (possession ? 1UL : 0UL));
}
static inline struct key *key_ref_to_ptr(const key_ref_t key_ref)
{
	return (struct key *)((unsigned long)key_ref & ~1UL);
}
static inline bool is_key_possessed(const key_ref_t key_ref)
{
	return ((unsigned long)key_ref & 1UL) != 0;
}

/* A user's quota record, one per uid that owns keys. */
struct key_user {
	struct rb_node tree_node;
	struct mutex cons_lock;
	spinlock_t lock;
	refcount_t usage;
	atomic_t nr_keys;
	atomic_t nr_instantiated;
	kuid_t uid;
	int quota_keys;
	int quota_bytes;
};

enum key_state {
	KEY_IS_UNINSTANTIATED = 0,
	KEY_IS_POSITIVE = 1,
};

#define KEY_FLAG_DEAD 0
#define KEY_FLAG_REVOKED 1
#define KEY_FLAG_IN_QUOTA 2
#define KEY_FLAG_USER_CONSTRUCT 3
#define KEY_FLAG_ROOT_CAN_CLEAR 4
#define KEY_FLAG_INVALIDATED 5
#define KEY_FLAG_BUILTIN 6
#define KEY_FLAG_ROOT_CAN_INVAL 7
#define KEY_FLAG_KEEP 8
#define KEY_FLAG_UID_KEYRING 9

struct key {
	refcount_t usage;
	key_serial_t serial;
	union {
		struct list_head graveyard_link;
		struct rb_node serial_node;
	};
	struct rw_semaphore sem;
	struct key_user *user;
	void *security;
	union {
		time64_t expiry;
		time64_t revoked_at;
	};
	time64_t last_used_at;
	kuid_t uid;
	kgid_t gid;
	key_perm_t perm;
	unsigned short quotalen;
	unsigned short datalen;
	short state;
	unsigned long flags;
	union {
		struct keyring_index_key index_key;
		struct {
			unsigned long hash;
			unsigned long len_desc;
			struct key_type *type;
			struct key_tag *domain_tag;
			char *description;
		};
	};
	union {
		union key_payload payload;
		struct {
			struct list_head name_link;
			struct assoc_array keys;
		};
	};
	struct key_restriction *restrict_link;
};

/* A keyring's link check. */
typedef int (*key_restrict_link_func_t)(struct key *dest_keyring, const struct key_type *type,
					const union key_payload *payload, struct key *restriction_key);

struct key_restriction {
	key_restrict_link_func_t check;
	struct key *key;
	struct key_type *keytype;
};

#define KEY_ALLOC_IN_QUOTA 0x0000
#define KEY_ALLOC_QUOTA_OVERRUN 0x0001
#define KEY_ALLOC_NOT_IN_QUOTA 0x0002
#define KEY_ALLOC_BUILT_IN 0x0004
#define KEY_ALLOC_BYPASS_RESTRICTION 0x0008
#define KEY_ALLOC_UID_KEYRING 0x0010
#define KEY_ALLOC_SET_KEEP 0x0020

extern struct key_tag key_default_tag;

/* The quota settings ("keys" in the kernel sysctl directory). */
extern unsigned key_limit_keys;
extern unsigned key_limit_bytes;
extern unsigned key_limit_root_keys;
extern unsigned key_limit_root_bytes;
extern unsigned key_collect_delay;

struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid,
		      const struct cred *cred, key_perm_t perm, unsigned long flags,
		      struct key_restriction *restrict_link);
int key_payload_reserve(struct key *key, size_t datalen);
int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
			     struct key *authkey);
int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring,
			struct key *authkey);
int key_update(key_ref_t key_ref, const void *payload, size_t plen);
void key_revoke(struct key *key);
void key_invalidate(struct key *key);
void key_set_timeout(struct key *key, unsigned timeout);
int key_validate(const struct key *key);

static inline int key_negate_and_link(struct key *key, unsigned timeout, struct key *keyring,
				      struct key *authkey)
{
	return key_reject_and_link(key, timeout, 126 /* ENOKEY */, keyring, authkey);
}

key_ref_t key_create_or_update(key_ref_t keyring, const char *type, const char *description,
			       const void *payload, size_t plen, key_perm_t perm, unsigned long flags);

/* Finding a key by type and description in the caller's keyrings, and having user space
 * construct it when it is missing (with callout information). */
struct key *request_key_tag(struct key_type *type, const char *description, struct key_tag *domain_tag,
			    const char *callout_info);
struct key *request_key_with_auxdata(struct key_type *type, const char *description,
				     struct key_tag *domain_tag, const void *callout_info, size_t callout_len,
				     void *aux);
struct key *request_key_rcu(struct key_type *type, const char *description, struct key_tag *domain_tag);
int wait_for_key_construction(struct key *key, bool intr);
void complete_request_key(struct key *authkey, int error);

static inline struct key *request_key(struct key_type *type, const char *description,
				      const char *callout_info)
{
	return request_key_tag(type, description, (struct key_tag *)0, callout_info);
}

/* Domain tags: a network namespace owns one and retires it when it goes. */
struct key_tag *key_tag_alloc(void);
void key_put_tag(struct key_tag *tag);
void key_remove_domain(struct key_tag *domain_tag);

/* What the credentials code tells the key service. */
void key_fsuid_changed(struct cred *new_cred);
void key_fsgid_changed(struct cred *new_cred);
int install_thread_keyring_to_cred(struct cred *new_);

struct key *key_get(struct key *key);
void key_put(struct key *key);
struct key *key_lookup(key_serial_t id);

static inline key_serial_t key_serial(const struct key *key)
{
	return key ? key->serial : 0;
}

/* The state with acquire ordering: the payload published before it is visible after it. */
static inline short key_read_state(const struct key *key)
{
	return __atomic_load_n(&key->state, __ATOMIC_ACQUIRE);
}
static inline bool key_is_positive(const struct key *key)
{
	return key_read_state(key) == KEY_IS_POSITIVE;
}
static inline bool key_is_negative(const struct key *key)
{
	return key_read_state(key) < 0;
}

#define rcu_dereference_key(KEY) rcu_dereference_protected((KEY)->payload.rcu_data0, 1)
#define rcu_assign_keypointer(KEY, PAYLOAD) rcu_assign_pointer((KEY)->payload.rcu_data0, (PAYLOAD))

/* Rights a caller asks for. */
#define KEY_NEED_VIEW 0x01
#define KEY_NEED_READ 0x02
#define KEY_NEED_WRITE 0x04
#define KEY_NEED_SEARCH 0x08
#define KEY_NEED_LINK 0x10
#define KEY_NEED_SETATTR 0x20
#define KEY_NEED_ALL 0x3f

int key_task_permission(const key_ref_t key_ref, const struct cred *cred, unsigned need_perm);

/* Keyrings. */
#define KEYCTL_MOVE_EXCL 0x01
struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const struct cred *cred,
			  key_perm_t perm, unsigned long flags, struct key_restriction *restrict_link,
			  struct key *dest);
key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description,
			 bool recurse);
int key_link(struct key *keyring, struct key *key);
int key_unlink(struct key *keyring, struct key *key);
int key_move(struct key *key, struct key *from_keyring, struct key *to_keyring, unsigned int flags);
int keyring_clear(struct key *keyring);
int keyring_restrict(key_ref_t keyring_ref, const char *type, const char *restriction);
struct key *keyring_find_named(const char *name, bool uid_keyring);
int restrict_link_reject(struct key *keyring, const struct key_type *type,
			 const union key_payload *payload, struct key *restriction_key);

/* The "keys" rows of the kernel sysctl directory. */
struct ctl_table;
extern struct ctl_table key_sysctls[];

void key_init(void);

#ifdef __cplusplus
}
#endif
