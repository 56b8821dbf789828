// Kernfs files on a real mount: write lengths, open permissions, removal against running
// operations, poll after notification, the owner's release, symlink texts, directory
// listing and lookups, and how super blocks are shared.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kernfs_fixture.h"

#include <ombri/completion.h>
#include <ombri/namei.h>
#include <ombri/seq_file.h>
#include <ombri/workqueue.h>

using kernfs_test::hierarchy;
using kernfs_test::mounted;
using kernfs_test::run_in_task;

namespace {

constexpr __poll_t kQuiet = 0x145;
// This is kQuiet with the bits 0x0a added: 0x145 | 0x0a = 0x14f. The tests compare whole masks, so
// one extra or missing bit fails them too.
constexpr __poll_t kEvent = 0x14f;

// What the owner's operations saw, and how they behave.
struct owner {
	std::vector<size_t> write_lens;
	// Stays true until one write arrives without its zero byte, and then stays false, so a later
	// good write can't hide the failure.
	bool terminated = true;
	int releases = 0;
	std::atomic<bool> in_op{false};
	// Lets a blocked read go on. One complete() releases one waiter and is used up by it.
	struct completion go;
	bool block = false;
	const char *text = "0123456789";

	owner() { init_completion(&go); }
	// Relies on the node's priv being the owner given to kernfs_create_file. A node made with a
	// null priv must not reach these operations.
	static owner *of(struct kernfs_open_file *of) { return static_cast<owner *>(of->kn->priv); }
	void wait_if_blocking()
	{
		// Set before the sleep, so a test that sees it knows the task is inside the operation and
		// can start a removal against it.
		in_op = true;
		if (block)
			wait_for_completion(&go);
		in_op = false;
	}
};

ssize_t owner_write(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off)
{
	owner *o = owner::of(of);
	o->write_lens.push_back(bytes);
	// Looks one byte past the data, so the buffer handed in must hold at least bytes + 1.
	o->terminated = o->terminated && buf[bytes] == '\0';
	return (ssize_t)bytes;
}

ssize_t owner_read(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off)
{
	owner *o = owner::of(of);
	o->wait_if_blocking();
	size_t len = strlen(o->text);
	if ((size_t)off >= len)
		return 0;
	// The smaller of what is left and what was asked for: offset 0 with a 32-byte buffer gives 10.
	// The check above keeps the unsigned subtraction from wrapping.
	size_t n = len - (size_t)off < bytes ? len - (size_t)off : bytes;
	memcpy(buf, o->text + off, n);
	return (ssize_t)n;
}

void owner_release(struct kernfs_open_file *of) { owner::of(of)->releases++; }

struct kernfs_ops write_ops(size_t atomic_len)
{
	struct kernfs_ops ops = {};
	ops.read = owner_read;
	ops.write = owner_write;
	ops.atomic_write_len = atomic_len;
	return ops;
}

TEST(KernfsFile, WriteLengthFollowsAtomicWriteLen)
{
	run_in_task([] {
		hierarchy h;
		// Declared after the hierarchy, so it is destroyed first and the mount never outlives the
		// tree it shows.
		mounted m(h.root);
		std::string data(10000, 'w');
		struct {
			size_t atomic_len;
			ssize_t result;
			std::vector<size_t> passed;
		} cases[] = {
			{0, 4096, {4096}},          // a page at a time, the rest left to the caller
			{8192, -E2BIG, {}},
			{9999, -E2BIG, {}},         // one byte short
			{10000, 10000, {10000}},    // exactly the limit
			{16384, 10000, {10000}},
		};
		for (auto &c : cases) {
			struct kernfs_ops ops = write_ops(c.atomic_len);
			// Both ops and o live for one round of the loop, so the file is closed and the node
			// removed before the round ends.
			owner o;
			struct kernfs_node *kn = kernfs_create_file(h.top(), "f", 0644, 0, &ops, &o);
			ASSERT_FALSE(IS_ERR(kn));
			struct file *f = m.open(kn, O_WRONLY);
			ASSERT_FALSE(IS_ERR(f));
			loff_t pos = 0;
			EXPECT_EQ(kernel_write(f, data.data(), data.size(), &pos), c.result) << c.atomic_len;
			EXPECT_EQ(o.write_lens, c.passed) << c.atomic_len;
			// Also holds for the refused writes, since owner_write isn't called for them and the
			// flag keeps its initial true.
			EXPECT_TRUE(o.terminated) << "the data is followed by a zero byte";
			EXPECT_EQ(pos, c.result > 0 ? c.result : 0);
			fput(f);
			// The last fput may leave the release to deferred work. Flushing runs it now, before
			// the node is removed and the owner goes out of scope.
			flush_delayed_fput();
			kernfs_remove(kn);
		}
	});
}

TEST(KernfsFile, ExtraOpenCheckGoesByTheModeEvenForRoot)
{
	run_in_task([] {
		static const struct kernfs_ops rw = write_ops(0);
		static const struct kernfs_ops ro = [] {
			struct kernfs_ops ops = {};
			ops.read = owner_read;
			return ops;
		}();
		struct {
			unsigned int root_flags;
			umode_t mode;
			const struct kernfs_ops *ops;
			int flags;
			int result;
		} cases[] = {
			{KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, 0444, &rw, O_WRONLY, -EACCES},
			{KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, 0644, &rw, O_WRONLY, 0},
			{KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, 0644, &ro, O_WRONLY, -EACCES}, // nothing to write to
			{KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, 0200, &rw, O_RDONLY, -EACCES},
			{KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, 0444, &ro, O_RDONLY, 0},
			{0, 0444, &rw, O_WRONLY, 0}, // without the check, root overrides the mode
		};
		for (auto &c : cases) {
			// The open check is a flag of the whole root, so each case needs a hierarchy and a
			// mount of its own.
			hierarchy h(c.root_flags);
			mounted m(h.root);
			owner o;
			struct kernfs_node *kn = kernfs_create_file(h.top(), "f", c.mode, 0, c.ops, &o);
			ASSERT_FALSE(IS_ERR(kn));
			struct file *f = m.open(kn, c.flags);
			EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, c.result) << std::oct << c.mode << " " << c.flags;
			if (!IS_ERR(f))
				fput(f);
		}
	});
}

TEST(KernfsFile, RemovalWaitsForARunningReadThenOperationsFail)
{
	run_in_task([] {
		hierarchy h;
		mounted m(h.root);
		static const struct kernfs_ops ops = write_ops(0);
		owner o;
		// Set before the reader starts, so its read is certain to stop inside owner_read.
		o.block = true;
		struct kernfs_node *kn = kernfs_create_file(h.top(), "f", 0644, 0, &ops, &o);
		struct file *f = m.open(kn, O_RDWR);
		ASSERT_FALSE(IS_ERR(f));

		ssize_t read_result = 0;
		// Zeroed, so the 10 bytes read are followed by a terminator and can be compared as a
		// string.
		char buf[32] = {};
		sim_task reader, remover;
		reader.start(2, [&] {
			loff_t pos = 0;
			read_result = kernel_read(f, buf, sizeof(buf), &pos);
		});
		ASSERT_TRUE(wait_until([&] { return o.in_op.load(); }));
		remover.start(3, [&] { kernfs_remove(kn); });
		// Wait for the node to turn inactive first. Without this, a remover that had not yet begun
		// would also count as not done below.
		ASSERT_TRUE(wait_until([&] { return !kernfs_active(kn); }));
		settle();
		EXPECT_FALSE(remover.done()) << "removal must wait for the running read";
		complete(&o.go);
		ASSERT_TRUE(reader.finish());
		ASSERT_TRUE(remover.finish());
		EXPECT_EQ(read_result, 10);
		EXPECT_STREQ(buf, "0123456789");

		loff_t pos = 0;
		// The refusal has to come before the owner's operation: block is still true and the
		// completion is used up, so a read that got to owner_read would sleep for good.
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -ENODEV);
		EXPECT_EQ(kernel_write(f, "1", 1, &pos), -ENODEV);
		EXPECT_EQ(f->f_op->poll(f, nullptr), kEvent);
		EXPECT_EQ(PTR_ERR(m.open(kn, O_RDONLY)), -ENOENT) << "the name is gone";
		fput(f);
	});
}

TEST(KernfsFile, PollReportsANotificationUntilTheNextRead)
{
	run_in_task([] {
		hierarchy h;
		mounted m(h.root);
		static const struct kernfs_ops ops = write_ops(0);
		owner o;
		struct kernfs_node *kn = kernfs_create_file(h.top(), "f", 0644, 0, &ops, &o);
		struct file *f = m.open(kn, O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		char buf[16];
		auto read_once = [&] {
			// Each read starts at offset 0. Going on from 10 would return 0, the end of the text.
			loff_t pos = 0;
			EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 10);
		};

		read_once();
		EXPECT_EQ(f->f_op->poll(f, nullptr), kQuiet);
		kernfs_notify(kn);
		EXPECT_EQ(f->f_op->poll(f, nullptr), kEvent);
		EXPECT_EQ(f->f_op->poll(f, nullptr), kEvent) << "until a read";
		read_once();
		EXPECT_EQ(f->f_op->poll(f, nullptr), kQuiet);

		// Notifications that come while the node waits for the work are one queued
		// node, holding one reference.
		int before = atomic_read(&kn->count);
		for (int i = 0; i < 10; i++)
			kernfs_notify(kn);
		// A bound and not an exact count, because the work may run at any moment: the count is
		// before + 1 while the node is queued and before once the work has dropped it.
		EXPECT_LE(atomic_read(&kn->count), before + 1);
		flush_scheduled_work();
		EXPECT_EQ(kn->attr.notify_next, nullptr);
		EXPECT_EQ(atomic_read(&kn->count), before);
		fput(f);
	});
}

TEST(KernfsFile, OwnersReleaseRunsOnceAtRemovalOrClose)
{
	run_in_task([] {
		hierarchy h;
		mounted m(h.root);
		static const struct kernfs_ops ops = [] {
			struct kernfs_ops o = write_ops(0);
			o.release = owner_release;
			return o;
		}();
		owner o;
		struct kernfs_node *kn = kernfs_create_file(h.top(), "f", 0644, 0, &ops, &o);
		EXPECT_TRUE(kn->flags & KERNFS_HAS_RELEASE);
		struct file *closed = m.open(kn, O_RDONLY);
		struct file *kept = m.open(kn, O_RDONLY);
		ASSERT_FALSE(IS_ERR(closed));
		ASSERT_FALSE(IS_ERR(kept));
		fput(closed);
		// Makes the close take effect before the count is checked.
		flush_delayed_fput();
		EXPECT_EQ(o.releases, 1);
		// Keeps the node allocated after its removal, until the kernfs_put at the end of the test.
		kernfs_get(kn);
		kernfs_remove(kn);
		EXPECT_EQ(o.releases, 2) << "removal releases the file still open";
		fput(kept);
		flush_delayed_fput();
		EXPECT_EQ(o.releases, 2) << "and its close does not again";
		kernfs_put(kn);
	});
}

int seq_show_nothing(struct seq_file *sf, void *v) { return 0; }

TEST(KernfsFile, PreallocatedBufferRefusesSeqShow)
{
	run_in_task([] {
		hierarchy h;
		mounted m(h.root);
		static const struct kernfs_ops ops = [] {
			struct kernfs_ops o = {};
			o.seq_show = seq_show_nothing;
			o.prealloc = true;
			return o;
		}();
		struct kernfs_node *kn = kernfs_create_file(h.top(), "f", 0444, 0, &ops, nullptr);
		// The open itself fails, so there is no file to put. The show function is there just to
		// make the pointer non-null.
		EXPECT_EQ(PTR_ERR(m.open(kn, O_RDONLY)), -EINVAL);
	});
}

TEST(KernfsSymlink, TargetTextIsRelativeToTheLinksDirectory)
{
	run_in_task([] {
		hierarchy h;
		mounted m(h.root);
		// For a link in a/b the text starts with one "../", since a/b is not above the target but
		// a is. The names c and d then take 2 + 2 - 1 = 3 bytes, which gives "../c/d".
		struct kernfs_node *target = h.path("a/c/d");
		struct {
			const char *dir;
			const char *text;
		} cases[] = {
			{"a/b", "../c/d"},
			{"a/b/e", "../../c/d"},
			{"a", "c/d"},
			{"", "a/c/d"},
			{"a/c", "d"},
		};
		int n = 0;
		for (auto &c : cases) {
			// The empty string stands for the top directory. There the upward loop isn't entered
			// at all, so the text is the whole path without a leading slash.
			struct kernfs_node *dir = *c.dir ? h.path(c.dir) : h.top();
			std::string name = "link" + std::to_string(n++);
			struct kernfs_node *link = kernfs_create_link(dir, name.c_str(), target);
			ASSERT_FALSE(IS_ERR(link));
			// Read through the mount, as readlink does.
			struct dentry *dentry = kernfs_node_dentry(link, m.sb());
			ASSERT_FALSE(IS_ERR(dentry));
			DEFINE_DELAYED_CALL(done);
			const char *text = dentry->d_inode->i_op->get_link(dentry, dentry->d_inode, &done);
			ASSERT_FALSE(IS_ERR(text)) << c.dir;
			EXPECT_STREQ(text, c.text) << c.dir;
			// Frees the text through the kfree_link that get_link registered, so the comparison
			// has to come first.
			do_delayed_call(&done);
			EXPECT_EQ(dentry->d_inode->i_mode, S_IFLNK | 0777);
			dput(dentry);
		}

		// A link to the top has only "../" steps and no names: no text.
		char *path = static_cast<char *>(kzalloc(PATH_MAX, GFP_KERNEL));
		struct kernfs_node *a = h.path("a");
		mutex_lock(&kernfs_tree_mutex);
		EXPECT_EQ(kernfs_link_target_text(a, h.top(), path), -EINVAL);
		// The "../" left in the buffer by the failed call does no harm: this call writes the same
		// three bytes again and puts the name after them.
		EXPECT_EQ(kernfs_link_target_text(a, a, path), 0);
		EXPECT_STREQ(path, "../a") << "a link to its own directory";
		mutex_unlock(&kernfs_tree_mutex);

		// Fifteen 255-byte names and their separators are 3840 bytes; the last name
		// decides whether the text fits a page with its terminator.
		std::string chain = "long";
		for (int i = 0; i < 15; i++)
			chain += "/" + std::string(255, 'a' + i);
		struct kernfs_node *base = h.path(chain);
		struct kernfs_node *top = h.path("long");
		struct {
			size_t last;
			// "long" is above the target, so there are no "../" steps: 15 * 256 + 255 = 4095 is
			// below PATH_MAX, while a last name of 256 makes 4096 and is refused.
			int result;
		} lens[] = {{255, 0}, {256, -ENAMETOOLONG}};
		for (auto &l : lens) {
			struct kernfs_node *deep = h.dir(base, std::string(l.last, 'z').c_str());
			// kernfs_link_target_text writes no terminator and counts on a zeroed buffer. Without
			// this, bytes of an earlier text could follow the new one.
			memset(path, 0, PATH_MAX);
			mutex_lock(&kernfs_tree_mutex);
			EXPECT_EQ(kernfs_link_target_text(top, deep, path), l.result) << l.last;
			mutex_unlock(&kernfs_tree_mutex);
			if (!l.result)
				EXPECT_EQ(strlen(path), 4095u);
		}
		kfree(path);
	});
}

struct listing {
	struct dir_context ctx;
	std::vector<std::string> names;
	// How many more entries collect accepts before it refuses one, which is how a test picks the
	// place where a read stops.
	size_t room;
};

int collect(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
	// The directory code passes back just the context, so the listing around it is found from the
	// member's address.
	auto *l = container_of(ctx, struct listing, ctx);
	if (!l->room)
		return -EINVAL;
	l->room--;
	l->names.emplace_back(name, (size_t)len);
	return 0;
}

TEST(KernfsDirOps, ListingResumesAfterARemovedEntry)
{
	run_in_task([] {
		hierarchy h;
		mounted m(h.root);
		// For each place a read can stop at, the entry it stopped before is removed
		// before the next read: the listing goes on with the one after, each name once.
		for (size_t stop = 2; stop < 8; stop++) {
			struct kernfs_node *d = h.path("d");
			for (int i = 0; i < 6; i++)
				h.dir(d, ("n" + std::to_string(i)).c_str());
			struct file *f = m.open(d, O_RDONLY | O_DIRECTORY);
			ASSERT_FALSE(IS_ERR(f));

			// This pass sets the expected order, so the test doesn't depend on the children being
			// listed as n0 to n5.
			listing whole{{collect, 0}, {}, 100};
			ASSERT_EQ(f->f_op->iterate_shared(f, &whole.ctx), 0);
			ASSERT_EQ(whole.names.size(), 8u);
			EXPECT_EQ(whole.names[0], ".");
			EXPECT_EQ(whole.names[1], "..");
			EXPECT_EQ(whole.ctx.pos, INT_MAX);

			// A fresh context starts at position 0 again, although the same open file has just
			// been read to its end.
			listing part{{collect, 0}, {}, stop};
			ASSERT_EQ(f->f_op->iterate_shared(f, &part.ctx), 0);
			ASSERT_EQ(part.names.size(), stop);
			EXPECT_EQ(kernfs_remove_by_name(d, whole.names[stop].c_str()), 0);
			part.room = 100;
			// Goes on from the position kept in part.ctx. With stop 2, the first read gave "." and
			// "..", names[2] was removed, and this read must begin with names[3].
			ASSERT_EQ(f->f_op->iterate_shared(f, &part.ctx), 0);
			std::vector<std::string> expect = whole.names;
			expect.erase(expect.begin() + (long)stop);
			EXPECT_EQ(part.names, expect) << "stopped before " << whole.names[stop];
			fput(f);
			flush_delayed_fput();
			kernfs_remove(d);
		}
	});
}

TEST(KernfsDirOps, LookupLinkCountAndRevalidation)
{
	run_in_task([] {
		hierarchy h;
		mounted m(h.root);
		struct kernfs_node *d = h.path("d");
		h.path("d/x");
		h.path("d/y");
		static const struct kernfs_ops ops = write_ops(0);
		kernfs_create_file(d, "file", 0644, 0, &ops, nullptr);

		struct dentry *dentry = kernfs_node_dentry(d, m.sb());
		ASSERT_FALSE(IS_ERR(dentry));
		// Every check refreshes the inode from the node.
		struct inode *inode = dentry->d_inode;
		ASSERT_EQ(inode->i_op->permission(inode, MAY_READ), 0);
		// x and y plus two make 4. The plain file made above adds nothing.
		EXPECT_EQ(inode->i_nlink, 4u) << "two child directories plus two";
		EXPECT_EQ(inode->i_ino, d->id.ino);
		h.path("d/z");
		// Needed before the next check: the inode takes the new count over from the node during
		// this call.
		ASSERT_EQ(inode->i_op->permission(inode, MAY_READ), 0);
		EXPECT_EQ(inode->i_nlink, 5u);

		struct dentry *x = lookup_one_len_unlocked("x", dentry, 1);
		ASSERT_FALSE(IS_ERR(x));
		EXPECT_TRUE(d_really_is_positive(x));
		EXPECT_EQ(x->d_op->d_revalidate(x, 0), 1);
		kernfs_remove_by_name(d, "x");
		EXPECT_EQ(x->d_op->d_revalidate(x, 0), 0) << "a removed node's dentry is stale";
		dput(x);
		// The stale dentry must not come back here. The lookup succeeds, but with a dentry that
		// has no inode.
		struct dentry *gone = lookup_one_len_unlocked("x", dentry, 1);
		ASSERT_FALSE(IS_ERR(gone));
		EXPECT_TRUE(d_really_is_negative(gone));
		dput(gone);
		dput(dentry);
	});
}

TEST(KernfsMount, OneSuperBlockPerHierarchyAndTag)
{
	run_in_task([] {
		hierarchy h, other;
		static int tag1, tag2;
		// a and b agree in root and tag and share one super block. c differs in the tag alone and
		// d in the root alone, so each half of the key is tested by itself.
		mounted a(h.root, &tag1), b(h.root, &tag1), c(h.root, &tag2), d(other.root, &tag1);
		EXPECT_EQ(a.sb(), b.sb());
		EXPECT_NE(a.sb(), c.sb());
		EXPECT_NE(a.sb(), d.sb());
		EXPECT_EQ(kernfs_root_from_sb(a.sb()), h.root);
		EXPECT_EQ(kernfs_super_ns(c.sb()), &tag2);
		EXPECT_EQ(a.sb()->s_magic, kernfs_test::kTestMagic);
		EXPECT_EQ(kernfs_node_from_dentry(a.sb()->s_root), h.top());
	});
}

} // namespace
