// The caches' directories in the image: the boot caches were added by the device-level
// initcall (the smallest kmalloc class is 128 bytes, the DMA alignment), and their files
// answer as the host's do.
#include "../../fs/tests/kernel_mount.h"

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
	struct kmem_cache *s = kmalloc_caches[0][7];
	struct kernfs_node *dir = kernfs_find_and_get(kernel_kobj->sd, "slab");
	struct kernfs_node *cache = dir ? kernfs_find_and_get(dir, "kmalloc-128") : NULL;
	KTEST_EXPECT(t, cache != NULL && cache == s->kobj.sd);
	kernfs_put(cache);
	kernfs_put(dir);

	// As a reader of /sys sees it: through a mount, by path.
	kernel_mount sys("sysfs");
	KTEST_EXPECT(t, sys.mnt != NULL);
	if (!sys.mnt)
		return;
	char buf[64];
	KTEST_EXPECT_EQ(t, sys.read("kernel/slab/kmalloc-128/object_size", buf, sizeof(buf)), 4);
	KTEST_EXPECT(t, !strcmp(buf, "128\n"));
	// A file of mode 0400 gives nothing to a writer, not even root.
	KTEST_EXPECT_EQ(t, sys.write("kernel/slab/kmalloc-128/object_size", "64", 2), -EACCES);
}

const struct ktest_case slub_sysfs_cases[] = {
	KTEST_CASE(kmalloc_128_reads_its_object_size),
	{},
};

} // namespace

KTEST_SUITE(slub_sysfs, slub_sysfs_cases);
