// The key system calls: add_key, request_key and the keyctl commands. Every argument from
// user space is checked and copied here; key material passes only through buffers that are
// wiped when freed.
#include "internal.h"

#include <ombri/keys/request_key_auth-type.h>

#include <ombri/capability.h>
#include <ombri/compat.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/task_work.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>
#include <uapi/ombri/keyctl.h>

namespace {

// The bytes that keyctl_capabilities copies out; user space indexes them by position, so a new
// group of bits belongs in a further byte at the end.
constexpr unsigned char keyrings_capabilities[2] = {
	KEYCTL_CAPS0_CAPABILITIES | KEYCTL_CAPS0_PUBLIC_KEY | KEYCTL_CAPS0_INVALIDATE |
		KEYCTL_CAPS0_RESTRICT_KEYRING | KEYCTL_CAPS0_MOVE,
	KEYCTL_CAPS1_NS_KEYRING_NAME | KEYCTL_CAPS1_NS_KEY_TAG,
};

// A type name of 1 to 31 characters; the names starting with "." are the system's own.
int key_get_type_from_user(char *type, const char __user *_type, unsigned len)
{
	// strncpy_from_user returns the length without the terminator, or len when no terminator was
	// found in that many bytes.
	long ret = strncpy_from_user(type, _type, len);
	if (ret < 0)
		return (int)ret;
	// With len 32, a name of 31 characters gives 31 and passes, while one of 32 or more gives 32
	// and is refused rather than cut short.
	if (ret == 0 || ret >= len)
		return -EINVAL;
	if (type[0] == '.')
		return -EPERM;
	type[len - 1] = '\0';
	return 0;
}

// A description copied in, or null for none; empty counts as none.
char *key_get_description(const char __user *_description)
{
	// The limit counts the terminator. A string that is too long comes back as an error pointer,
	// so callers must test IS_ERR before they test for null.
	char *description = strndup_user(_description, KEY_DESC_LIMIT);
	if (IS_ERR(description))
		return description;
	if (!*description) {
		kfree(description);
		return nullptr;
	}
	return description;
}

// Owns one reference from lookup_user_key and drops it at the end of the scope, on early returns
// too. Null and error values are skipped, so the holder can be filled before the result is
// checked. It must not be copied, as both copies would put the same reference.
struct key_ref_holder {
	key_ref_t ref;
	~key_ref_holder()
	{
		if (!IS_ERR_OR_NULL(ref))
			key_put(key_ref_to_ptr(ref));
	}
};

} // namespace

SYSCALL_DEFINE5(add_key, const char __user *, _type, const char __user *, _description,
		const void __user *, _payload, size_t, plen, key_serial_t, ringid)
{
	key_ref_t keyring_ref, key_ref;
	char type[KEY_TYPE_NAME_LIMIT], *description = nullptr;
	void *payload = nullptr;
	long ret;

	// Checked before anything is allocated, so the caller's length can't ask for more than the
	// limit.
	if (plen >= KEY_PAYLOAD_LIMIT)
		return -EINVAL;
	ret = key_get_type_from_user(type, _type, sizeof(type));
	if (ret < 0)
		return ret;
	if (_description) {
		description = key_get_description(_description);
		if (IS_ERR(description))
			return PTR_ERR(description);
		// Only keyrings are held to this rule: a key of another type may have a description that
		// starts with a dot. The type is already in kernel memory, so the name that was checked is
		// the name that is used.
		if (description && !strcmp(type, "keyring") && description[0] == '.') {
			ret = -EPERM;
			goto error;
		}
	}
	if (plen) {
		// The error is set ahead of the step that may fail, so that the goto carries the right
		// code to the exit path.
		ret = -ENOMEM;
		payload = kvmalloc(plen, GFP_KERNEL);
		if (!payload)
			goto error;
		ret = -EFAULT;
		// copy_from_user returns the number of bytes it could not copy, so a partial copy counts
		// as failure; the part that did arrive is still wiped at error_payload.
		if (copy_from_user(payload, _payload, plen) != 0)
			goto error_payload;
	}

	keyring_ref = lookup_user_key(ringid, KEY_FIND_CREATE, KEY_NEED_WRITE);
	if (IS_ERR(keyring_ref)) {
		ret = PTR_ERR(keyring_ref);
		goto error_payload;
	}
	// An empty payload arrives here as null with length 0, and a missing or empty description as
	// null.
	key_ref = key_create_or_update(keyring_ref, type, description, payload, plen, KEY_PERM_UNDEF,
				       KEY_ALLOC_IN_QUOTA);
	if (!IS_ERR(key_ref)) {
		// The serial is read before key_put, since this may be the last reference and the key
		// could be gone afterwards.
		ret = key_ref_to_ptr(key_ref)->serial;
		key_put(key_ref_to_ptr(key_ref));
	} else {
		ret = PTR_ERR(key_ref);
	}
	key_put(key_ref_to_ptr(keyring_ref));
error_payload:
	// Reached on success as well as failure. It wipes all plen bytes before freeing them, and a
	// null payload is accepted.
	kvfree_sensitive(payload, plen);
error:
	kfree(description);
	return ret;
}

// Takes its resources in the order description, callout text, destination keyring, key type, and
// the labels at the end release them in reverse. A new step must jump to the label that matches
// what is held at that point.
SYSCALL_DEFINE4(request_key, const char __user *, _type, const char __user *, _description,
		const char __user *, _callout_info, key_serial_t, destringid)
{
	struct key_type *ktype;
	struct key *key;
	key_ref_t dest_ref = nullptr;
	size_t callout_len = 0;
	char type[KEY_TYPE_NAME_LIMIT], *description, *callout_info = nullptr;
	long ret;

	ret = key_get_type_from_user(type, _type, sizeof(type));
	if (ret < 0)
		return ret;
	description = strndup_user(_description, KEY_DESC_LIMIT);
	if (IS_ERR(description))
		return PTR_ERR(description);
	if (_callout_info) {
		callout_info = strndup_user(_callout_info, KEY_CALLOUT_LIMIT);
		if (IS_ERR(callout_info)) {
			ret = PTR_ERR(callout_info);
			goto error_desc;
		}
		callout_len = strlen(callout_info);
	}
	// A destringid of 0 means the key found is linked nowhere; dest_ref then stays null, which the
	// call and the cleanup below both test for.
	if (destringid) {
		dest_ref = lookup_user_key(destringid, KEY_FIND_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(dest_ref)) {
			ret = PTR_ERR(dest_ref);
			goto error_callout;
		}
	}
	ktype = key_type_lookup(type);
	if (IS_ERR(ktype)) {
		ret = PTR_ERR(ktype);
		goto error_dest;
	}
	// callout_info is null when the caller gave none, which differs from an empty string: that one
	// is passed as a pointer with length 0.
	key = request_key_and_link(ktype, description, nullptr, callout_info, callout_len, nullptr,
				   dest_ref ? key_ref_to_ptr(dest_ref) : nullptr, KEY_ALLOC_IN_QUOTA);
	if (IS_ERR(key)) {
		ret = PTR_ERR(key);
	} else {
		// The key may still be under construction. The serial is returned only if the wait gives
		// 0; otherwise its error goes back, and the reference is dropped in both cases.
		ret = wait_for_key_construction(key, true);
		if (ret == 0)
			ret = key->serial;
		key_put(key);
	}
	key_type_put(ktype);
error_dest:
	if (dest_ref)
		key_put(key_ref_to_ptr(dest_ref));
error_callout:
	kfree(callout_info);
error_desc:
	kfree(description);
	return ret;
}

long keyctl_get_keyring_id(key_serial_t id, int create)
{
	key_ref_t key_ref = lookup_user_key(id, create ? KEY_FIND_CREATE : 0, KEY_NEED_SEARCH);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	long ret = key_ref_to_ptr(key_ref)->serial;
	key_put(key_ref_to_ptr(key_ref));
	return ret;
}

long keyctl_join_session_keyring(const char __user *_name)
{
	char *name = nullptr;
	if (_name) {
		name = strndup_user(_name, KEY_DESC_LIMIT);
		if (IS_ERR(name))
			return PTR_ERR(name);
	}
	long ret = session_keyring_join(name);
	kfree(name);
	return ret;
}

long keyctl_update_key(key_serial_t id, const void __user *_payload, size_t plen)
{
	void *payload = nullptr;
	long ret;

	if (plen >= KEY_PAYLOAD_LIMIT)
		return -EINVAL;
	// With plen 0 the payload stays null and key_update is called with a length of 0.
	if (plen) {
		payload = kvmalloc(plen, GFP_KERNEL);
		if (!payload)
			return -ENOMEM;
		ret = -EFAULT;
		if (copy_from_user(payload, _payload, plen) != 0)
			goto error;
	}
	{
		// The inner block keeps the initialisation of key_ref out of the way of the goto above, as
		// C++ does not allow a jump past an initialised variable into its scope.
		key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
		if (IS_ERR(key_ref)) {
			ret = PTR_ERR(key_ref);
			goto error;
		}
		ret = key_update(key_ref, payload, plen);
		key_put(key_ref_to_ptr(key_ref));
	}
error:
	kvfree_sensitive(payload, plen);
	return ret;
}

// Either write or setattr permission is enough. The second lookup is made only after -EACCES, so
// an error such as a missing key is reported as it is.
long keyctl_revoke_key(key_serial_t id)
{
	key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
	if (IS_ERR(key_ref)) {
		if (PTR_ERR(key_ref) != -EACCES)
			return PTR_ERR(key_ref);
		key_ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
		if (IS_ERR(key_ref))
			return PTR_ERR(key_ref);
	}
	struct key *key = key_ref_to_ptr(key_ref);
	long ret = 0;
	// A kept key can't be revoked, even by a caller who has the permission.
	if (test_bit(KEY_FLAG_KEEP, &key->flags))
		ret = -EPERM;
	else
		key_revoke(key);
	key_put(key);
	return ret;
}

namespace {

// The key for invalidate or clear: with the rights asked for, or for the administrator a key
// marked with root_flag; a kept key is not touched (-EPERM).
long lookup_or_admin(key_serial_t id, unsigned long lflags, unsigned need_perm, int root_flag, struct key **out)
{
	key_ref_t key_ref = lookup_user_key(id, lflags, need_perm);
	long ret = 0;

	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
		// Only a refusal for lack of rights opens the administrator's way; other errors go
		// straight back.
		if (ret != -EACCES || !capable(CAP_SYS_ADMIN))
			return ret;
		// This lookup asks for no permission at all, so the test of root_flag below is what limits
		// the administrator to the marked keys.
		key_ref = lookup_user_key(id, 0, 0);
		if (IS_ERR(key_ref))
			return PTR_ERR(key_ref);
		ret = test_bit(root_flag, &key_ref_to_ptr(key_ref)->flags) ? 0 : -EACCES;
	}
	struct key *key = key_ref_to_ptr(key_ref);
	// Applies to both ways in, the caller's own rights and the administrator's.
	if (ret == 0 && test_bit(KEY_FLAG_KEEP, &key->flags))
		ret = -EPERM;
	// On failure the reference is dropped here and out is left unset; on success it passes to the
	// caller, who must put the key.
	if (ret < 0) {
		key_put(key);
		return ret;
	}
	*out = key;
	return 0;
}

} // namespace

long keyctl_invalidate_key(key_serial_t id)
{
	struct key *key;
	long ret = lookup_or_admin(id, 0, KEY_NEED_SEARCH, KEY_FLAG_ROOT_CAN_INVAL, &key);
	if (ret < 0)
		return ret;
	key_invalidate(key);
	key_put(key);
	return 0;
}

long keyctl_keyring_clear(key_serial_t ringid)
{
	struct key *keyring;
	long ret = lookup_or_admin(ringid, KEY_FIND_CREATE, KEY_NEED_WRITE, KEY_FLAG_ROOT_CAN_CLEAR, &keyring);
	if (ret < 0)
		return ret;
	ret = keyring_clear(keyring);
	key_put(keyring);
	return ret;
}

// The keyring needs write permission and the key needs link permission. Both references are held
// until key_link has returned, then dropped by the holders.
long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
	key_ref_holder keyring{lookup_user_key(ringid, KEY_FIND_CREATE, KEY_NEED_WRITE)};
	if (IS_ERR(keyring.ref))
		return PTR_ERR(keyring.ref);
	key_ref_holder key{lookup_user_key(id, KEY_FIND_CREATE, KEY_NEED_LINK)};
	if (IS_ERR(key.ref))
		return PTR_ERR(key.ref);
	return key_link(key_ref_to_ptr(keyring.ref), key_ref_to_ptr(key.ref));
}

long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
	key_ref_holder keyring{lookup_user_key(ringid, 0, KEY_NEED_WRITE)};
	if (IS_ERR(keyring.ref))
		return PTR_ERR(keyring.ref);
	// No permission is asked of the key itself: write permission on the keyring is what allows a
	// link to be removed.
	key_ref_holder key{lookup_user_key(id, KEY_FIND_FOR_UNLINK, 0)};
	if (IS_ERR(key.ref))
		return PTR_ERR(key.ref);
	struct key *ring = key_ref_to_ptr(keyring.ref), *k = key_ref_to_ptr(key.ref);
	// Refused only when both are marked. An unmarked key can be unlinked from a kept keyring, and
	// a kept key from an unmarked keyring.
	if (test_bit(KEY_FLAG_KEEP, &ring->flags) && test_bit(KEY_FLAG_KEEP, &k->flags))
		return -EPERM;
	return key_unlink(ring, k);
}

long keyctl_keyring_move(key_serial_t id, key_serial_t from_ringid, key_serial_t to_ringid,
			 unsigned int flags)
{
	// Unknown flag bits are refused rather than ignored, so that a caller can't come to rely on a
	// bit that has no meaning yet.
	if (flags & ~KEYCTL_MOVE_EXCL)
		return -EINVAL;
	key_ref_holder key{lookup_user_key(id, KEY_FIND_CREATE, KEY_NEED_LINK)};
	if (IS_ERR(key.ref))
		return PTR_ERR(key.ref);
	// The source is looked up without KEY_FIND_CREATE, unlike the destination, as a newly made
	// keyring would hold no link to move.
	key_ref_holder from{lookup_user_key(from_ringid, 0, KEY_NEED_WRITE)};
	if (IS_ERR(from.ref))
		return PTR_ERR(from.ref);
	key_ref_holder to{lookup_user_key(to_ringid, KEY_FIND_CREATE, KEY_NEED_WRITE)};
	if (IS_ERR(to.ref))
		return PTR_ERR(to.ref);
	return key_move(key_ref_to_ptr(key.ref), key_ref_to_ptr(from.ref), key_ref_to_ptr(to.ref), flags);
}

namespace {

// A key under construction may be looked at by whoever holds its authorisation.
key_ref_t lookup_under_authority(key_serial_t id, unsigned long lflags, unsigned need_perm)
{
	key_ref_t key_ref = lookup_user_key(id, lflags, need_perm);
	// The second chance is for a positive serial that was refused with -EACCES; special ids, which
	// are negative, get the first answer.
	if (!IS_ERR(key_ref) || PTR_ERR(key_ref) != -EACCES || id <= 0)
		return key_ref;
	// If the caller holds no authorisation for this key, the first error is returned and not the
	// one from this search.
	struct key *instkey = key_find_auth_key(id);
	if (IS_ERR(instkey))
		return key_ref;
	// Only the existence of the authorisation key matters, so its reference goes at once. The
	// lookup that follows asks for no permission because the authorisation stands in for it.
	key_put(instkey);
	return lookup_user_key(id, KEY_FIND_PARTIAL, 0);
}

} // namespace

long keyctl_describe_key(key_serial_t keyid, char __user *buffer, size_t buflen)
{
	key_ref_holder key{lookup_under_authority(keyid, KEY_FIND_PARTIAL, KEY_NEED_VIEW)};
	if (IS_ERR(key.ref))
		return PTR_ERR(key.ref);
	struct key *k = key_ref_to_ptr(key.ref);
	// A null buffer of size 0 makes snprintf only count. The type "user" with uid 0, gid 0 and
	// perm 3f010000 gives "user;0;0;3f010000;", so len is 18.
	int len = snprintf(nullptr, 0, "%s;%d;%d;%08x;", k->type->name, from_kuid(&init_user_ns, k->uid),
			   from_kgid(&init_user_ns, k->gid), k->perm);
	size_t desclen = strlen(k->description);
	// The 1 is for the terminator: a len of 18 and the description "mykey" make 18 + 5 + 1 = 24.
	size_t total = (size_t)len + desclen + 1;
	char *info = (char *)kmalloc(total, GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	snprintf(info, (size_t)len + 1, "%s;%d;%d;%08x;", k->type->name, from_kuid(&init_user_ns, k->uid),
		 from_kgid(&init_user_ns, k->gid), k->perm);
	memcpy(info + len, k->description, desclen + 1);
	// The full size is returned even if nothing was copied. A caller can pass a null or short
	// buffer, learn the size and call again; a short buffer is left untouched rather than partly
	// filled.
	long ret = (long)total;
	if (buffer && buflen >= total && copy_to_user(buffer, info, total) != 0)
		ret = -EFAULT;
	kfree(info);
	return ret;
}

long keyctl_keyring_search(key_serial_t ringid, const char __user *_type, const char __user *_description,
			   key_serial_t destringid)
{
	char type[KEY_TYPE_NAME_LIMIT];
	long ret = key_get_type_from_user(type, _type, sizeof(type));
	if (ret < 0)
		return ret;
	char *description = strndup_user(_description, KEY_DESC_LIMIT);
	if (IS_ERR(description))
		return PTR_ERR(description);

	key_ref_holder keyring{lookup_user_key(ringid, 0, KEY_NEED_SEARCH)};
	key_ref_holder dest{nullptr};
	// Declared here without values because the gotos below may not jump over an initialised
	// variable.
	struct key_type *ktype;
	key_ref_t key_ref;

	if (IS_ERR(keyring.ref)) {
		ret = PTR_ERR(keyring.ref);
		goto out;
	}
	if (destringid) {
		dest.ref = lookup_user_key(destringid, KEY_FIND_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(dest.ref)) {
			ret = PTR_ERR(dest.ref);
			goto out;
		}
	}
	ktype = key_type_lookup(type);
	if (IS_ERR(ktype)) {
		ret = PTR_ERR(ktype);
		goto out;
	}
	key_ref = keyring_search(keyring.ref, ktype, description, true);
	// The type is needed only for the search, so its reference is dropped before the result is
	// looked at.
	key_type_put(ktype);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
		// The search reports a key that was not found as -EAGAIN; user space is told -ENOKEY, as
		// there is nothing to try again.
		if (ret == -EAGAIN)
			ret = -ENOKEY;
		goto out;
	}
	ret = 0;
	if (dest.ref) {
		// Link permission on the found key is checked only when there is a destination; a plain
		// search does not need it.
		ret = key_task_permission(key_ref, current_cred(), KEY_NEED_LINK);
		if (ret == 0)
			ret = key_link(key_ref_to_ptr(dest.ref), key_ref_to_ptr(key_ref));
	}
	// If the link was refused or failed, the caller gets that error and not the serial, although
	// the key was found.
	if (ret == 0)
		ret = key_ref_to_ptr(key_ref)->serial;
	key_put(key_ref_to_ptr(key_ref));
out:
	kfree(description);
	return ret;
}

namespace {

// Validates the key and calls its type's read method under one hold of the semaphore, so the key
// that was validated is the one read. The buffer must be kernel memory. The caller must have
// checked that the type has a read method.
long key_read_locked(struct key *key, char *buffer, size_t buflen)
{
	down_read(&key->sem);
	long ret = key_validate(key);
	if (ret == 0)
		ret = key->type->read(key, buffer, buflen);
	up_read(&key->sem);
	return ret;
}

} // namespace

long keyctl_read_key(key_serial_t keyid, char __user *buffer, size_t buflen)
{
	// The lookup asks for no permission, because the rule for reading is wider than one permission
	// bit and is applied below. Any failure here is reported as -ENOKEY.
	key_ref_t key_ref = lookup_user_key(keyid, 0, 0);
	if (IS_ERR(key_ref))
		return -ENOKEY;
	key_ref_holder held{key_ref};
	struct key *key = key_ref_to_ptr(key_ref);

	long ret = key_read_state(key);
	if (ret < 0)
		return ret;
	ret = key_task_permission(key_ref, current_cred(), KEY_NEED_READ);
	if (ret < 0) {
		// A caller refused read permission may still read the key if it possesses it. Errors other
		// than -EACCES are final.
		if (ret != -EACCES || !is_key_possessed(key_ref))
			return ret;
	}
	if (!key->type->read)
		return -EOPNOTSUPP;
	// A request for the size only: the read method gets no buffer and its result is returned.
	if (!buffer || !buflen)
		return key_read_locked(key, nullptr, 0);

	// A bounce buffer: the key is read under its semaphore, which a copy to user memory
	// (that may fault) must not be made under.
	size_t key_data_len = buflen <= PAGE_SIZE ? buflen : 0;
	char *key_data = nullptr;
	for (;;) {
		// With pages of 4096 bytes, a buflen of 10000 starts at length 0 with no buffer, so the
		// first pass only finds the size. If that is 6000, the second pass allocates 6000 and
		// reads the data. The caller's large buflen alone never causes a large allocation.
		if (key_data_len) {
			key_data = (char *)kvmalloc(key_data_len, GFP_KERNEL);
			if (!key_data)
				return -ENOMEM;
		}
		ret = key_read_locked(key, key_data, key_data_len);
		// A key larger than the caller's buffer is not copied in part: for 12000 bytes and a
		// buflen of 10000 the result is 12000, which tells the caller what size to bring.
		if (ret <= 0 || (size_t)ret > buflen)
			break;
		if ((size_t)ret > key_data_len) {
			// Grown since the sizing pass, or larger than the first guess.
			kvfree_sensitive(key_data, key_data_len);
			// Cleared so that the next pass does not go on with the freed buffer.
			key_data = nullptr;
			key_data_len = (size_t)ret;
			continue;
		}
		// The semaphore has been released by key_read_locked, so a fault here can't block others
		// who wait for the key.
		if (copy_to_user(buffer, key_data, (size_t)ret) != 0)
			ret = -EFAULT;
		break;
	}
	kvfree_sensitive(key_data, key_data_len);
	return ret;
}

long keyctl_chown_key(key_serial_t id, uid_t user, gid_t group)
{
	struct key_user *newowner = nullptr, *zapowner = nullptr;
	kuid_t uid = make_kuid(current_user_ns(), user);
	kgid_t gid = make_kgid(current_user_ns(), group);
	long ret;

	// The value -1 means "leave as it is" and has no valid mapping, so it must be excluded before
	// uid_valid is asked.
	if (user != (uid_t)-1 && !uid_valid(uid))
		return -EINVAL;
	if (group != (gid_t)-1 && !gid_valid(gid))
		return -EINVAL;
	if (user == (uid_t)-1 && group == (gid_t)-1)
		return 0;

	key_ref_holder held{lookup_user_key(id, KEY_FIND_CREATE | KEY_FIND_PARTIAL, KEY_NEED_SETATTR)};
	if (IS_ERR(held.ref))
		return PTR_ERR(held.ref);
	struct key *key = key_ref_to_ptr(held.ref);

	down_write(&key->sem);
	ret = -EACCES;
	// Without the capability the owner can't be changed at all, and the group only to one the
	// caller belongs to. Naming the present owner or group is allowed, as it changes nothing.
	if (!capable(CAP_SYS_ADMIN)) {
		if (user != (uid_t)-1 && !uid_eq(key->uid, uid))
			goto out;
		if (group != (gid_t)-1 && !gid_eq(gid, key->gid) && !in_group_p(gid))
			goto out;
	}
	if (user != (uid_t)-1 && !uid_eq(uid, key->uid)) {
		ret = -ENOMEM;
		// This reference to the new owner's record passes to key->user if the change goes through.
		newowner = key_owner_get(uid);
		if (!newowner)
			goto out;
		if (test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
			unsigned maxkeys = key_owner_max_keys(uid);
			unsigned maxbytes = key_owner_max_bytes(uid);
			spin_lock(&newowner->lock);
			// The last test catches wrap-around: 4294967290 + 10 comes out as 4 in 32 bits, which
			// would pass the limit but is less than the old sum.
			if ((unsigned)newowner->quota_keys + 1 > maxkeys ||
			    (unsigned)newowner->quota_bytes + key->quotalen > maxbytes ||
			    (unsigned)newowner->quota_bytes + key->quotalen < (unsigned)newowner->quota_bytes) {
				spin_unlock(&newowner->lock);
				ret = -EDQUOT;
				// The key was not handed over, so it is the new owner's reference that must be
				// dropped at the end.
				zapowner = newowner;
				goto out;
			}
			newowner->quota_keys++;
			newowner->quota_bytes += key->quotalen;
			spin_unlock(&newowner->lock);

			// The new owner is charged before the old one is credited, and the first lock is
			// released before the second is taken, so the two locks are never nested.
			spin_lock(&key->user->lock);
			key->user->quota_keys--;
			key->user->quota_bytes -= key->quotalen;
			spin_unlock(&key->user->lock);
		}
		// These counts move with every change of owner, whether or not the key is in quota.
		atomic_dec(&key->user->nr_keys);
		atomic_inc(&newowner->nr_keys);
		if (key->state != KEY_IS_UNINSTANTIATED) {
			atomic_dec(&key->user->nr_instantiated);
			atomic_inc(&newowner->nr_instantiated);
		}
		// The reference that key->user held is now surplus. It is dropped after the semaphore is
		// released.
		zapowner = key->user;
		key->user = newowner;
		key->uid = uid;
	}
	if (group != (gid_t)-1)
		key->gid = gid;
	ret = 0;
out:
	up_write(&key->sem);
	if (zapowner)
		key_owner_put(zapowner);
	return ret;
}

long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
	if (perm & ~(KEY_POS_ALL | KEY_USR_ALL | KEY_GRP_ALL | KEY_OTH_ALL))
		return -EINVAL;
	key_ref_holder held{lookup_user_key(id, KEY_FIND_CREATE | KEY_FIND_PARTIAL, KEY_NEED_SETATTR)};
	if (IS_ERR(held.ref))
		return PTR_ERR(held.ref);
	struct key *key = key_ref_to_ptr(held.ref);
	// Setattr permission got the caller this far but is not enough: it must also own the key or
	// have the capability.
	long ret = -EACCES;
	down_write(&key->sem);
	if (capable(CAP_SYS_ADMIN) || uid_eq(key->uid, current_fsuid())) {
		key->perm = perm;
		ret = 0;
	}
	up_write(&key->sem);
	return ret;
}

namespace {

// The destination of an instantiation through keyctl.
long get_instantiation_keyring(key_serial_t ringid, struct request_key_auth *rka, struct key **_dest_keyring)
{
	*_dest_keyring = nullptr;
	// Ringid 0 leaves the destination null, which is a success: the key is instantiated without
	// being linked. In the other successful cases the caller gets a reference that it must put.
	if (ringid == 0)
		return 0;
	if (ringid > 0) {
		key_ref_t dkref = lookup_user_key(ringid, KEY_FIND_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(dkref))
			return PTR_ERR(dkref);
		*_dest_keyring = key_ref_to_ptr(dkref);
		return 0;
	}
	if (ringid == KEY_SPEC_REQKEY_AUTH_KEY)
		return -EINVAL;
	// Only negative ids reach this point. Those from KEY_SPEC_REQUESTOR_KEYRING up to -1, apart
	// from the authorisation key refused above, all give the keyring recorded with the request;
	// lower ones are unknown.
	if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
		*_dest_keyring = key_get(rka->dest_keyring);
		return 0;
	}
	return -ENOKEY;
}

// The caller's assumed authority goes once it has been used.
void keyctl_change_reqkey_auth(struct key *key)
{
	// Credentials are not changed in place: a copy is prepared, altered and committed. The copy
	// has its own reference to the old authorisation key, which is put before the new one is
	// taken. A null key clears the authority.
	struct cred *new_ = prepare_creds();
	if (!new_)
		return;
	key_put(new_->request_key_auth);
	new_->request_key_auth = key_get(key);
	commit_creds(new_);
}

// The assumed authorisation key if it is for target id.
struct key *held_authority(key_serial_t id)
{
	// The pointer is borrowed from the current credentials and carries no reference of its own, so
	// callers must not put it.
	struct key *instkey = current_cred()->request_key_auth;
	if (!instkey)
		return nullptr;
	struct request_key_auth *rka = get_request_key_auth(instkey);
	if (!rka || rka->target_key->serial != id)
		return nullptr;
	return instkey;
}

} // namespace

// Copies the payload from the iterator, settles the destination keyring and instantiates the
// target of the assumed authority. A null iterator means no payload. The authority must be for
// this very id, so a process that assumed it for one key can't fill in another.
long keyctl_instantiate_key_common(key_serial_t id, struct iov_iter *from, key_serial_t ringid)
{
	size_t plen = from ? iov_iter_count(from) : 0;
	struct key *instkey = held_authority(id), *dest_keyring;
	void *payload = nullptr;
	long ret;

	if (!instkey)
		return -EPERM;
	struct request_key_auth *rka = get_request_key_auth(instkey);
	if (plen >= KEY_PAYLOAD_LIMIT)
		return -EINVAL;
	if (from && plen) {
		payload = kvmalloc(plen, GFP_KERNEL);
		if (!payload)
			return -ENOMEM;
		ret = -EFAULT;
		// Succeeds only if all plen bytes were copied; a short copy counts as -EFAULT.
		if (!copy_from_iter_full(payload, plen, from))
			goto error;
	}
	ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
	if (ret < 0)
		goto error;
	ret = key_instantiate_and_link(rka->target_key, payload, plen, dest_keyring, instkey);
	key_put(dest_keyring);
	// Dropped only on success. After a failure the caller keeps its authority and can try again,
	// or reject the key.
	if (ret == 0)
		keyctl_change_reqkey_auth(nullptr);
error:
	kvfree_sensitive(payload, plen);
	return ret;
}

long keyctl_instantiate_key(key_serial_t id, const void __user *_payload, size_t plen, key_serial_t ringid)
{
	// A null payload or a length of 0 both mean a key without payload.
	if (_payload && plen) {
		struct iovec iov;
		struct iov_iter from;
		int ret = import_single_range(WRITE, (void __user *)_payload, plen, &iov, &from);
		if (ret < 0)
			return ret;
		return keyctl_instantiate_key_common(id, &from, ringid);
	}
	return keyctl_instantiate_key_common(id, nullptr, ringid);
}

long keyctl_instantiate_key_iov(key_serial_t id, const void __user *_payload_iov, unsigned ioc, key_serial_t ringid,
				bool compat)
{
	// Short vectors use the array on the stack. After a successful import, iov is either null or a
	// heap block, so the kfree below never sees the stack array.
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	struct iov_iter from;
	ssize_t ret;

	// Without a vector the count is ignored, which leaves an empty iterator and so no payload.
	if (!_payload_iov)
		ioc = 0;
	if (compat)
		ret = compat_import_iovec(WRITE, (const struct compat_iovec __user *)_payload_iov, ioc, UIO_FASTIOV,
					  &iov, &from);
	else
		ret = import_iovec(WRITE, (const struct iovec __user *)_payload_iov, ioc, UIO_FASTIOV, &iov, &from);
	if (ret < 0)
		return ret;
	ret = keyctl_instantiate_key_common(id, &from, ringid);
	kfree(iov);
	return ret;
}

// Error is unsigned, so -1 arrives as 4294967295 and fails the upper bound, and the lower bound
// catches just 0. The rest follows the path of instantiation: held authority, destination keyring,
// then the authority is given up on success.
long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid)
{
	// Only errors user space can be told; the restart codes are the kernel's own.
	if (error <= 0 || error >= MAX_ERRNO || error == ERESTARTSYS || error == ERESTARTNOINTR ||
	    error == ERESTARTNOHAND || error == ERESTART_RESTARTBLOCK)
		return -EINVAL;
	struct key *instkey = held_authority(id), *dest_keyring;
	if (!instkey)
		return -EPERM;
	struct request_key_auth *rka = get_request_key_auth(instkey);
	long ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
	if (ret < 0)
		return ret;
	ret = key_reject_and_link(rka->target_key, timeout, error, dest_keyring, instkey);
	key_put(dest_keyring);
	if (ret == 0)
		keyctl_change_reqkey_auth(nullptr);
	return ret;
}

long keyctl_negate_key(key_serial_t id, unsigned timeout, key_serial_t ringid)
{
	return keyctl_reject_key(id, timeout, ENOKEY, ringid);
}

long keyctl_set_reqkey_keyring(int reqkey_defl)
{
	struct cred *new_;
	int ret, old_setting = current_cred()->jit_keyring;

	// A pure query: the present setting is returned and no credentials are prepared.
	if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE)
		return old_setting;
	new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	switch (reqkey_defl) {
	// The thread and process keyrings are installed in the new credentials before being made the
	// default; if that fails, the setting stays as it was. The other choices are only recorded.
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		ret = install_thread_keyring_to_cred(new_);
		if (ret < 0)
			goto error;
		goto set;
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		ret = cred_install_process_keyring(new_);
		if (ret < 0)
			goto error;
		goto set;
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_USER_KEYRING:
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
		goto set;
	default:
		ret = -EINVAL;
		goto error;
	}
set:
	new_->jit_keyring = (unsigned char)reqkey_defl;
	commit_creds(new_);
	// On success the caller gets the previous setting, which it can pass back later to restore it.
	return old_setting;
// The prepared copy is thrown away, so nothing done to it reaches the running task.
error:
	abort_creds(new_);
	return ret;
}

long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
	key_ref_holder held{lookup_under_authority(id, KEY_FIND_CREATE | KEY_FIND_PARTIAL, KEY_NEED_SETATTR)};
	if (IS_ERR(held.ref))
		return PTR_ERR(held.ref);
	struct key *key = key_ref_to_ptr(held.ref);
	// The timeout of a kept key can't be changed, since an expiry would be another way to lose it.
	if (test_bit(KEY_FLAG_KEEP, &key->flags))
		return -EPERM;
	key_set_timeout(key, timeout);
	return 0;
}

long keyctl_assume_authority(key_serial_t id)
{
	if (id < 0)
		return -EINVAL;
	// Id 0 gives up the assumed authority; negative ids are refused above, as authority is for one
	// real key.
	if (id == 0) {
		keyctl_change_reqkey_auth(nullptr);
		return 0;
	}
	struct key *authkey = key_find_auth_key(id);
	if (IS_ERR(authkey))
		return PTR_ERR(authkey);
	// The credentials take their own reference, so the one from the search is put below, after the
	// serial has been read.
	keyctl_change_reqkey_auth(authkey);
	long ret = authkey->serial;
	key_put(authkey);
	return ret;
}

long keyctl_get_security(key_serial_t keyid, char __user *buffer, size_t buflen)
{
	key_ref_holder held{lookup_under_authority(keyid, KEY_FIND_PARTIAL, KEY_NEED_VIEW)};
	if (IS_ERR(held.ref))
		return PTR_ERR(held.ref);
	char *context = nullptr;
	long ret = security_key_getsecurity(key_ref_to_ptr(held.ref), &context);
	if (ret == 0) {
		// No label: an empty string.
		if (buffer && buflen > 0 && put_user('\0', buffer) != 0)
			return -EFAULT;
		return 1;
	}
	// The full length of the label is returned even when the buffer is null or too short, in which
	// case nothing is copied. The context string belongs to this function and is freed here.
	if (ret > 0) {
		if (buffer && buflen >= (size_t)ret && copy_to_user(buffer, context, (size_t)ret) != 0)
			ret = -EFAULT;
		kfree(context);
	}
	return ret;
}

// Builds credentials that carry the caller's session keyring and queues them as work for the
// parent, which applies them itself, since a task's credentials are changed only by that task.
// Everything that may sleep is done before the lock is taken.
long keyctl_session_to_parent(void)
{
	struct task_struct *me, *parent;
	const struct cred *mycred, *pcred;
	struct key_session_change *change;
	struct callback_head *oldwork;
	struct cred *cred;
	long ret;

	key_ref_t keyring_r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK);
	if (IS_ERR(keyring_r))
		return PTR_ERR(keyring_r);

	ret = -ENOMEM;
	change = (struct key_session_change *)kzalloc(sizeof(*change), GFP_KERNEL);
	if (!change)
		goto error_keyring;
	cred = cred_alloc_blank();
	if (!cred)
		goto error_change;
	// The keyring reference now belongs to cred, and put_cred will release it. Clearing keyring_r
	// stops the exit path from putting it a second time.
	cred->session_keyring = key_ref_to_ptr(keyring_r);
	keyring_r = nullptr;
	change->cred = cred;
	init_task_work(&change->work, key_change_session_keyring);

	me = current;
	// Held over the checks and the queueing, so that the parent can't be exchanged between them.
	write_lock_irq(&tasklist_lock);
	ret = -EPERM;
	parent = me->real_parent;
	// Neither init nor a kernel thread, which has no user memory, may be given a keyring.
	if (parent->pid <= 1 || !parent->mm)
		goto unlock;
	// Credentials belong to single threads, so with several threads the change would reach just
	// one of them.
	if (!thread_group_empty(parent))
		goto unlock;
	pcred = __task_cred(parent);
	mycred = current_cred();
	ret = 0;
	// Both already share the keyring: this counts as success, and the prepared credentials are
	// dropped.
	if (pcred->session_keyring == mycred->session_keyring)
		goto unlock;
	ret = -EPERM;
	// All three of the parent's user ids and all three group ids must equal the caller's effective
	// ones, so the keyring can't cross into a process with other or mixed rights.
	if (!uid_eq(pcred->uid, mycred->euid) || !uid_eq(pcred->euid, mycred->euid) ||
	    !uid_eq(pcred->suid, mycred->euid) || !gid_eq(pcred->gid, mycred->egid) ||
	    !gid_eq(pcred->egid, mycred->egid) || !gid_eq(pcred->sgid, mycred->egid))
		goto unlock;
	if ((pcred->session_keyring && !uid_eq(pcred->session_keyring->uid, mycred->euid)) ||
	    !uid_eq(mycred->session_keyring->uid, mycred->euid))
		goto unlock;

	// A replacement still queued from an earlier call gives way to this one.
	oldwork = task_work_cancel(parent, key_change_session_keyring);
	ret = task_work_add(parent, &change->work, TWA_RESUME);
	// Once queued, the work belongs to the parent. A null change marks that, and the cleanup below
	// then leaves it alone.
	if (ret == 0)
		change = nullptr;
	write_unlock_irq(&tasklist_lock);
	if (oldwork) {
		// The cancelled work never ran, so its credentials and memory are released here, after the
		// lock is dropped.
		struct key_session_change *old = container_of(oldwork, struct key_session_change, work);
		put_cred(old->cred);
		kfree(old);
	}
	// Queueing failed, for example because the parent is exiting, so the work is still ours to
	// free.
	if (change) {
		put_cred(change->cred);
		kfree(change);
	}
	return ret;

unlock:
	write_unlock_irq(&tasklist_lock);
	// cred and change->cred are the same pointer, so it is put once here, and the kfree below
	// releases only the memory of change.
	put_cred(cred);
error_change:
	kfree(change);
error_keyring:
	if (keyring_r)
		key_put(key_ref_to_ptr(keyring_r));
	return ret;
}

long keyctl_restrict_keyring(key_serial_t id, const char __user *_type, const char __user *_restriction)
{
	char type[KEY_TYPE_NAME_LIMIT], *restriction = nullptr;
	long ret;

	if (_type) {
		ret = key_get_type_from_user(type, _type, sizeof(type));
		if (ret < 0)
			return ret;
	}
	if (_restriction) {
		// A restriction string has meaning only for a key type, so one without a type is refused.
		if (!_type)
			return -EINVAL;
		restriction = strndup_user(_restriction, PAGE_SIZE);
		if (IS_ERR(restriction))
			return PTR_ERR(restriction);
	}
	key_ref_holder held{lookup_user_key(id, 0, KEY_NEED_SETATTR)};
	if (IS_ERR(held.ref))
		ret = PTR_ERR(held.ref);
	else
		ret = keyring_restrict(held.ref, _type ? type : nullptr, restriction);
	kfree(restriction);
	return ret;
}

// Returns the size the kernel knows, whatever buflen is. With 2 bytes known, a buflen of 1 copies
// 1 byte, a buflen of 8 copies 2 and clears the other 6, and 0 copies nothing; all return 2.
// Cleared bytes read as "not supported", so newer programs work on an older kernel.
long keyctl_capabilities(unsigned char __user *_buffer, size_t buflen)
{
	size_t size = buflen;
	if (size > 0) {
		if (size > sizeof(keyrings_capabilities))
			size = sizeof(keyrings_capabilities);
		if (copy_to_user(_buffer, keyrings_capabilities, size) != 0)
			return -EFAULT;
		if (size < buflen && clear_user(_buffer + size, buflen - size) != 0)
			return -EFAULT;
	}
	return sizeof(keyrings_capabilities);
}

// The arguments arrive as unsigned long and are cast to what each command expects. The casts to
// key_serial_t matter for special ids: 0xfffffffd becomes -3. Checks of the values are left to the
// handlers, apart from the unused argument of the public key query.
SYSCALL_DEFINE5(keyctl, int, option, unsigned long, arg2, unsigned long, arg3, unsigned long, arg4,
		unsigned long, arg5)
{
	switch (option) {
	case KEYCTL_GET_KEYRING_ID:
		return keyctl_get_keyring_id((key_serial_t)arg2, (int)arg3);
	case KEYCTL_JOIN_SESSION_KEYRING:
		return keyctl_join_session_keyring((const char __user *)arg2);
	case KEYCTL_UPDATE:
		return keyctl_update_key((key_serial_t)arg2, (const void __user *)arg3, (size_t)arg4);
	case KEYCTL_REVOKE:
		return keyctl_revoke_key((key_serial_t)arg2);
	case KEYCTL_DESCRIBE:
		return keyctl_describe_key((key_serial_t)arg2, (char __user *)arg3, (unsigned)arg4);
	case KEYCTL_CLEAR:
		return keyctl_keyring_clear((key_serial_t)arg2);
	case KEYCTL_LINK:
		return keyctl_keyring_link((key_serial_t)arg2, (key_serial_t)arg3);
	case KEYCTL_UNLINK:
		return keyctl_keyring_unlink((key_serial_t)arg2, (key_serial_t)arg3);
	case KEYCTL_SEARCH:
		return keyctl_keyring_search((key_serial_t)arg2, (const char __user *)arg3,
					     (const char __user *)arg4, (key_serial_t)arg5);
	case KEYCTL_READ:
		return keyctl_read_key((key_serial_t)arg2, (char __user *)arg3, (size_t)arg4);
	case KEYCTL_CHOWN:
		return keyctl_chown_key((key_serial_t)arg2, (uid_t)arg3, (gid_t)arg4);
	case KEYCTL_SETPERM:
		return keyctl_setperm_key((key_serial_t)arg2, (key_perm_t)arg3);
	case KEYCTL_INSTANTIATE:
		return keyctl_instantiate_key((key_serial_t)arg2, (const void __user *)arg3, (size_t)arg4,
					      (key_serial_t)arg5);
	case KEYCTL_NEGATE:
		return keyctl_negate_key((key_serial_t)arg2, (unsigned)arg3, (key_serial_t)arg4);
	case KEYCTL_SET_REQKEY_KEYRING:
		return keyctl_set_reqkey_keyring((int)arg2);
	case KEYCTL_SET_TIMEOUT:
		return keyctl_set_timeout((key_serial_t)arg2, (unsigned)arg3);
	case KEYCTL_ASSUME_AUTHORITY:
		return keyctl_assume_authority((key_serial_t)arg2);
	case KEYCTL_GET_SECURITY:
		return keyctl_get_security((key_serial_t)arg2, (char __user *)arg3, (size_t)arg4);
	case KEYCTL_SESSION_TO_PARENT:
		return keyctl_session_to_parent();
	case KEYCTL_REJECT:
		return keyctl_reject_key((key_serial_t)arg2, (unsigned)arg3, (unsigned)arg4, (key_serial_t)arg5);
	case KEYCTL_INSTANTIATE_IOV:
		return keyctl_instantiate_key_iov((key_serial_t)arg2, (const void __user *)arg3, (unsigned)arg4,
						  (key_serial_t)arg5, false);
	case KEYCTL_INVALIDATE:
		return keyctl_invalidate_key((key_serial_t)arg2);
	case KEYCTL_PKEY_QUERY:
		// This argument has no use yet and must be 0, which leaves it free to be given a meaning
		// later.
		if (arg3 != 0)
			return -EINVAL;
		return keyctl_pkey_query((key_serial_t)arg2, (const char __user *)arg4,
					 (struct keyctl_pkey_query __user *)arg5);
	case KEYCTL_PKEY_ENCRYPT:
	case KEYCTL_PKEY_DECRYPT:
	case KEYCTL_PKEY_SIGN:
		// The three operations share one handler, which gets the option to tell them apart.
		return keyctl_pkey_e_d_s(option, (const struct keyctl_pkey_params __user *)arg2,
					 (const char __user *)arg3, (const void __user *)arg4, (void __user *)arg5);
	case KEYCTL_PKEY_VERIFY:
		return keyctl_pkey_verify((const struct keyctl_pkey_params __user *)arg2, (const char __user *)arg3,
					  (const void __user *)arg4, (const void __user *)arg5);
	case KEYCTL_RESTRICT_KEYRING:
		return keyctl_restrict_keyring((key_serial_t)arg2, (const char __user *)arg3,
					       (const char __user *)arg4);
	case KEYCTL_MOVE:
		return keyctl_keyring_move((key_serial_t)arg2, (key_serial_t)arg3, (key_serial_t)arg4,
					   (unsigned)arg5);
	case KEYCTL_CAPABILITIES:
		return keyctl_capabilities((unsigned char __user *)arg2, (size_t)arg3);
	default:
		// Persistent keyrings and Diffie-Hellman are not built.
		return -EOPNOTSUPP;
	}
}
