/* The file system's core objects: inodes, superblocks, file-system types and their operation
 * tables, with the helpers that every file system calls. Dentries are in dcache.h, mount
 * contexts in fs_context.h. */
#ifndef OMBRI_FS_H
#define OMBRI_FS_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/list_bl.h>
#include <ombri/spinlock.h>
#include <ombri/rwsem.h>
#include <ombri/mutex.h>
#include <ombri/wait.h>
#include <ombri/percpu-rwsem.h>
#include <ombri/rcupdate.h>
#include <ombri/workqueue.h>
#include <ombri/xarray.h>
#include <ombri/rbtree.h>
#include <ombri/time64.h>
#include <ombri/uidgid.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/dcache.h>
#include <ombri/llist.h>
#include <ombri/path.h>
#include <ombri/list_lru.h>
#include <ombri/shrinker.h>
#include <ombri/quota.h>
#include <ombri/errseq.h>
#include <uapi/ombri/fs.h>

// These definitions tie an open file to its storage. A file points to its path and inode, an inode
// to its superblock and page cache, and a superblock to its file-system type; operation tables
// hanging off these objects are how generic code calls into a file system. Flag words and counters
// in the objects are the shared state, and the inline helpers at the end test or change them. Some
// counters are signed so that one field holds either users or refusals, and a claim one way fails
// while the other is held. Changes to a file system are bracketed by start and end calls, one pair
// for each freeze level.
struct file;
struct file_operations;
struct kstatfs;
struct kstat;
struct path;
struct vfsmount;
struct fs_context;
struct fs_parameter_description;
struct fs_parameter_spec;
struct user_namespace;
struct module;
struct seq_file;
struct page;
struct writeback_control;
struct block_device;
struct backing_dev_info;
struct shrink_control;
struct cred;
struct kiocb;
struct iov_iter;
struct posix_acl;

// The widths of the C library's own types of these names, which host tests see too.
#include <ombri/kdev_t.h>
typedef unsigned int fmode_t;
typedef long blkcnt_t;


/* Device numbers as user space passes and reads them: 12 bits of major between the
 * minor's low byte and the rest of the minor. */
static inline u32 new_encode_dev(dev_t dev)
{
	unsigned major = MAJOR(dev);
	unsigned minor = MINOR(dev);
	// Major 8 and minor 0x123 give 0x23 | 0x800 | 0x100000 = 0x100823. The layout has room for a
	// major below 4096 and a minor below 2^20; a larger major would run into the upper bits of the
	// minor.
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12);
}

static inline dev_t new_decode_dev(u32 dev)
{
	// Reverses the packing above: from 0x100823 the middle field gives major 8, while the low byte
	// 0x23 and the top field, moved down by 12 to 0x100, join again to minor 0x123.
	unsigned major = (dev & 0xfff00) >> 8;
	unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
	return MKDEV(major, minor);
}

/* File types and permission bits of i_mode */
#define S_IFMT 00170000
// The file types are values of one 4-bit field, not separate bits: S_IFBLK (0060000) contains the
// bits of both S_IFDIR and S_IFCHR. A plain bit test would take a block device for a directory, so
// the S_IS macros mask with S_IFMT and compare the whole field.
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000
#define S_ISLNK(m) (((m)&S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m)&S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m)&S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m)&S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m)&S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m)&S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m)&S_IFMT) == S_IFSOCK)
#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
// Equals 07777, all of i_mode except the file type.
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)

/* Access masks handed to permission checks */
#define MAY_EXEC 0x00000001
// Exec, write and read have the values 1, 2 and 4 of one rwx group in a mode, so a mask can be
// compared directly with i_mode once the group for owner, group or others is shifted down to the
// lowest three bits.
#define MAY_WRITE 0x00000002
#define MAY_READ 0x00000004
#define MAY_APPEND 0x00000008
#define MAY_ACCESS 0x00000010
#define MAY_OPEN 0x00000020
#define MAY_CHDIR 0x00000040
#define MAY_NOT_BLOCK 0x00000080

// NAME_MAX counts the bytes of one path component without the terminating null byte, while
// PATH_MAX includes it.
#define NAME_MAX 255
#define PATH_MAX 4096

/* Rename flags */
#define RENAME_NOREPLACE (1 << 0)
#define RENAME_EXCHANGE (1 << 1)
#define RENAME_WHITEOUT (1 << 2)

/* An action to run once the caller is done with what get_link returned. */
struct delayed_call {
	// NULL means there is nothing to do. An implementation of get_link that returns a string it
	// must later release stores the release function here and the function's argument in arg.
	void (*fn)(void *arg);
	void *arg;
};
// Starts with fn NULL, so the caller can run do_delayed_call on every path, even when nothing was
// ever set.
#define DEFINE_DELAYED_CALL(name) struct delayed_call name = {NULL, NULL}
static inline void set_delayed_call(struct delayed_call *call, void (*fn)(void *), void *arg)
{
	call->fn = fn;
	call->arg = arg;
}
static inline void do_delayed_call(struct delayed_call *call)
{
	// The call leaves fn in place, so running it a second time would release the same object
	// again; clear_delayed_call comes first where that could happen.
	if (call->fn)
		call->fn(call->arg);
}
// Resetting fn alone is enough, since do_delayed_call looks at nothing else before it decides; arg
// keeps its old value.
static inline void clear_delayed_call(struct delayed_call *call) { call->fn = NULL; }

/* Attribute changes */
#define ATTR_MODE (1 << 0)
// The ATTR bits are combined in ia_valid. Some of them announce that a field of struct iattr is
// filled, others, such as ATTR_FORCE or the KILL bits, change how the request is handled and have
// no field.
#define ATTR_UID (1 << 1)
#define ATTR_GID (1 << 2)
#define ATTR_SIZE (1 << 3)
#define ATTR_ATIME (1 << 4)
#define ATTR_MTIME (1 << 5)
#define ATTR_CTIME (1 << 6)
#define ATTR_ATIME_SET (1 << 7)
#define ATTR_MTIME_SET (1 << 8)
#define ATTR_FORCE (1 << 9)
#define ATTR_KILL_SUID (1 << 11)
#define ATTR_KILL_SGID (1 << 12)
#define ATTR_FILE (1 << 13)
#define ATTR_KILL_PRIV (1 << 14)
#define ATTR_OPEN (1 << 15)
#define ATTR_TIMES_SET (1 << 16)
#define ATTR_TOUCH (1 << 17)

struct iattr {
	// Says which of the fields below carry a value. A field whose ATTR bit is clear may hold
	// leftovers and must not be read.
	unsigned int ia_valid;
	umode_t ia_mode;
	kuid_t ia_uid;
	kgid_t ia_gid;
	loff_t ia_size;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
	// Goes with ATTR_FILE: set when the change comes through an open file and not just through a
	// name.
	struct file *ia_file;
};

/* Which timestamps an update touches (update_time) */
#define S_ATIME 1
// These are bits, so one update_time call can cover several stamps: S_MTIME | S_CTIME is 6.
#define S_MTIME 2
#define S_CTIME 4
#define S_VERSION 8

/* The page cache of one file. Only what the inode cache sets up lives here so far; the page
 * cache adds its own fields when it lands. */
struct address_space_operations;
struct address_space {
	// The inode this cache belongs to; code that has just a mapping gets back to the file through
	// it.
	struct inode *host;
	struct xarray i_pages;
	gfp_t gfp_mask;
	// Signed: above 0 it counts shared writable mappings, below 0 it counts holders that refuse
	// them. It changes through the mapping_ helpers at the end, which keep the two uses from
	// mixing.
	atomic_t i_mmap_writable;
	struct rb_root_cached i_mmap;	/* the areas mapping this file, by file page range */
	struct rw_semaphore i_mmap_rwsem;
	unsigned long nrpages;
	unsigned long nrexceptional;
	unsigned long writeback_index;
	const struct address_space_operations *a_ops;
	unsigned long flags;
	u32 wb_err;
	spinlock_t private_lock;
	struct list_head private_list;
	void *private_data;
};

struct swap_info_struct;
// How the page cache asks a file system to move pages to and from storage. Callers reach the table
// through a mapping's a_ops.
struct address_space_operations {
	int (*writepage)(struct page *page, struct writeback_control *wbc);
	int (*readpage)(struct file *file, struct page *page);
	int (*writepages)(struct address_space *mapping, struct writeback_control *wbc);
	int (*set_page_dirty)(struct page *page);
	/* Inserts the pages of the list into the cache itself and reads them. */
	int (*readpages)(struct file *file, struct address_space *mapping, struct list_head *pages,
			 unsigned nr_pages);
	// Opens a two-step write: it hands back the page to copy into through pagep and may leave
	// private state in fsdata. A write_begin that succeeded has to be followed by write_end with
	// that same page and fsdata.
	int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			   unsigned flags, struct page **pagep, void **fsdata);
	// copied can be less than len when copying from user memory stopped early, so the file size
	// may grow by copied at most and the part of the range not filled must not be treated as valid
	// data.
	int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			 unsigned copied, struct page *page, void *fsdata);
	sector_t (*bmap)(struct address_space *mapping, sector_t block);
	void (*invalidatepage)(struct page *page, unsigned int offset, unsigned int length);
	int (*releasepage)(struct page *page, gfp_t gfp);
	void (*freepage)(struct page *page);
	ssize_t (*direct_IO)(struct kiocb *iocb, struct iov_iter *iter);
	int (*migratepage)(struct address_space *mapping, struct page *newpage, struct page *page, int mode);
	bool (*isolate_page)(struct page *page, int mode);
	void (*putback_page)(struct page *page);
	int (*launder_page)(struct page *page);
	int (*is_partially_uptodate)(struct page *page, unsigned long from, unsigned long count);
	// Answers through the two pointers, which lets a file system report page state that the
	// ordinary page flags do not show.
	void (*is_dirty_writeback)(struct page *page, bool *dirty, bool *writeback);
	int (*error_remove_page)(struct address_space *mapping, struct page *page);
	int (*swap_activate)(struct swap_info_struct *sis, struct file *file, sector_t *span);
	void (*swap_deactivate)(struct file *file);
	void *reserved[4];
};

struct fiemap_extent_info;
struct inode_operations {
	struct dentry *(*lookup)(struct inode *dir, struct dentry *dentry, unsigned int flags);
	// Returns the link's target. When that string needs releasing, the implementation records how
	// in done, and the caller runs done after its last use of the string.
	const char *(*get_link)(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
	int (*permission)(struct inode *inode, int mask);
	struct posix_acl *(*get_acl)(struct inode *inode, int type);
	int (*readlink)(struct dentry *dentry, char *buffer, int buflen);
	int (*create)(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
	int (*link)(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
	int (*unlink)(struct inode *dir, struct dentry *dentry);
	int (*symlink)(struct inode *dir, struct dentry *dentry, const char *symname);
	int (*mkdir)(struct inode *dir, struct dentry *dentry, umode_t mode);
	int (*rmdir)(struct inode *dir, struct dentry *dentry);
	int (*mknod)(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
	// old_dir and new_dir may be the same directory. The RENAME flags arrive in flags, and an
	// implementation has to refuse those it does not support, or a caller would believe it got the
	// semantics it asked for.
	int (*rename)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		      struct dentry *new_dentry, unsigned int flags);
	int (*setattr)(struct dentry *dentry, struct iattr *attr);
	int (*getattr)(const struct path *path, struct kstat *stat, u32 request_mask,
		       unsigned int query_flags);
	ssize_t (*listxattr)(struct dentry *dentry, char *list, size_t size);
	int (*update_time)(struct inode *inode, struct timespec64 *time, int flags);
	// Lets a file system look up, create and open in one step. It receives the file object to
	// complete; finish_open and finish_no_open below take the same file and dentry and are the two
	// ways to end it.
	int (*atomic_open)(struct inode *dir, struct dentry *dentry, struct file *file,
			   unsigned int open_flag, umode_t create_mode);
	int (*tmpfile)(struct inode *dir, struct dentry *dentry, umode_t mode);
	int (*set_acl)(struct inode *inode, struct posix_acl *acl, int type);
	/* Reports the extents of [start, start + len) through fiemap_fill_next_extent. */
	int (*fiemap)(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len);
	void *reserved[4];
} __aligned(64);

/* i_opflags */
#define IOP_FASTPERM 0x0001
// The IOP bits live in i_opflags and record facts about an inode's operations, so that hot paths
// can test one word already at hand and skip a look through the operation table.
#define IOP_LOOKUP 0x0002
#define IOP_NOFOLLOW 0x0004
#define IOP_XATTR 0x0008
#define IOP_DEFAULT_READLINK 0x0010

/* i_flags */
#define S_SYNC 1
// The S_ names from here on are bits of i_flags. They share their prefix with the mode bits of
// i_mode and with the timestamp bits, but the values overlap (S_NOATIME and S_MTIME are both 2),
// so each set must be used with its own field.
#define S_NOATIME 2
#define S_APPEND 4
#define S_IMMUTABLE 8
#define S_DEAD 16
#define S_NOQUOTA 32
#define S_DIRSYNC 64
#define S_NOCMTIME 128
#define S_SWAPFILE 256
#define S_PRIVATE 512
#define S_IMA 1024
#define S_AUTOMOUNT 2048
#define S_NOSEC 4096
#define S_DAX 8192
#define S_ENCRYPTED 16384
#define S_CASEFOLD 32768
#define S_VERITY 65536

/* i_state */
#define I_DIRTY_SYNC (1 << 0)
#define I_DIRTY_DATASYNC (1 << 1)
#define I_DIRTY_PAGES (1 << 2)
// Names with leading underscores are bit numbers, for waiting on a single bit; the name without
// them is the mask for testing i_state. Here bit 3 gives the mask 8.
#define __I_NEW 3
#define I_NEW (1 << __I_NEW)
#define I_WILL_FREE (1 << 4)
#define I_FREEING (1 << 5)
#define I_CLEAR (1 << 6)
#define __I_SYNC 7
#define I_SYNC (1 << __I_SYNC)
#define I_REFERENCED (1 << 8)
#define __I_DIO_WAKEUP 9
#define I_DIO_WAKEUP (1 << __I_DIO_WAKEUP)
#define I_LINKABLE (1 << 10)
#define I_DIRTY_TIME (1 << 11)
#define I_WB_SWITCH (1 << 13)
#define I_OVL_INUSE (1 << 14)
#define I_CREATING (1 << 15)
#define I_SYNC_QUEUED (1 << 17)
// The dirty masks nest: I_DIRTY_INODE is 3, I_DIRTY adds pages and is 7, I_DIRTY_ALL adds
// I_DIRTY_TIME and is 0x807. An inode with nothing but delayed timestamps is thus clean by I_DIRTY
// and dirty by I_DIRTY_ALL.
#define I_DIRTY_INODE (I_DIRTY_SYNC | I_DIRTY_DATASYNC)
#define I_DIRTY (I_DIRTY_INODE | I_DIRTY_PAGES)
#define I_DIRTY_ALL (I_DIRTY | I_DIRTY_TIME)

// Tells "not looked up yet" apart from NULL, which means the inode is known to have no ACL. Bit 0
// is set, as it cannot be in a pointer to an aligned structure, so the marker is not mistaken for
// an ACL; it must not be dereferenced or freed.
#define ACL_NOT_CACHED ((void *)(-1))
/* The slot of an inode whose ACLs are fetched at every use, never kept (bit 0 set too). */
#define ACL_DONT_CACHE ((void *)(-3))

struct inode {
	umode_t i_mode;
	unsigned short i_opflags;
	kuid_t i_uid;
	kgid_t i_gid;
	unsigned int i_flags;
	struct posix_acl *i_acl;
	struct posix_acl *i_default_acl;
	const struct inode_operations *i_op;
	struct super_block *i_sb;
	// The mapping to use for the file's pages. It is a pointer so that it can name a mapping other
	// than the embedded i_data; code that goes straight to i_data would miss such a redirection.
	struct address_space *i_mapping;
	void *i_security;
	unsigned long i_ino;
	union {
		const unsigned int i_nlink; /* changed only through the nlink helpers */
		// The writable name of the same storage. Because i_nlink is const, a direct assignment
		// fails to compile, which steers changes into the helpers.
		unsigned int __i_nlink;
	};
	dev_t i_rdev;
	loff_t i_size;
	struct timespec64 i_atime;
	struct timespec64 i_mtime;
	struct timespec64 i_ctime;
	spinlock_t i_lock; /* i_state, hash membership, i_count leaving and reaching 0 */
	unsigned short i_bytes;
	// Base-2 logarithm of the block size, so 12 stands for 4096 bytes; i_blocksize turns it back.
	u8 i_blkbits;
	u8 i_write_hint;
	blkcnt_t i_blocks;
	unsigned long i_state;
	// Taken exclusively by inode_lock and shared by inode_lock_shared. On a directory, the
	// exclusive form covers changes to its entries.
	struct rw_semaphore i_rwsem;
	unsigned long dirtied_when;
	unsigned long dirtied_time_when;
	// Membership in the inode hash is read from this node itself by inode_unhashed, so it has to
	// be initialised before the first such test.
	struct hlist_node i_hash;
	struct list_head i_io_list;
	void *i_wb;
	int i_wb_frn_winner;
	u16 i_wb_frn_avg_time;
	u16 i_wb_frn_history;
	struct list_head i_lru;
	struct list_head i_sb_list;
	struct list_head i_wb_list;
	// The list of dentries and the RCU head share storage. The inode may be queued for freeing
	// after a grace period only once no dentry is on the list, since queueing overwrites the list
	// head.
	union {
		struct hlist_head i_dentry;
		struct rcu_head i_rcu;
	};
	atomic64_t i_version;
	atomic64_t i_sequence;
	atomic_t i_count;
	atomic_t i_dio_count;
	// Signed, like i_mmap_writable: writers above 0, refusals of writers below 0, neither at 0.
	atomic_t i_writecount;
	atomic_t i_readcount;
	// Both pointers share storage: storing free_inode destroys i_fop, so that may happen only at
	// the end of the inode's life, when no one can open it any more.
	union {
		const struct file_operations *i_fop;
		void (*free_inode)(struct inode *inode);
	};
	void *i_flctx;
	// The page cache that comes with the inode, embedded so that an ordinary file needs no
	// separate allocation.
	struct address_space i_data;
	struct list_head i_devices;
	// Which member is valid depends on the file type in i_mode: pipes, block devices, character
	// devices, symbolic links and directories each use their own. The type has to be checked
	// before a member is read.
	union {
		void *i_pipe;
		struct block_device *i_bdev;
		void *i_cdev;
		char *i_link;
		unsigned i_dir_seq;
	};
	u32 i_generation;
	u32 i_fsnotify_mask;
	void *i_fsnotify_marks;
	void *i_crypt_info;
	void *i_verity_info;
	void *i_private;
	u64 reserved[2];
};

/* Superblock flags (the first twelve equal the mount-call MS_* values) */
#define SB_RDONLY 1
// These bits go into s_flags, a different word from the s_iflags that takes the SB_I_ bits further
// down.
#define SB_NOSUID 2
#define SB_NODEV 4
#define SB_NOEXEC 8
#define SB_SYNCHRONOUS 16
#define SB_MANDLOCK 64
#define SB_DIRSYNC 128
#define SB_NOATIME 1024
#define SB_NODIRATIME 2048
#define SB_SILENT 32768
#define SB_POSIXACL (1 << 16)
#define SB_KERNMOUNT (1 << 22)
#define SB_I_VERSION (1 << 23)
#define SB_LAZYTIME (1 << 25)
#define SB_SUBMOUNT (1 << 26)
#define SB_FORCE (1 << 27)
#define SB_NOSEC (1 << 28)
#define SB_BORN (1 << 29)
#define SB_ACTIVE (1 << 30)
// Unsigned, because shifting a signed 1 into bit 31 does not fit an int, and a negative int would
// spread ones through the upper half of a 64-bit s_flags.
#define SB_NOUSER (1U << 31)
// The flags a remount may change on a live superblock; the others keep the value they had.
#define MS_RMT_MASK (SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_I_VERSION | SB_LAZYTIME)

// A second set of bits with numbering of its own: SB_I_CGROUPWB and SB_RDONLY are both 1, so
// testing the wrong word gives an answer about something else without any error.
#define SB_I_CGROUPWB 0x00000001
#define SB_I_NOEXEC 0x00000002
#define SB_I_NODEV 0x00000004
#define SB_I_MULTIROOT 0x00000008
#define SB_I_USERNS_VISIBLE 0x00000010
#define SB_I_IMA_UNVERIFIABLE_SIGNATURE 0x00000020
#define SB_I_UNTRUSTED_MOUNTER 0x00000040
#define SB_I_PERSB_BDI 0x00000080 /* s_bdi is the superblock's own: released with it */

enum {
	// The freeze stages in the order they are passed: first ordinary writes are stopped, then page
	// faults that write, then the file system's own internal changes. The order matters, because
	// work at an earlier stage can start work at a later one.
	SB_UNFROZEN = 0,
	SB_FREEZE_WRITE = 1,
	SB_FREEZE_PAGEFAULT = 2,
	SB_FREEZE_FS = 3,
	SB_FREEZE_COMPLETE = 4,
};
// Gives 3: write, page fault and internal change each have a semaphore, while the unfrozen and
// complete states need none. A level from 1 to 3 has to be lowered by one to index the array.
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)

struct sb_writers {
	// Holds one of the SB_FREEZE stages, or SB_UNFROZEN.
	int frozen;
	struct wait_queue_head wait_unfrozen;
	// Writers take these for reading, which is cheap on every CPU; freezing takes them for
	// writing, one level after another, and so waits for the writers already inside.
	struct percpu_rw_semaphore rw_sem[SB_FREEZE_LEVELS];
};

struct super_operations {
	struct inode *(*alloc_inode)(struct super_block *sb);
	void (*destroy_inode)(struct inode *inode);
	// The last step of an inode's life, which gives back its memory. An inode that came from the
	// shared inode cache is returned with free_inode_nonrcu.
	void (*free_inode)(struct inode *inode);
	void (*dirty_inode)(struct inode *inode, int flags);
	int (*write_inode)(struct inode *inode, struct writeback_control *wbc);
	int (*drop_inode)(struct inode *inode);
	void (*evict_inode)(struct inode *inode);
	void (*put_super)(struct super_block *sb);
	// wait tells whether the call must see the I/O through to the end or may just start it, so a
	// full sync can first start everything and then wait.
	int (*sync_fs)(struct super_block *sb, int wait);
	int (*freeze_super)(struct super_block *sb);
	int (*freeze_fs)(struct super_block *sb);
	int (*thaw_super)(struct super_block *sb);
	int (*unfreeze_fs)(struct super_block *sb);
	int (*statfs)(struct dentry *dentry, struct kstatfs *buf);
	int (*remount_fs)(struct super_block *sb, int *flags, char *data);
	// Works on the per-mount data that alloc_mnt_data of the file-system type creates, so that two
	// mounts of one superblock can carry different settings.
	void *(*clone_mnt_data)(void *data);
	void (*copy_mnt_data)(void *dst, void *src);
	int (*update_mnt_data)(void *data, struct fs_context *fc);
	void (*umount_begin)(struct super_block *sb);
	int (*show_options)(struct seq_file *m, struct dentry *root);
	int (*show_options2)(struct vfsmount *mnt, struct seq_file *m, struct dentry *root);
	int (*show_devname)(struct seq_file *m, struct dentry *root);
	int (*show_path)(struct seq_file *m, struct dentry *root);
	int (*show_stats)(struct seq_file *m, struct dentry *root);
	ssize_t (*quota_read)(struct super_block *sb, int type, char *data, size_t len, loff_t off);
	ssize_t (*quota_write)(struct super_block *sb, int type, const char *data, size_t len, loff_t off);
	// Returns the inode's array of quota pointers, one slot for each quota type, so that generic
	// quota code can reach them wherever the file system keeps them.
	void **(*get_dquots)(struct inode *inode);
	int (*bdev_try_to_free_page)(struct super_block *sb, struct page *page, gfp_t wait);
	long (*nr_cached_objects)(struct super_block *sb, struct shrink_control *sc);
	long (*free_cached_objects)(struct super_block *sb, struct shrink_control *sc);
	void *reserved[4];
} __aligned(64);

/* File-system type flags */
#define FS_REQUIRES_DEV 1
// The FS bits go into fs_flags of a file-system type and describe the type itself, not one of its
// mounts.
#define FS_BINARY_MOUNTDATA 2
#define FS_HAS_SUBTYPE 4
#define FS_USERNS_MOUNT 8
#define FS_DISALLOW_NOTIFY_PERM 16
#define FS_RENAME_DOES_D_MOVE 32768

struct lock_class_key;

struct file_system_type {
	const char *name;
	int fs_flags;
	// One of two ways to begin a mount: this one prepares a mount context that is then configured
	// and turned into a tree, while mount below takes flags and a data string and returns the root
	// at once.
	int (*init_fs_context)(struct fs_context *fc);
	const struct fs_parameter_description *parameters;
	struct dentry *(*mount)(struct file_system_type *type, int flags, const char *dev_name, void *data);
	void *(*alloc_mnt_data)(void);
	void (*kill_sb)(struct super_block *sb);
	struct module *owner;
	// Links the registered types into one list through the structures themselves, so a type has to
	// stay in memory until it is unregistered.
	struct file_system_type *next;
	// The superblocks of this type, linked through their s_instances; sget and its relatives look
	// for an existing match among them.
	struct hlist_head fs_supers;
	u64 reserved[4];
};

struct super_block {
	struct list_head s_list;
	dev_t s_dev;
	// Must agree with s_blocksize, which is 1 shifted left by this; code uses whichever form is
	// cheaper, so both change together.
	unsigned char s_blocksize_bits;
	unsigned long s_blocksize;
	loff_t s_maxbytes;
	struct file_system_type *s_type;
	const struct super_operations *s_op;
	const struct dquot_operations *dq_op;
	const struct quotactl_ops *s_qcop;
	const void *s_export_op;
	unsigned long s_flags;
	unsigned long s_iflags;
	unsigned long s_magic;
	struct dentry *s_root;
	// Held shared to keep the superblock from being unmounted under its user, and exclusively for
	// mounting, remounting and shutting down.
	struct rw_semaphore s_umount;
	// Keeps the memory of the structure alive, whereas s_active below counts the users that keep
	// the file system itself running. When s_active falls to 0 the file system is shut down, yet
	// the structure remains until this count is gone too.
	int s_count;
	atomic_t s_active;
	void *s_security;
	const void *const *s_xattr;
	const void *s_cop;
	void *s_master_keys;
	const void *s_vop;
	void *s_encoding;
	u16 s_encoding_flags;
	struct hlist_bl_head s_roots;
	struct list_head s_mounts;
	struct block_device *s_bdev;
	struct backing_dev_info *s_bdi;
	void *s_mtd;
	struct hlist_node s_instances;
	unsigned int s_quota_types;
	struct rw_semaphore dqio_sem; /* the quota state's I/O lock */
	struct quota_info s_dquot;    /* the quota state */
	struct sb_writers s_writers;
	void *s_fs_info;
	// In nanoseconds: 1 keeps full precision and 1000000000 whole seconds. Together with the two
	// limits below it describes which times the file system can store, so that times in memory
	// match what is read back later.
	u32 s_time_gran;
	time64_t s_time_min;
	time64_t s_time_max;
	u32 s_fsnotify_mask;
	void *s_fsnotify_marks;
	char s_id[32];
	u8 s_uuid[16];
	unsigned int s_max_links;
	fmode_t s_mode;
	struct mutex s_vfs_rename_mutex;
	const char *s_subtype;
	const struct dentry_operations *s_d_op;
	int cleancache_poolid;
	struct shrinker s_shrink;
	atomic_long_t s_remove_count;
	atomic_long_t s_fsnotify_inode_refs;
	int s_readonly_remount;
	struct workqueue_struct *s_dio_done_wq;
	struct hlist_head s_pins;
	struct user_namespace *s_user_ns;
	struct list_lru s_dentry_lru;
	struct list_lru s_inode_lru;
	struct rcu_head rcu;
	struct work_struct destroy_work;
	struct mutex s_sync_lock;
	int s_stack_depth;
	// Guards s_inodes, on which inodes are linked through i_sb_list.
	spinlock_t s_inode_list_lock;
	struct list_head s_inodes;
	// Guards s_inodes_wb, the inodes linked through i_wb_list.
	spinlock_t s_inode_wblist_lock;
	struct list_head s_inodes_wb;
	u64 reserved[4];
};

/* Statistics a file system reports (statfs) */
struct kstatfs {
	long f_type;
	long f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	// Blocks an ordinary user can still get; smaller than f_bfree where some are kept back for
	// privileged users.
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	struct {
		int val[2];
	} f_fsid;
	long f_namelen;
	long f_frsize;
	long f_flags;
	long f_spare[4];
};

/* ---- open files ---- */

#ifndef __user
#define __user
#endif

// Repeats the typedef near the top. That is accepted only while both name the same type, so they
// have to change together.
typedef unsigned int fmode_t;

// FMODE_READ and FMODE_WRITE have to stay 1 and 2, because OPEN_FMODE derives them by adding 1 to
// the access mode: O_RDONLY 0 becomes 1, O_WRONLY 1 becomes 2, and O_RDWR 2 becomes 3, both bits.
#define FMODE_READ 0x1
#define FMODE_WRITE 0x2
#define FMODE_LSEEK 0x4
#define FMODE_PREAD 0x8
#define FMODE_PWRITE 0x10
#define FMODE_EXEC 0x20
#define FMODE_NDELAY 0x40
#define FMODE_EXCL 0x80
#define FMODE_WRITE_IOCTL 0x100
#define FMODE_32BITHASH 0x200
#define FMODE_64BITHASH 0x400
#define FMODE_NOCMTIME 0x800
#define FMODE_RANDOM 0x1000
#define FMODE_UNSIGNED_OFFSET 0x2000
#define FMODE_PATH 0x4000
#define FMODE_ATOMIC_POS 0x8000
#define FMODE_WRITER 0x10000
#define FMODE_CAN_READ 0x20000
#define FMODE_CAN_WRITE 0x40000
#define FMODE_OPENED 0x80000
#define FMODE_CREATED 0x100000
#define FMODE_STREAM 0x200000
#define FMODE_NONOTIFY 0x4000000

#define FMODE_NOWAIT 0x8000000
#define FMODE_NEED_UNMOUNT 0x10000000
#define FMODE_NOACCOUNT 0x20000000

/* The access mode of an open: O_RDONLY 0 reads, O_WRONLY 1 writes, O_RDWR 2 both, 3 neither;
 * FMODE_NONOTIFY shares its bit with the open flag of that meaning. */
#define OPEN_FMODE(flag) ((fmode_t)((((flag) + 1) & 3) | ((flag) & FMODE_NONOTIFY)))

struct cred;
struct pid;

/* Write-life hints a writer may give a file or an inode. */
enum rw_hint {
	// Being 0, this is what a zeroed inode or file starts with. i_write_hint stores the hint in 8
	// bits, so values have to stay below 256.
	WRITE_LIFE_NOT_SET = 0,
	WRITE_LIFE_NONE = 1,
	WRITE_LIFE_SHORT = 2,
	WRITE_LIFE_MEDIUM = 3,
	WRITE_LIFE_LONG = 4,
	WRITE_LIFE_EXTREME = 5,
};

/* Who gets SIGIO for a file, and with which signal (0: plain SIGIO). */
struct fown_struct {
	// Guards the fields below, which a signal sender may read while another process changes the
	// owner.
	rwlock_t lock;
	struct pid *pid;
	int pid_type;
	kuid_t uid, euid;
	int signum;
};

/* One open file's readahead window, in pages. */
struct file_ra_state {
	// First page of the window. With start 100, size 32 and async_size 24 the window covers pages
	// 100 to 131 and the marker is on page 100 + 32 - 24 = 108; a reader that gets there triggers
	// the next window while 24 pages are still ahead of it.
	pgoff_t start;
	unsigned int size;
	unsigned int async_size;   /* the marker sits this many pages before the end */
	unsigned int ra_pages;     /* largest window; 0 turns readahead off */
	unsigned int mmap_miss;    /* mmap read-around misses minus hits */
	loff_t prev_pos;           /* byte after the last read; -1 after open */
};

/* One open file: shared by every descriptor and process that refers to it. */
struct file {
	// One storage for the two ways of putting off the final freeing, so a file can wait on a
	// lock-free list or for a grace period, but not on both at once.
	union {
		struct llist_node fu_llist;
		struct rcu_head fu_rcuhead;
	} f_u;
	struct path f_path;        /* one reference to each */
	// Kept here so that file_inode needs no walk through the dentry.
	struct inode *f_inode;     /* f_path.dentry's inode */
	const struct file_operations *f_op;
	spinlock_t f_lock;         /* f_flags changes and the async-notify list */
	enum rw_hint f_write_hint;
	// Counts the references to this open file; descriptors duplicated or inherited across a fork
	// share the object and with it f_pos and f_flags.
	atomic_long_t f_count;
	unsigned int f_flags;      /* O_* as opened, later changed by fcntl */
	fmode_t f_mode;
	// Serialises users of the shared f_pos, so that two reads through the same open file do not
	// both begin at one position. FMODE_ATOMIC_POS marks the files that need it.
	struct mutex f_pos_lock;
	loff_t f_pos;
	struct fown_struct f_owner;
	const struct cred *f_cred;
	struct file_ra_state f_ra;
	u64 f_version;             /* change counter for directory readers and seq files */
	void *f_security;
	void *private_data;
	struct list_head f_ep_links;
	struct list_head f_tfile_llink;
	struct address_space *f_mapping;
	// The point in the mapping's error sequence up to which this file has already been told of
	// write-back errors. Because each open file has its own, an error reported to one is still
	// reported to the others.
	errseq_t f_wb_err;
	u64 f_reserved;
	u64 f_vendor;
};

/* ---- I/O control blocks ---- */

#define IOCB_HIPRI 0x1
#define IOCB_DSYNC 0x2
#define IOCB_SYNC 0x4
#define IOCB_NOWAIT 0x8
#define IOCB_APPEND 0x10
#define IOCB_EVENTFD 0x10000
#define IOCB_DIRECT 0x20000
#define IOCB_WRITE 0x40000
#define IOCB_WAITQ 0x80000
#define IOCB_NOIO 0x100000         /* start no I/O at all, not even readahead */

/* The most one read or write moves: INT_MAX rounded down to a page. */
#define MAX_RW_COUNT 0x7FFFF000L
// 2^31 - 1, the largest offset a signed 32-bit file offset can express.
#define MAX_NON_LFS 0x7FFFFFFFL
#define MAX_LFS_FILESIZE ((loff_t)LLONG_MAX)

/* One I/O request; a synchronous one lives on its caller's stack. */
struct kiocb {
	struct file *ki_filp;
	// The request's own position, apart from f_pos of the file, so several requests on one file
	// can run at different offsets; a caller that wants f_pos to move copies the result back.
	loff_t ki_pos;
	void (*ki_complete)(struct kiocb *iocb, long ret, long ret2);   /* NULL: synchronous */
	void *private_;
	// IOCB bits, some derived from how the file was opened and some from the flags of the single
	// call.
	int ki_flags;
	u16 ki_hint;
	u16 ki_ioprio;
	unsigned int ki_cookie;
};

// A missing completion function is the sole mark of a synchronous request, so an asynchronous one
// must have ki_complete set before it is handed on.
static inline bool is_sync_kiocb(const struct kiocb *kiocb) { return !kiocb->ki_complete; }

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

/* One directory reader's consumer: actor takes each entry (name, length, offset, inode
 * number, type) and answers non-zero to stop; pos is the position the next entry has. */
struct dir_context;
typedef int (*filldir_t)(struct dir_context *, const char *, int, loff_t, u64, unsigned);
struct dir_context {
	// Receives just the dir_context pointer, so a consumer with a buffer of its own embeds this
	// structure in a larger one and finds its way back from ctx.
	filldir_t actor;
	loff_t pos;
};

/* Entry types as directory readers report them: the file type bits of the mode, shifted. */
#define DT_UNKNOWN 0
// Each value is the mode's type field moved down by 12 bits: S_IFDIR is 0040000, or 0x4000, and
// gives 4; S_IFREG is 0x8000 and gives 8.
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
// No S_IF type above yields 14; it denotes a whiteout entry, so it cannot be derived from a mode
// like the others.
#define DT_WHT 14

#ifndef SEEK_SET
// The guards are needed because C library headers define the same names, and host tests may
// include both.
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif
#ifndef SEEK_DATA
#define SEEK_DATA 3
#define SEEK_HOLE 4
#endif

static inline bool dir_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino, unsigned type)
{
	// Turns the actor's answer round: true means the entry was taken, false means stop. ctx->pos
	// is passed on but not moved here. The directory reader advances it after a true result and
	// leaves it after a false one, so the refused entry comes first next time.
	return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}

/* The operations of an open file. */
typedef void *fl_owner_t;
typedef unsigned int __poll_t;
struct poll_table_struct;
struct vm_area_struct;
struct file_lock;
struct pipe_inode_info;
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
	ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
	int (*iopoll)(struct kiocb *kiocb, bool spin);
	// Runs with the directory's inode lock held exclusively, whereas iterate_shared holds it
	// shared; an implementation may be offered as iterate_shared only if several readers can be
	// inside it at once.
	int (*iterate)(struct file *, struct dir_context *);
	int (*iterate_shared)(struct file *, struct dir_context *);
	__poll_t (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	unsigned long mmap_supported_flags;
	int (*open)(struct inode *, struct file *);
	// Called whenever a descriptor is closed, so possibly several times for one open file, while
	// release runs once, after the last reference is gone. State of the open file therefore has to
	// be freed in release.
	int (*flush)(struct file *, fl_owner_t id);
	int (*release)(struct inode *, struct file *);
	// The two offsets bound the range to write, with the end included; a non-zero datasync allows
	// metadata not needed to read the data back to be skipped.
	int (*fsync)(struct file *, loff_t, loff_t, int datasync);
	int (*fasync)(int, struct file *, int);
	int (*lock)(struct file *, int, struct file_lock *);
	ssize_t (*sendpage)(struct file *, struct page *, int, size_t, loff_t *, int);
	unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long, unsigned long,
					   unsigned long);
	int (*check_flags)(int);
	int (*flock)(struct file *, int, struct file_lock *);
	ssize_t (*splice_write)(struct pipe_inode_info *, struct file *, loff_t *, size_t, unsigned int);
	ssize_t (*splice_read)(struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int);
	int (*setlease)(struct file *, long, struct file_lock **, void **);
	long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
	void (*show_fdinfo)(struct seq_file *m, struct file *f);
	ssize_t (*copy_file_range)(struct file *, loff_t, struct file *, loff_t, size_t, unsigned int);
	// Covers both sharing and deduplicating extents, told apart by remap_flags. It returns the
	// length handled, which may be shorter than len.
	loff_t (*remap_file_range)(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				   loff_t len, unsigned int remap_flags);
	int (*fadvise)(struct file *, loff_t, loff_t, int);
};

struct filename;
struct open_request;
struct files_struct;
__BEGIN_DECLS
/* Opening and closing */
int filp_close(struct file *filp, fl_owner_t id);
long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode);
// Takes a name in kernel memory, unlike do_sys_open above, whose filename is a user pointer, and
// returns the open file instead of a descriptor.
struct file *filp_open(const char *filename, int flags, umode_t mode);
struct file *file_open_name(struct filename *name, int flags, umode_t mode);
struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename, int flags,
			    umode_t mode);
struct file *dentry_open(const struct path *path, int flags, const struct cred *creds);
struct file *open_with_fake_path(const struct path *path, int flags, struct inode *inode, const struct cred *cred);
int vfs_dentry_open_common(struct file *f, struct inode *inode, int (*open)(struct inode *, struct file *));
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *));
int finish_no_open(struct file *file, struct dentry *dentry);
char *file_path(struct file *filp, char *buf, int buflen);
int generic_file_open(struct inode *inode, struct file *filp);
int nonseekable_open(struct inode *inode, struct file *filp);
int stream_open(struct inode *inode, struct file *filp);
int vfs_truncate(const struct path *path, loff_t length);
int do_truncate(struct dentry *dentry, loff_t start, unsigned int time_attrs, struct file *filp);
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
long do_sys_truncate(const char __user *pathname, loff_t length);
long do_sys_ftruncate(unsigned int fd, loff_t length, int small);
long do_faccessat(int dfd, const char __user *filename, int mode);
int ksys_chdir(const char __user *filename);
int ksys_chroot(const char __user *filename);
int ksys_fchmod(unsigned int fd, umode_t mode);
int do_fchmodat(int dfd, const char __user *filename, umode_t mode);
int do_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group, int flag);
int ksys_fchown(unsigned int fd, uid_t user, gid_t group);
int ksys_fallocate(int fd, int mode, loff_t offset, loff_t len);
/* The open walk's entry points: by name from dfd, or from a given root. */
struct file *filp_open_by_name(int dfd, struct filename *pathname, const struct open_request *op);
struct file *filp_open_at_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			       const struct open_request *op);
/* Reading, writing and seeking */
typedef long off_t;
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
// maxsize and eof are separate: maxsize is the highest position allowed, while eof is the base
// that SEEK_END counts from. A file system whose limit differs from s_maxbytes can pass its own.
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count);
void init_sync_kiocb(struct kiocb *kiocb, struct file *filp);
int kiocb_set_rw_flags(struct kiocb *ki, int flags);
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
// Takes a buffer in kernel memory, whereas vfs_read above expects a user pointer; the two kinds
// must not be exchanged.
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos, int flags);
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos, int flags);
ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			    size_t len, unsigned int flags);
ssize_t generic_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				size_t len, unsigned int flags);
off_t ksys_lseek(unsigned int fd, off_t offset, unsigned int whence);
ssize_t ksys_read(unsigned int fd, char __user *buf, size_t count);
ssize_t ksys_write(unsigned int fd, const char __user *buf, size_t count);
// The position comes by value, so the file's own f_pos is neither used nor moved, and threads
// sharing a descriptor do not disturb each other.
ssize_t ksys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos);
ssize_t ksys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos);
/* The readahead state of a file just opened. */
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
/* Attribute changes, with the kill bits a change of owner or size needs. */
int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
int dentry_privs_to_kill(struct dentry *dentry);
__END_DECLS

__BEGIN_DECLS
/* Inode cache */
extern const struct inode_operations empty_inode_ops;
extern const struct address_space_operations empty_aops;
void inode_init_once(struct inode *inode);
void address_space_init_once(struct address_space *mapping);
// Sets up the fields that every new inode needs afresh, while inode_init_once prepares what
// survives from one use of a cached object to the next, such as locks and list heads. An object
// therefore has to be returned with those in their initial state.
int inode_init_always(struct super_block *sb, struct inode *inode);
/* Gives an inode of the shared inode cache back at once (a free_inode operation's end). */
void free_inode_nonrcu(struct inode *inode);
struct inode *inode_alloc_on_sb(struct super_block *sb);
struct inode *new_inode_pseudo(struct super_block *sb);
struct inode *alloc_anon_inode(struct super_block *sb);
struct inode *new_inode(struct super_block *sb);
void inode_sb_list_add(struct inode *inode);
unsigned int get_next_ino(void);
unsigned long iunique(struct super_block *sb, unsigned long max_reserved);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
void inode_nohighmem(struct inode *inode);
void __insert_inode_hash(struct inode *inode, unsigned long hashval);
void __remove_inode_hash(struct inode *inode);
// Returns the cached inode, or a new one with I_NEW set that others wait on. The caller then has
// to fill the new one and call unlock_new_inode, or iget_failed if reading it failed; otherwise
// the waiters would sleep for good.
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
// For file systems whose inode number alone does not identify a file: hashval picks the hash
// chain, test decides whether an inode on it is the one wanted, and set stores the identity in a
// new one. Objects that test treats as equal must have equal hash values.
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval,
			   int (*test)(struct inode *, void *), int (*set)(struct inode *, void *), void *data);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
struct inode *ilookup5(struct super_block *sb, unsigned long hashval,
		       int (*test)(struct inode *, void *), void *data);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
			      int (*test)(struct inode *, void *), void *data);
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
				int (*match)(struct inode *, unsigned long, void *), void *data);
struct inode *inode_insert5(struct inode *inode, unsigned long hashval,
			    int (*test)(struct inode *, void *), int (*set)(struct inode *, void *), void *data);
int insert_inode_locked(struct inode *inode);
int insert_inode_locked4(struct inode *inode, unsigned long hashval,
			 int (*test)(struct inode *, void *), void *data);
void unlock_new_inode(struct inode *inode);
void discard_new_inode(struct inode *inode);
void iget_failed(struct inode *inode);
// Expects i_lock to be held, because the count may be leaving 0 here; ihold is for a caller that
// already has a reference.
void __iget(struct inode *inode);
void ihold(struct inode *inode);
// For a caller without a reference of its own: gives NULL when the inode is already being freed,
// so the result has to be checked.
struct inode *igrab(struct inode *inode);
void iput(struct inode *inode);
void evict_inodes(struct super_block *sb);
int invalidate_sb_inodes(struct super_block *sb, bool kill_dirty);
long sb_inode_lru_prune(struct super_block *sb, struct shrink_control *sc);
int generic_delete_inode(struct inode *inode);
void clear_inode(struct inode *inode);
void drop_nlink(struct inode *inode);
void clear_nlink(struct inode *inode);
void set_nlink(struct inode *inode, unsigned int nlink);
void inc_nlink(struct inode *inode);
void lock_two_nondirectories(struct inode *a, struct inode *b);
void unlock_two_nondirectories(struct inode *a, struct inode *b);
void inode_dio_wait(struct inode *inode);
// Raises i_dio_count for one direct I/O and has to be matched by inode_dio_end; inode_dio_wait
// sleeps until none is left, so a lost end call would hang a later truncate.
void inode_dio_begin(struct inode *inode);
void inode_dio_end(struct inode *inode);
/* The superblock's queue for direct-I/O completions that need process context, made once. */
int sb_init_dio_done_wq(struct super_block *sb);
// Only the bits in mask change, to their value in flags; the rest of i_flags stays as it is.
void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask);
sector_t bmap(struct inode *inode, sector_t block);
int inode_needs_sync(struct inode *inode);
void make_bad_inode(struct inode *inode);
void __mark_inode_dirty(struct inode *inode, int flags);
bool is_bad_inode(struct inode *inode);
long inode_count_sum(void);
long inode_unused_sum(void);
long get_nr_dirty_inodes(void);
void inode_init_early(void);
void inode_init(void);

/* Timestamps */
struct timespec64 current_time(struct inode *inode);
struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode);
bool atime_needs_update(const struct path *path, struct inode *inode);
void touch_atime(const struct path *path);
int file_update_time(struct file *file);
/* Writes a file's range and its metadata to stable storage (datasync: only what reading
 * the data back needs). */
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
/* Strips set-user-ID, set-group-ID and capabilities from a file about to be written. */
int file_remove_privs(struct file *file);
int generic_update_time(struct inode *inode, struct timespec64 *time, int flags);
int inode_update_times(struct inode *inode, struct timespec64 *time, int flags);

/* Superblocks */
extern struct list_head super_blocks_list;
extern spinlock_t super_blocks_lock;
// Expects s_umount to be held and gives it up along with the active reference, so the caller must
// not touch the superblock afterwards.
void deactivate_locked_super(struct super_block *sb);
void deactivate_super(struct super_block *sb);
bool super_grab_active(struct super_block *sb);
// Ends the use of a superblock returned with s_umount held shared; one of the exclusive lookups
// has to be ended with drop_super_exclusive, since the lock must be released in the mode it was
// taken.
void drop_super(struct super_block *sb);
void drop_super_exclusive(struct super_block *sb);
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);
void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *), void *arg);
struct super_block *super_get_by_dev(dev_t dev);
struct super_block *get_super(struct block_device *bdev);
struct super_block *get_super_thawed(struct block_device *bdev);
struct super_block *get_super_exclusive_thawed(struct block_device *bdev);
struct super_block *get_active_super(struct block_device *bdev);
void emergency_remount(void);
void emergency_thaw_all(void);
// test picks an existing superblock to share, and set marks a new one so that later calls can
// recognise it. A caller that gets a shared one back must not fill it a second time.
struct super_block *sget_fc(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
			    int (*set)(struct super_block *, struct fs_context *));
struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data);
// How far superblocks are shared: one for the whole type, one for the type with new options
// applied, one per key, or a fresh one for each mount.
enum vfs_get_super_keying {
	vfs_get_single_super = 0,
	vfs_get_single_reconf_super = 1,
	vfs_get_keyed_super = 2,
	vfs_get_independent_super = 3,
};
int vfs_get_super(struct fs_context *fc, enum vfs_get_super_keying keying,
		  int (*fill_super)(struct super_block *sb, struct fs_context *fc));
int get_tree_nodev(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc));
int get_tree_single(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc));
int get_tree_single_reconf(struct fs_context *fc,
			   int (*fill_super)(struct super_block *sb, struct fs_context *fc));
int get_tree_keyed(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc),
		   void *key);
struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int));
int reconfigure_single(struct super_block *s, int flags, void *data);
int vfs_get_tree(struct fs_context *fc);
int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);
int set_anon_super(struct super_block *s, void *data);
int set_anon_super_fc(struct super_block *s, struct fs_context *fc);
// The part common to the kill functions; the block and anonymous variants below add the release of
// their device, so a type's kill_sb has to match the way its superblock was made.
void generic_shutdown_super(struct super_block *sb);
int get_tree_bdev(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc));
struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
			  int (*fill_super)(struct super_block *, void *, int));
void kill_block_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
int super_reconfigure(struct fs_context *fc);
int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);
// Enters one freeze level. Without wait it returns 0 when that level is frozen, and __sb_end_write
// must then not be called; with wait it sleeps until entry is possible.
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
bool fs_mount_capable(struct fs_context *fc);
extern struct backing_dev_info noop_backing_dev_info;

/* File-system types */
int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
struct file_system_type *get_fs_type(const char *name);
int get_filesystem_list(char *buf);
struct file_system_type *get_filesystem(struct file_system_type *fs);
void put_filesystem(struct file_system_type *fs);

/* Library of dentry-tree operations */
extern const struct dentry_operations simple_dentry_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct file_operations simple_dir_operations;
int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);
/* ioctl's entry points: the VFS's own commands first, then the file's driver. */
long ksys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long ioctl_generic_dispatch(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
long compat_ptr_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int ioctl_preallocate(struct file *filp, void __user *argp);
/* Sharing extents between files. */
struct file_dedupe_range;
loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			    loff_t len, unsigned int remap_flags);
int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same);
/* Runs the directory's iterate operation from f_pos under its inode lock. */
int iterate_dir(struct file *file, struct dir_context *ctx);
long ksys_getdents64(unsigned int fd, void __user *dirent, unsigned int count);
// Reports the two dot entries at positions 0 and 1, so a directory's real entries begin at
// position 2. A false result means the consumer is full and the reader should return.
bool dir_emit_dots(struct file *file, struct dir_context *ctx);
void make_empty_dir_inode(struct inode *inode);
bool is_empty_dir_inode(struct inode *inode);
ssize_t generic_read_dir(struct file *filp, char __user *buf, size_t siz, loff_t *ppos);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);
extern const struct inode_operations simple_symlink_inode_operations;
extern const struct super_operations simple_default_super_ops;
int always_delete_dentry(const struct dentry *dentry);
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_empty(struct dentry *dentry);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		  struct dentry *new_dentry, unsigned int flags);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
int simple_open(struct inode *inode, struct file *file);
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from, size_t count);
// Copies between two kernel buffers, whereas simple_read_from_buffer above writes to user memory;
// the handling of count, position and available bytes is the same.
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);

/* Transaction files: one request per open file (simple_transaction_get), an answer of at
 * most SIMPLE_TRANSACTION_LIMIT bytes (simple_transaction_set), then reads of it. */
struct simple_transaction_argresp {
	ssize_t size;
	char data[];
};
// 4096 less the 8 bytes of the size field leaves 4088, so header and answer together fit into 4096
// bytes.
#define SIMPLE_TRANSACTION_LIMIT (4096 - sizeof(struct simple_transaction_argresp))
char *simple_transaction_get(struct file *file, const char __user *buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);

/* Number files: the inode's i_private reaches get and set; the value shows through fmt. */
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
		     const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write_signed(struct file *file, const char __user *buf, size_t len, loff_t *ppos);

/* Generic fsync of a file system without buffers: data, then the inode when it is dirty
 * for this kind of sync, then the file's unseen write-back error. */
int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
/* Whether blocks of 2^blocksize_bits bytes numbered up to num_blocks - 1 have 512-byte
 * sector numbers that fit 64 bits: 0, -EINVAL for a block size outside 512..4096, -EFBIG. */
int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks);
int noop_set_page_dirty(struct page *page);
void noop_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
ssize_t noop_direct_IO(struct kiocb *iocb, struct iov_iter *iter);
int simple_nosetlease(struct file *filp, long arg, struct file_lock **flp, void **priv);

/* The operations of a number file over get and set (either may be NULL: that direction is
 * then refused with -EACCES); the _SIGNED form parses negative values. */
#define DEFINE_SIMPLE_ATTRIBUTE_XSIGNED(__fops, __get, __set, __fmt, __write)                    \
	static int __fops##_open(struct inode *inode, struct file *file)                          \
	{                                                                                         \
		return simple_attr_open(inode, file, __get, __set, __fmt);                        \
	}                                                                                         \
	static const struct file_operations __fops = {                                            \
		.owner = THIS_MODULE,                                                             \
		.llseek = generic_file_llseek,                                                    \
		.read = simple_attr_read,                                                         \
		.write = __write,                                                                 \
		.open = __fops##_open,                                                            \
		.release = simple_attr_release,                                                   \
	}
// DEFINE_SIMPLE_ATTRIBUTE(foo_fops, get, set, fmt) defines a static function foo_fops_open and the
// static table foo_fops. Both names must be free in the using source, and THIS_MODULE must be
// defined there.
#define DEFINE_SIMPLE_ATTRIBUTE(__fops, __get, __set, __fmt) \
	DEFINE_SIMPLE_ATTRIBUTE_XSIGNED(__fops, __get, __set, __fmt, simple_attr_write)
#define DEFINE_SIMPLE_ATTRIBUTE_SIGNED(__fops, __get, __set, __fmt) \
	DEFINE_SIMPLE_ATTRIBUTE_XSIGNED(__fops, __get, __set, __fmt, simple_attr_write_signed)
const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
// Has the type of a delayed call's fn, so a get_link that allocated its string can pass this and
// the string to set_delayed_call.
void kfree_link(void *p);
// One file of a small fixed tree. simple_fill_super gets an array of these without a count, so the
// array needs an end entry.
struct tree_descr {
	const char *name;
	const struct file_operations *ops;
	int mode;
};
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);
// Mounts the type on first use and counts further users in count. Each pin needs one
// simple_release_fs with the same two pointers, and both have to be protected by the same caller
// throughout.
int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
void simple_release_fs(struct vfsmount **mount, int *count);

/* Directory operations: the caller holds the parent's inode lock */
int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl);
int vfs_mkobj(struct dentry *dentry, umode_t mode, int (*f)(struct dentry *, umode_t, void *), void *arg);
int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int vfs_rmdir(struct inode *dir, struct dentry *dentry);
// delegated_inode is an output: when the operation is held up by a delegation on a file, the inode
// comes back here, and the caller drops its locks, waits for the delegation to end and tries
// again.
int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode);
int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname);
int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
	     struct inode **delegated_inode);
int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
	       struct inode **delegated_inode, unsigned int flags);
int vfs_whiteout(struct inode *dir, struct dentry *dentry);
const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done);
int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen);
// Copies at most buflen bytes and adds no terminating null byte, so the returned length is what
// marks the end of the target.
int readlink_copy(char __user *buffer, int buflen, const char *link);
const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback);
int page_readlink(struct dentry *dentry, char __user *buffer, int buflen);
int __page_symlink(struct inode *inode, const char *symname, int len, int nofs);
int page_symlink(struct inode *inode, const char *symname, int len);
extern const struct inode_operations page_symlink_inode_operations;
// Locks both parent directories in an order that cannot deadlock with another rename. If one lies
// below the other, the result is the dentry on the way between them, which must be neither source
// nor target, or a directory could end up inside itself.
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);
/* Whether the caller may not remove or rename inode in the sticky directory dir. */
bool __check_sticky(struct inode *dir, struct inode *inode);

/* Attribute changes and ownership */
struct fsxattr;
bool inode_owner_or_capable(const struct inode *inode);
void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode);
int inode_newsize_ok(const struct inode *inode, loff_t offset);
// The checking half of an attribute change; setattr_copy below is the storing half and does no
// permission checks, so it comes after this has succeeded.
int setattr_prepare(struct dentry *dentry, struct iattr *attr);
void setattr_copy(struct inode *inode, const struct iattr *attr);
int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
int should_remove_suid(struct dentry *dentry);
int file_remove_privs(struct file *file);
int file_modified(struct file *file);
int vfs_ioc_setflags_prepare(struct inode *inode, unsigned int oldflags, unsigned int flags);
int vfs_ioc_fssetxattr_check(struct inode *inode, const struct fsxattr *old_fa, struct fsxattr *fa);
int simple_setattr(struct dentry *dentry, struct iattr *iattr);
int simple_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
/* The page cache's: the new size, with the pages past it dropped. */
void truncate_setsize(struct inode *inode, loff_t newsize);

/* Times */
long do_utimes(int dfd, const char __user *filename, struct timespec64 *times, int flags);

/* Sync */
int sync_filesystem(struct super_block *sb);
void ksys_sync(void);
void emergency_sync(void);
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
int vfs_fsync(struct file *file, int datasync);
int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags);
int ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);

/* Start-up */
void vfs_caches_init_early(void);
void vfs_caches_init(void);
__END_DECLS

/* Inline helpers */
static inline bool sb_rdonly(const struct super_block *sb) { return READ_ONCE(sb->s_flags) & SB_RDONLY; }
static inline bool IS_RDONLY(const struct inode *inode) { return sb_rdonly(inode->i_sb); }
static inline bool IS_NOATIME(const struct inode *inode)
{
	// A read-only superblock counts as well, since a new access time could not be written back.
	return (inode->i_flags & S_NOATIME) || (inode->i_sb->s_flags & (SB_RDONLY | SB_NOATIME));
}
static inline bool IS_NOCMTIME(const struct inode *inode) { return inode->i_flags & S_NOCMTIME; }
static inline bool IS_APPEND(const struct inode *inode) { return inode->i_flags & S_APPEND; }
static inline bool IS_IMMUTABLE(const struct inode *inode) { return inode->i_flags & S_IMMUTABLE; }
static inline bool IS_SYNC(const struct inode *inode)
{
	return (inode->i_sb->s_flags & SB_SYNCHRONOUS) || (inode->i_flags & S_SYNC);
}
static inline bool IS_SWAPFILE(const struct inode *inode) { return inode->i_flags & S_SWAPFILE; }
static inline bool IS_DEADDIR(const struct inode *inode) { return inode->i_flags & S_DEAD; }
static inline bool IS_NOSEC(const struct inode *inode) { return inode->i_flags & S_NOSEC; }
static inline bool IS_PRIVATE(const struct inode *inode) { return inode->i_flags & S_PRIVATE; }
static inline bool IS_AUTOMOUNT(const struct inode *inode) { return inode->i_flags & S_AUTOMOUNT; }
static inline bool IS_POSIXACL(const struct inode *inode) { return inode->i_sb->s_flags & SB_POSIXACL; }
static inline bool IS_I_VERSION(const struct inode *inode) { return inode->i_sb->s_flags & SB_I_VERSION; }
static inline bool inode_unhashed(const struct inode *inode) { return hlist_unhashed(&inode->i_hash); }
// Hashes by inode number alone, so it suits lookups by number; an inode found through another hash
// value goes in with __insert_inode_hash.
static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
static inline void remove_inode_hash(struct inode *inode)
{
	// Makes a repeated call harmless and spares inodes that were never hashed the work of removal.
	if (!inode_unhashed(inode))
		__remove_inode_hash(inode);
}
static inline void inode_lock(struct inode *inode) { down_write(&inode->i_rwsem); }
static inline void inode_unlock(struct inode *inode) { up_write(&inode->i_rwsem); }
static inline void inode_lock_shared(struct inode *inode) { down_read(&inode->i_rwsem); }
static inline void inode_unlock_shared(struct inode *inode) { up_read(&inode->i_rwsem); }
static inline int inode_trylock(struct inode *inode) { return down_write_trylock(&inode->i_rwsem); }
static inline int inode_trylock_shared(struct inode *inode) { return down_read_trylock(&inode->i_rwsem); }
/* Lock classes of inode locks held together, in the order they nest. */
enum inode_i_mutex_lock_class {
	// I_MUTEX_PARENT before I_MUTEX_CHILD means that a directory is locked before the entry in it.
	I_MUTEX_NORMAL,
	I_MUTEX_PARENT,
	I_MUTEX_CHILD,
	I_MUTEX_XATTR,
	I_MUTEX_NONDIR2,
	I_MUTEX_PARENT2,
};
static inline void inode_lock_nested(struct inode *inode, unsigned subclass)
{
	(void)subclass;
	// Takes the lock exactly as inode_lock does. The subclass has no effect, so keeping to the
	// order listed above is up to the caller.
	down_write(&inode->i_rwsem);
}
// One undivided load, so a reader without the lock sees either the old size or the new one; it may
// be out of date by the time it is used.
static inline loff_t i_size_read(const struct inode *inode) { return READ_ONCE(inode->i_size); }
// i_blkbits of 9 gives 512 and of 12 gives 4096.
static inline unsigned int i_blocksize(const struct inode *node) { return 1u << node->i_blkbits; }
__BEGIN_DECLS
extern struct super_block *blockdev_superblock;
struct block_device *I_BDEV(struct inode *inode);
__END_DECLS
static inline bool sb_is_blkdev_sb(struct super_block *sb) { return sb == blockdev_superblock; }
// The counterpart of i_size_read. It orders nothing else and does not stop two writers from
// overwriting each other, so callers serialise size changes themselves.
static inline void i_size_write(struct inode *inode, loff_t i_size) { WRITE_ONCE(inode->i_size, i_size); }
// Marks data, attributes and pages dirty; mark_inode_dirty_sync sets just I_DIRTY_SYNC, for
// changes such as timestamps that a datasync may skip.
static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY); }
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }
static inline void inode_inc_link_count(struct inode *inode) { inc_nlink(inode); }
static inline void inode_dec_link_count(struct inode *inode) { drop_nlink(inode); }
// Waits while the file system is frozen, so it belongs before any lock that thawing needs, and
// each call is matched by sb_end_write.
static inline void sb_start_write(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE, true); }
static inline int sb_start_write_trylock(struct super_block *sb)
{
	// A zero result means nothing was entered, so sb_end_write is called only after a non-zero
	// one.
	return __sb_start_write(sb, SB_FREEZE_WRITE, false);
}
static inline void sb_end_write(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
// Has its own level because a write fault arrives with memory-management locks held, possibly
// while a write at the first level is under way; sharing one level could deadlock against a
// freeze.
static inline void sb_start_pagefault(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_PAGEFAULT, true); }
static inline void sb_end_pagefault(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_start_intwrite(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_FS, true); }
static inline void sb_end_intwrite(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_FS); }

/* Write access to an inode: i_writecount counts writers when positive, and refusals of
 * writers (a running program) when negative. */
static inline int get_write_access(struct inode *inode)
{
	int c = atomic_read(&inode->i_writecount);
	do {
		// A negative count means writers are refused. A failed exchange reloads c, so this test
		// runs again on the fresh value before each attempt: 0 goes to 1 and 1 to 2, while -1 ends
		// with -ETXTBSY.
		if (c < 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&inode->i_writecount, &c, c + 1));
	return 0;
}
static inline void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }
static inline int deny_write_access(struct file *file)
{
	struct inode *inode = file_inode(file);
	int c = atomic_read(&inode->i_writecount);
	do {
		// The mirror of get_write_access: one existing writer is enough to fail, otherwise the
		// count goes from 0 to -1, from -1 to -2 and so on, one step for each holder.
		if (c > 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&inode->i_writecount, &c, c - 1));
	return 0;
}
static inline void allow_write_access(struct file *file)
{
	// Takes back one deny_write_access by moving the count up, for example from -1 to 0. A NULL
	// file is accepted, so a caller that may have no file needs no test of its own.
	if (file)
		atomic_inc(&file_inode(file)->i_writecount);
}
/* Shared writable mappings: i_mmap_writable counts them when positive, and refusals of
 * them when negative. */
static inline int mapping_map_writable(struct address_space *mapping)
{
	int c = atomic_read(&mapping->i_mmap_writable);
	do {
		// Fails while anyone refuses writable mappings. The check and the increment form one
		// atomic step, so no refusal can slip in between them.
		if (c < 0)
			return -EPERM;
	} while (!atomic_try_cmpxchg(&mapping->i_mmap_writable, &c, c + 1));
	return 0;
}
// Undoes one successful mapping_map_writable; an unmatched call would push the count below 0 and
// look like a refusal.
static inline void mapping_unmap_writable(struct address_space *mapping) { atomic_dec(&mapping->i_mmap_writable); }
static inline int mapping_deny_writable(struct address_space *mapping)
{
	int c = atomic_read(&mapping->i_mmap_writable);
	do {
		// A writable mapping exists, so the refusal cannot be granted now; it can succeed once
		// that mapping is gone.
		if (c > 0)
			return -EBUSY;
	} while (!atomic_try_cmpxchg(&mapping->i_mmap_writable, &c, c - 1));
	return 0;
}
static inline void mapping_allow_writable(struct address_space *mapping) { atomic_inc(&mapping->i_mmap_writable); }
// Calls through the table without a test, so the caller must already know that the file's
// operations have an mmap.
static inline int call_mmap(struct file *file, struct vm_area_struct *vma) { return file->f_op->mmap(file, vma); }
static inline void i_readcount_inc(struct inode *inode) { atomic_inc(&inode->i_readcount); }
static inline void i_readcount_dec(struct inode *inode)
{
	// A decrement at 0 means a reader was released twice; it stops here instead of letting the
	// count go negative.
	BUG_ON(!atomic_read(&inode->i_readcount));
	atomic_dec(&inode->i_readcount);
}
// True for device nodes, pipes and sockets, whose data does not live in the file system; false for
// regular files, directories and symbolic links.
static inline bool special_file(umode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

#endif
