// Extended-attribute values of access control lists, as a setxattr caller or a disk image
// hands them in, through the decoder and the validity check. The decoder gives a list, no
// list, or -EINVAL / -EOPNOTSUPP; a list it gives encodes back to the input's bytes (ids
// of the unnamed entries all ones); a list the check accepts has the shape every user of
// a valid list relies on.
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/posix_acl.h>
#include <ombri/posix_acl_xattr.h>
#include <ombri/rcupdate.h>
#include <ombri/user_namespace.h>

namespace {

u32 named_id(const struct posix_acl_entry &e)
{
	return e.e_tag == ACL_USER ? __kuid_val(e.e_uid) : __kgid_val(e.e_gid);
}

// What a valid list must be: one owner entry first and one other entry last, one group
// entry, the named entries between in tag order with distinct ids, and a mask wherever
// there is a named entry.
void check_valid_shape(const struct posix_acl *acl)
{
	const unsigned int n = acl->a_count;
	FUZZ_CHECK(n >= 3);
	FUZZ_CHECK(acl->a_entries[0].e_tag == ACL_USER_OBJ);
	FUZZ_CHECK(acl->a_entries[n - 1].e_tag == ACL_OTHER);
	int groups = 0, masks = 0, named = 0;
	int last_rank = 0;
	const short order[] = {ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER};
	for (unsigned int i = 0; i < n; i++) {
		const struct posix_acl_entry &e = acl->a_entries[i];
		FUZZ_CHECK((e.e_perm & ~7u) == 0);
		int rank = -1;
		for (int r = 0; r < 6; r++)
			if (order[r] == e.e_tag)
				rank = r;
		FUZZ_CHECK_MSG(rank >= last_rank, "entry %u of tag %#x out of order", i, e.e_tag);
		last_rank = rank;
		groups += e.e_tag == ACL_GROUP_OBJ;
		masks += e.e_tag == ACL_MASK;
		if (e.e_tag == ACL_USER || e.e_tag == ACL_GROUP) {
			named++;
			FUZZ_CHECK(named_id(e) != (u32)ACL_UNDEFINED_ID);
			for (unsigned int j = 0; j < i; j++)
				FUZZ_CHECK_MSG(acl->a_entries[j].e_tag != e.e_tag || named_id(acl->a_entries[j]) != named_id(e),
					       "entries %u and %u name one id", j, i);
		}
	}
	FUZZ_CHECK(groups == 1 && masks <= 1);
	FUZZ_CHECK(!named || masks == 1);
	umode_t mode = 0;
	FUZZ_CHECK(posix_acl_equiv_mode(acl, &mode) == (named || masks ? 1 : 0));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0x10000)
		return -1;
	// The value in a buffer of exactly its size, so that a read past it is caught.
	u8 *value = (u8 *)malloc(size ? size : 1);
	memcpy(value, data, size);
	{
		fuzz::heap_watch watch;
		struct posix_acl *acl = posix_acl_from_xattr(&init_user_ns, value, size);
		if (IS_ERR(acl)) {
			long err = PTR_ERR(acl);
			FUZZ_CHECK_MSG(err == -EINVAL || err == -EOPNOTSUPP, "error %ld", err);
			FUZZ_CHECK(err != -EOPNOTSUPP || (size >= 4 && memcmp(value, "\x02\0\0\0", 4) != 0));
		} else if (!acl) {
			FUZZ_CHECK(size == 4);
		} else {
			FUZZ_CHECK(acl->a_count == (size - 4) / 8 && (size - 4) % 8 == 0);
			FUZZ_CHECK(posix_acl_to_xattr(&init_user_ns, acl, nullptr, 0) == (int)size);
			u8 *back = (u8 *)malloc(size);
			FUZZ_CHECK(posix_acl_to_xattr(&init_user_ns, acl, back, size - 1) == -ERANGE);
			FUZZ_CHECK(posix_acl_to_xattr(&init_user_ns, acl, back, size) == (int)size);
			FUZZ_CHECK(memcmp(back, value, 4) == 0);
			for (size_t off = 4; off < size; off += 8) {
				FUZZ_CHECK(memcmp(back + off, value + off, 4) == 0);
				u16 tag = (u16)(value[off] | value[off + 1] << 8);
				if (tag == ACL_USER || tag == ACL_GROUP)
					FUZZ_CHECK(memcmp(back + off + 4, value + off + 4, 4) == 0);
				else
					FUZZ_CHECK(memcmp(back + off + 4, "\xff\xff\xff\xff", 4) == 0);
			}
			free(back);
			int valid = posix_acl_valid(&init_user_ns, acl);
			FUZZ_CHECK_MSG(valid == 0 || valid == -EINVAL, "valid %d", valid);
			if (valid == 0)
				check_valid_shape(acl);
			posix_acl_release(acl);
		}
		// Released lists wait for a grace period.
		rcu_barrier();
		watch.check();
	}
	free(value);
	return 0;
}
