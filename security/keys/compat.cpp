// The 32-bit keyctl entry: the same commands, with each argument widened from its 32-bit
// register and the one layout that differs (the payload vector of INSTANTIATE_IOV) read in
// its 32-bit form.
#include "internal.h"

#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/syscalls.h>
#include <ombri/uio.h>
#include <uapi/ombri/keyctl.h>

// Turns each 32-bit key call into a call of a function that takes native arguments. add_key and
// request_key go to the system calls declared here, and keyctl switches on its option to reach one
// keyctl_ function. The code chooses between signed, unsigned and pointer widening and makes one
// check of its own, in KEYCTL_PKEY_QUERY. It keeps nothing between calls and returns the callee's
// result as it comes.
extern "C" long sys_add_key(const char __user *, const char __user *, const void __user *, size_t, key_serial_t);
extern "C" long sys_request_key(const char __user *, const char __user *, const char __user *, key_serial_t);

// plen is widened without a sign, so 0x80000000 stays 2147483648 as a size_t, while ringid is
// signed and keeps a negative id negative.
COMPAT_SYSCALL_DEFINE5(add_key, compat_uptr_t, _type, compat_uptr_t, _description, compat_uptr_t, _payload,
		       u32, plen, s32, ringid)
{
	return sys_add_key((const char __user *)compat_ptr(_type), (const char __user *)compat_ptr(_description),
			   compat_ptr(_payload), plen, ringid);
}

COMPAT_SYSCALL_DEFINE4(request_key, compat_uptr_t, _type, compat_uptr_t, _description, compat_uptr_t,
		       _callout_info, s32, destringid)
{
	return sys_request_key((const char __user *)compat_ptr(_type), (const char __user *)compat_ptr(_description),
			       (const char __user *)compat_ptr(_callout_info), destringid);
}

// Ids are signed 32-bit values, pointers zero-extended addresses, lengths unsigned.
COMPAT_SYSCALL_DEFINE5(keyctl, u32, option, u32, arg2, u32, arg3, u32, arg4, u32, arg5)
{
	// An id of -3 arrives as 0xfffffffd, and the cast to s32 makes it -3 again.
	switch (option) {
	case KEYCTL_GET_KEYRING_ID:
		return keyctl_get_keyring_id((s32)arg2, (int)arg3);
	case KEYCTL_JOIN_SESSION_KEYRING:
		return keyctl_join_session_keyring((const char __user *)compat_ptr(arg2));
	case KEYCTL_UPDATE:
		return keyctl_update_key((s32)arg2, compat_ptr(arg3), arg4);
	case KEYCTL_REVOKE:
		return keyctl_revoke_key((s32)arg2);
	case KEYCTL_DESCRIBE:
		return keyctl_describe_key((s32)arg2, (char __user *)compat_ptr(arg3), arg4);
	case KEYCTL_CLEAR:
		return keyctl_keyring_clear((s32)arg2);
	case KEYCTL_LINK:
		return keyctl_keyring_link((s32)arg2, (s32)arg3);
	case KEYCTL_UNLINK:
		return keyctl_keyring_unlink((s32)arg2, (s32)arg3);
	case KEYCTL_SEARCH:
		return keyctl_keyring_search((s32)arg2, (const char __user *)compat_ptr(arg3),
					     (const char __user *)compat_ptr(arg4), (s32)arg5);
	case KEYCTL_READ:
		return keyctl_read_key((s32)arg2, (char __user *)compat_ptr(arg3), arg4);
	case KEYCTL_CHOWN:
		return keyctl_chown_key((s32)arg2, arg3, arg4);
	case KEYCTL_SETPERM:
		return keyctl_setperm_key((s32)arg2, arg3);
	case KEYCTL_INSTANTIATE:
		return keyctl_instantiate_key((s32)arg2, compat_ptr(arg3), arg4, (s32)arg5);
	// The keyring is in arg4 here but in arg5 for KEYCTL_REJECT, which uses arg4 for the error
	// code.
	case KEYCTL_NEGATE:
		return keyctl_negate_key((s32)arg2, arg3, (s32)arg4);
	case KEYCTL_SET_REQKEY_KEYRING:
		return keyctl_set_reqkey_keyring((s32)arg2);
	case KEYCTL_SET_TIMEOUT:
		return keyctl_set_timeout((s32)arg2, arg3);
	case KEYCTL_ASSUME_AUTHORITY:
		return keyctl_assume_authority((s32)arg2);
	case KEYCTL_GET_SECURITY:
		return keyctl_get_security((s32)arg2, (char __user *)compat_ptr(arg3), arg4);
	case KEYCTL_SESSION_TO_PARENT:
		return keyctl_session_to_parent();
	case KEYCTL_REJECT:
		return keyctl_reject_key((s32)arg2, arg3, arg4, (s32)arg5);
	// A 32-bit vector entry takes 8 bytes instead of 16, so without the final true the callee
	// would pair the wrong addresses and lengths.
	case KEYCTL_INSTANTIATE_IOV:
		return keyctl_instantiate_key_iov((s32)arg2, compat_ptr(arg3), arg4, (s32)arg5, true);
	case KEYCTL_INVALIDATE:
		return keyctl_invalidate_key((s32)arg2);
	case KEYCTL_PKEY_QUERY:
		// This command has no use for arg3; a nonzero value is refused before the key is looked
		// at.
		if (arg3 != 0)
			return -EINVAL;
		return keyctl_pkey_query((s32)arg2, (const char __user *)compat_ptr(arg4),
					 (struct keyctl_pkey_query __user *)compat_ptr(arg5));
	// One function serves all three operations, so option goes along to tell them apart. arg2
	// points to a parameter block here and is not a key id.
	case KEYCTL_PKEY_ENCRYPT:
	case KEYCTL_PKEY_DECRYPT:
	case KEYCTL_PKEY_SIGN:
		return keyctl_pkey_e_d_s((int)option, (const struct keyctl_pkey_params __user *)compat_ptr(arg2),
					 (const char __user *)compat_ptr(arg3), compat_ptr(arg4), compat_ptr(arg5));
	case KEYCTL_PKEY_VERIFY:
		return keyctl_pkey_verify((const struct keyctl_pkey_params __user *)compat_ptr(arg2),
					  (const char __user *)compat_ptr(arg3), compat_ptr(arg4), compat_ptr(arg5));
	case KEYCTL_RESTRICT_KEYRING:
		return keyctl_restrict_keyring((s32)arg2, (const char __user *)compat_ptr(arg3),
					       (const char __user *)compat_ptr(arg4));
	case KEYCTL_MOVE:
		return keyctl_keyring_move((s32)arg2, (s32)arg3, (s32)arg4, arg5);
	// No key is named: arg2 is the buffer and arg3 its length.
	case KEYCTL_CAPABILITIES:
		return keyctl_capabilities((unsigned char __user *)compat_ptr(arg2), arg3);
	// A command without a case above ends here, so 32-bit callers cannot use it.
	default:
		return -EOPNOTSUPP;
	}
}
