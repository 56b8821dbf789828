// The overlay file system's shared records: the mount, its layers, a dentry's layer stack,
// the overlay inode, the stored origin handle and the marks kept in upper extended
// attributes, with the helpers every overlay file calls.
#pragma once

#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/mount.h>
#include <ombri/mutex.h>
#include <ombri/path.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/kernel.h>
#include <ombri/xattr.h>

// Each overlay record hangs off a VFS object: ovl_fs from the super block's s_fs_info, ovl_entry
// from a dentry's d_fsdata, and ovl_inode around the VFS inode itself. What lookup finds is split
// between them: the lower paths go to the entry, while the upper dentry and redirect go to the
// inode. The layer pointers in an entry lead into the array of ovl_fs, so the layers must outlive
// the dentries. The attribute names and ovl_fh describe stored data, so changing them breaks upper
// directories already in use.
#define OVL_MAGIC 0x794c7630

// A whiteout is a character device of this number.
#ifndef WHITEOUT_DEV
#define WHITEOUT_DEV 0
#endif

#define OVL_XATTR_PREFIX XATTR_TRUSTED_PREFIX "overlay."
#define OVL_XATTR_PREFIX_LEN (sizeof(OVL_XATTR_PREFIX) - 1)
#define OVL_XATTR_OPAQUE OVL_XATTR_PREFIX "opaque"
#define OVL_XATTR_REDIRECT OVL_XATTR_PREFIX "redirect"
#define OVL_XATTR_ORIGIN OVL_XATTR_PREFIX "origin"
#define OVL_XATTR_IMPURE OVL_XATTR_PREFIX "impure"
#define OVL_XATTR_NLINK OVL_XATTR_PREFIX "nlink"
#define OVL_XATTR_UPPER OVL_XATTR_PREFIX "upper"
#define OVL_XATTR_METACOPY OVL_XATTR_PREFIX "metacopy"

// The stored origin handle: a 21-byte header and the real file system's own handle.
#define OVL_FH_VERSION 0
#define OVL_FH_MAGIC 0xfb
#define OVL_FH_FLAG_BIG_ENDIAN (1 << 0)
#define OVL_FH_FLAG_ANY_ENDIAN (1 << 1)
#define OVL_FH_FLAG_PATH_UPPER (1 << 2)
#define OVL_FH_FLAG_ALL (OVL_FH_FLAG_BIG_ENDIAN | OVL_FH_FLAG_ANY_ENDIAN | OVL_FH_FLAG_PATH_UPPER)
#define OVL_FH_HEADER 21
// len is one byte, so a handle could claim up to 255 - 21 = 234 fid bytes; ovl_decode_real_fh
// rejects more than this before filling its fixed buffer.
#define OVL_FH_MAX_FID 128

// Made of bytes only, so it has no padding and can be laid directly over attribute data. fid then
// starts at the odd offset 21, which is why decoding copies it into aligned words.
struct ovl_fh {
	u8 version;
	u8 magic;
	// Total size, header included: an 8-byte fid gives 29. Handles are compared and stored over
	// this length.
	u8 len;
	u8 flags;
	u8 type;
	u8 uuid[16];
	u8 fid[];
};
// A moved field would make handles already stored unreadable; these checks stop the build instead.
static_assert(offsetof(struct ovl_fh, version) == 0);
static_assert(offsetof(struct ovl_fh, magic) == 1);
static_assert(offsetof(struct ovl_fh, len) == 2);
static_assert(offsetof(struct ovl_fh, flags) == 3);
static_assert(offsetof(struct ovl_fh, type) == 4);
static_assert(offsetof(struct ovl_fh, uuid) == 5);
static_assert(offsetof(struct ovl_fh, fid) == OVL_FH_HEADER);
static_assert(sizeof(struct ovl_fh) == OVL_FH_HEADER);

// What a stored handle is worth.
enum ovl_fh_verdict {
	OVL_FH_VALID = 0,       // use it
	OVL_FH_INVALID = -1,    // malformed: warn, no origin
	OVL_FH_UNSUPPORTED = 1, // a form this system does not read: no origin, silently
};

struct ovl_layer {
	struct vfsmount *mnt;
	struct inode *trap; // the root's inode: lookup refuses to walk into another layer
	int idx;            // 0 for the upper, 1.. for the lower layers top first
	int fsid;           // 0 for the upper's file system, 1.. for each other lower one
};

// layer is borrowed from ovl_fs, while dentry carries a reference that the holder of the path must
// drop.
struct ovl_path {
	struct ovl_layer *layer;
	struct dentry *dentry;
};

// The dentry's layer stack: its lower paths, top first.
#define OVL_E_UPPER_ALIAS 0
#define OVL_E_OPAQUE 1
#define OVL_E_CONNECTED 2
// numlower has to match the filled slots: ovl_lookup sets it and then copies the array in. A
// non-directory upper may have one slot that came from its origin handle and not from a lookup by
// name.
struct ovl_entry {
	unsigned long flags;
	u32 numlower;
	struct ovl_path lowerstack[];
};

struct ovl_config {
	bool default_permissions;
	bool redirect_dir;
	// When off, lookup fails with -EPERM once a lower object has been stacked while a redirect is
	// in effect.
	bool redirect_follow;
	bool index;
	bool nfs_export;
	int xino; // 0 off, 1 auto, 2 on
	// When off, lookup fails with -EPERM on reaching the lower object of a metadata-only file.
	bool metacopy;
	bool override_creds;
};

struct ovl_fs {
	struct vfsmount *upper_mnt;
	unsigned int numlower;
	unsigned int numlowerfs;
	struct ovl_layer *lower_layers;
	struct ovl_layer upper_layer;
	struct dentry *workbasedir;
	struct dentry *workdir;
	struct dentry *indexdir;
	long namelen;
	struct ovl_config config;
	const struct cred *creator_cred;
	bool tmpfile;
	bool noxattr;
	int xino_mode; // xino bits in use
	bool upperdir_locked;
	bool workdir_locked;
	bool same_sb_all;   // every layer on one file system
	struct super_block *shared_sb;
	char *lowerdir_opt, *upperdir_opt, *workdir_opt;
};

// Inode flags.
#define OVL_IMPURE 0
// Numbered from 0, so these can serve as bit positions but not as masks: a mask of 0 would test
// nothing.
#define OVL_WHITEOUTS 1
#define OVL_INDEX 2
#define OVL_UPPERDATA 3
#define OVL_CONST_INO 4

struct ovl_merged_dir;

struct ovl_inode {
	// The inode's type decides which member is live. The readdir code uses cache without checking,
	// so it may only be given directories.
	union {
		struct ovl_merged_dir *cache; // directories
		struct inode *lowerdata;      // metadata-only regular files
	};
	const char *redirect;
	u64 version;
	unsigned long flags;
	struct inode vfs_inode;
	struct dentry *__upperdentry;
	struct inode *lower;
	struct mutex lock;
};

// Steps back from the embedded vfs_inode by its offset, so the argument must be an inode that
// lives inside an ovl_inode.
static inline struct ovl_inode *OVL_I(struct inode *inode) { return container_of(inode, struct ovl_inode, vfs_inode); }
static inline struct ovl_fs *OVL_FS(struct super_block *sb) { return (struct ovl_fs *)sb->s_fs_info; }
static inline struct ovl_entry *OVL_E(struct dentry *dentry) { return (struct ovl_entry *)dentry->d_fsdata; }

// Path types of a dentry.
enum ovl_path_type {
	__OVL_PATH_UPPER = (1 << 0),
	__OVL_PATH_MERGE = (1 << 1),
	__OVL_PATH_ORIGIN = (1 << 2),
};
// The result is the bit itself, not 0 or 1: for a type of 3, upper and merged, OVL_TYPE_MERGE
// gives 2. Test it for truth only.
#define OVL_TYPE_UPPER(type) ((type) & __OVL_PATH_UPPER)
#define OVL_TYPE_MERGE(type) ((type) & __OVL_PATH_MERGE)
#define OVL_TYPE_ORIGIN(type) ((type) & __OVL_PATH_ORIGIN)

// fmt must be a string literal to be joined to the prefix; ## drops the comma when there are no
// further arguments.
#define pr_ovl_warn(fmt, ...) pr_warn("overlayfs: " fmt, ##__VA_ARGS__)
#define pr_ovl_err(fmt, ...) pr_err("overlayfs: " fmt, ##__VA_ARGS__)
#define pr_ovl_warn_ratelimited(fmt, ...) pr_warn_ratelimited("overlayfs: " fmt, ##__VA_ARGS__)

extern unsigned short ovl_redirect_max;
extern struct kmem_cache *ovl_inode_cachep;
extern const struct dentry_operations ovl_dentry_operations;

// Gives the declarations C linkage, so definitions and callers agree on unmangled names.
__BEGIN_DECLS

// util.cpp
const struct cred *ovl_override_creds(struct super_block *sb);
void ovl_creds_restore(const struct cred *old);
// Zero means the caller may write and must finish with ovl_upper_write_end; after a failure
// callers skip that call.
int ovl_upper_write_begin(struct dentry *dentry);
void ovl_upper_write_end(struct dentry *dentry);
struct super_block *ovl_shared_sb(struct super_block *sb);
int ovl_fh_decodable(struct super_block *sb);
struct dentry *ovl_index_dir_of(struct super_block *sb);
bool ovl_indexes_everything(struct super_block *sb);
// Null on failure. ovl_lookup fills numlower and lowerstack afterwards, and frees the result with
// kfree if no inode can be made.
struct ovl_entry *ovl_layer_stack_alloc(unsigned int numlower);
bool ovl_dentry_revalidates(struct dentry *dentry);
bool ovl_dentry_unsupported(struct dentry *dentry);
enum ovl_path_type ovl_path_type(struct dentry *dentry);
void ovl_upper_path(struct dentry *dentry, struct path *path);
void ovl_first_lower_path(struct dentry *dentry, struct path *path);
void ovl_lowerdata_path(struct dentry *dentry, struct path *path);
enum ovl_path_type ovl_real_path(struct dentry *dentry, struct path *path);
struct dentry *ovl_upper_dentry(struct dentry *dentry);
struct dentry *ovl_first_lower_dentry(struct dentry *dentry);
struct dentry *ovl_lowerdata_dentry(struct dentry *dentry);
struct dentry *ovl_real_dentry(struct dentry *dentry);
struct inode *ovl_upper_inode(struct inode *inode);
struct inode *ovl_lower_inode(struct inode *inode);
struct inode *ovl_real_inode(struct inode *inode);
struct inode *ovl_data_inode(struct inode *inode);
struct dentry *ovl_inode_upper_dentry(struct inode *inode);
bool ovl_stack_opaque_test(struct dentry *dentry);
void ovl_stack_opaque_set(struct dentry *dentry);
bool ovl_stack_upper_alias_test(struct dentry *dentry);
void ovl_stack_upper_alias_set(struct dentry *dentry);
void ovl_inode_flag_set(int flag, struct inode *inode);
void ovl_inode_flag_clear(int flag, struct inode *inode);
bool ovl_inode_flag_test(int flag, struct inode *inode);
void ovl_mark_upper_data(struct inode *inode);
bool ovl_upper_has_data(struct inode *inode);
bool ovl_dentry_is_whiteout(struct dentry *dentry);
bool ovl_dir_mark_is_set(struct dentry *dentry, const char *name);
// Negative on error, otherwise zero for a file with its own data and positive for a metadata-only
// one.
int ovl_check_metacopy_xattr(struct dentry *dentry);
char *ovl_get_redirect_xattr(struct dentry *dentry, int extra);
int ovl_redirect_check(const char *value, size_t len);
int ovl_upper_set_mark(struct dentry *dentry, struct dentry *upper, const char *name, const void *value,
		       size_t size, int fallback);
int ovl_mark_impure(struct dentry *dentry);
void ovl_inode_set_upper(struct inode *inode, struct dentry *upper);
void ovl_dentry_version_inc(struct dentry *dentry);
u64 ovl_dentry_version_get(struct dentry *dentry);
void ovl_copyattr(struct inode *from, struct inode *to);
void ovl_copy_times(struct inode *from, struct inode *to);
int ovl_lock_work_upper(struct dentry *workdir, struct dentry *upperdir);
bool ovl_is_private_xattr(const char *name);
int ovl_nlink_start(struct dentry *dentry);
void ovl_nlink_end(struct dentry *dentry);
unsigned int ovl_get_nlink(struct dentry *lowerdentry, struct dentry *upperdentry, unsigned int fallback);
int ovl_set_nlink_upper(struct dentry *dentry);
int ovl_set_nlink_lower(struct dentry *dentry);
struct file *ovl_real_path_open(const struct path *path, int flags);

// namei.cpp
enum ovl_fh_verdict ovl_fh_check(const void *value, size_t size);
struct ovl_fh *ovl_get_fh(struct dentry *dentry, const char *name);
int ovl_check_origin_fh(struct ovl_fs *ofs, struct ovl_fh *fh, bool connected, struct dentry *upperdentry,
			struct ovl_path **stackp);
int ovl_verify_set_fh(struct dentry *dentry, const char *name, struct dentry *real, bool is_upper, bool set);
struct dentry *ovl_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
bool ovl_lower_has_name(struct dentry *dentry);

// inode.cpp
struct ovl_inode_params {
	struct inode *newinode;
	struct dentry *upperdentry;
	struct ovl_path *lowerpath;
	unsigned int numlower;
	struct dentry *index;
	// Passes to the inode when ovl_get_inode succeeds; after a failure the caller still frees it.
	char *redirect;
	struct dentry *lowerdata;
};
struct inode *ovl_get_inode(struct super_block *sb, struct ovl_inode_params *oip);
struct inode *ovl_inode_for_new(struct super_block *sb, umode_t mode, dev_t rdev);
void ovl_inode_init_ops(struct inode *inode, umode_t mode, dev_t rdev);
int ovl_setattr(struct dentry *dentry, struct iattr *attr);
int ovl_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int flags);
int ovl_permission(struct inode *inode, int mask);
ssize_t ovl_listxattr(struct dentry *dentry, char *list, size_t size);
struct posix_acl *ovl_get_acl(struct inode *inode, int type);
int ovl_update_time(struct inode *inode, struct timespec64 *ts, int flags);
extern const struct xattr_handler *const ovl_xattr_handlers[];
extern const struct inode_operations ovl_dir_inode_operations;

// dir.cpp
int ovl_cleanup(struct inode *dir, struct dentry *dentry);
struct dentry *ovl_lookup_temp(struct dentry *workdir);
struct ovl_cattr {
	struct dentry *hardlink;
	umode_t mode;
	dev_t rdev;
	const char *link;
};
struct dentry *ovl_real_create(struct dentry *parent, struct dentry *newdentry, struct ovl_cattr *attr);
struct dentry *ovl_temp_create(struct dentry *workdir, struct ovl_cattr *attr);
int ovl_replace_with_whiteout(struct dentry *workdir, struct inode *dir, struct dentry *dentry);

// readdir.cpp
struct list_head;
// Call it before ovl_purge_whiteouts, which works on the list left here. Whatever the result, the
// caller frees the list with ovl_merged_list_free.
int ovl_merged_dir_is_empty(struct dentry *dentry, struct list_head *list);
void ovl_purge_whiteouts(struct dentry *upper, struct list_head *list);
void ovl_merged_list_free(struct list_head *list);
void ovl_merged_dir_free(struct inode *inode);
// dir must be locked by the caller; the lock may be dropped for a while inside and is held again
// on return.
int ovl_work_entry_remove(struct inode *dir, struct vfsmount *mnt, struct dentry *dentry, int level);
int ovl_probe_entry_types(const struct path *realpath);
u64 ovl_remap_lower_ino(u64 ino, int xinobits, int fsid, const char *name, int namelen);
extern const struct file_operations ovl_dir_operations;

// copy_up.cpp
int ovl_copy_up_dentry(struct dentry *dentry);
int ovl_copy_up_full(struct dentry *dentry);
int ovl_copy_up_for_open(struct dentry *dentry, int flags);
int ovl_copy_up_on_open(struct dentry *dentry, int flags);
int ovl_store_origin(struct dentry *dentry, struct dentry *lower, struct dentry *upper);
struct ovl_fh *ovl_fh_from_real(struct dentry *real, bool is_upper);
int ovl_xattrs_copy(struct dentry *old_, struct dentry *new_);

// super.cpp
int ovl_init(void);

// file.cpp
extern const struct file_operations ovl_file_operations;

__END_DECLS
