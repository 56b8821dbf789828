// The per-process root, working directory and umask.
#include <ombri/fs_struct.h>
#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/task.h>
#include <uapi/ombri/sched.h>

// Holds the root, working directory and umask of tasks in a counted structure that several tasks
// can share. users counts the sharers, and the one that brings it to zero frees the structure
// after letting go of the locks. Root and pwd are replaced under lock and inside a write section
// of seq, so a reader that uses only the sequence count can notice the change and retry. Each
// structure owns one reference to its root and one to its pwd, taken when it is copied and dropped
// when it is freed.
struct fs_struct init_fs = {
	.users = 1,
	.lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
	.seq = SEQCNT_ZERO(init_fs.seq),
	.umask = 0022,
	.in_exec = 0,
	.root = {},
	.pwd = {},
};

struct kmem_cache *fs_cachep;

void fs_struct_cache_init(void)
{
	fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
				      NULL);
}

// Installs new (referenced here) in place of *slot; the old value goes back to the caller,
// who drops it outside the lock.
static struct path fs_replace(struct fs_struct *fs, struct path *slot, const struct path *path)
{
	// The new reference is taken before the path becomes visible in the slot.
	path_get(path);
	spin_lock(&fs->lock);
	write_seqcount_begin(&fs->seq);
	struct path old = *slot;
	*slot = *path;
	write_seqcount_end(&fs->seq);
	spin_unlock(&fs->lock);
	return old;
}

void set_fs_root(struct fs_struct *fs, const struct path *path)
{
	struct path old = fs_replace(fs, &fs->root, path);

	// init_fs starts with empty paths, so the first replacement has nothing to release.
	if (old.dentry)
		path_put(&old);
}

void set_fs_pwd(struct fs_struct *fs, const struct path *path)
{
	struct path old = fs_replace(fs, &fs->pwd, path);

	if (old.dentry)
		path_put(&old);
}

static int replace_path(struct path *p, const struct path *old, const struct path *new_)
{
	if (!path_equal(p, old))
		return 0;
	*p = *new_;
	return 1;
}

// Moves each root and pwd that equals old_root over to new_root. A structure shared by several
// tasks is met more than once, but after the first visit its paths no longer match, so its
// references are counted once.
void fs_roots_replace_all(const struct path *old_root, const struct path *new_root)
{
	struct task_struct *g, *p;
	int count = 0;

	read_lock(&tasklist_lock);
	// Every process leader is on init_task's list; its threads on the leader's group list.
	for (g = &init_task;;) {
		p = g;
		do {
			// exit_fs and unshare_fs_struct change p->fs under this lock, so the structure cannot
			// go away while it is edited.
			task_lock(p);
			struct fs_struct *fs = p->fs;
			if (fs) {
				int hits = 0;
				spin_lock(&fs->lock);
				write_seqcount_begin(&fs->seq);
				hits += replace_path(&fs->root, old_root, new_root);
				hits += replace_path(&fs->pwd, old_root, new_root);
				write_seqcount_end(&fs->seq);
				while (hits--) {
					count++;
					path_get(new_root);
				}
				spin_unlock(&fs->lock);
			}
			task_unlock(p);
		} while_each_thread(g, p);
		g = list_entry(g->tasks.next, struct task_struct, tasks);
		if (g == &init_task)
			break;
	}
	read_unlock(&tasklist_lock);
	// path_put may sleep, so the old references are dropped after all the locks. A task with both
	// root and pwd on old_root adds 2 to count.
	while (count--)
		path_put(old_root);
}

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	struct fs_struct *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);

	if (!fs)
		return NULL;
	fs->users = 1;
	fs->in_exec = 0;
	spin_lock_init(&fs->lock);
	seqcount_init(&fs->seq);
	fs->umask = old->umask;
	// The lock makes root and pwd a matching pair from one moment.
	spin_lock(&old->lock);
	fs->root = old->root;
	path_get(&fs->root);
	fs->pwd = old->pwd;
	path_get(&fs->pwd);
	spin_unlock(&old->lock);
	return fs;
}

void free_fs_struct(struct fs_struct *fs)
{
	path_put(&fs->root);
	path_put(&fs->pwd);
	kmem_cache_free(fs_cachep, fs);
}

void exit_fs(struct task_struct *tsk)
{
	struct fs_struct *fs = tsk->fs;

	if (!fs)
		return;
	task_lock(tsk);
	spin_lock(&fs->lock);
	tsk->fs = NULL;
	// Decrementing under the lock lets just one leaver see zero.
	int kill = !--fs->users;
	spin_unlock(&fs->lock);
	task_unlock(tsk);
	if (kill)
		free_fs_struct(fs);
}

int unshare_fs_struct(void)
{
	struct fs_struct *fs = current->fs;
	// The copy comes first because its allocation may sleep. It is made even for a sole user,
	// whose old structure is then freed below.
	struct fs_struct *new_fs = copy_fs_struct(fs);

	if (!new_fs)
		return -ENOMEM;
	task_lock(current);
	spin_lock(&fs->lock);
	int kill = !--fs->users;
	current->fs = new_fs;
	spin_unlock(&fs->lock);
	task_unlock(current);
	if (kill)
		free_fs_struct(fs);
	return 0;
}

int current_umask(void) { return current->fs->umask; }

int copy_fs(unsigned long clone_flags, struct task_struct *tsk)
{
	struct fs_struct *fs = current->fs;

	// Kernel threads made before the name space exists (or after a task dropped its share)
	// have none to share or copy.
	if (!fs) {
		tsk->fs = NULL;
		return 0;
	}
	if (clone_flags & CLONE_FS) {
		spin_lock(&fs->lock);
		fs->users++;
		spin_unlock(&fs->lock);
		tsk->fs = fs;
		return 0;
	}
	tsk->fs = copy_fs_struct(fs);
	return tsk->fs ? 0 : -ENOMEM;
}
