// The volume's tunables and statistics in sysfs (/sys/fs/ext4/<dev>/), the capabilities of
// this ext4 in /sys/fs/ext4/features/, and the text files of /proc/fs/ext4/<dev>/.
#include "ext4_extents.h"
#include "ext4_internal.h"
#include "mballoc.h"

#include <ombri/capability.h>
#include <ombri/ctype.h>
#include <ombri/genhd.h>
#include <ombri/ext4.h>
#include <ombri/kobject.h>
#include <ombri/kstrtox.h>
#include <ombri/log2.h>
#include <ombri/pid.h>
#include <ombri/proc_fs.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>

namespace {

// Exposes per-volume values through sysfs and proc. Each sysfs file is an ext4_attr whose kind
// selects a case in ext4_attr_show or ext4_attr_store and whose place tells calc_ptr where the
// value lives. ext4_sysfs_init creates the shared roots before volumes register below them. A
// volume is taken down in two steps, ext4_sysfs_unregister and then ext4_sysfs_put, which waits
// until the kobject is released. The handlers read disk_super, so a volume's superblock must stay
// held while its directory exists.
enum attr_kind {
	attr_delayed_allocation_blocks = 1,
	attr_session_write_kbytes,
	attr_lifetime_write_kbytes,
	attr_reserved_clusters,
	attr_sra_exceeded_retry_limit,
	attr_inode_readahead,
	attr_trigger_test_error,
	attr_first_error_time,
	attr_last_error_time,
	attr_feature,
	attr_pointer_ui,
	attr_pointer_atomic,
	attr_journal_task,
};

// Where a value lives: behind an explicit pointer, in the volume information, or in the
// in-memory copy of the on-disk superblock (little-endian there).
enum attr_place {
	ptr_explicit,
	ptr_fs_info_offset,
	ptr_disk_super_offset,
};

// sysfs hands the callbacks a pointer to the embedded attr, and container_of recovers this
// structure from it. offset is used for the two offset places, explicit_ptr for ptr_explicit.
struct ext4_attr {
	struct attribute attr;
	short kind;
	short place;
	size_t offset;
	void *explicit_ptr;
};

// Kept for programs that read it; the value has not changed in any volume's life.
unsigned int old_bump_val = 128;

// The initialiser is positional, so it must follow the field order of ext4_attr. The name is also
// turned into a string and becomes the file name.
#define EXT4_ATTR(_name, _mode, _kind, _place, _offset, _ptr)                                                   \
	struct ext4_attr ext4_attr_##_name = {                                                                  \
		{#_name, (umode_t)(_mode)}, (short)(_kind), (short)(_place), (size_t)(_offset), (void *)(_ptr) \
	}
#define EXT4_ATTR_FUNC(_name, _mode, _kind) EXT4_ATTR(_name, _mode, _kind, ptr_explicit, 0, nullptr)
// Show and store access the field as an unsigned int, so the field named here must have that size.
#define EXT4_INFO_UI(_name, _field) \
	EXT4_ATTR(_name, 0644, attr_pointer_ui, ptr_fs_info_offset, offsetof(struct ext4_fs_info, _field), nullptr)
#define EXT4_RATELIMIT(_name, _field) \
	EXT4_ATTR(_name, 0644, attr_pointer_ui, ptr_fs_info_offset, offsetof(struct ext4_fs_info, _field), nullptr)
// The field must be a 32-bit little-endian one, since show_pointer_ui converts it with
// le32_to_cpu.
#define EXT4_SUPER_UI_RO(_name, _field) \
	EXT4_ATTR(_name, 0444, attr_pointer_ui, ptr_disk_super_offset, offsetof(struct ext4_disk_super, _field), nullptr)

EXT4_ATTR_FUNC(delayed_allocation_blocks, 0444, attr_delayed_allocation_blocks);
EXT4_ATTR_FUNC(session_write_kbytes, 0444, attr_session_write_kbytes);
EXT4_ATTR_FUNC(lifetime_write_kbytes, 0444, attr_lifetime_write_kbytes);
EXT4_ATTR_FUNC(reserved_clusters, 0644, attr_reserved_clusters);
EXT4_ATTR_FUNC(sra_exceeded_retry_limit, 0444, attr_sra_exceeded_retry_limit);
// Has its own kind because its store checks the value; reading goes through show_pointer_ui like
// the plain fields.
EXT4_ATTR(inode_readahead_blks, 0644, attr_inode_readahead, ptr_fs_info_offset,
	  offsetof(struct ext4_fs_info, inode_readahead_blks), nullptr);
EXT4_INFO_UI(inode_goal, inode_goal);
EXT4_INFO_UI(mb_stats, mb_stats);
EXT4_INFO_UI(mb_max_to_scan, mb_max_to_scan);
EXT4_INFO_UI(mb_min_to_scan, mb_min_to_scan);
EXT4_INFO_UI(mb_order2_req, mb_order2_req);
EXT4_INFO_UI(mb_stream_req, mb_stream_req);
EXT4_INFO_UI(mb_group_prealloc, mb_group_prealloc);
// Points at the shared variable above, so each volume shows the same 128.
EXT4_ATTR(max_writeback_mb_bump, 0444, attr_pointer_ui, ptr_explicit, 0, &old_bump_val);
EXT4_INFO_UI(extent_max_zeroout_kb, extent_max_zeroout_kb);
// Write-only: mode 0200 gives no read permission, and the show function has no case for it.
EXT4_ATTR_FUNC(trigger_fs_error, 0200, attr_trigger_test_error);
EXT4_RATELIMIT(err_ratelimit_interval_ms, err_ratelimit.interval);
EXT4_RATELIMIT(err_ratelimit_burst, err_ratelimit.burst);
EXT4_RATELIMIT(warning_ratelimit_interval_ms, warning_ratelimit.interval);
EXT4_RATELIMIT(warning_ratelimit_burst, warning_ratelimit.burst);
EXT4_RATELIMIT(msg_ratelimit_interval_ms, msg_ratelimit.interval);
EXT4_RATELIMIT(msg_ratelimit_burst, msg_ratelimit.burst);
EXT4_SUPER_UI_RO(errors_count, s_error_total);
EXT4_ATTR_FUNC(first_error_time, 0444, attr_first_error_time);
EXT4_ATTR_FUNC(last_error_time, 0444, attr_last_error_time);
EXT4_ATTR_FUNC(journal_task, 0444, attr_journal_task);

#define ATTR_LIST(name) &ext4_attr_##name.attr
// Declaring an attribute does not publish it; it must also be listed here. The null entry ends the
// list.
struct attribute *ext4_attrs[] = {
	ATTR_LIST(delayed_allocation_blocks),
	ATTR_LIST(session_write_kbytes),
	ATTR_LIST(lifetime_write_kbytes),
	ATTR_LIST(reserved_clusters),
	ATTR_LIST(sra_exceeded_retry_limit),
	ATTR_LIST(inode_readahead_blks),
	ATTR_LIST(inode_goal),
	ATTR_LIST(mb_stats),
	ATTR_LIST(mb_max_to_scan),
	ATTR_LIST(mb_min_to_scan),
	ATTR_LIST(mb_order2_req),
	ATTR_LIST(mb_stream_req),
	ATTR_LIST(mb_group_prealloc),
	ATTR_LIST(max_writeback_mb_bump),
	ATTR_LIST(extent_max_zeroout_kb),
	ATTR_LIST(trigger_fs_error),
	ATTR_LIST(err_ratelimit_interval_ms),
	ATTR_LIST(err_ratelimit_burst),
	ATTR_LIST(warning_ratelimit_interval_ms),
	ATTR_LIST(warning_ratelimit_burst),
	ATTR_LIST(msg_ratelimit_interval_ms),
	ATTR_LIST(msg_ratelimit_burst),
	ATTR_LIST(errors_count),
	ATTR_LIST(first_error_time),
	ATTR_LIST(last_error_time),
	ATTR_LIST(journal_task),
	nullptr,
};
const struct attribute_group ext4_group = {.attrs = ext4_attrs};
// Named as default_groups in the kobject type, so the files are created and removed together with
// the volume's directory.
const struct attribute_group *ext4_groups[] = {&ext4_group, nullptr};

// The capabilities this kernel has; the others join the list with the work that gives them.
EXT4_ATTR(lazy_itable_init, 0444, attr_feature, ptr_explicit, 0, nullptr);
EXT4_ATTR(metadata_csum_seed, 0444, attr_feature, ptr_explicit, 0, nullptr);
EXT4_ATTR(batched_discard, 0444, attr_feature, ptr_explicit, 0, nullptr);
EXT4_ATTR(verity, 0444, attr_feature, ptr_explicit, 0, nullptr);
EXT4_ATTR(encryption, 0444, attr_feature, ptr_explicit, 0, nullptr);
EXT4_ATTR(test_dummy_encryption_v2, 0444, attr_feature, ptr_explicit, 0, nullptr);
// These entries share ext4_attr_ops with the volume files, but kind attr_feature makes show print
// "supported" without looking at the kobject.
struct attribute *ext4_feat_attrs[] = {
	ATTR_LIST(lazy_itable_init),
	ATTR_LIST(batched_discard),
	ATTR_LIST(metadata_csum_seed),
	ATTR_LIST(verity),
	ATTR_LIST(encryption),
	ATTR_LIST(test_dummy_encryption_v2),
	nullptr,
};
const struct attribute_group ext4_feat_group = {.attrs = ext4_feat_attrs};
const struct attribute_group *ext4_feat_groups[] = {&ext4_feat_group, nullptr};

// The result is valid as long as fsi is, and for superblock fields just while disk_super is held.
void *calc_ptr(struct ext4_attr *a, struct ext4_fs_info *fsi)
{
	switch (a->place) {
	case ptr_explicit:
		return a->explicit_ptr;
	case ptr_fs_info_offset:
		return (char *)fsi + a->offset;
	case ptr_disk_super_offset:
		return (char *)fsi->disk_super + a->offset;
	}
	return nullptr;
}

// An error time of the superblock: the low word and the high byte above bit 31.
long long error_time(__le32 low, u8 high) { return (long long)le32_to_cpu(low) | ((long long)high << 32); }

ssize_t show_pointer_ui(struct ext4_attr *a, struct ext4_fs_info *fsi, char *buf)
{
	void *ptr = calc_ptr(a, fsi);
	if (!ptr)
		return 0;
	// Superblock fields are little-endian on every machine, while fields of ext4_fs_info are in
	// native order.
	if (a->place == ptr_disk_super_offset)
		return sysfs_emit(buf, "%u\n", le32_to_cpu(*(__le32 *)ptr));
	return sysfs_emit(buf, "%u\n", *(unsigned int *)ptr);
}

ssize_t ext4_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct ext4_attr *a = container_of(attr, struct ext4_attr, attr);
	// The features directory shares the attribute type but belongs to no volume.
	if (a->kind == attr_feature)
		return sysfs_emit(buf, "supported\n");
	struct ext4_fs_info *fsi = container_of(kobj, struct ext4_fs_info, kobj);
	struct ext4_disk_super *es = fsi->disk_super;

	switch (a->kind) {
	case attr_delayed_allocation_blocks:
		// The counter is in clusters and the file reports blocks: 10 clusters with 4 cluster bits
		// read as 160.
		return sysfs_emit(buf, "%llu\n", (unsigned long long)percpu_counter_sum(&fsi->dirtyclusters_counter)
							 << fsi->cluster_bits);
	case attr_session_write_kbytes: {
		u64 now = ext4_sectors_written(fsi->sb);
		// Should the counter read below the baseline, the result is 0 rather than a huge unsigned
		// number. Sectors are 512 bytes, so halving gives KiB: 2048 sectors read as 1024.
		u64 since = now >= fsi->sectors_written_start ? now - fsi->sectors_written_start : 0;
		return sysfs_emit(buf, "%lu\n", (unsigned long)(since / 2));
	}
	case attr_lifetime_write_kbytes: {
		// Without device statistics this reports 0 instead of the stored lifetime total alone.
		if (!fsi->sb->s_bdev->bd_part || !fsi->sb->s_bdev->bd_part->dkstats)
			return sysfs_emit(buf, "0\n");
		u64 now = ext4_sectors_written(fsi->sb);
		u64 since = now >= fsi->sectors_written_start ? now - fsi->sectors_written_start : 0;
		// kib_written is the total read from disk at mount; this session's writes are added on
		// top, the same sum ext4_write_super stores.
		return sysfs_emit(buf, "%llu\n", (unsigned long long)(fsi->kib_written + since / 2));
	}
	case attr_reserved_clusters:
		return sysfs_emit(buf, "%llu\n", (unsigned long long)atomic64_read(&fsi->resv_clusters));
	case attr_sra_exceeded_retry_limit:
		return sysfs_emit(buf, "%llu\n",
				  (unsigned long long)percpu_counter_sum(&fsi->sra_exceeded_retry_limit));
	case attr_inode_readahead:
	case attr_pointer_ui:
		return show_pointer_ui(a, fsi, buf);
	case attr_pointer_atomic: {
		void *ptr = calc_ptr(a, fsi);
		return ptr ? sysfs_emit(buf, "%d\n", atomic_read((atomic_t *)ptr)) : 0;
	}
	case attr_first_error_time:
		return sysfs_emit(buf, "%lld", error_time(es->s_first_error_time, es->s_first_error_time_hi));
	case attr_last_error_time:
		return sysfs_emit(buf, "%lld", error_time(es->s_last_error_time, es->s_last_error_time_hi));
	case attr_journal_task:
		// A volume may have no journal, or a journal without a running thread.
		if (!fsi->journal || !fsi->journal->j_task)
			return sysfs_emit(buf, "<none>\n");
		// The pid is given as seen from the reader's pid namespace.
		return sysfs_emit(buf, "%d\n", task_pid_vnr(fsi->journal->j_task));
	}
	return 0;
}

ssize_t store_reserved_clusters(struct ext4_fs_info *fsi, const char *buf, size_t count)
{
	unsigned long long val;
	// The limit is the volume's size in clusters: 1000000 blocks with 4 cluster bits give 62500,
	// so 62499 is the largest value accepted.
	u64 clusters = ext4_blocks_count(fsi->disk_super, ext4_has_incompat(fsi->sb, EXT4_FEATURE_INCOMPAT_64BIT)) >>
		       fsi->cluster_bits;
	// Base 0 takes decimal, 0x hexadecimal and leading-zero octal input.
	int ret = kstrtoull(skip_spaces(buf), 0, &val);
	if (ret || val >= clusters)
		return -EINVAL;
	atomic64_set(&fsi->resv_clusters, (s64)val);
	return (ssize_t)count;
}

ssize_t trigger_test_error(struct ext4_fs_info *fsi, const char *buf, size_t count)
{
	// Checked in addition to the file mode, because a reported error can trigger the volume's
	// error policy, up to a panic.
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	size_t len = count;
	// Writing "abc" with echo passes 4 bytes, of which 3 are reported. An empty line reports
	// nothing but still counts as written.
	if (len && buf[len - 1] == '\n')
		len--;
	// The text is passed as an argument with an explicit length, so percent signs in it are not
	// taken as format directives.
	if (len)
		__ext4_fs_error(fsi->sb, "trigger_test_error", 0, "%.*s", (int)len, buf);
	return (ssize_t)count;
}

ssize_t ext4_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	struct ext4_attr *a = container_of(attr, struct ext4_attr, attr);
	if (a->kind == attr_feature)
		return 0;
	struct ext4_fs_info *fsi = container_of(kobj, struct ext4_fs_info, kobj);

	switch (a->kind) {
	case attr_pointer_ui: {
		void *ptr = calc_ptr(a, fsi);
		if (!ptr)
			return 0;
		unsigned int t;
		// The field is written after the whole number has parsed, so bad input leaves the old
		// value in place.
		int ret = kstrtouint(skip_spaces(buf), 0, &t);
		if (ret)
			return ret;
		if (a->place == ptr_disk_super_offset)
			*(__le32 *)ptr = cpu_to_le32(t);
		else
			*(unsigned int *)ptr = t;
		return (ssize_t)len;
	}
	case attr_inode_readahead: {
		unsigned int t;
		if (kstrtouint(skip_spaces(buf), 0, &t))
			return -EINVAL;
		// Zero is accepted; anything else must be a power of two no larger than 2^30. So 32 is
		// stored and 48 is refused.
		if (t && (!is_power_of_2(t) || t > 0x40000000))
			return -EINVAL;
		fsi->inode_readahead_blks = t;
		return (ssize_t)len;
	}
	case attr_reserved_clusters:
		return store_reserved_clusters(fsi, buf, len);
	case attr_trigger_test_error:
		return trigger_test_error(fsi, buf, len);
	}
	return 0;
}

// The kobject is embedded in ext4_fs_info, so nothing is freed here; the completion tells the
// waiter that the last reference is gone and the structure may be freed.
void ext4_sb_release(struct kobject *kobj)
{
	struct ext4_fs_info *fsi = container_of(kobj, struct ext4_fs_info, kobj);
	complete(&fsi->kobj_unregister);
}

// Unlike a volume's kobject, the features one is an allocation of its own, so its release frees
// it.
void ext4_feat_release(struct kobject *kobj) { kfree(kobj); }

const struct sysfs_ops ext4_attr_ops = {
	.show = ext4_attr_show,
	.store = ext4_attr_store,
};

const struct kobj_type ext4_sb_ktype = {
	.release = ext4_sb_release,
	.sysfs_ops = &ext4_attr_ops,
	.default_groups = ext4_groups,
};

const struct kobj_type ext4_feat_ktype = {
	.release = ext4_feat_release,
	.sysfs_ops = &ext4_attr_ops,
	.default_groups = ext4_feat_groups,
};

// Set up by ext4_sysfs_init and cleared by ext4_sysfs_exit. ext4_proc_root may stay null, in which
// case volumes get no proc directory.
struct kobject *ext4_root;
struct kobject *ext4_feat;
struct proc_dir_entry *ext4_proc_root;

// /proc/fs/ext4/<dev>/options: the mode, then every option on a line of its own.
int options_show(struct seq_file *seq, void *)
{
	struct super_block *sb = (struct super_block *)seq->private_;
	seq_puts(seq, sb_rdonly(sb) ? "ro" : "rw");
	int rc = ext4_print_options(seq, sb, 1);
	seq_puts(seq, "\n");
	return rc;
}

// /proc/fs/ext4/<dev>/mb_groups: one record per group, the position being the group.
struct super_block *groups_sb(struct seq_file *seq)
{
	return (struct super_block *)PDE_DATA(file_inode(seq->file));
}
void *mb_groups_start(struct seq_file *seq, loff_t *pos)
{
	struct super_block *sb = groups_sb(seq);
	// Null ends the sequence, which is also how mb_groups_next stops after the last group.
	if (*pos < 0 || *pos >= (loff_t)EXT4_SB(sb)->groups_count)
		return nullptr;
	// The iterator is the group number plus one, because group 0 would otherwise be a null pointer
	// and end the listing at once. mb_groups_show subtracts the one again.
	return (void *)(uintptr_t)(*pos + 1);
}
void *mb_groups_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return mb_groups_start(seq, pos);
}
void mb_groups_stop(struct seq_file *, void *) {}
int mb_groups_show(struct seq_file *seq, void *v)
{
	return ext4_mb_groups_show_group(seq, groups_sb(seq), (u32)((uintptr_t)v - 1));
}
const struct seq_operations ext4_mb_seq_groups_ops = {
	.start = mb_groups_start,
	.stop = mb_groups_stop,
	.next = mb_groups_next,
	.show = mb_groups_show,
};

} // namespace

extern "C" {

// Creates the sysfs directory, whose failure is returned, and the proc files, whose failure is
// ignored.
int ext4_sysfs_register(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// Must be ready before the kobject exists, since its release completes it even when adding
	// fails.
	init_completion(&fsi->kobj_unregister);
	int err = kobject_init_and_add(&fsi->kobj, &ext4_sb_ktype, ext4_root, "%s", sb->s_id);
	if (err) {
		// A failed kobject_init_and_add still leaves a reference to drop. Waiting for the release
		// lets the caller free ext4_fs_info after the error.
		kobject_put(&fsi->kobj);
		wait_for_completion(&fsi->kobj_unregister);
		return err;
	}
	// Tells ext4_sysfs_unregister and ext4_sysfs_put that there is a kobject to take down, so both
	// do nothing for it after a failed registration.
	fsi->kobj_added = true;
	if (ext4_proc_root)
		fsi->proc = proc_mkdir(sb->s_id, ext4_proc_root);
	if (fsi->proc) {
		proc_create_single_data("options", 0444, fsi->proc, options_show, sb);
		// The status cache's report reads the volume information itself.
		proc_create_single_data("es_shrinker_info", 0444, fsi->proc, ext4_es_shrinker_info_show, fsi);
		proc_create_seq_data("mb_groups", 0444, fsi->proc, &ext4_mb_seq_groups_ops, sb);
	}
	return 0;
}

// Removes the visible entries but keeps the kobject's reference. kobj_added stays set because
// ext4_sysfs_put still needs it.
void ext4_sysfs_unregister(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (fsi->proc)
		remove_proc_subtree(sb->s_id, ext4_proc_root);
	fsi->proc = nullptr;
	if (fsi->kobj_added)
		kobject_del(&fsi->kobj);
}

void ext4_sysfs_put(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (!fsi->kobj_added)
		return;
	fsi->kobj_added = false;
	// Drops the reference held since registration. The wait matters because another holder may
	// delay the release, and fsi must outlive it.
	kobject_put(&fsi->kobj);
	wait_for_completion(&fsi->kobj_unregister);
}

int ext4_sysfs_init(void)
{
	// fs_kobj is /sys/fs, so this makes /sys/fs/ext4, the parent of the features directory and of
	// each volume's.
	ext4_root = kobject_create_and_add("ext4", fs_kobj);
	if (!ext4_root)
		return -ENOMEM;
	ext4_feat = (struct kobject *)kzalloc(sizeof(*ext4_feat), GFP_KERNEL);
	if (!ext4_feat) {
		kobject_put(ext4_root);
		ext4_root = nullptr;
		return -ENOMEM;
	}
	int ret = kobject_init_and_add(ext4_feat, &ext4_feat_ktype, ext4_root, "features");
	if (ret) {
		// Once kobject_init_and_add has run, the memory belongs to the kobject: the put frees it
		// through ext4_feat_release, and a kfree here would free it twice.
		kobject_put(ext4_feat);
		ext4_feat = nullptr;
		kobject_put(ext4_root);
		ext4_root = nullptr;
		return ret;
	}
	// The result is not checked, since ext4_sysfs_register skips the proc files when this is null.
	ext4_proc_root = proc_mkdir("fs/ext4", nullptr);
	return 0;
}

void ext4_sysfs_exit(void)
{
	// The child goes before its parent, the reverse of ext4_sysfs_init. Volumes must already be
	// unregistered, as their directories lie under both roots.
	kobject_put(ext4_feat);
	ext4_feat = nullptr;
	kobject_put(ext4_root);
	ext4_root = nullptr;
	remove_proc_entry("fs/ext4", nullptr);
	ext4_proc_root = nullptr;
}

struct kobject *ext4_sysfs_root(void) { return ext4_root; }

} // extern "C"
