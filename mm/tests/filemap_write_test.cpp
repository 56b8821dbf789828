// The buffered write path with its limits and faulting sources, reading pages for in-kernel
// users, and taking pages out again: truncation, hole punching and the two invalidations.
#include <atomic>
#include <string>
#include <vector>

#include "../../fs/tests/pagecache_fs.h"
#include "../../kernel/tests/cred_fixture.h"

#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/swap.h>
#include <uapi/ombri/resource.h>

using namespace pagecache_test;

namespace {

constexpr size_t kPage = 4096;

// The file's bytes as a reader sees them.
std::string contents(open_file &f)
{
	return f.read(0, (size_t)i_size_read(f->f_inode) + 1);
}

bool sigxfsz_pending() { return sigismember(&current->pending.signal, SIGXFSZ); }
void clear_sigxfsz()
{
	sigdelset(&current->pending.signal, SIGXFSZ);
	recalc_sigpending();
}

TEST(FilemapWrite, FileSizeLimits)
{
	struct row {
		unsigned long fsize_limit;
		unsigned int flags;
		loff_t pos;
		size_t len;
		ssize_t want;
		bool signal;
	};
	constexpr unsigned long kNoLimit = RLIM_INFINITY;
	const row rows[] = {
		{4096, O_LARGEFILE, 4096, 1, -EFBIG, true}, // at the limit: refused, with SIGXFSZ
		{4096, O_LARGEFILE, 4000, 200, 96, false},  // cut to the limit
		{4096, O_LARGEFILE, 4095, 1, 1, false},	    // the last byte below it
		{kNoLimit, 0, MAX_NON_LFS, 1, -EFBIG, false},	 // small-file maximum, no signal
		{kNoLimit, 0, MAX_NON_LFS - 1, 10, 1, false},	 // cut to it
		{kNoLimit, O_LARGEFILE, MAX_NON_LFS, 1, 1, false}, // large files go on
	};
	run_in_task([&] {
		pagecache_fs fs;
		// A kernel task ignores every signal; this one takes SIGXFSZ as a process does.
		current->sighand->action[SIGXFSZ - 1].sa.sa_handler = SIG_DFL;
		struct rlimit saved = current->signal->rlim[RLIMIT_FSIZE];
		int n = 0;
		for (const row &r : rows) {
			open_file f(fs, fs.ram_file(("f" + std::to_string(n++)).c_str()), O_RDWR | r.flags);
			current->signal->rlim[RLIMIT_FSIZE].rlim_cur = r.fsize_limit;
			clear_sigxfsz();
			EXPECT_EQ(f.write(r.pos, std::string(r.len, 'w')), r.want) << r.pos << "+" << r.len;
			EXPECT_EQ(sigxfsz_pending(), r.signal) << r.pos;
			truncate_setsize(f->f_inode, 0);
		}
		clear_sigxfsz();
		current->signal->rlim[RLIMIT_FSIZE] = saved;
		current->sighand->action[SIGXFSZ - 1].sa.sa_handler = SIG_IGN;
	});
}

TEST(FilemapWrite, WriteChecks)
{
	run_in_task([] {
		pagecache_fs fs;
		open_file f(fs, fs.ram_file("f"));
		ASSERT_EQ(f.write(0, "0123456789"), 10);
		// Appending starts at the size whatever the position says.
		EXPECT_EQ(f.write(3, "ab", IOCB_APPEND), 2);
		EXPECT_EQ(contents(f), "0123456789ab");
		EXPECT_EQ(f.write(0, "x", IOCB_NOWAIT), -EINVAL); // only direct writes may not wait
		EXPECT_EQ(f.write(0, ""), 0);
		f->f_inode->i_flags |= S_SWAPFILE;
		EXPECT_EQ(f.write(0, "x"), -ETXTBSY);
		f->f_inode->i_flags &= ~S_SWAPFILE;
	});
}

TEST(FilemapWrite, SetIdFilesNeedTheRightToKeepTheirBits)
{
	run_in_task([] {
		cred_test::boot_once();
		pagecache_fs fs;
		open_file f(fs, fs.ram_file("f"));
		f->f_inode->i_mode |= S_ISUID;
		EXPECT_EQ(f.write(0, "root may"), 8);
		{
			cred_test::without_capability no_fsetid(CAP_FSETID);
			EXPECT_EQ(f.write(0, "x"), 1);
			EXPECT_FALSE(f->f_inode->i_mode & S_ISUID) << "an unprivileged write drops set-user-ID";
			// set-group-ID without group execute is no privilege to drop.
			f->f_inode->i_mode = S_IFREG | S_ISGID | 0644;
			EXPECT_EQ(f.write(0, "y"), 1);
		}
		EXPECT_EQ(contents(f), "yoot may");
	});
}

TEST(FilemapWrite, AnUnmappedSourceWritesWhatCameBeforeTheHole)
{
	run_in_task([] {
		pagecache_fs fs;
		open_file f(fs, fs.ram_file("f"));
		cred_test::user_memory mem;
		auto src = mem.alloc<char>(3 * kPage + kPage);
		std::string data(3 * kPage, '\0');
		for (size_t i = 0; i < data.size(); i++)
			data[i] = (char)('A' + i % 23);
		// The user buffer is page aligned: its third page is gone.
		unsigned long base = (unsigned long)src.u;
		ASSERT_EQ(base % kPage, 0u);
		memcpy(src.k, data.data(), data.size());
		host_user_fault_from(base + 2 * kPage);

		struct iovec iov = {src.u, data.size()};
		struct iov_iter it;
		iov_iter_init(&it, WRITE, &iov, 1, data.size());
		struct kiocb kiocb = {};
		kiocb.ki_filp = f.get();
		EXPECT_EQ(generic_file_write_iter(&kiocb, &it), (ssize_t)(2 * kPage));
		EXPECT_EQ(kiocb.ki_pos, (loff_t)(2 * kPage));
		EXPECT_EQ(contents(f), data.substr(0, 2 * kPage));

		// Nothing readable at all: -EFAULT, nothing written.
		iov_iter_init(&it, WRITE, &iov, 1, data.size());
		host_user_fault_from(base);
		kiocb.ki_pos = 0;
		EXPECT_EQ(generic_file_write_iter(&kiocb, &it), -EFAULT);
		EXPECT_EQ(i_size_read(f->f_inode), (loff_t)(2 * kPage));
		host_user_fault_from(~0UL);
	});
}

TEST(FilemapWrite, SyncWritesReachTheMediumBeforeTheyReturn)
{
	run_in_task([] {
		pagecache_fs fs;
		medium *m;
		struct dentry *d = fs.medium_file("f", &m);
		open_file f(fs, d);
		struct address_space *mapping = d->d_inode->i_mapping;
		long dirty = (long)global_node_page_state(NR_FILE_DIRTY);

		ASSERT_EQ(f.write(10, "plain"), 5);
		// Dirty three ways: the flag, the mark and the counter.
		struct page *page = cached(mapping, 0);
		EXPECT_TRUE(PageDirty(page));
		EXPECT_TRUE(xa_get_mark(&mapping->i_pages, 0, PAGECACHE_TAG_DIRTY));
		EXPECT_EQ((long)global_node_page_state(NR_FILE_DIRTY), dirty + 1);
		EXPECT_EQ(m->writes, 0);

		// fsync: written, and clean three ways again.
		EXPECT_EQ(f.fsync(), 0);
		EXPECT_EQ(m->at(10, 5), "plain");
		EXPECT_FALSE(PageDirty(page));
		EXPECT_FALSE(xa_get_mark(&mapping->i_pages, 0, PAGECACHE_TAG_DIRTY));
		EXPECT_EQ((long)global_node_page_state(NR_FILE_DIRTY), dirty);

		// A synchronous write is on the medium when the call returns.
		ASSERT_EQ(f.write(kPage, "synced", IOCB_DSYNC), 6);
		EXPECT_EQ(m->at(kPage, 6), "synced");
		EXPECT_FALSE(PageDirty(cached(mapping, 1)));
		EXPECT_EQ((long)global_node_page_state(NR_FILE_DIRTY), dirty);

		// Read back through a fresh cache: the medium holds what was written.
		truncate_inode_pages(mapping, 0);
		EXPECT_EQ(f.read(0, kPage + 6), std::string(10, '\0') + "plain" + std::string(kPage - 15, '\0') + "synced");
	});
}

TEST(FilemapWrite, ReadCachePageWaitsForAReadInFlight)
{
	run_in_task([] {
		pagecache_fs fs;
		medium *m;
		struct dentry *d = fs.medium_file_of("f", std::string(kPage, 'r'), &m);
		struct address_space *mapping = d->d_inode->i_mapping;

		// Another reader holds the page locked while its read is in flight.
		struct page *page = pagecache_get_page(mapping, 0, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
		std::atomic<struct page *> got{nullptr};
		sim_task reader;
		reader.start(2, [&] { got = read_cache_page(mapping, 0, NULL, NULL); });
		ASSERT_TRUE(wait_until([&] { return queued_on(page_waitqueue(page)) == 1; }));
		memset(page_address(page), 'r', kPage);
		SetPageUptodate(page);
		unlock_page(page);
		ASSERT_TRUE(reader.finish());
		EXPECT_EQ(got.load(), page);
		EXPECT_EQ(m->reads, 0); // no second read
		put_page(page);
		put_page(got.load());

		// A failed read is an error pointer; a later good one reads again.
		m->read_error = -EIO;
		struct page *bad = read_cache_page(mapping, 1, NULL, NULL);
		EXPECT_EQ(bad, ERR_PTR(-EIO));
		m->read_error = 0;
		struct page *good = read_cache_page(mapping, 1, NULL, NULL);
		ASSERT_FALSE(IS_ERR(good));
		EXPECT_TRUE(PageUptodate(good));
		EXPECT_FALSE(PageError(good));
		put_page(good);
	});
}

// A ram file of `pages` pages, each filled with its own letter.
std::string fill(open_file &f, size_t pages)
{
	std::string data;
	for (size_t i = 0; i < pages; i++)
		data += std::string(kPage, (char)('a' + i));
	EXPECT_EQ(f.write(0, data), (ssize_t)data.size());
	return data;
}

TEST(Truncate, SizeChangesAndHoles)
{
	struct row {
		const char *what;
		bool setsize; // truncate_setsize(a) or truncate_pagecache_range(a, b)
		loff_t a, b;
		std::vector<pgoff_t> left;
		loff_t zero_from, zero_to; // bytes now zero, others unchanged
	};
	const row rows[] = {
		{"to 100", true, 100, 0, {0}, 100, 4096},
		{"to a page end", true, 8192, 0, {0, 1}, 0, 0},
		{"punch page 1", false, 4096, 8191, {0, 2, 3}, 4096, 8192},
		{"punch inside page 0", false, 1000, 2999, {0, 1, 2, 3}, 1000, 3000},
		{"punch across pages", false, 1000, 12287, {0, 3}, 1000, 12288},
		{"punch to the end", false, 5000, -1, {0, 1}, 5000, 16384},
	};
	run_in_task([&] {
		pagecache_fs fs;
		for (const row &r : rows) {
			open_file f(fs, fs.ram_file(r.what));
			std::string data = fill(f, 4);
			struct address_space *mapping = f->f_mapping;
			if (r.setsize)
				truncate_setsize(f->f_inode, r.a);
			else
				truncate_pagecache_range(f->f_inode, r.a, r.b);
			EXPECT_EQ(cached_indices(mapping), r.left) << r.what;
			std::string want = data;
			for (loff_t i = r.zero_from; i < r.zero_to; i++)
				want[(size_t)i] = 0;
			// The pages kept hold the zeroes, past the new size too.
			for (pgoff_t i : r.left)
				EXPECT_EQ(std::string((char *)page_address(cached(mapping, i)), kPage),
					  want.substr(i * kPage, kPage))
					<< r.what << " page " << i;
			// Removed pages read back as the ram file's empty pages.
			EXPECT_EQ(contents(f), want.substr(0, (size_t)i_size_read(f->f_inode))) << r.what;
			truncate_setsize(f->f_inode, 0);
			EXPECT_EQ(mapping->nrpages, 0u) << r.what;
		}
	});
}

TEST(Truncate, APageLockedElsewhereGoesOnceUnlocked)
{
	run_in_task([] {
		pagecache_fs fs;
		open_file f(fs, fs.ram_file("f"));
		fill(f, 3);
		struct address_space *mapping = f->f_mapping;
		struct page *held = find_lock_page(mapping, 1);
		std::atomic<bool> truncated{false};
		sim_task truncator;
		truncator.start(2, [&] {
			truncate_inode_pages(mapping, 0);
			truncated = true;
		});
		// The first pass took the others; the second waits for page 1.
		ASSERT_TRUE(wait_until([&] { return queued_on(page_waitqueue(held)) == 1; }));
		EXPECT_FALSE(truncated.load());
		EXPECT_EQ(cached_indices(mapping), (std::vector<pgoff_t>{1}));
		unlock_page(held);
		ASSERT_TRUE(truncator.finish());
		EXPECT_EQ(mapping->nrpages, 0u);
		EXPECT_EQ(held->mapping, nullptr);
		EXPECT_EQ(held->index, 1u); // kept: truncation's own walk reads it
		put_page(held);
	});
}

TEST(Truncate, InvalidationKeepsWhatItMayNotDrop)
{
	run_in_task([] {
		pagecache_fs fs;
		medium *m;
		struct dentry *d = fs.medium_file_of("f", std::string(4 * kPage, 'm'), &m);
		struct address_space *mapping = d->d_inode->i_mapping;
		open_file f(fs, d);
		f->f_ra.ra_pages = 0;
		ASSERT_EQ(f.read(0, 4 * kPage).size(), 4 * kPage);
		ASSERT_EQ(f.write(kPage, "dirty"), 5);
		// A page somebody else holds a reference to, and a shadow entry.
		struct page *pinned = find_get_page(mapping, 2);
		xa_lock_irq(&mapping->i_pages);
		__xa_store(&mapping->i_pages, 9, xa_mk_value(9), GFP_ATOMIC);
		mapping->nrexceptional++;
		xa_unlock_irq(&mapping->i_pages);

		// The pages leave the per-CPU LRU vectors, whose references would pin them.
		lru_add_drain();
		// The hint: clean, unpinned pages go and are counted; the shadow goes uncounted.
		EXPECT_EQ(invalidate_mapping_pages(mapping, 0, ~0UL), 2u);
		EXPECT_EQ(cached_indices(mapping), (std::vector<pgoff_t>{1, 2}));
		EXPECT_EQ(mapping->nrexceptional, 0u);

		// The forced form launders nothing here (no laundering operation): the dirty page
		// cannot go, nor one whose private data cannot be released; the rest of the range
		// is still taken.
		SetPagePrivate(pinned);
		put_page(pinned);
		ASSERT_EQ(f.read(3 * kPage, kPage).size(), kPage);
		EXPECT_EQ(invalidate_inode_pages2_range(mapping, 0, ~0UL), -EBUSY);
		EXPECT_EQ(cached_indices(mapping), (std::vector<pgoff_t>{1, 2}));
		ClearPagePrivate(cached(mapping, 2));
		cancel_dirty_page(cached(mapping, 1));
		EXPECT_EQ(invalidate_inode_pages2(mapping), 0);
		EXPECT_EQ(mapping->nrpages, 0u);
	});
}

TEST(Truncate, ErrorRemovalOnlyForRegularFiles)
{
	run_in_task([] {
		pagecache_fs fs;
		open_file f(fs, fs.ram_file("f"));
		fill(f, 1);
		struct page *page = find_lock_page(f->f_mapping, 0);
		EXPECT_EQ(generic_error_remove_page(NULL, page), -EINVAL);
		f->f_inode->i_mode = S_IFDIR | 0755;
		EXPECT_EQ(generic_error_remove_page(f->f_mapping, page), -EIO);
		f->f_inode->i_mode = S_IFREG | 0644;
		EXPECT_EQ(generic_error_remove_page(f->f_mapping, page), 0);
		EXPECT_EQ(page->mapping, nullptr);
		unlock_page(page);
		put_page(page);
		EXPECT_EQ(f->f_mapping->nrpages, 0u);
	});
}

} // namespace
