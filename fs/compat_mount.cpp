// The 32-bit mount entry. Every option page passes through as it is except NFS version 4's
// binary version-1 record, whose pointers and the padding after them are 32 bits wide in
// the 32-bit layout: it is widened in place before the mount sees it.
#include <ombri/compat.h>
#include <ombri/err.h>
#include <ombri/mount.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>

namespace {

// 32-bit NFS4 version-1 record: 84 bytes; the 64-bit one: 120. The first 44 bytes agree.
constexpr size_t kCompatNfs4Size = 84;
constexpr size_t kNfs4Size = 120;

enum field_kind { u32_field, addr_field };
struct moved_field {
	size_t from, to;
	field_kind kind;
};
// From the last field to the first one that moves: every source is read before a wider
// field written further up can cover it.
constexpr moved_field kNfs4Moves[] = {
	{80, 112, addr_field}, // auth_flavours
	{76, 108, u32_field},  // auth_flavourlen
	{72, 104, u32_field},  // proto
	{68, 96, addr_field},  // host_addr
	{64, 88, u32_field},   // host_addrlen
	{60, 80, addr_field},  // hostname.data
	{56, 72, u32_field},   // hostname.len
	{52, 64, addr_field},  // mnt_path.data
	{48, 56, u32_field},   // mnt_path.len
	{44, 48, addr_field},  // client_addr.data
};
// The padding of the 64-bit record, after each 32-bit length that precedes a pointer.
constexpr size_t kNfs4Padding[] = {44, 60, 76, 92};

} // namespace

void compat_nfs4_mount_data_convert(void *page)
{
	char *p = (char *)page;
	static_assert(kNfs4Size <= 4096 && kCompatNfs4Size < kNfs4Size, "the record fits the option page");
	for (const moved_field &m : kNfs4Moves) {
		u32 v;
		memcpy(&v, p + m.from, sizeof(v));
		if (m.kind == addr_field) {
			u64 wide = v; // a 32-bit user address, zero-extended
			memcpy(p + m.to, &wide, sizeof(wide));
		} else {
			memcpy(p + m.to, &v, sizeof(v));
		}
	}
	for (size_t pad : kNfs4Padding)
		memset(p + pad, 0, 4);
}

COMPAT_SYSCALL_DEFINE5(mount, const char __user *, dev_name, const char __user *, dir_name, const char __user *,
		       type, compat_ulong_t, flags, const void __user *, data)
{
	char *kernel_type = copy_mount_string(type);
	long ret = PTR_ERR(kernel_type);
	if (IS_ERR(kernel_type))
		return ret;
	char *kernel_dev = copy_mount_string(dev_name);
	ret = PTR_ERR(kernel_dev);
	if (IS_ERR(kernel_dev))
		goto out_type;
	{
		void *options = copy_mount_options(data);
		ret = PTR_ERR(options);
		if (IS_ERR(options))
			goto out_dev;
		// Only version 1 of the binary record has the 32-bit layout; text options and
		// other versions mean the same in both ABIs.
		if (kernel_type && options && !strcmp(kernel_type, "nfs4")) {
			s32 version;
			memcpy(&version, options, sizeof(version));
			if (version == 1)
				compat_nfs4_mount_data_convert(options);
		}
		ret = do_mount(kernel_dev, dir_name, kernel_type, flags, options);
		kfree(options);
	}
out_dev:
	kfree(kernel_dev);
out_type:
	kfree(kernel_type);
	return ret;
}
