// The cleancache front end with a backend of the test's own over real super blocks: gets
// without a backend, a file system mounted before the backend arrives, the keys and indices
// the page cache's evictions and truncations hand over, unmounting, a second backend.
#include "../../fs/tests/vfs_fixture.h"
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <ombri/cleancache.h>
#include <ombri/gfp.h>
#include <ombri/pagemap.h>

namespace {

// What the backend saw, in order.
struct backend_log {
	int init_fs = 0;
	std::vector<std::string> calls;
	std::map<std::pair<unsigned long, pgoff_t>, char> kept;
};
backend_log seen;

constexpr int kPool = 7;

int fake_init_fs(size_t pagesize)
{
	seen.init_fs++;
	return pagesize == 4096 ? kPool : -1;
}
int fake_init_shared_fs(const u8 *uuid, size_t pagesize) { return -1; }
int fake_get_page(int pool, struct cleancache_filekey key, pgoff_t index, struct page *page)
{
	seen.calls.push_back("get " + std::to_string(key.u.ino) + " " + std::to_string(index));
	auto it = seen.kept.find({key.u.ino, index});
	if (it == seen.kept.end())
		return -1;
	memset(page_address(page), it->second, PAGE_SIZE);
	return 0;
}
void fake_put_page(int pool, struct cleancache_filekey key, pgoff_t index, struct page *page)
{
	seen.calls.push_back("put " + std::to_string(key.u.ino) + " " + std::to_string(index));
	seen.kept[{key.u.ino, index}] = *(char *)page_address(page);
}
void fake_invalidate_page(int pool, struct cleancache_filekey key, pgoff_t index)
{
	seen.calls.push_back("invalidate_page " + std::to_string(key.u.ino) + " " + std::to_string(index));
}
void fake_invalidate_inode(int pool, struct cleancache_filekey key)
{
	seen.calls.push_back("invalidate_inode " + std::to_string(key.u.ino));
}
void fake_invalidate_fs(int pool) { seen.calls.push_back("invalidate_fs " + std::to_string(pool)); }

const struct cleancache_ops fake_ops = {
	fake_init_fs, fake_init_shared_fs, fake_get_page, fake_put_page,
	fake_invalidate_page, fake_invalidate_inode, fake_invalidate_fs,
};

// A page of the file at index, up to date and as storage holds it.
struct page *cached_page(struct inode *inode, pgoff_t index, char fill)
{
	struct page *page = alloc_page(GFP_KERNEL);
	EXPECT_NE(page, nullptr);
	memset(page_address(page), fill, PAGE_SIZE);
	__SetPageLocked(page);
	EXPECT_EQ(add_to_page_cache_lru(page, inode->i_mapping, index, GFP_KERNEL), 0);
	SetPageUptodate(page);
	SetPageMappedToDisk(page);
	return page;
}

// Registration is once per boot: the whole life of a backend is one test.
TEST(Cleancache, ABackendArrivesServesAndStaysTheOnlyOne)
{
	vfs_test::run_in_task([] {
		pagecache_init();
		vfs_test::libtest early;
		cleancache_init_fs(early.sb);
		EXPECT_EQ(early.sb->cleancache_poolid, CLEANCACHE_NO_BACKEND);
		struct inode *inode = early.make_inode(S_IFREG | 0644);
		struct page *page = cached_page(inode, 3, 'a');
		// No backend: nothing is filled, the page keeps its bytes.
		EXPECT_EQ(cleancache_get_page(page), -1);
		EXPECT_EQ(__cleancache_get_page(page), -1);
		EXPECT_EQ(*(char *)page_address(page), 'a');

		// The file system mounted first gets its pool now; one never enabled stays out.
		vfs_test::libtest plain;
		ASSERT_EQ(cleancache_register_ops(&fake_ops), 0);
		EXPECT_EQ(seen.init_fs, 1);
		EXPECT_EQ(early.sb->cleancache_poolid, kPool);
		EXPECT_EQ(plain.sb->cleancache_poolid, CLEANCACHE_NO_POOL);

		// Eviction hands the clean page over under the inode's number and the index.
		unsigned long ino = inode->i_ino;
		delete_from_page_cache(page);
		unlock_page(page);
		put_page(page);
		ASSERT_EQ(seen.calls.size(), 1u);
		EXPECT_EQ(seen.calls[0], "put " + std::to_string(ino) + " 3");
		// A page that storage does not hold (never written) is invalidated instead.
		page = cached_page(inode, 4, 'b');
		ClearPageMappedToDisk(page);
		delete_from_page_cache(page);
		EXPECT_EQ(seen.calls.back(), "invalidate_page " + std::to_string(ino) + " 4");
		unlock_page(page);
		put_page(page);
		// A read of the evicted index is served from the backend.
		page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		__SetPageLocked(page);
		ASSERT_EQ(add_to_page_cache_locked(page, inode->i_mapping, 3, GFP_KERNEL), 0);
		EXPECT_EQ(cleancache_get_page(page), 0);
		EXPECT_EQ(*(char *)page_address(page), 'a');
		EXPECT_EQ(seen.calls.back(), "get " + std::to_string(ino) + " 3");
		SetPageUptodate(page);
		SetPageMappedToDisk(page);
		unlock_page(page);
		put_page(page);
		// Truncation forgets the file: the page it drops, then the whole inode.
		truncate_inode_pages(inode->i_mapping, 0);
		ASSERT_GE(seen.calls.size(), 2u);
		EXPECT_EQ(seen.calls[seen.calls.size() - 2], "invalidate_page " + std::to_string(ino) + " 3");
		EXPECT_EQ(seen.calls.back(), "invalidate_inode " + std::to_string(ino));

		// A second backend is refused and visits nobody.
		static const struct cleancache_ops second = fake_ops;
		vfs_test::libtest later;
		cleancache_init_fs(later.sb);
		EXPECT_EQ(later.sb->cleancache_poolid, kPool) << "a mount after registration asks at once";
		EXPECT_EQ(seen.init_fs, 2);
		EXPECT_EQ(cleancache_register_ops(&second), -EBUSY);
		EXPECT_EQ(seen.init_fs, 2);

		// Unmounting ends the pool before the backend hears of it.
		iput(inode);
		early.umount();
		EXPECT_EQ(seen.calls.back(), "invalidate_fs 7");
	});
}

} // namespace
