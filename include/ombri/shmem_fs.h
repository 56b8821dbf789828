/* tmpfs and the kernel's shared-memory files: the per-inode and per-mount records, the page
 * lookup every user of a tmpfs file goes through, and the entry points for kernel users
 * (shared anonymous mappings, memory files, drivers). */
#ifndef OMBRI_SHMEM_FS_H
#define OMBRI_SHMEM_FS_H

#include <ombri/fs.h>
#include <ombri/list.h>
#include <ombri/percpu_counter.h>
#include <ombri/spinlock.h>
#include <ombri/xattr.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <uapi/ombri/fcntl.h>

struct vfsmount;
struct vm_fault;
struct vm_area_struct;
struct page;

#define TMPFS_MAGIC 0x01021994
/* Blocks of 512 bytes per page, as the block count is kept */
#define BLOCKS_PER_PAGE (PAGE_SIZE / 512)
/* What every entry adds to its directory's size, and an empty directory's size */
#define BOGO_DIRENT_SIZE 20
/* Symlink targets up to this length (with the terminator) stay in memory */
#define SHORT_SYMLINK_LEN 128

/* No memory policies in this build: the field keeps the record's shape. */
struct shared_policy {
	void *root;
};

struct shmem_inode_info {
	spinlock_t lock;	   /* alloced, swapped and the inode's block count */
	unsigned int seals;	   /* F_SEAL_* */
	unsigned long flags;	   /* VM_NORESERVE, VM_LOCKED */
	unsigned long alloced;	   /* data pages allocated to the file */
	unsigned long swapped;	   /* pages of the file in swap */
	struct list_head shrinklist;
	struct list_head swaplist;
	struct shared_policy policy;
	struct simple_xattrs xattrs;
	atomic_t stop_eviction;
	struct inode vfs_inode;
};

struct shmem_sb_info {
	unsigned long max_blocks;	/* pages the mount may hold; 0: unlimited */
	struct percpu_counter used_blocks;
	unsigned long max_inodes;	/* 0: unlimited */
	unsigned long free_inodes;
	spinlock_t stat_lock;		/* max_inodes, free_inodes */
	umode_t mode;			/* of the root directory */
	unsigned char huge;		/* always 0 ("never") */
	kuid_t uid;
	kgid_t gid;
	void *mpol;
	spinlock_t shrinklist_lock;
	struct list_head shrinklist;
	unsigned long shrinklist_len;
};

static inline struct shmem_inode_info *SHMEM_I(struct inode *inode)
{
	return container_of(inode, struct shmem_inode_info, vfs_inode);
}

static inline struct shmem_sb_info *SHMEM_SB(struct super_block *sb)
{
	return (struct shmem_sb_info *)sb->s_fs_info;
}

enum sgp_type {
	SGP_READ = 0,	/* do not allocate: a hole gives no page */
	SGP_CACHE = 1,	/* allocate; refuse beyond the end of file */
	SGP_NOHUGE = 2,
	SGP_HUGE = 3,
	SGP_WRITE = 4,	/* allocate; the page may be left for the writer to fill */
	SGP_FALLOC = 5, /* allocate without clearing */
};

/* The internal mount that kernel users' files live on */
extern struct vfsmount *shm_mnt;

__BEGIN_DECLS
int shmem_init(void);
int shmem_init_fs_context(struct fs_context *fc);
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_file_setup_with_mnt(struct vfsmount *mnt, const char *name, loff_t size,
				       unsigned long flags);
int shmem_zero_setup(struct vm_area_struct *vma);
/* Where shared memory is placed (a file's get_unmapped_area, and anonymous shared
 * mappings'). */
unsigned long shmem_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				      unsigned long pgoff, unsigned long flags);
bool shmem_mapping(struct address_space *mapping);
int shmem_getpage(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp);
int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp, gfp_t gfp,
		      struct vm_area_struct *vma, struct vm_fault *vmf, vm_fault_t *fault_type);
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
unsigned long shmem_swap_usage(struct vm_area_struct *vma);
unsigned long shmem_partial_swap_usage(struct address_space *mapping, pgoff_t start, pgoff_t end);
int shmem_unuse(unsigned int type, bool frontswap, unsigned long *fs_pages_to_unuse);

extern const struct address_space_operations shmem_aops;
extern const struct file_operations shmem_file_operations;
extern const struct inode_operations shmem_inode_operations;
extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct inode_operations shmem_short_symlink_operations;
extern const struct inode_operations shmem_symlink_inode_operations;
extern const struct super_operations shmem_ops;
extern const struct vm_operations_struct shmem_vm_ops;
extern struct file_system_type shmem_fs_type;
__END_DECLS

static inline struct page *shmem_read_mapping_page(struct address_space *mapping, pgoff_t index)
{
	return shmem_read_mapping_page_gfp(mapping, index, mapping_gfp_mask(mapping));
}

#endif
