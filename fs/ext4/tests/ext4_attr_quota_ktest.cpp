// ext4's attributes, ACLs, inline files and disk quotas from real user programs of both ABIs
// on a host-file disk (hostdisk0), under QEMU on four CPUs. fs/ext4/tests/ext4_qemu_check.py
// makes each volume with mkfs.ext4 and holds the file to what the guest did with e2fsck
// and debugfs afterwards.
//   ext4_xattr_calls    usr/ext4_xattr_calls.c: set, replace, get, list and remove; a
//                       symlink's attribute; a raw access ACL and the opens it governs; four
//                       workers growing small files across the inline boundary
//   ext4_quota_calls    usr/ext4_quota_calls.c on a quota-feature volume: limits, usage,
//                       -EDQUOT at the limit on four CPUs, quota off and on, rights
//   ext4_quota_refusal  a volume whose group quota inode is 5; two user quota files named
//   ext4_quota_cut      journalled user quota written on four CPUs until the host cuts it
//   ext4_quota_recover  the cut volume mounted again
#include "../../../drivers/block/tests/hostdisk.h"
#include "../../tests/exec_program.h"
#include "../../../usr/ext4_quota_calls_slots.h"
#include "../../../usr/ext4_xattr_calls_slots.h"
#include "ext4_bdev_mount.h"

#include <asm/cpufeature.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/genhd.h>
#include <ombri/kdev_t.h>
#include <ombri/ktest.h>

KTEST_INCBIN(ext4_xattr_calls_a64, OMBRI_USR_DIR "/ext4_xattr_calls.a64.exec");
KTEST_INCBIN(ext4_xattr_calls_a32, OMBRI_USR_DIR "/ext4_xattr_calls.a32.exec");
KTEST_INCBIN(ext4_quota_calls_a64, OMBRI_USR_DIR "/ext4_quota_calls.a64.exec");
KTEST_INCBIN(ext4_quota_calls_a32, OMBRI_USR_DIR "/ext4_quota_calls.a32.exec");

namespace {

exec_program::results last;

struct answer {
	unsigned slot;
	s64 want;
};

struct program {
	const char *path;
	const char *start, *end;
};

bool skip_without_a32(struct ktest *t, bool aarch32)
{
	if (aarch32 && !system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return true;
	}
	return false;
}

// One run of the program on hostdisk0 (its device number and the mode bits): false when
// it could not be run to its end.
bool run_on_disk(struct ktest *t, const program &p, u64 bits)
{
	struct gendisk *disk = hostdisk::disks[0] ? hostdisk::disks[0]->disk : nullptr;
	KTEST_EXPECT(t, disk);
	if (!disk)
		return false;
	int status = exec_program::run_image(&last, p.path, p.start, p.end, new_encode_dev(disk_devt(disk)) | bits);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(0), 0x600d);
	return status == 0 && last.slot(0) == 0x600d;
}

void expect_answers(struct ktest *t, const char *what, const answer *a, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (last.slot(a[i].slot) != a[i].want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", what, a[i].slot,
				   (long long)last.slot(a[i].slot), (long long)a[i].want);
}

void xattr_program(struct ktest *t, bool aarch32)
{
	if (skip_without_a32(t, aarch32))
		return;
	const program p = aarch32 ? program{"/ext4_xattr_calls.a32", ext4_xattr_calls_a32, ext4_xattr_calls_a32_end}
				  : program{"/ext4_xattr_calls.a64", ext4_xattr_calls_a64, ext4_xattr_calls_a64_end};
	if (!run_on_disk(t, p, 0))
		return;
	const answer answers[] = {
		{XC_MOUNT, 0},
		{XC_MKDIR, 0},
		{XC_CREATE, 0},
		{XC_SET_USER, 0},
		{XC_SET_TRUSTED, 0},
		{XC_REPLACE, 0},
		{XC_CREATE_AGAIN, -EEXIST},
		{XC_GET_SIZE, 5},
		{XC_GET, 5},
		{XC_GET_MATCH, 1},
		{XC_GET_SMALL, -ERANGE},
		// "user.colour\0trusted.big\0"
		{XC_LIST_SIZE, 24},
		{XC_LIST_MATCH, 1},
		{XC_REMOVE, 0},
		{XC_GET_GONE, -ENODATA},
		{XC_REMOVE_GONE, -ENODATA},
		{XC_SYMLINK, 0},
		{XC_LSET, 0},
		{XC_LGET, 4},
		{XC_GET_THROUGH, -ENODATA},
		{XC_LSET_USER, -EPERM},
		{XC_ACL_CREATE, 0},
		{XC_ACL_SET, 0},
		{XC_ACL_GET, 44},
		{XC_ACL_MATCH, 1},
		// The named user's entry allows reading, the mask takes writing away, and others
		// get nothing.
		{XC_ACL_NAMED_READ, 0},
		{XC_ACL_NAMED_WRITE, -EACCES},
		{XC_ACL_OTHER_READ, -EACCES},
		{XC_WORKERS, 0},
		{XC_WORKER_ERR, 0},
		{XC_WORKER_ERR + 1, 0},
		{XC_WORKER_ERR + 2, 0},
		{XC_WORKER_ERR + 3, 0},
		{XC_UMOUNT, 0},
	};
	expect_answers(t, p.path, answers, ARRAY_SIZE(answers));
	pr_info("ext4-calls: %s done\n", aarch32 ? "a32" : "a64");
}

void xattr_program_64(struct ktest *t) { xattr_program(t, false); }
void xattr_program_32(struct ktest *t) { xattr_program(t, true); }

const struct ktest_case xattr_cases[] = {
	KTEST_CASE(xattr_program_64),
	KTEST_CASE(xattr_program_32),
	{},
};

program quota_program(bool aarch32)
{
	return aarch32 ? program{"/ext4_quota_calls.a32", ext4_quota_calls_a32, ext4_quota_calls_a32_end}
		       : program{"/ext4_quota_calls.a64", ext4_quota_calls_a64, ext4_quota_calls_a64_end};
}

void quota_program_run(struct ktest *t, bool aarch32)
{
	if (skip_without_a32(t, aarch32))
		return;
	const program p = quota_program(aarch32);
	if (!run_on_disk(t, p, 0))
		return;
	constexpr s64 limit = (s64)QC_LIMIT_KIB << 10;
	const answer answers[] = {
		{QC_MOUNT, 0},
		{QC_MKDIR, 0},
		{QC_GET_ROOT, 0},
		{QC_WORKERS, 0},
		// Limits off: the write past the limit goes through; on again: refused.
		{QC_OFF, 0},
		{QC_OFF_WRITE, 64 << 10},
		{QC_ON, 0},
		{QC_ON_WRITE, -EDQUOT},
		{QC_ON_USAGE, limit + (64 << 10)},
		{QC_OWN_GET, 0},
		{QC_OTHER_GET, -EPERM},
		{QC_OTHER_SET, -EPERM},
		{QC_UMOUNT, 0},
		{QC_READY, 4},
	};
	expect_answers(t, p.path, answers, ARRAY_SIZE(answers));
	// Each user wrote exactly up to its own limit, whichever CPU it ran on.
	for (unsigned w = 0; w < 4; w++) {
		const answer user[] = {
			{QC_SETQ + w, 0},   {QC_SETUP + w, 0},	      {QC_WRITTEN + w, limit},
			{QC_ERR + w, -EDQUOT}, {QC_USAGE + w, limit}, {QC_LIMIT + w, QC_LIMIT_KIB},
		};
		expect_answers(t, p.path, user, ARRAY_SIZE(user));
	}
	pr_info("ext4-calls: %s done\n", aarch32 ? "a32" : "a64");
}

void quota_program_64(struct ktest *t) { quota_program_run(t, false); }
void quota_program_32(struct ktest *t) { quota_program_run(t, true); }

const struct ktest_case quota_cases[] = {
	KTEST_CASE(quota_program_64),
	KTEST_CASE(quota_program_32),
	{},
};

// hostdisk0's group quota inode is 5, which no quota file may be: the mount is refused (the
// host looks for the messages). hostdisk1 has no quota feature, so journalled quota files
// may be named, but one option string naming two user quota files is refused.
void quota_mount_refusals(struct ktest *t)
{
	const struct {
		unsigned disk;
		const char *opts;
		long err;
	} cases[] = {
		{0, nullptr, -EUCLEAN},
		{1, "usrjquota=aquota.user,usrjquota=other", -EINVAL},
	};
	for (const auto &c : cases) {
		struct gendisk *disk = hostdisk::disks[c.disk] ? hostdisk::disks[c.disk]->disk : nullptr;
		KTEST_EXPECT(t, disk);
		if (!disk)
			return;
		struct super_block *sb = ext4_bdev::mount_volume(disk_devt(disk), 0, c.opts);
		KTEST_EXPECT(t, IS_ERR(sb));
		if (!IS_ERR(sb)) {
			deactivate_super(sb);
			continue;
		}
		if (PTR_ERR(sb) != c.err)
			ktest_fail(t, __FILE__, __LINE__, "hostdisk%u with %s: %ld, expected %ld", c.disk,
				   c.opts ? c.opts : "no options", PTR_ERR(sb), c.err);
	}
	pr_info("ext4-calls: refusals done\n");
}

const struct ktest_case refusal_cases[] = {
	KTEST_CASE(quota_mount_refusals),
	{},
};

// Never ends by itself: the host kills the machine once worker 2 has told round 300.
void quota_until_the_cut(struct ktest *t) { run_on_disk(t, quota_program(false), QC_CUT); }

const struct ktest_case cut_cases[] = {
	KTEST_CASE(quota_until_the_cut),
	{},
};

void quota_mount_after_the_cut(struct ktest *t)
{
	if (!run_on_disk(t, quota_program(false), QC_RECOVER))
		return;
	// The limits were set in the journalled quota file before the workers started.
	const answer answers[] = {{QC_MOUNT, 0},
				  {QC_GET_ROOT, 0},
				  {QC_LIMIT, QC_LIMIT_KIB},
				  {QC_LIMIT + 1, QC_LIMIT_KIB},
				  {QC_LIMIT + 2, QC_LIMIT_KIB},
				  {QC_LIMIT + 3, QC_LIMIT_KIB},
				  {QC_UMOUNT, 0}};
	expect_answers(t, "recover", answers, ARRAY_SIZE(answers));
	pr_info("ext4-calls: unmounted\n");
}

const struct ktest_case recover_cases[] = {
	KTEST_CASE(quota_mount_after_the_cut),
	{},
};

} // namespace

KTEST_SUITE(ext4_xattr_calls, xattr_cases);
KTEST_SUITE(ext4_quota_calls, quota_cases);
KTEST_SUITE(ext4_quota_refusal, refusal_cases);
KTEST_SUITE(ext4_quota_cut, cut_cases);
KTEST_SUITE(ext4_quota_recover, recover_cases);
