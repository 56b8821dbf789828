// Key permissions: which of the mask's four groups speak for a caller.
#include "internal.h"

#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/security.h>

int key_task_permission(const key_ref_t key_ref, const struct cred *cred, unsigned need_perm)
{
	struct key *key = key_ref_to_ptr(key_ref);
	key_perm_t kperm;

	if (uid_eq(key->uid, cred->fsuid)) {
		kperm = key->perm >> 16;
	} else if (gid_valid(key->gid) && (key->perm & KEY_GRP_ALL) &&
		   (gid_eq(key->gid, cred->fsgid) || groups_search(cred->group_info, key->gid))) {
		kperm = key->perm >> 8;
	} else {
		kperm = key->perm;
	}
	if (is_key_possessed(key_ref))
		kperm |= key->perm >> 24;
	kperm &= KEY_NEED_ALL;
	if ((need_perm & ~kperm & KEY_NEED_ALL) != 0)
		return -EACCES;
	return security_key_permission(key_ref, cred, need_perm);
}
