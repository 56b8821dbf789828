// Readahead windows as readers meet them, the access advice that changes them, and the
// buffered read's answers at its edges: read errors, requests that may start no I/O, the
// maximum file size.
#include <string>
#include <vector>

#include "../../fs/tests/pagecache_fs.h"

#include <ombri/cred.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/pagemap.h>
#include <ombri/sched.h>
#include <uapi/ombri/fadvise.h>

using namespace pagecache_test;

namespace {

constexpr size_t kPage = 4096;

// Every byte tells its own position.
std::string pattern(size_t len)
{
	std::string s(len, '\0');
	for (size_t i = 0; i < len; i++)
		s[i] = (char)('a' + (i * 7 + i / kPage) % 26);
	return s;
}

struct window {
	pgoff_t start;
	unsigned size, async_size;
	bool operator==(const window &o) const
	{
		return start == o.start && size == o.size && async_size == o.async_size;
	}
};
std::ostream &operator<<(std::ostream &os, const window &w)
{
	return os << "{" << w.start << "," << w.size << "," << w.async_size << "}";
}
window window_of(open_file &f) { return {f->f_ra.start, f->f_ra.size, f->f_ra.async_size}; }

// Reads the file a page at a time and records every new window.
std::vector<window> windows_of_page_reader(open_file &f, const std::string &content, size_t pages)
{
	std::vector<window> seen;
	for (size_t i = 0; i < pages; i++) {
		std::string got = f.read((loff_t)(i * kPage), kPage);
		EXPECT_EQ(got, content.substr(i * kPage, kPage)) << "page " << i;
		window w = window_of(f);
		if (seen.empty() || !(seen.back() == w))
			seen.push_back(w);
	}
	return seen;
}

TEST(Readahead, OnePageReaderWindowsGrowToTheLimit)
{
	run_in_task([] {
		std::string content = pattern(512 * kPage);
		one_medium_file t(content);
		auto &[fs, m, d, mapping] = t;
		open_file f(fs, d);

		// The first read: pages 0-3, the marker on page 1.
		EXPECT_EQ(f.read(0, kPage), content.substr(0, kPage));
		EXPECT_EQ(cached_indices(mapping), (std::vector<pgoff_t>{0, 1, 2, 3}));
		EXPECT_TRUE(PageReadahead(cached(mapping, 1)));
		EXPECT_FALSE(PageReadahead(cached(mapping, 0)));
		EXPECT_EQ(m->reads, 4);

		// From there each window starts at the previous one's end, its marker on its
		// own first page.
		// Page 116 carries the last window's marker: it starts the one from 244.
		std::vector<window> seen = windows_of_page_reader(f, content, 244);
		EXPECT_EQ(seen, (std::vector<window>{{0, 4, 3}, {4, 16, 16}, {20, 32, 32}, {52, 64, 64}, {116, 128, 128},
						     {244, 128, 128}}));
		// Every page read once, none beyond the last window.
		EXPECT_EQ(m->reads, 372);
	});
}

// The first window of a read at 0 with a limit of 128 pages: four times the request
// rounded up to a power of two up to 4 pages (a 32nd of the limit), twice it up to 32 (a
// quarter), the whole limit beyond; the marker sits just past the pages asked for.
TEST(Readahead, FirstWindowScalesTheRequestByItsSize)
{
	run_in_task([] {
		std::string content = pattern(512 * kPage);
		one_medium_file t(content);
		auto &[fs, m, d, mapping] = t;
		struct {
			unsigned long pages;
			window want;
		} cases[] = {
			{1, {0, 4, 3}}, {4, {0, 16, 12}}, {5, {0, 16, 11}}, {32, {0, 64, 32}}, {33, {0, 128, 95}},
		};
		for (const auto &c : cases) {
			open_file f(fs, d);
			ASSERT_EQ(f->f_ra.ra_pages, 128u);
			page_cache_sync_readahead(mapping, &f->f_ra, f.get(), 0, c.pages);
			EXPECT_EQ(window_of(f), c.want) << c.pages << " pages";
		}
	});
}

TEST(Readahead, FirstLargeReadMovesItsMarkerToTheMiddle)
{
	run_in_task([] {
		std::string content = pattern(512 * kPage);
		one_medium_file t(content);
		auto &[fs, m, d, mapping] = t;
		// The miss of a 128-page read at 0: a whole window whose marker would sit on its
		// first page, so the next one is merged in and the marker goes to the middle.
		open_file f(fs, d);
		page_cache_sync_readahead(mapping, &f->f_ra, f.get(), 0, 128);
		EXPECT_EQ(window_of(f), (window{0, 128, 64}));
		EXPECT_EQ(mapping->nrpages, 128u);
		EXPECT_TRUE(PageReadahead(cached(mapping, 64)));
		// The read itself then meets that marker halfway and starts the next window.
		open_file g(fs, d);
		EXPECT_EQ(g.read(0, 128 * kPage), content.substr(0, 128 * kPage));
		EXPECT_EQ(window_of(g), (window{128, 128, 128}));
		EXPECT_EQ(mapping->nrpages, 256u);
	});
}

TEST(Readahead, RandomReadsReadWhatIsAsked)
{
	run_in_task([] {
		std::string content = pattern(512 * kPage);
		one_medium_file t(content);
		auto &[fs, m, d, mapping] = t;

		// No neighbours cached, not after the previous read: exactly one page, the
		// window untouched.
		open_file f(fs, d);
		EXPECT_EQ(f.read(300 * kPage, kPage), content.substr(300 * kPage, kPage));
		EXPECT_EQ(cached_indices(mapping, 512), (std::vector<pgoff_t>{300}));
		EXPECT_EQ(window_of(f), (window{0, 0, 0}));

		// Advised random: a miss reads exactly the pages asked for, even at the start.
		open_file g(fs, d);
		ASSERT_EQ(vfs_fadvise(g.get(), 0, 0, POSIX_FADV_RANDOM), 0);
		EXPECT_TRUE(g->f_mode & FMODE_RANDOM);
		EXPECT_EQ(g.read(0, 2 * kPage), content.substr(0, 2 * kPage));
		EXPECT_EQ(cached_indices(mapping, 512), (std::vector<pgoff_t>{0, 1, 300}));
		EXPECT_EQ(m->reads, 3);
		// Normal again: the device's window, the random mode gone.
		ASSERT_EQ(vfs_fadvise(g.get(), 0, 0, POSIX_FADV_NORMAL), 0);
		EXPECT_FALSE(g->f_mode & FMODE_RANDOM);
		EXPECT_EQ(g->f_ra.ra_pages, 128u);
	});
}

TEST(Readahead, SequentialAdviceDoublesTheLimit)
{
	run_in_task([] {
		std::string content = pattern(1024 * kPage);
		one_medium_file t(content);
		auto &[fs, m, d, mapping] = t;
		open_file f(fs, d);
		ASSERT_EQ(vfs_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL), 0);
		EXPECT_EQ(f->f_ra.ra_pages, 256u);
		std::vector<window> seen = windows_of_page_reader(f, content, 300);
		EXPECT_EQ(seen, (std::vector<window>{{0, 4, 3}, {4, 16, 16}, {20, 32, 32}, {52, 64, 64}, {116, 128, 128},
						     {244, 256, 256}, {500, 256, 256}}));
	});
}

TEST(Readahead, WillNeedReadsUpToTheLargerLimitInChunks)
{
	struct row {
		unsigned ra_pages;
		size_t want;
	};
	// 4 MiB asked for: the file's window caps it.
	const row rows[] = {{128, 128}, {1024, 1024}};
	run_in_task([&] {
		for (const row &r : rows) {
			pagecache_fs fs;
			medium *m;
			struct dentry *d = fs.medium_file_of("f", pattern(1100 * kPage), &m);
			open_file f(fs, d);
			f->f_ra.ra_pages = r.ra_pages;
			ASSERT_EQ(vfs_fadvise(f.get(), 0, 4 << 20, POSIX_FADV_WILLNEED), 0);
			EXPECT_EQ((size_t)m->reads, r.want) << r.ra_pages;
			EXPECT_EQ(d->d_inode->i_mapping->nrpages, r.want);
			// Forced readahead leaves no marker behind.
			EXPECT_FALSE(PageReadahead(cached(d->d_inode->i_mapping, r.want / 2)));
		}
	});
}

TEST(Readahead, DontNeedDropsOnlyWholeCleanPages)
{
	run_in_task([] {
		pagecache_fs fs;
		// Four clean cached pages; in the second file page 1 was written since.
		struct dentry *a = fs.ram_file("a"), *b = fs.ram_file("b");
		open_file fa(fs, a), fb(fs, b);
		for (open_file *f : {&fa, &fb}) {
			i_size_write(f->f.f_inode, 1 << 20);
			f->f.f_ra.ra_pages = 0; // exactly the pages read
			ASSERT_EQ(f->read(0, 4 * kPage).size(), 4 * kPage);
		}
		ASSERT_EQ(fb.write(kPage + 10, "dirty"), 5);
		EXPECT_TRUE(PageDirty(cached(b->d_inode->i_mapping, 1)));

		struct row {
			open_file *f;
			loff_t offset, len;
			std::vector<pgoff_t> left;
		};
		const row rows[] = {
			{&fa, 100, 4901, {0, 1, 2, 3}}, // bytes 100-5000 hold no whole page
			{&fa, 0, 8192, {2, 3}},		// bytes 0-8191: pages 0 and 1
			{&fb, 0, 8192, {1, 2, 3}},	// the dirty page stays
		};
		for (const row &r : rows) {
			ASSERT_EQ(vfs_fadvise(r.f->get(), r.offset, r.len, POSIX_FADV_DONTNEED), 0);
			EXPECT_EQ(cached_indices(r.f->f.f_mapping), r.left) << r.offset << "+" << r.len;
		}
		// Up to the end of the file: the last page goes though the range ends inside it.
		i_size_write(a->d_inode, 3 * kPage + 100);
		ASSERT_EQ(vfs_fadvise(fa.get(), 2 * kPage, kPage + 100, POSIX_FADV_DONTNEED), 0);
		EXPECT_EQ(cached_indices(a->d_inode->i_mapping), (std::vector<pgoff_t>{}));
	});
}

TEST(Readahead, AdviceErrors)
{
	run_in_task([] {
		pagecache_fs fs;
		open_file f(fs, fs.ram_file("f"));
		EXPECT_EQ(vfs_fadvise(f.get(), 0, 0, 6), -EINVAL);
		EXPECT_EQ(vfs_fadvise(f.get(), 0, -1, POSIX_FADV_NORMAL), -EINVAL);
		EXPECT_EQ(vfs_fadvise(f.get(), 0, 0, POSIX_FADV_NOREUSE), 0);
		open_file fifo(fs, fs.add(fs.root, "fifo", S_IFIFO | 0644));
		fifo->f_op = &ram_fops;
		EXPECT_EQ(vfs_fadvise(fifo.get(), 0, 0, POSIX_FADV_NORMAL), -ESPIPE);

		// A file system on the no-op device: known advice is accepted and does nothing.
		vfs_test::libtest pseudo;
		struct dentry *p = pseudo.add(pseudo.root, "p", S_IFREG | 0644);
		struct file pf = {};
		pf.f_inode = p->d_inode;
		pf.f_mapping = p->d_inode->i_mapping;
		pf.f_op = &ram_fops;
		spin_lock_init(&pf.f_lock);
		EXPECT_EQ(vfs_fadvise(&pf, 0, 0, POSIX_FADV_RANDOM), 0);
		EXPECT_FALSE(pf.f_mode & FMODE_RANDOM);
		EXPECT_EQ(vfs_fadvise(&pf, 0, 0, 6), -EINVAL);
	});
}

TEST(Readahead, FailedReReadIsAnIOErrorAndShrinksTheWindow)
{
	run_in_task([] {
		std::string content = pattern(64 * kPage);
		one_medium_file t(content);
		auto &[fs, m, d, mapping] = t;
		open_file f(fs, d);
		m->read_error = -EIO;
		ssize_t ret;
		EXPECT_EQ(f.read(0, kPage, &ret), "");
		EXPECT_EQ(ret, -EIO);
		EXPECT_EQ(f->f_ra.ra_pages, 32u);
		EXPECT_TRUE(PageError(cached(d->d_inode->i_mapping, 0)) || !cached(d->d_inode->i_mapping, 0));

		// Bytes already copied win over a later error.
		m->read_error = 0;
		ASSERT_EQ(f.read(0, kPage), content.substr(0, kPage));
		m->read_error = -EIO;
		std::string buf(2 * kPage, '\0');
		EXPECT_EQ(f.read(kPage - 10, buf.data(), kPage + 10), 10);
		EXPECT_EQ(buf.substr(0, 10), content.substr(kPage - 10, 10));
	});
}

TEST(Readahead, RequestsThatMayStartNoIOStartNoReadahead)
{
	run_in_task([] {
		std::string content = pattern(64 * kPage);
		one_medium_file t(content);
		auto &[fs, m, d, mapping] = t;
		open_file f(fs, d);
		const int noio = IOCB_NOWAIT | IOCB_NOIO;
		std::string buf(kPage, '\0');

		// Nothing cached: -EAGAIN, and nothing read.
		EXPECT_EQ(f.read(0, buf.data(), kPage, noio), -EAGAIN);
		EXPECT_EQ(m->reads, 0);
		EXPECT_EQ(mapping->nrpages, 0u);

		// Cached, with the marker on page 1: the data come back, the next window does not
		// start and the marker stays for a reader that may do I/O.
		ASSERT_EQ(f.read(0, kPage), content.substr(0, kPage));
		ASSERT_TRUE(PageReadahead(cached(mapping, 1)));
		EXPECT_EQ(f.read(kPage, buf.data(), kPage, noio), (ssize_t)kPage);
		EXPECT_EQ(buf, content.substr(kPage, kPage));
		EXPECT_EQ(cached_indices(mapping), (std::vector<pgoff_t>{0, 1, 2, 3}));
		EXPECT_TRUE(PageReadahead(cached(mapping, 1)));

		// A page not up to date is -EAGAIN too, without waiting or reading.
		struct page *page = pagecache_get_page(mapping, 10, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
		unlock_page(page);
		put_page(page);
		int reads = m->reads;
		EXPECT_EQ(f.read(10 * kPage, buf.data(), kPage, noio), -EAGAIN);
		EXPECT_EQ(m->reads, reads);

		// The reader that may do I/O meets the marker and starts the next window.
		EXPECT_EQ(f.read(kPage, kPage), content.substr(kPage, kPage));
		EXPECT_EQ(window_of(f), (window{4, 16, 16}));
	});
}

TEST(Readahead, ReadsStopAtTheMaximumSizeAndTheEndOfFile)
{
	run_in_task([] {
		std::string content = pattern(3 * kPage + 5);
		one_medium_file t(content);
		auto &[fs, m, d, mapping] = t;
		open_file f(fs, d);
		// A short last page; then nothing at the end of the file.
		EXPECT_EQ(f.read(3 * kPage, kPage), content.substr(3 * kPage));
		EXPECT_EQ(f.read(3 * kPage + 5, kPage), "");
		EXPECT_EQ(f.read(0, 10 * kPage), content);
		// At the maximum size: 0; just below it: cut there.
		fs.sb->s_maxbytes = 2 * kPage;
		EXPECT_EQ(f.read(2 * kPage, kPage), "");
		EXPECT_EQ(f.read(2 * kPage - 1, kPage), content.substr(2 * kPage - 1, 1));
	});
}

// A reader is charged in read_bytes for what is read from storage: a file system that
// fills pages without bios (this one) charges nothing through its readpage, as the count is
// taken where read bios are submitted; read_cache_pages charges each page its filler took
// and none after a filler failed.
int fill_or_fail(void *data, struct page *page)
{
	int *left = static_cast<int *>(data);
	if ((*left)-- == 0) {
		unlock_page(page);
		return -EIO;
	}
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

TEST(Readahead, ReadersAreChargedForThePagesTheFileSystemFilled)
{
	run_in_task([] {
		std::string content = pattern(3 * kPage + 5);
		one_medium_file t(content);
		auto &[fs, m, d, mapping] = t;
		open_file f(fs, d);
		u64 start = current->ioac.read_bytes;
		EXPECT_EQ(f.read(0, 4 * kPage), content);
		EXPECT_EQ(m->reads, 4);
		EXPECT_EQ(current->ioac.read_bytes - start, 0u);
		EXPECT_EQ(f.read(0, 4 * kPage), content);
		EXPECT_EQ(current->ioac.read_bytes - start, 0u);

		const struct {
			int fills; // pages the filler takes before it fails
			int ret;
			u64 charged;
		} cases[] = {{3, 0, 3 * kPage}, {1, -EIO, 1 * kPage}, {0, -EIO, 0}};
		pgoff_t base = 100;
		for (const auto &c : cases) {
			LIST_HEAD(pages);
			for (int i = 0; i < 3; i++) {
				struct page *page = alloc_page(GFP_KERNEL);
				ASSERT_NE(page, nullptr);
				page->index = base + 2 - (pgoff_t)i; // taken from the list's end
				list_add_tail(&page->lru, &pages);
			}
			base += 10;
			int left = c.fills;
			u64 before = current->ioac.read_bytes;
			EXPECT_EQ(read_cache_pages(mapping, &pages, fill_or_fail, &left), c.ret) << c.fills;
			EXPECT_EQ(current->ioac.read_bytes - before, c.charged) << c.fills;
			EXPECT_TRUE(list_empty(&pages));
		}
	});
}

} // namespace

// readahead(2) and fadvise64(2) over descriptors: what each refuses, and that the reads
// and drops reach the file's cache.
TEST(Readahead, DescriptorCallsCheckTheirFiles)
{
	run_in_task([] {
		pagecache_fs fs;
		medium *m;
		struct dentry *d = fs.medium_file_of("f", pattern(40 * kPage), &m);
		auto open_fd = [&](struct dentry *dentry, int flags) {
			struct path p = {fs.mnt, dentry};
			struct file *f = dentry_open(&p, flags, current_cred());
			EXPECT_FALSE(IS_ERR(f));
			int fd = get_unused_fd_flags(0);
			fd_install((unsigned int)fd, f);
			return fd;
		};
		struct dentry *sub = fs.add(fs.root, "sub", S_IFDIR | 0755);
		sub->d_inode->i_fop = &simple_dir_operations;
		int rd = open_fd(d, O_RDONLY), wr = open_fd(d, O_WRONLY), dir = open_fd(sub, O_RDONLY);

		EXPECT_EQ(ksys_readahead(rd, 2 * kPage, 8 * kPage), 0);
		EXPECT_EQ(m->reads, 8);
		EXPECT_EQ(d->d_inode->i_mapping->nrpages, 8u);
		EXPECT_TRUE(cached(d->d_inode->i_mapping, 2) && cached(d->d_inode->i_mapping, 9));
		EXPECT_EQ(ksys_readahead(wr, 0, kPage), -EBADF) << "not open for reading";
		EXPECT_EQ(ksys_readahead(1000, 0, kPage), -EBADF);
		EXPECT_EQ(ksys_readahead(dir, 0, kPage), -EINVAL) << "not a regular file";

		EXPECT_EQ(ksys_fadvise64_64(rd, 0, 0, POSIX_FADV_DONTNEED), 0);
		EXPECT_EQ(d->d_inode->i_mapping->nrpages, 0u) << "clean pages dropped";
		EXPECT_EQ(ksys_fadvise64_64(1000, 0, 0, POSIX_FADV_NORMAL), -EBADF);
		EXPECT_EQ(ksys_fadvise64_64(rd, 0, 0, 6), -EINVAL);
		for (int fd : {rd, wr, dir})
			__close_fd(current->files, (unsigned int)fd);
		flush_delayed_fput();
	});
}
