// Host tests of the quota core: "qtest", a small file system whose quota files are hidden
// in-memory inodes (as a volume with quota inodes keeps them), mounted through the VFS;
// files of any owner; and the v2 file bytes the tests write and read back.
#pragma once

#include "../../tests/vfs_fixture.h"
#include "../../../kernel/tests/cred_fixture.h"
#include "../dquot_internal.h"

#include <cstring>
#include <string>
#include <vector>

#include <ombri/byteorder.h>
#include <ombri/fs_context.h>
#include <ombri/pagemap.h>
#include <ombri/quotaops.h>
#include <ombri/slab.h>
#include <ombri/string.h>

extern "C" int quota_v2_register_formats(void);

namespace quota_test {

using namespace vfs_test;

struct qtest_inode {
	struct dquot *dquots[MAXQUOTAS];
	qsize_t reserved;
	u32 projid;
	struct inode vfs_inode;
};
inline struct qtest_inode *QT_I(struct inode *inode) { return container_of(inode, struct qtest_inode, vfs_inode); }

// The quota files' bytes, per type; a write that fails on purpose; the count of entry writes.
struct qtest_volume {
	std::vector<uint8_t> file[MAXQUOTAS];
	struct inode *qinode[MAXQUOTAS] = {};
	int fail_writes = 0;
	int writes_past_end = 0; // writes that would leave a hole before them
};
inline struct qtest_volume *QT_V(struct super_block *sb) { return (struct qtest_volume *)sb->s_fs_info; }

inline struct inode *qt_alloc_inode(struct super_block *)
{
	auto *qi = (struct qtest_inode *)kzalloc(sizeof(struct qtest_inode), GFP_KERNEL);
	if (!qi)
		return nullptr;
	inode_init_once(&qi->vfs_inode);
	return &qi->vfs_inode;
}
inline void qt_free_inode(struct inode *inode) { kfree(QT_I(inode)); }
inline void qt_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	dquot_drop(inode);
}
inline void **qt_get_dquots(struct inode *inode) { return (void **)QT_I(inode)->dquots; }

inline ssize_t qt_quota_read(struct super_block *sb, int type, char *data, size_t len, loff_t off)
{
	std::vector<uint8_t> &f = QT_V(sb)->file[type];
	if (off < 0 || (size_t)off >= f.size())
		return 0;
	size_t n = len < f.size() - (size_t)off ? len : f.size() - (size_t)off;
	memcpy(data, f.data() + off, n);
	return (ssize_t)n;
}
inline ssize_t qt_quota_write(struct super_block *sb, int type, const char *data, size_t len, loff_t off)
{
	struct qtest_volume *v = QT_V(sb);
	if (v->fail_writes)
		return v->fail_writes;
	std::vector<uint8_t> &f = v->file[type];
	if ((size_t)off > f.size())
		v->writes_past_end++;
	if (f.size() < (size_t)off + len)
		f.resize((size_t)off + len);
	memcpy(f.data() + off, data, len);
	if (v->qinode[type] && i_size_read(v->qinode[type]) < (loff_t)f.size())
		i_size_write(v->qinode[type], (loff_t)f.size());
	return (ssize_t)len;
}

inline const struct super_operations qt_super_ops = {
	.alloc_inode = qt_alloc_inode,
	.free_inode = qt_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = qt_evict_inode,
	.statfs = simple_statfs,
	.quota_read = qt_quota_read,
	.quota_write = qt_quota_write,
	.get_dquots = qt_get_dquots,
};

inline qsize_t *qt_get_reserved_space(struct inode *inode) { return &QT_I(inode)->reserved; }
inline int qt_get_projid(struct inode *inode, kprojid_t *projid)
{
	*projid = KPROJIDT_INIT(QT_I(inode)->projid);
	return 0;
}

inline const struct dquot_operations qt_dquot_ops = {
	.write_dquot = dquot_commit,
	.alloc_dquot = dquot_alloc,
	.destroy_dquot = dquot_destroy,
	.acquire_dquot = dquot_acquire,
	.release_dquot = dquot_release,
	.mark_dirty = dquot_mark_dquot_dirty,
	.write_info = dquot_commit_info,
	.get_reserved_space = qt_get_reserved_space,
	.get_projid = qt_get_projid,
	.get_next_id = dquot_get_next_id,
};

inline int qt_fill_super(struct super_block *sb, struct fs_context *)
{
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = 0x51544553;
	sb->s_time_gran = 1;
	sb->s_op = &qt_super_ops;
	sb->dq_op = &qt_dquot_ops;
	sb->s_qcop = &dquot_quotactl_sysfile_ops;
	sb->s_quota_types = QTYPE_MASK_USR | QTYPE_MASK_GRP | QTYPE_MASK_PRJ;
	sb->s_fs_info = new qtest_volume;
	// The root comes from our own inode allocator, as every inode of the volume does.
	struct inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_ino = 1;
	root->i_mode = S_IFDIR | 0755;
	root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
	root->i_op = &simple_dir_inode_operations;
	root->i_fop = &simple_dir_operations;
	set_nlink(root, 2);
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}
inline int qt_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, qt_fill_super); }
inline const struct fs_context_operations qt_context_ops = {.get_tree = qt_get_tree};
inline int qt_init_fs_context(struct fs_context *fc)
{
	fc->ops = &qt_context_ops;
	return 0;
}
inline void qt_kill_sb(struct super_block *sb)
{
	struct qtest_volume *v = QT_V(sb);
	kill_litter_super(sb);
	delete v;
}
inline struct file_system_type qt_fs_type = {
	.name = "qtest",
	.init_fs_context = qt_init_fs_context,
	.kill_sb = qt_kill_sb,
};

// v2 file images, as the tests write them.
constexpr uint32_t kMagic[MAXQUOTAS] = {0xd9c01f11, 0xd9c01927, 0xd9c03f14};

inline void put32(std::vector<uint8_t> &f, size_t off, uint32_t v)
{
	if (f.size() < off + 4)
		f.resize(off + 4);
	for (int i = 0; i < 4; i++)
		f[off + i] = (uint8_t)(v >> (8 * i));
}
inline void put16(std::vector<uint8_t> &f, size_t off, uint16_t v)
{
	if (f.size() < off + 2)
		f.resize(off + 2);
	f[off] = (uint8_t)v;
	f[off + 1] = (uint8_t)(v >> 8);
}
inline void put64(std::vector<uint8_t> &f, size_t off, uint64_t v)
{
	put32(f, off, (uint32_t)v);
	put32(f, off + 4, (uint32_t)(v >> 32));
}
inline uint32_t get32(const std::vector<uint8_t> &f, size_t off)
{
	uint32_t v = 0;
	for (int i = 0; i < 4; i++)
		v |= (uint32_t)f[off + i] << (8 * i);
	return v;
}
inline uint64_t get64(const std::vector<uint8_t> &f, size_t off) { return get32(f, off) | (uint64_t)get32(f, off + 4) << 32; }
inline uint16_t get16(const std::vector<uint8_t> &f, size_t off) { return (uint16_t)(f[off] | f[off + 1] << 8); }

// A new, empty v2 file: the header and info block and the root, two blocks.
inline std::vector<uint8_t> new_v2_file(int type, uint32_t revision, uint32_t bgrace = 604800, uint32_t igrace = 604800)
{
	std::vector<uint8_t> f(2048, 0);
	put32(f, 0, kMagic[type]);
	put32(f, 4, revision);
	put32(f, 8, bgrace);
	put32(f, 12, igrace);
	put32(f, 20, 2);
	return f;
}

// One mounted qtest volume with quota to be turned on by the test.
struct volume {
	struct fs_context *fc = nullptr;
	struct super_block *sb = nullptr;
	qtest_volume *state = nullptr; // also held here, where the host's leak checker looks

	volume()
	{
		dquot_cache_init();
		quota_v2_register_formats();
		// Each volume's reports start with a fresh allowance, so that a test sees its own.
		ratelimit_state_init(&quota_error_ratelimit, 5 * HZ, 10);
		fc = fs_context_for_mount(&qt_fs_type, 0);
		EXPECT_FALSE(IS_ERR(fc));
		EXPECT_EQ(vfs_get_tree(fc), 0);
		sb = fc->root->d_sb;
		state = QT_V(sb);
		// The quota files are the volume's own hidden inodes.
		sb_dqopt(sb)->flags |= DQUOT_QUOTA_SYS_FILE | DQUOT_NOLIST_DIRTY;
		up_write(&sb->s_umount);
	}
	qtest_volume *v() { return QT_V(sb); }

	// Turns a type on over the given file bytes, as a mount of a quota-inode volume does.
	int quota_on(int type, std::vector<uint8_t> file, int format = QFMT_VFS_V1,
		     unsigned int flags = DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED)
	{
		v()->file[type] = std::move(file);
		struct inode *qi = make_inode(S_IFREG | 0600, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID);
		qi->i_flags |= S_NOQUOTA;
		i_size_write(qi, (loff_t)v()->file[type].size());
		v()->qinode[type] = qi;
		down_write(&sb->s_umount);
		int err = dquot_load_quota_inode(qi, type, format, flags);
		up_write(&sb->s_umount);
		iput(qi);
		return err;
	}
	int quota_off(int type, unsigned int flags = DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED)
	{
		down_write(&sb->s_umount);
		int err = dquot_disable(sb, type, flags);
		up_write(&sb->s_umount);
		return err;
	}
	int sync()
	{
		down_read(&sb->s_umount);
		int err = dquot_writeback_dquots(sb, -1);
		up_read(&sb->s_umount);
		return err;
	}

	// A file of the given owner, not yet charged.
	struct inode *make_inode(umode_t mode, kuid_t uid, kgid_t gid, u32 projid = 0)
	{
		struct inode *inode = new_inode(sb);
		EXPECT_NE(inode, nullptr);
		inode->i_ino = get_next_ino();
		inode->i_mode = mode;
		inode->i_uid = uid;
		inode->i_gid = gid;
		QT_I(inode)->projid = projid;
		return inode;
	}
	// A file with its dquots attached and its inode charged.
	struct inode *charged_file(uid_t uid, gid_t gid, int *err = nullptr)
	{
		struct inode *inode = make_inode(S_IFREG | 0644, KUIDT_INIT(uid), KGIDT_INIT(gid));
		EXPECT_EQ(dquot_initialize(inode), 0);
		int e = dquot_alloc_inode(inode);
		if (err)
			*err = e;
		return inode;
	}

	~volume()
	{
		for (int t = 0; t < MAXQUOTAS; t++)
			if (sb_has_quota_loaded(sb, t) || sb_has_quota_suspended(sb, t))
				quota_off(t);
		put_fs_context(fc);
	}
};

// The limits and usage of one id, as quotactl's get_dqblk answers.
inline struct qc_dqblk get(struct super_block *sb, int type, qid_t id, int *err = nullptr)
{
	struct qc_dqblk d = {};
	int e = dquot_get_dqblk(sb, make_kqid(nullptr, type, id), &d);
	if (err)
		*err = e;
	else
		EXPECT_EQ(e, 0);
	return d;
}
inline int set_limits(struct super_block *sb, int type, qid_t id, u64 bsoft, u64 bhard, u64 isoft = 0, u64 ihard = 0)
{
	struct qc_dqblk d = {};
	d.d_fieldmask = QC_SPC_SOFT | QC_SPC_HARD | QC_INO_SOFT | QC_INO_HARD;
	d.d_spc_softlimit = bsoft;
	d.d_spc_hardlimit = bhard;
	d.d_ino_softlimit = isoft;
	d.d_ino_hardlimit = ihard;
	return dquot_set_dqblk(sb, make_kqid(nullptr, type, id), &d);
}

} // namespace quota_test
