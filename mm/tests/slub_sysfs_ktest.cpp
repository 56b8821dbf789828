// The caches' directories in the image: the boot caches were added by the device-level
// initcall (the smallest kmalloc class is 128 bytes, the DMA alignment), and their files
// answer as the host's do.
#include <ombri/ktest.h>
#include <ombri/kernfs.h>
#include <ombri/kobject.h>
#include <ombri/slub_def.h>
#include <ombri/gfp.h>
#include <ombri/page_alloc.h>
#include <ombri/string.h>

namespace {

void kmalloc_128_reads_its_object_size(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, slab_boot_state, SLAB_BOOT_FULL);
	struct kernfs_node *slab = kernfs_find_and_get(kernel_kobj->sd, "slab");
	KTEST_EXPECT(t, slab != NULL);
	if (!slab)
		return;
	struct kernfs_node *dir = kernfs_find_and_get(slab, "kmalloc-128");
	KTEST_EXPECT(t, dir != NULL);
	struct kernfs_node *file = dir ? kernfs_find_and_get(dir, "object_size") : NULL;
	KTEST_EXPECT(t, file != NULL);
	struct kmem_cache *s = kmalloc_caches[0][7];
	KTEST_EXPECT(t, dir == s->kobj.sd);
	char *page = (char *)__get_free_page(GFP_KERNEL);
	KTEST_EXPECT(t, page != NULL);
	if (file && page) {
		struct attribute *attr = (struct attribute *)file->priv;
		ssize_t n = s->kobj.ktype->sysfs_ops->show(&s->kobj, attr, page);
		KTEST_EXPECT_EQ(t, n, 4);
		KTEST_EXPECT(t, n == 4 && !memcmp(page, "128\n", 4));
	}
	free_page((unsigned long)page);
	kernfs_put(file);
	kernfs_put(dir);
	kernfs_put(slab);
}

const struct ktest_case slub_sysfs_cases[] = {
	KTEST_CASE(kmalloc_128_reads_its_object_size),
	{},
};

} // namespace

KTEST_SUITE(slub_sysfs, slub_sysfs_cases);
