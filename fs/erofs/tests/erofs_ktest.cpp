// EROFS under QEMU on a host-file disk: hostdisk0 holds a volume mkfs.erofs made from a
// tree on the host. The volume is mounted read-only as mount_bdev would, every path below
// its root is found by readdir and look-up, and four threads on four CPUs read the files
// and print one line per path (SHA-256 of the data, mode, owner, size, link count, device
// number, SHA-256 of the link text, attributes); erofs_qemu_check.py holds the lines to
// what Python's hashlib, os.lstat and os.listxattr give on the source tree.
#include "../../../drivers/block/tests/hostdisk.h"
#include "../../tests/cpu_workers.h"
#include "../internal.h"
#include "erofs_bdev_mount.h"

#include <ombri/backing-dev.h>
#include <ombri/blkdev.h>
#include <ombri/cred.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/crypto/sha256.h>
#include <ombri/dcache.h>
#include <ombri/file.h>
#include <ombri/fs_context.h>
#include <ombri/kdev_t.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/stat.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/xattr.h>

namespace {

constexpr unsigned kWorkers = 4;
// Bounds both the paths of the whole volume and the names collected from a single directory.
constexpr unsigned kMaxPaths = 1024;

// The dentry carries the reference that look-up returned, held until the test drops it after the
// workers are done. The path has no leading slash.
struct entry {
	char path[512];
	struct dentry *dentry;
};
// These are filled before the workers start and only read while they run, so they need no lock.
struct entry *entries;
unsigned nr_entries;
struct vfsmount *mnt;

// Writes 2n + 1 bytes: each step's NUL is overwritten by the next pair of digits and the last one
// stays. A 32-byte digest thus needs 65 bytes.
void hex(char *out, const u8 *in, size_t n)
{
	for (size_t i = 0; i < n; i++)
		snprintf(out + 2 * i, 3, "%02x", in[i]);
}

// Reads all names of one directory and closes it, then looks each up and descends into
// subdirectories, so a directory precedes its contents in entries. With an empty prefix, "sub" is
// stored as "sub" and passes "sub/" down, which gives "sub/f".
void collect(struct ktest *t, struct dentry *dir, const char *prefix)
{
	struct path p = {mnt, dir};
	struct file *f = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return;
	struct names {
		struct dir_context ctx;
		char (*name)[256];
		unsigned n;
	} c = {};
	c.name = (char(*)[256])kmalloc(kMaxPaths * 256, GFP_KERNEL);
	c.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned) -> int {
		struct names *c = container_of(ctx, struct names, ctx);
		if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
			return 0;
		// A non-zero return stops the iteration before the name array would overflow.
		if (c->n == kMaxPaths)
			return -ENOSPC;
		memcpy(c->name[c->n], name, (size_t)len);
		c->name[c->n++][len] = '\0';
		return 0;
	};
	// The direct call does not touch f_pos, so the position is copied in and out by hand. A call
	// that leaves it unchanged marks the end of the directory.
	for (;;) {
		loff_t before = f->f_pos;
		c.ctx.pos = f->f_pos;
		int err = f->f_op->iterate_shared(f, &c.ctx);
		f->f_pos = c.ctx.pos;
		KTEST_EXPECT_EQ(t, err, 0);
		if (err || f->f_pos == before)
			break;
	}
	fput(f);
	for (unsigned i = 0; i < c.n && nr_entries < kMaxPaths; i++) {
		struct dentry *d = lookup_one_len_unlocked(c.name[i], dir, (int)strlen(c.name[i]));
		KTEST_EXPECT(t, !IS_ERR(d) && d->d_inode);
		if (IS_ERR(d))
			continue;
		struct entry *e = &entries[nr_entries++];
		snprintf(e->path, sizeof(e->path), "%s%s", prefix, c.name[i]);
		e->dentry = d;
		if (S_ISDIR(d->d_inode->i_mode)) {
			char sub[512];
			snprintf(sub, sizeof(sub), "%s/", e->path);
			collect(t, d, sub);
		}
	}
	kfree(c.name);
}

// One path's line; 0 or the first error met.
int describe(struct entry *e, u8 *buf, size_t bufsize)
{
	struct dentry *d = e->dentry;
	struct inode *inode = d->d_inode;
	u8 digest[32];
	// The dash stays for paths with no data or link text to hash, so every line has the same
	// fields.
	char data_sha[65] = "-", link_sha[65] = "-";
	if (S_ISREG(inode->i_mode)) {
		struct path p = {mnt, d};
		struct file *f = dentry_open(&p, O_RDONLY, current_cred());
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		struct sha256_state st;
		sha256_init(&st);
		loff_t pos = 0;
		// kernel_read advances pos and returns 0 at the end of the file. Short reads do no harm,
		// as the hash takes pieces of any size.
		for (;;) {
			ssize_t n = kernel_read(f, buf, bufsize, &pos);
			if (n < 0) {
				fput(f);
				return (int)n;
			}
			if (!n)
				break;
			sha256_update(&st, buf, (unsigned)n);
		}
		fput(f);
		sha256_final(&st, digest);
		hex(data_sha, digest, 32);
	}
	if (S_ISLNK(inode->i_mode)) {
		// The link text may depend on something that the delayed call releases, so it is hashed
		// before do_delayed_call runs.
		DEFINE_DELAYED_CALL(done);
		const char *target = inode->i_op->get_link(d, inode, &done);
		if (IS_ERR(target))
			return (int)PTR_ERR(target);
		struct sha256_state st;
		sha256_init(&st);
		sha256_update(&st, (const u8 *)target, (unsigned)strlen(target));
		sha256_final(&st, digest);
		do_delayed_call(&done);
		hex(link_sha, digest, 32);
	}
	// Every file is immutable; those of the compressed layouts say so too.
	struct path sp = {mnt, d};
	struct kstat ks = {};
	int serr = vfs_getattr(&sp, &ks, STATX_BASIC_STATS, 0);
	if (serr)
		return serr;
	bool compressed = erofs_inode_is_data_compressed(EROFS_I(inode)->datalayout);
	// Three things must hold: the immutable bit is set, the compressed bit agrees with the layout,
	// and the mask declares both bits as supported. The double negation turns the masked bit into
	// 0 or 1 for the comparison.
	if (!(ks.attributes & STATX_ATTR_IMMUTABLE) || !!(ks.attributes & STATX_ATTR_COMPRESSED) != compressed ||
	    (ks.attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_COMPRESSED)) !=
		    (STATX_ATTR_IMMUTABLE | STATX_ATTR_COMPRESSED))
		return -EBADMSG;
	// Attributes as name=hex(value) in the order the volume lists them.
	static const size_t kText = 8192;
	// The text is zeroed so that a path without attributes prints an empty string.
	char *names = (char *)kmalloc(4096, GFP_KERNEL), *text = (char *)kzalloc(kText, GFP_KERNEL);
	u8 *value = (u8 *)kmalloc(1024, GFP_KERNEL);
	ssize_t n = erofs_listxattr(d, names, 4096);
	size_t used = 0;
	for (ssize_t i = 0; n > 0 && i < n; i += (ssize_t)strlen(names + i) + 1) {
		ssize_t v = __vfs_getxattr(d, inode, names + i, value, 1024, 0);
		// A comma precedes each attribute but the first; user.mine with the value "own" becomes
		// user.mine=6f776e.
		used += (size_t)snprintf(text + used, kText - used, "%s%s=", used ? "," : "", names + i);
		// The bound leaves room for two digits and the NUL. A negative v, a value that could not
		// be read, adds no digits.
		for (ssize_t k = 0; k < v && used + 3 < kText; k++)
			used += (size_t)snprintf(text + used, kText - used, "%02x", value[k]);
	}
	pr_info("erofs-peer: %s sha=%s mode=%o uid=%u gid=%u size=%lld nlink=%u rdev=%u:%u link=%s xattrs=%s layout=%u\n",
		e->path, data_sha, inode->i_mode, __kuid_val(inode->i_uid), __kgid_val(inode->i_gid),
		(long long)inode->i_size, inode->i_nlink, MAJOR(inode->i_rdev), MINOR(inode->i_rdev), link_sha,
		n < 0 ? "error" : text, EROFS_I(inode)->datalayout);
	kfree(names);
	kfree(text);
	kfree(value);
	return n < 0 ? (int)n : 0;
}

// The job's number w is its first index into entries, and result keeps the first error its worker
// met.
struct worker_job {
	unsigned w;
	int result;
	struct completion done;
};

int worker(void *arg)
{
	struct worker_job *job = (struct worker_job *)arg;
	u8 *buf = (u8 *)kmalloc(65536, GFP_KERNEL);
	// Worker w takes entries w, w + 4, w + 8 and so on, so no two workers share an entry. An error
	// does not end the loop; the remaining paths still get their lines.
	for (unsigned i = job->w; i < nr_entries; i += kWorkers) {
		int err = describe(&entries[i], buf, 65536);
		if (err && !job->result)
			job->result = err;
	}
	kfree(buf);
	// This is the worker's last use of the job, with its buffer already freed.
	complete(&job->done);
	return 0;
}

void reads_the_volume_from_four_cpus(struct ktest *t)
{
	if (!hostdisk::disks[0]) {
		ktest_fail(t, __FILE__, __LINE__, "no hostdisk0");
		return;
	}
	struct super_block *sb = erofs_bdev::mount_volume(disk_devt(hostdisk::disks[0]->disk), nullptr, &mnt);
	KTEST_EXPECT(t, !IS_ERR(sb));
	if (IS_ERR(sb))
		return;

	entries = (struct entry *)kzalloc(kMaxPaths * sizeof(*entries), GFP_KERNEL);
	nr_entries = 0;
	collect(t, sb->s_root, "");
	pr_info("erofs-peer: %u paths\n", nr_entries);

	// Static storage starts zeroed, so result is 0 until a worker records an error.
	static struct worker_job jobs[kWorkers];
	unsigned n = start_cpu_workers(t, jobs, kWorkers, worker, "erofs-ktest/%u",
				       [](worker_job &job, unsigned w) { job.w = w; });
	// Waits for the n workers that were started, and no others. They use the dentries and entries
	// that are released below.
	for (unsigned i = 0; i < n; i++) {
		wait_for_completion(&jobs[i].done);
		KTEST_EXPECT_EQ(t, jobs[i].result, 0);
	}
	for (unsigned i = 0; i < nr_entries; i++)
		dput(entries[i].dentry);
	kfree(entries);
	// Closed files may still hold the mount until their delayed release runs, so that is forced
	// before the mount is put. The superblock goes last, after the dentries and the mount that
	// refer to it.
	flush_delayed_fput();
	mntput(mnt);
	deactivate_super(sb);
	pr_info("erofs-peer: unmounted\n");
}

const struct ktest_case peer_cases[] = {
	KTEST_CASE(reads_the_volume_from_four_cpus),
	{},
};

} // namespace

KTEST_SUITE(erofs_peer, peer_cases);
