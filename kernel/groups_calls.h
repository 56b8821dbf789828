// The getgroups and setgroups calls, shared by the native calls (gid_t lists) and the 16-bit
// ones (old_gid_t lists): they differ only in how one list entry is copied.
#ifndef KERNEL_GROUPS_CALLS_H
#define KERNEL_GROUPS_CALLS_H

#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/uaccess.h>

namespace groups_calls {

template <typename T>
long get(int gidsetsize, T __user *grouplist, int (*to_user)(T __user *, const struct group_info *))
{
	const struct cred *cred = current_cred();
	if (gidsetsize < 0)
		return -EINVAL;
	int i = cred->group_info->ngroups;
	if (gidsetsize) {
		if (i > gidsetsize)
			return -EINVAL;
		if (to_user(grouplist, cred->group_info))
			return -EFAULT;
	}
	return i;
}

template <typename T>
long set(int gidsetsize, T __user *grouplist, int (*from_user)(struct group_info *, T __user *))
{
	// The right first: an unprivileged caller learns nothing about the list's validity.
	if (!may_setgroups())
		return -EPERM;
	if ((unsigned)gidsetsize > NGROUPS_MAX)
		return -EINVAL;
	struct group_info *group_info = groups_alloc(gidsetsize);
	if (!group_info)
		return -ENOMEM;
	int retval = from_user(group_info, grouplist);
	if (retval) {
		put_group_info(group_info);
		return retval;
	}
	groups_sort(group_info);
	retval = set_current_groups(group_info);
	put_group_info(group_info);
	return retval;
}

} // namespace groups_calls

#endif
