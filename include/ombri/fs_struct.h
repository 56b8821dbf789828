/* A process's root, working directory and umask, shared by the threads that share it.
 * Lock-free readers (path walks, path strings, getcwd) read root and pwd under RCU and
 * retry while seq is odd or moved; writers hold lock and bump seq around each change.
 * Lock order: the task lock → lock. */
#ifndef OMBRI_FS_STRUCT_H
#define OMBRI_FS_STRUCT_H

#include <ombri/path.h>
#include <ombri/seqlock.h>
#include <ombri/spinlock.h>

struct task_struct;

struct fs_struct {
	int users;
	spinlock_t lock;
	seqcount_t seq;
	int umask;
	int in_exec;
	struct path root, pwd;
};

__BEGIN_DECLS
extern struct fs_struct init_fs;
extern struct kmem_cache *fs_cachep;
void fs_struct_cache_init(void);
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
void fs_roots_replace_all(const struct path *old_root, const struct path *new_root);
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void exit_fs(struct task_struct *tsk);
int unshare_fs_struct(void);
int current_umask(void);
/* The task's share at fork: the same record with CLONE_FS, else a copy. */
int copy_fs(unsigned long clone_flags, struct task_struct *tsk);
__END_DECLS

static inline void get_fs_root(struct fs_struct *fs, struct path *root)
{
	spin_lock(&fs->lock);
	*root = fs->root;
	path_get(root);
	spin_unlock(&fs->lock);
}

static inline void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
	spin_lock(&fs->lock);
	*pwd = fs->pwd;
	path_get(pwd);
	spin_unlock(&fs->lock);
}

/* A consistent snapshot of root and pwd without references; the caller is in an RCU read
 * section, which keeps both alive. */
static inline void get_fs_root_and_pwd_rcu(struct fs_struct *fs, struct path *root, struct path *pwd)
{
	unsigned seq;

	do {
		seq = read_seqcount_begin(&fs->seq);
		*root = fs->root;
		*pwd = fs->pwd;
	} while (read_seqcount_retry(&fs->seq, seq));
}

#endif
