// Lock-free lookups on the real processor: four tasks look names up under RCU, validating
// each answer with the entry's sequence count, while the test's own task moves the entries
// between two directories and renames them on the way. A reader that validated its answer
// must see the parent it asked in; when it is all over, every dentry and inode made for the
// test is gone again.
#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

int kt_fill_super(struct super_block *sb, struct fs_context *fc)
{
	static const struct tree_descr files[] = {{""}};
	return simple_fill_super(sb, 0x4b544653, files);
}
int kt_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, kt_fill_super); }
const struct fs_context_operations kt_context_ops = {
	.get_tree = kt_get_tree,
};
int kt_init_fs_context(struct fs_context *fc)
{
	fc->ops = &kt_context_ops;
	return 0;
}
struct file_system_type kt_fs_type = {
	.name = "ktestfs",
	.init_fs_context = kt_init_fs_context,
	.kill_sb = kill_litter_super,
};

constexpr int kFiles = 8;
constexpr int kWalkers = 4;
constexpr int kMoves = 4000;

struct walk_state {
	struct dentry *dir[2];
	atomic_t stop;
	atomic_long_t validated;
	atomic_long_t wrong_parent;
	struct completion done[kWalkers];
};

struct walker_arg {
	walk_state *st;
	int index;
};

struct inode *kt_inode(struct super_block *sb, umode_t mode)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	if (S_ISDIR(mode)) {
		inode->i_op = &simple_dir_inode_operations;
		set_nlink(inode, 2);
	}
	return inode;
}

int walker(void *data)
{
	auto *arg = static_cast<walker_arg *>(data);
	walk_state *st = arg->st;
	char name[8];
	while (!atomic_read(&st->stop)) {
		for (int d = 0; d < 2; d++) {
			for (int i = 0; i < 2 * kFiles; i++) {
				snprintf(name, sizeof(name), "%c%d", i < kFiles ? 'f' : 'g', i % kFiles);
				struct dentry *dir = st->dir[d];
				struct qstr q = QSTR_INIT(name, (unsigned)strlen(name));
				q.hash = full_name_hash(dir, name, q.len);
				unsigned seq;
				rcu_read_lock();
				struct dentry *found = __d_lookup_rcu(dir, &q, &seq);
				if (found) {
					struct dentry *parent = READ_ONCE(found->d_parent);
					struct inode *inode = READ_ONCE(found->d_inode);
					if (!read_seqcount_retry(&found->d_seq, seq)) {
						if (parent != dir || !inode)
							atomic_long_inc(&st->wrong_parent);
						atomic_long_inc(&st->validated);
					}
				}
				rcu_read_unlock();
			}
		}
		cond_resched();
	}
	complete(&st->done[arg->index]);
	return 0;
}

void moves_under_rcu_walkers_leave_nothing_behind(struct ktest *t)
{
	long dentries = dentry_count_sum(), inodes = inode_count_sum();
	struct fs_context *fc = fs_context_for_mount(&kt_fs_type, 0);
	KTEST_EXPECT(t, !IS_ERR(fc));
	KTEST_EXPECT_EQ(t, vfs_get_tree(fc), 0);
	struct dentry *root = fc->root;
	up_write(&root->d_sb->s_umount);

	static walk_state st;
	static walker_arg args[kWalkers];
	struct dentry *files[kFiles];
	const char *dirs[2] = {"a", "b"};
	for (int d = 0; d < 2; d++) {
		st.dir[d] = d_alloc_name(root, dirs[d]);
		inc_nlink(root->d_inode);
		d_add(st.dir[d], kt_inode(root->d_sb, S_IFDIR | 0755));
	}
	char name[8];
	for (int i = 0; i < kFiles; i++) {
		snprintf(name, sizeof(name), "f%d", i);
		files[i] = d_alloc_name(st.dir[0], name);
		d_add(files[i], kt_inode(root->d_sb, S_IFREG | 0644));
	}
	atomic_set(&st.stop, 0);
	atomic_long_set(&st.validated, 0);
	atomic_long_set(&st.wrong_parent, 0);
	for (int w = 0; w < kWalkers; w++) {
		init_completion(&st.done[w]);
		args[w] = {&st, w};
		struct task_struct *k = kthread_create_on_node(walker, &args[w], -1, "dwalk/%d", w);
		KTEST_EXPECT(t, !IS_ERR(k));
		wake_up_process(k);
	}

	// Each move takes a file to the other directory under the other letter.
	for (int m = 0; m < kMoves; m++) {
		int i = m % kFiles;
		struct dentry *f = files[i];
		int to = f->d_parent == st.dir[0] ? 1 : 0;
		snprintf(name, sizeof(name), "%c%d", f->d_name.name[0] == 'f' ? 'g' : 'f', i);
		struct dentry *target = d_alloc_name(st.dir[to], name);
		KTEST_EXPECT(t, target != nullptr);
		d_move(f, target);
		dput(target);
		if (m % 64 == 0)
			cond_resched();
	}
	atomic_set(&st.stop, 1);
	for (int w = 0; w < kWalkers; w++)
		wait_for_completion(&st.done[w]);
	KTEST_EXPECT(t, atomic_long_read(&st.validated) > 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&st.wrong_parent), 0L);

	put_fs_context(fc);
	KTEST_EXPECT_EQ(t, dentry_count_sum(), dentries);
	KTEST_EXPECT_EQ(t, inode_count_sum(), inodes);
}

const struct ktest_case dcache_rcu_cases[] = {
	KTEST_CASE(moves_under_rcu_walkers_leave_nothing_behind),
	{},
};

} // namespace

KTEST_SUITE(dcache_rcu, dcache_rcu_cases);
