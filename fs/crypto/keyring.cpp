// The master keys of a volume: its keyring of "._fscrypt" keys, each a master key record
// with, for version-2 keys, the keyring of ".fscrypt" claims of the users who added it;
// the add, remove and status ioctls; the check that a user may set a version-2 policy; and
// the locking of files again when a key goes. "fscrypt-provisioning" keys let user space
// hand a raw key over by key ID.
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/key-type.h>
#include <ombri/key.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>

#include "../../security/keys/internal.h"
#include "fscrypt_private.h"

namespace {

// Keeps each volume's master keys in a keyring hung off its superblock and answers user requests
// to add, remove and query them. An add fills a secret, derives the identifier for identifier-type
// keys, then finds the record and merges into it or creates it, with this mutex held so that
// look-up and creation act as one step. A removal drops claims first, wipes the secret once none
// is left, and then evicts the inodes it unlocked. Claims and the presence of the secret change
// under the key's semaphore, and the secret's bytes also under mk_secret_sem. The active count
// decides whether a record without its secret can be revived or must be replaced.
DEFINE_MUTEX(fscrypt_key_add_mutex);

// The HKDF state must be freed before the zeroing, which erases the only pointer to it. The result
// is an all-zero secret, the state that a new key is later moved into.
void wipe_secret(struct fscrypt_mkey_secret *secret)
{
	fscrypt_hkdf_free(&secret->hkdf);
	memzero_explicit(secret, sizeof(*secret));
}

// Ownership of the HKDF state passes to dst. Zeroing src means that a caller's later wipe_secret
// on it does not free that state a second time. Whatever dst held is overwritten without being
// freed, so it must be empty.
void move_secret(struct fscrypt_mkey_secret *dst, struct fscrypt_mkey_secret *src)
{
	memcpy(dst, src, sizeof(*dst));
	memzero_explicit(src, sizeof(*src));
}

// Frees everything the record owns, including a half-built one from create_master_key. The loop
// includes FSCRYPT_MODE_MAX because the arrays are indexed by mode number. mk_users is null for
// descriptor keys, which key_put accepts.
void free_master_key(struct fscrypt_mkey *mk)
{
	wipe_secret(&mk->mk_secret);
	for (int i = 0; i <= FSCRYPT_MODE_MAX; i++) {
		fscrypt_free_ready_key(&mk->mk_direct_mode_keys[i]);
		fscrypt_free_ready_key(&mk->mk_lblk64_mode_keys[i]);
		fscrypt_free_ready_key(&mk->mk_lblk32_mode_keys[i]);
	}
	key_put(mk->mk_users);
	kzfree(mk);
}

// Callers run this before spec_len or format_mkey_desc, so a specifier of unknown type, for which
// spec_len gives 0, is turned away at the ioctl.
bool valid_spec(const struct fscrypt_key_specifier *spec)
{
	return !spec->__reserved &&
	       (spec->type == FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR || spec->type == FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER);
}
int spec_len(const struct fscrypt_key_specifier *spec)
{
	return spec->type == FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR   ? FSCRYPT_KEY_DESCRIPTOR_SIZE
	       : spec->type == FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER ? FSCRYPT_KEY_IDENTIFIER_SIZE
								: 0;
}
const char *spec_type_name(const struct fscrypt_key_specifier *spec)
{
	return spec->type == FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR   ? "descriptor"
	       : spec->type == FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER ? "identifier"
								: "[unknown]";
}
// Reserved bytes must be zero, so that a request using fields this code does not know fails
// instead of being half obeyed.
bool zeroed(const void *p, size_t n)
{
	const u8 *b = (const u8 *)p;
	for (size_t i = 0; i < n; i++)
		if (b[i])
			return false;
	return true;
}

// ---- the three key types ----

int mkey_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	// The payload is the pointer to the record itself, not a copy of its bytes. From here the key
	// owns the record, and mkey_destroy frees it.
	key->payload.data[0] = (void *)prep->data;
	return 0;
}
void mkey_destroy(struct key *key)
{
	if (key->payload.data[0])
		free_master_key((struct fscrypt_mkey *)key->payload.data[0]);
}
void mkey_describe(const struct key *key, struct seq_file *m)
{
	seq_puts(m, key->description);
	if (key_is_positive(key)) {
		const struct fscrypt_mkey *mk = (const struct fscrypt_mkey *)key->payload.data[0];
		// A record may outlive its secret while files it unlocked are still in use, and the
		// listing shows that state.
		if (!fscrypt_secret_present(&mk->mk_secret))
			seq_puts(m, ": secret removed");
	}
}

int claim_instantiate(struct key *key, struct key_preparsed_payload *)
{
	// A claim holds nothing, but it counts against its owner's key quota.
	return key_payload_reserve(key, FSCRYPT_MAX_KEY_SIZE);
}
void claim_describe(const struct key *key, struct seq_file *m) { seq_puts(m, key->description); }

int provisioning_preparse(struct key_preparsed_payload *prep)
{
	const struct fscrypt_provisioning_key_payload *payload =
		(const struct fscrypt_provisioning_key_payload *)prep->data;
	// The payload is a header followed by 16 to 128 raw bytes. The upper bound is that of
	// hardware-wrapped keys; fscrypt_ioctl_add_key applies the lower limit for ordinary keys,
	// since the payload does not say which kind it holds.
	if (prep->datalen < sizeof(*payload) + 16 || prep->datalen > sizeof(*payload) + 128)
		return -EINVAL;
	if (payload->type != FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR && payload->type != FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER)
		return -EINVAL;
	if (payload->__reserved)
		return -EINVAL;
	// The copy belongs to prep until instantiation hands it to the key. After that
	// provisioning_destroy frees it, and both paths zero the raw key as they free.
	void *copy = kmemdup(payload, prep->datalen, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	prep->payload.data[0] = copy;
	prep->quotalen = prep->datalen;
	return 0;
}
void provisioning_free_preparse(struct key_preparsed_payload *prep) { kzfree(prep->payload.data[0]); }
void provisioning_describe(const struct key *key, struct seq_file *m)
{
	seq_puts(m, key->description);
	if (key_is_positive(key)) {
		const struct fscrypt_provisioning_key_payload *payload =
			(const struct fscrypt_provisioning_key_payload *)key->payload.data[0];
		// Prints the payload length, header included, and the specifier type, but none of the key
		// bytes.
		seq_printf(m, ": %u [%u]", key->datalen, payload->type);
	}
}
void provisioning_destroy(struct key *key) { kzfree(key->payload.data[0]); }

// Needs no destroy hook, as a claim has no payload to free.
struct key_type key_type_fscrypt_user = {
	.name = ".fscrypt",
	.instantiate = claim_instantiate,
	.describe = claim_describe,
};

struct key_type key_type_fscrypt_provisioning = {
	.name = "fscrypt-provisioning",
	.preparse = provisioning_preparse,
	.free_preparse = provisioning_free_preparse,
	.instantiate = generic_key_instantiate,
	.destroy = provisioning_destroy,
	.describe = provisioning_describe,
};

// ---- look-ups ----

void format_mkey_desc(char desc[2 * FSCRYPT_KEY_IDENTIFIER_SIZE + 1], const struct fscrypt_key_specifier *spec)
{
	// Both specifier types print through u.identifier, as the members of the union share their
	// start. An 8-byte descriptor gives 16 hex digits and a 16-byte identifier 32, so the two
	// kinds cannot collide in one keyring, and the longer one fills the buffer exactly with its
	// terminator.
	snprintf(desc, 2 * FSCRYPT_KEY_IDENTIFIER_SIZE + 1, "%*phN", spec_len(spec), spec->u.identifier);
}

// On success the caller holds a reference and must key_put it. A key that was not found and one
// that was revoked or invalidated both come back as -ENOKEY, so callers test for a single "absent"
// code.
struct key *search_keyring(struct key *keyring, struct key_type *type, const char *desc)
{
	key_ref_t ref = keyring_search(make_key_ref(keyring, true), type, desc, false);
	if (IS_ERR(ref)) {
		long err = PTR_ERR(ref);
		if (err == -EAGAIN || err == -EKEYREVOKED)
			err = -ENOKEY;
		return (struct key *)ERR_PTR(err);
	}
	return key_ref_to_ptr(ref);
}

// The user ID in the name makes claims distinct per user within one keyring. It is taken in the
// initial user namespace, so the same user gets the same name from whatever namespace the call
// comes. The longest result, 32 hex digits, ".uid." and 10 decimal digits, fits the callers' 64
// bytes.
void claim_desc(char *buf, size_t size, const struct fscrypt_mkey *mk)
{
	snprintf(buf, size, "%*phN.uid.%u", FSCRYPT_KEY_IDENTIFIER_SIZE, mk->mk_spec.u.identifier,
		 from_kuid(&init_user_ns, current_fsuid()));
}

// Looks only for the calling user's claim, by fsuid. The record must have mk_users, so callers
// check for it or look up by identifier.
struct key *find_claim(const struct fscrypt_mkey *mk)
{
	char desc[64];
	claim_desc(desc, sizeof(desc), mk);
	return search_keyring(mk->mk_users, &key_type_fscrypt_user, desc);
}

int add_claim(struct fscrypt_mkey *mk)
{
	char desc[64];
	claim_desc(desc, sizeof(desc), mk);
	const struct cred *cred = current_cred();
	// The flags argument is 0, unlike the KEY_ALLOC_NOT_IN_QUOTA of the other keys here, so the
	// claim is charged to the user who adds the key. An exhausted quota therefore makes the add
	// fail.
	struct key *claim = key_alloc(&key_type_fscrypt_user, desc, cred->fsuid, cred->gid, cred,
				      KEY_POS_SEARCH | KEY_USR_VIEW, 0, nullptr);
	if (IS_ERR(claim))
		return (int)PTR_ERR(claim);
	int err = key_instantiate_and_link(claim, nullptr, 0, mk->mk_users, nullptr);
	// Drops the allocation's reference; after a successful link the keyring holds its own.
	key_put(claim);
	return err;
}

// Each claim is one leaf of the keyring, so the leaf count is the number of users. Descriptor keys
// have no such keyring and give 0.
unsigned claim_count(const struct fscrypt_mkey *mk)
{
	return mk->mk_users ? (unsigned)__atomic_load_n(&mk->mk_users->keys.nr_leaves_on_tree, __ATOMIC_RELAXED) : 0;
}

constexpr key_perm_t keyring_perm = KEY_POS_SEARCH | KEY_USR_SEARCH | KEY_USR_READ | KEY_USR_VIEW;

// Runs under fscrypt_key_add_mutex, after a look-up found nothing. The new record starts with the
// secret and, for an identifier key, the caller's claim.
int create_master_key(struct super_block *sb, struct fscrypt_mkey_secret *secret,
		      const struct fscrypt_key_specifier *spec)
{
	// The keyring is made on the first add to the volume. The release store below pairs with the
	// acquire loads, so a look-up that takes no mutex sees either null or a fully built keyring.
	if (!__atomic_load_n(&sb->s_master_keys, __ATOMIC_ACQUIRE)) {
		char desc[48];
		snprintf(desc, sizeof(desc), "fscrypt-%s", sb->s_id);
		struct key *keyring = keyring_alloc(desc, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), keyring_perm,
						    KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
		if (IS_ERR(keyring))
			return (int)PTR_ERR(keyring);
		__atomic_store_n(&sb->s_master_keys, keyring, __ATOMIC_RELEASE);
	}
	struct fscrypt_mkey *mk = (struct fscrypt_mkey *)kzalloc(sizeof(*mk), GFP_KERNEL);
	if (!mk)
		return -ENOMEM;
	mk->mk_spec = *spec;
	// The caller's secret is empty from here on, so a later failure disposes of it through
	// free_master_key.
	move_secret(&mk->mk_secret, secret);
	init_rwsem(&mk->mk_secret_sem);
	// The one count stands for the secret being present; do_remove_key drops it when it wipes the
	// secret.
	atomic_set(&mk->mk_active_count, 1);
	INIT_LIST_HEAD(&mk->mk_unlocked_inodes);
	spin_lock_init(&mk->mk_unlocked_inodes_lock);
	int err = 0;
	if (spec->type == FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER) {
		char desc[64];
		snprintf(desc, sizeof(desc), "fscrypt-%*phN-users", FSCRYPT_KEY_IDENTIFIER_SIZE, spec->u.identifier);
		struct key *users = keyring_alloc(desc, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), keyring_perm,
						  KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
		if (IS_ERR(users)) {
			err = (int)PTR_ERR(users);
			goto fail;
		}
		// Stored only once it is known to be a real key, because the failure path passes mk_users
		// to key_put.
		mk->mk_users = users;
		err = add_claim(mk);
		if (err)
			goto fail;
	}
	{
		char desc[2 * FSCRYPT_KEY_IDENTIFIER_SIZE + 1];
		format_mkey_desc(desc, spec);
		struct key *key = key_alloc(&key_type_fscrypt, desc, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
					    KEY_POS_SEARCH | KEY_USR_SEARCH | KEY_USR_VIEW, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
		if (IS_ERR(key)) {
			err = (int)PTR_ERR(key);
			goto fail;
		}
		// Linking comes last, so the record is complete before any look-up can find it.
		err = key_instantiate_and_link(key, mk, sizeof(*mk), (struct key *)sb->s_master_keys, nullptr);
		key_put(key);
		if (err)
			goto fail;
	}
	return 0;
fail:
	free_master_key(mk);
	return err;
}

// An internal result of merge_master_key, positive so that it cannot be mistaken for a negative
// errno. add_master_key handles it in its loop and never returns it.
constexpr int KEY_DEAD = 1;

// Adding a key that is there already: a new user's claim, and the secret back if it was
// removed while files were still open.
int merge_master_key(struct fscrypt_mkey *mk, struct fscrypt_mkey_secret *secret)
{
	// A user who already has a claim has nothing to add: the secret is wiped only after the last
	// claim is gone, so a claim found here implies that the secret is present.
	if (mk->mk_users) {
		struct key *claim = find_claim(mk);
		if (!IS_ERR(claim)) {
			key_put(claim);
			return 0;
		}
		if (PTR_ERR(claim) != -ENOKEY)
			return (int)PTR_ERR(claim);
	}
	// Bringing the secret back needs a count of its own. If the count has already reached zero the
	// record is finished and cannot be revived, hence the increment that refuses zero.
	bool rekey = !fscrypt_secret_present(&mk->mk_secret);
	if (rekey && !atomic_inc_not_zero(&mk->mk_active_count))
		return KEY_DEAD;
	if (mk->mk_users) {
		// The claim comes before the secret, so a failure such as a full quota leaves the secret
		// absent. The count taken above is then given back, and if it was the last one the record
		// is dead.
		int err = add_claim(mk);
		if (err) {
			if (rekey && atomic_dec_and_test(&mk->mk_active_count))
				err = KEY_DEAD;
			return err;
		}
	}
	if (rekey) {
		down_write(&mk->mk_secret_sem);
		move_secret(&mk->mk_secret, secret);
		up_write(&mk->mk_secret_sem);
	}
	return 0;
}

int add_master_key(struct super_block *sb, struct fscrypt_mkey_secret *secret, struct fscrypt_key_specifier *spec)
{
	// An identifier is computed from the key itself and overwrites whatever the caller put in
	// spec. This must precede the look-up, which uses it as the name, and it means nobody can
	// register a key under another key's identifier.
	if (spec->type == FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER) {
		int err;
		if (secret->is_hw_wrapped) {
			// The device derives the secret that names the key and keys names; the wrapped
			// bytes themselves stay, for the engine that unwraps them.
			u8 sw_secret[32];
			err = fscrypt_hw_raw_secret(sb, secret->raw, secret->size, sw_secret, sizeof(sw_secret));
			if (!err)
				err = fscrypt_hkdf_init(&secret->hkdf, sw_secret, sizeof(sw_secret));
			memzero_explicit(sw_secret, sizeof(sw_secret));
		} else {
			err = fscrypt_hkdf_init(&secret->hkdf, secret->raw, secret->size);
			// The HKDF state now stands in for the raw bytes, which are not needed again.
			// Descriptor keys skip this branch and keep theirs.
			memzero_explicit(secret->raw, sizeof(secret->raw));
		}
		if (err)
			return err;
		err = fscrypt_hkdf_derive(&secret->hkdf, HKDF_CONTEXT_KEY_IDENTIFIER, nullptr, 0, spec->u.identifier,
					  FSCRYPT_KEY_IDENTIFIER_SIZE);
		if (err)
			return err;
	}
	// Without the mutex two adders could both find nothing, and each create a keyring or a record
	// for the same key.
	mutex_lock(&fscrypt_key_add_mutex);
	int err;
	for (;;) {
		struct key *key = fscrypt_find_mkey(sb, spec);
		if (IS_ERR(key)) {
			err = (int)PTR_ERR(key);
			if (err == -ENOKEY)
				err = create_master_key(sb, secret, spec);
			break;
		}
		down_write(&key->sem);
		err = merge_master_key((struct fscrypt_mkey *)key->payload.data[0], secret);
		up_write(&key->sem);
		if (err == KEY_DEAD) {
			// Invalidating the dead record makes the next look-up report -ENOKEY, so the following
			// pass creates a fresh one. The secret is still in hand, because merge_master_key
			// moves it only on success.
			key_invalidate(key);
			key_put(key);
			continue;
		}
		key_put(key);
		break;
	}
	mutex_unlock(&fscrypt_key_add_mutex);
	return err;
}

// Evicts what the removed key unlocked: the dentries of each inode still on the list go,
// so that the inode cache lets the inodes (and their key state) go too.
int lock_files(struct super_block *sb, struct fscrypt_mkey *mk)
{
	// sync_filesystem needs s_umount held. Writing dirty data out first matters because a dirty
	// inode cannot be dropped from the cache.
	down_read(&sb->s_umount);
	int sync_err = sync_filesystem(sb);
	up_read(&sb->s_umount);
	struct inode *prev = nullptr;
	spin_lock(&mk->mk_unlocked_inodes_lock);
	struct fscrypt_info *ci;
	list_for_each_entry(ci, &mk->mk_unlocked_inodes, ci_unlocked_link) {
		struct inode *inode = ci->ci_owner_inode;
		spin_lock(&inode->i_lock);
		// Inodes being freed or still being set up are passed over, since no new reference may be
		// taken on them.
		if (inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		// The reference keeps the inode, and with it the list entry, in place while the list lock
		// is dropped for dcache work that may sleep.
		__iget(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(&mk->mk_unlocked_inodes_lock);
		if (S_ISDIR(inode->i_mode)) {
			struct dentry *dentry = d_find_alias(inode);
			if (dentry) {
				// A directory's cached children pin it through their dentries, so they have to go
				// before its own aliases can be pruned.
				shrink_dcache_parent(dentry);
				dput(dentry);
			}
		}
		d_prune_aliases(inode);
		// The previous inode is released only now, with the spinlock dropped, because iput may
		// evict it and sleep. The current one stays pinned until the next round, so the walk can
		// continue from its entry.
		iput(prev);
		prev = inode;
		spin_lock(&mk->mk_unlocked_inodes_lock);
	}
	spin_unlock(&mk->mk_unlocked_inodes_lock);
	iput(prev);
	size_t busy = 0;
	unsigned long first = 0;
	// A second pass counts what survived; anything still listed is in use. The first inode number
	// goes into the warning to help find the user.
	spin_lock(&mk->mk_unlocked_inodes_lock);
	list_for_each_entry(ci, &mk->mk_unlocked_inodes, ci_unlocked_link) {
		if (!busy++)
			first = ci->ci_owner_inode->i_ino;
	}
	spin_unlock(&mk->mk_unlocked_inodes_lock);
	// A failed sync is reported ahead of busy files, as it may be the very reason they could not
	// be evicted.
	if (sync_err)
		return sync_err;
	if (busy) {
		fscrypt_msg(nullptr, KERN_WARNING,
			    "%s: %zu inode(s) still busy after removing key with %s %*phN, including ino %lu", sb->s_id,
			    busy, spec_type_name(&mk->mk_spec), spec_len(&mk->mk_spec), mk->mk_spec.u.identifier, first);
		return -EBUSY;
	}
	return 0;
}

// Drops the caller's claim, or all claims, then the secret, then the cached files. With users A
// and B, A's removal takes the count from 2 to 1 and only reports other users; B's takes it to 0
// and wipes the secret. A repeated call finds no claims and no secret, and just tries the eviction
// again.
int do_remove_key(struct file *filp, void __user *_uarg, bool all_users)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	struct fscrypt_remove_key_arg arg;
	if (copy_from_user(&arg, _uarg, sizeof(arg)))
		return -EFAULT;
	if (!valid_spec(&arg.key_spec) || !zeroed(arg.__reserved, sizeof(arg.__reserved)))
		return -EINVAL;
	// Descriptors are chosen by the caller and carry no per-user claims, so nothing but the
	// capability limits who may remove such a key.
	if (arg.key_spec.type == FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR && !capable(CAP_SYS_ADMIN))
		return -EACCES;
	struct key *key = fscrypt_find_mkey(sb, &arg.key_spec);
	if (IS_ERR(key))
		return (int)PTR_ERR(key);
	struct fscrypt_mkey *mk = (struct fscrypt_mkey *)key->payload.data[0];
	u32 status = 0;
	int err = 0;
	bool dead = false;
	down_write(&key->sem);
	// Claims already gone (an earlier removal left files busy): the removal goes on.
	if (mk->mk_users && claim_count(mk)) {
		if (all_users) {
			err = keyring_clear(mk->mk_users);
		} else {
			struct key *claim = find_claim(mk);
			// A caller without a claim gets -ENOKEY, and the key stays as it was for those who
			// have one.
			if (IS_ERR(claim)) {
				err = (int)PTR_ERR(claim);
			} else {
				err = key_unlink(mk->mk_users, claim);
				key_put(claim);
			}
		}
		if (!err && claim_count(mk)) {
			status |= FSCRYPT_KEY_REMOVAL_STATUS_FLAG_OTHER_USERS;
			up_write(&key->sem);
			goto out_put;
		}
	}
	if (err) {
		up_write(&key->sem);
		goto out_put;
	}
	if (fscrypt_secret_present(&mk->mk_secret)) {
		// The write lock keeps out readers of the secret while it is being wiped.
		down_write(&mk->mk_secret_sem);
		wipe_secret(&mk->mk_secret);
		up_write(&mk->mk_secret_sem);
		// Gives up the secret's own count. Reaching zero means nothing else holds the record
		// active, so it can be invalidated at once with no files to evict.
		dead = atomic_dec_and_test(&mk->mk_active_count);
	}
	up_write(&key->sem);
	if (dead) {
		key_invalidate(key);
	} else {
		// Runs after key->sem is released, as it syncs and may take long. The reference on key
		// keeps mk alive meanwhile.
		err = lock_files(sb, mk);
		if (err == -EBUSY) {
			// Busy files do not fail the call: the secret is gone, and the flag tells user space
			// to close the files and try again.
			status |= FSCRYPT_KEY_REMOVAL_STATUS_FLAG_FILES_BUSY;
			err = 0;
		}
	}
out_put:
	key_put(key);
	if (!err && put_user(status, &((struct fscrypt_remove_key_arg __user *)_uarg)->removal_status_flags))
		err = -EFAULT;
	return err;
}

} // namespace

extern "C" {

struct key_type key_type_fscrypt = {
	.name = "._fscrypt",
	.instantiate = mkey_instantiate,
	.destroy = mkey_destroy,
	.describe = mkey_describe,
};

// Takes no lock beyond the acquire load. The key comes back with a reference for the caller to
// drop, and a volume that never had a key added gives -ENOKEY.
struct key *fscrypt_find_mkey(struct super_block *sb, const struct fscrypt_key_specifier *spec)
{
	struct key *keyring = (struct key *)__atomic_load_n(&sb->s_master_keys, __ATOMIC_ACQUIRE);
	if (!keyring)
		return (struct key *)ERR_PTR(-ENOKEY);
	char desc[2 * FSCRYPT_KEY_IDENTIFIER_SIZE + 1];
	format_mkey_desc(desc, spec);
	return search_keyring(keyring, &key_type_fscrypt, desc);
}

int fscrypt_ioctl_add_key(struct file *filp, void __user *_uarg)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	struct fscrypt_add_key_arg __user *uarg = (struct fscrypt_add_key_arg __user *)_uarg;
	struct fscrypt_add_key_arg arg;
	if (copy_from_user(&arg, uarg, sizeof(arg)))
		return -EFAULT;
	if (!valid_spec(&arg.key_spec) || !zeroed(arg.__reserved, sizeof(arg.__reserved)))
		return -EINVAL;
	if (arg.key_spec.type == FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR && !capable(CAP_SYS_ADMIN))
		return -EACCES;
	struct fscrypt_mkey_secret secret;
	// Zeroed up front so that wipe_secret at the exit works however little has been filled in.
	memset(&secret, 0, sizeof(secret));
	int err = 0;
	if (arg.__flags) {
		// Wrapped keys are accepted only with an identifier, since only that branch of
		// add_master_key asks the device for the derived secret.
		if (arg.__flags != __FSCRYPT_ADD_KEY_FLAG_HW_WRAPPED ||
		    arg.key_spec.type != FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER)
			return -EINVAL;
		secret.is_hw_wrapped = true;
	}
	u32 max_size = secret.is_hw_wrapped ? 128 : FSCRYPT_MAX_KEY_SIZE;
	if (arg.key_id) {
		// The key comes either from a provisioning key or from the bytes after the argument, so a
		// size given along with a key ID is contradictory.
		if (arg.raw_size) {
			err = -EINVAL;
			goto out;
		}
		key_ref_t ref = lookup_user_key(arg.key_id, 0, KEY_NEED_SEARCH);
		if (IS_ERR(ref)) {
			err = (int)PTR_ERR(ref);
			goto out;
		}
		struct key *key = key_ref_to_ptr(ref);
		const struct fscrypt_provisioning_key_payload *payload =
			(const struct fscrypt_provisioning_key_payload *)key->payload.data[0];
		// The type test must come first, because the payload of another key type has a different
		// layout. The specifier type must also match the one the payload was provisioned for.
		if (key->type != &key_type_fscrypt_provisioning || payload->type != arg.key_spec.type) {
			err = -EKEYREJECTED;
		} else {
			// datalen covers the header as well: 72 bytes with an 8-byte header leave a 64-byte
			// key. provisioning_preparse insisted on at least 16 raw bytes, so the subtraction
			// cannot wrap.
			secret.size = key->datalen - sizeof(*payload);
			if (secret.size > max_size)
				err = -EINVAL;
			else
				memcpy(secret.raw, payload->raw, secret.size);
		}
		key_put(key);
		if (err)
			goto out;
	} else {
		// The bound comes before the copy into secret.raw. A 100-byte key, for example, passes
		// only with the wrapped flag.
		if (arg.raw_size < 16 || arg.raw_size > max_size) {
			err = -EINVAL;
			goto out;
		}
		secret.size = arg.raw_size;
		if (copy_from_user(secret.raw, uarg->raw, secret.size)) {
			err = -EFAULT;
			goto out;
		}
	}
	err = add_master_key(sb, &secret, &arg.key_spec);
	// User space learns the identifier from here, as it was derived during the add.
	if (!err && arg.key_spec.type == FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER &&
	    copy_to_user(uarg->key_spec.u.identifier, arg.key_spec.u.identifier, FSCRYPT_KEY_IDENTIFIER_SIZE))
		err = -EFAULT;
out:
	// Needed on success too: a merge that found the caller's claim leaves the secret unmoved. If
	// it was moved, this wipes zeroes.
	wipe_secret(&secret);
	return err;
}

int fscrypt_check_key_added(struct super_block *sb, const u8 *identifier)
{
	struct fscrypt_key_specifier spec = {};
	spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
	memcpy(spec.u.identifier, identifier, FSCRYPT_KEY_IDENTIFIER_SIZE);
	struct key *key = fscrypt_find_mkey(sb, &spec);
	int err;
	if (IS_ERR(key)) {
		err = (int)PTR_ERR(key);
	} else {
		struct fscrypt_mkey *mk = (struct fscrypt_mkey *)key->payload.data[0];
		// Held so that a removal, which takes the semaphore for writing, cannot change the claims
		// during the look-up.
		down_read(&key->sem);
		struct key *claim = find_claim(mk);
		up_read(&key->sem);
		err = IS_ERR(claim) ? (int)PTR_ERR(claim) : 0;
		if (!IS_ERR(claim))
			key_put(claim);
		key_put(key);
	}
	// The capability excuses only a missing key or claim; other errors still reach the caller.
	if (err == -ENOKEY && capable(CAP_FOWNER))
		err = 0;
	return err;
}

int fscrypt_ioctl_remove_key(struct file *filp, void __user *arg) { return do_remove_key(filp, arg, false); }

int fscrypt_ioctl_remove_key_all_users(struct file *filp, void __user *arg)
{
	// This removes other users' claims, so it needs the capability even for identifier keys.
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	return do_remove_key(filp, arg, true);
}

int fscrypt_ioctl_get_key_status(struct file *filp, void __user *uarg)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	struct fscrypt_get_key_status_arg arg;
	if (copy_from_user(&arg, uarg, sizeof(arg)))
		return -EFAULT;
	if (!valid_spec(&arg.key_spec) || !zeroed(arg.__reserved, sizeof(arg.__reserved)))
		return -EINVAL;
	// The whole structure is copied back at the end, so the output fields are cleared of what the
	// caller passed in.
	arg.status_flags = 0;
	arg.user_count = 0;
	memset(arg.__out_reserved, 0, sizeof(arg.__out_reserved));
	struct key *key = fscrypt_find_mkey(sb, &arg.key_spec);
	int err = 0;
	if (IS_ERR(key)) {
		if (PTR_ERR(key) != -ENOKEY)
			return (int)PTR_ERR(key);
		// An absent key is a valid answer, not an error.
		arg.status = FSCRYPT_KEY_STATUS_ABSENT;
	} else {
		struct fscrypt_mkey *mk = (struct fscrypt_mkey *)key->payload.data[0];
		down_read(&key->sem);
		if (!fscrypt_secret_present(&mk->mk_secret)) {
			// Claims are not looked at here, so user_count stays 0.
			arg.status = FSCRYPT_KEY_STATUS_INCOMPLETELY_REMOVED;
		} else {
			arg.status = FSCRYPT_KEY_STATUS_PRESENT;
			if (mk->mk_users) {
				arg.user_count = claim_count(mk);
				struct key *claim = find_claim(mk);
				if (!IS_ERR(claim)) {
					arg.status_flags |= FSCRYPT_KEY_STATUS_FLAG_ADDED_BY_SELF;
					// Only the existence of the claim matters, so its reference is dropped at
					// once.
					key_put(claim);
				} else if (PTR_ERR(claim) != -ENOKEY) {
					err = (int)PTR_ERR(claim);
				}
			}
		}
		up_read(&key->sem);
		key_put(key);
	}
	if (!err && copy_to_user(uarg, &arg, sizeof(arg)))
		err = -EFAULT;
	return err;
}

// The test key of "test_dummy_encryption": 64 random bytes drawn once per boot.
int fscrypt_add_dummy_key(struct super_block *sb, struct fscrypt_key_specifier *spec)
{
	// Shared by all volumes, so every one gets the same test key until reboot; the mutex makes
	// sure it is drawn once.
	static u8 test_key[FSCRYPT_MAX_KEY_SIZE];
	static bool drawn;
	mutex_lock(&fscrypt_key_add_mutex);
	if (!drawn) {
		get_random_bytes(test_key, sizeof(test_key));
		drawn = true;
	}
	struct fscrypt_mkey_secret secret;
	memset(&secret, 0, sizeof(secret));
	secret.size = sizeof(test_key);
	memcpy(secret.raw, test_key, sizeof(test_key));
	// Must be released first, because add_master_key takes the same mutex.
	mutex_unlock(&fscrypt_key_add_mutex);
	int err = add_master_key(sb, &secret, spec);
	wipe_secret(&secret);
	return err;
}

void fscrypt_sb_free(struct super_block *sb)
{
	// Dropping the keyring lets its records go, and mkey_destroy wipes their secrets. The pointer
	// is cleared so that a later look-up finds no keyring.
	key_put((struct key *)sb->s_master_keys);
	sb->s_master_keys = nullptr;
}

// Either all three types end up registered or none: each failure label undoes the earlier
// registrations in reverse order.
int fscrypt_register_key_types(void)
{
	int err = register_key_type(&key_type_fscrypt);
	if (err)
		return err;
	err = register_key_type(&key_type_fscrypt_user);
	if (err)
		goto fail_user;
	err = register_key_type(&key_type_fscrypt_provisioning);
	if (err)
		goto fail_provisioning;
	return 0;
fail_provisioning:
	unregister_key_type(&key_type_fscrypt_user);
fail_user:
	unregister_key_type(&key_type_fscrypt);
	return err;
}

} // extern "C"
