// The caches' directories under /sys/kernel/slab on a real sysfs mount: the files and their
// modes, the geometry they report, the tunables they take and refuse, and the directory's
// coming and going with the cache.
#include <gtest/gtest.h>

#include <string>

#include "../../fs/sysfs/tests/sysfs_mount.h"

#include <ombri/slub_def.h>
#include <ombri/page_alloc.h>
#include <ombri/page-flags.h>

using kernfs_test::run_in_task;

extern "C" int ksysfs_init(void);
extern "C" int slub_sysfs_init(void);

namespace {

// The slab set once per process, over the caches the machine made so far.
void slab_sysfs_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	if (!kernel_kobj)
		ASSERT_EQ(ksysfs_init(), 0);
	ASSERT_EQ(slub_sysfs_init(), 0);
	ASSERT_EQ(slab_boot_state, SLAB_BOOT_FULL);
}

struct kernfs_node *slab_dir(const char *name)
{
	struct kernfs_node *slab = kernfs_find_and_get(kernel_kobj->sd, "slab");
	if (!slab)
		return nullptr;
	struct kernfs_node *kn = kernfs_find_and_get(slab, name);
	kernfs_put(slab);
	if (kn)
		kernfs_put(kn); // the tree keeps it
	return kn;
}

// A 256-byte cache: 16 objects in an order-0 slab, 64 in order 2, 128 in order 3.
struct test_cache {
	struct kmem_cache *s;
	explicit test_cache(const char *name, slab_flags_t flags = 0, void (*ctor)(void *) = nullptr)
	{
		s = kmem_cache_create(name, 256, 0, flags, ctor);
		EXPECT_NE(s, nullptr);
	}
	~test_cache() { kmem_cache_destroy(s); }
};

void test_ctor(void *) {}

TEST(SlubSysfs, FilesModesAndValues)
{
	run_in_task([] {
		slab_sysfs_up();
		sysfs_mount m;
		test_cache c("sysfs_files");
		struct kernfs_node *dir = slab_dir("sysfs_files");
		ASSERT_NE(dir, nullptr);
		EXPECT_EQ(dir, c.s->kobj.sd);
		struct file_case {
			const char *name;
			umode_t mode;
			const char *text;
		};
		const file_case files[] = {
			{"slab_size", 0400, "256\n"}, {"object_size", 0400, "256\n"},
			{"objs_per_slab", 0400, "16\n"}, {"order", 0600, "0\n"},
			{"min_partial", 0600, "5\n"}, {"cpu_partial", 0600, "13\n"},
			{"objects", 0400, "0\n"}, {"objects_partial", 0400, "0\n"},
			{"partial", 0400, "0\n"}, {"cpu_slabs", 0400, "0\n"}, {"ctor", 0400, ""},
			{"aliases", 0400, "0\n"}, {"align", 0400, "8\n"}, {"hwcache_align", 0400, "0\n"},
			{"reclaim_account", 0600, "0\n"}, {"destroy_by_rcu", 0400, "0\n"},
			{"shrink", 0600, ""}, {"slabs_cpu_partial", 0400, "0(0)\n"},
			{"usersize", 0400, "0\n"},
		};
		for (const file_case &f : files) {
			struct kernfs_node *kn = kernfs_find_and_get(dir, f.name);
			ASSERT_NE(kn, nullptr) << f.name;
			EXPECT_EQ(kn->mode & 0777, f.mode) << f.name;
			kernfs_put(kn);
			EXPECT_EQ(m.read(&c.s->kobj, f.name), f.text) << f.name;
		}
		// Nothing else: the files above and no others.
		size_t n = 0;
		for (struct rb_node *rb = rb_first(&dir->dir.children); rb; rb = rb_next(rb))
			n++;
		EXPECT_EQ(n, std::size(files));
		// A busy cache still reads no total; an object in a CPU slab shows there.
		void *obj = kmem_cache_alloc(c.s, GFP_KERNEL);
		ASSERT_NE(obj, nullptr);
		EXPECT_EQ(m.read(&c.s->kobj, "objects"), "0\n");
		EXPECT_EQ(m.read(&c.s->kobj, "cpu_slabs"), "1\n");
		kmem_cache_free(c.s, obj);

		// The boot caches are there with their own names; the smallest kmalloc class is 128
		// bytes, the DMA alignment.
		EXPECT_EQ(slab_dir("kmalloc-128"), kmalloc_caches[0][7]->kobj.sd);
		EXPECT_NE(slab_dir("kmalloc-128"), nullptr);
		EXPECT_EQ(m.read(&kmalloc_caches[0][7]->kobj, "object_size"), "128\n");
		EXPECT_NE(slab_dir("kmem_cache"), nullptr);
	});
}

TEST(SlubSysfs, FlagsAndConstructorShow)
{
	run_in_task([] {
		slab_sysfs_up();
		sysfs_mount m;
		test_cache c("sysfs_flags", SLAB_HWCACHE_ALIGN | SLAB_TYPESAFE_BY_RCU | SLAB_RECLAIM_ACCOUNT, test_ctor);
		EXPECT_EQ(m.read(&c.s->kobj, "hwcache_align"), "1\n");
		EXPECT_EQ(m.read(&c.s->kobj, "destroy_by_rcu"), "1\n");
		EXPECT_EQ(m.read(&c.s->kobj, "reclaim_account"), "1\n");
		// The free pointer sits past the object: the slot grows by one pointer.
		EXPECT_EQ(m.read(&c.s->kobj, "slab_size"), std::to_string(c.s->size) + "\n");
		EXPECT_GT(c.s->size, 256u);
		// The constructor's symbol (an address where the host has no symbol table), one line.
		std::string ctor = m.read(&c.s->kobj, "ctor");
		EXPECT_GT(ctor.size(), 1u);
		EXPECT_EQ(ctor.find('\n'), ctor.size() - 1) << ctor;
		// Any text clears the flag; a leading "1" sets it again.
		struct {
			const char *text;
			const char *then;
		} writes[] = {{"0", "0\n"}, {"1\n", "1\n"}, {"yes", "0\n"}, {"10", "1\n"}};
		for (auto &w : writes) {
			EXPECT_EQ(m.write(&c.s->kobj, "reclaim_account", w.text), (ssize_t)strlen(w.text)) << w.text;
			EXPECT_EQ(m.read(&c.s->kobj, "reclaim_account"), w.then) << w.text;
		}
	});
}

TEST(SlubSysfs, OrderStaysWithinTheBoundsAndChangesNewSlabs)
{
	run_in_task([] {
		slab_sysfs_up();
		ASSERT_EQ(slub_min_order, 0u);
		ASSERT_EQ(slub_max_order, 3u);
		sysfs_mount m;
		test_cache c("sysfs_order");
		struct {
			const char *text;
			ssize_t result;
			const char *order, *objs;
		} cases[] = {
			{"2", 1, "2\n", "64\n"}, {"4", -EINVAL, "2\n", "64\n"}, {"3\n", 2, "3\n", "128\n"},
			{"abc", -EINVAL, "3\n", "128\n"}, {"-1", -EINVAL, "3\n", "128\n"}, {"0", 1, "0\n", "16\n"},
			{"2", 1, "2\n", "64\n"},
		};
		for (auto &k : cases) {
			EXPECT_EQ(m.write(&c.s->kobj, "order", k.text), k.result) << k.text;
			EXPECT_EQ(m.read(&c.s->kobj, "order"), k.order) << k.text;
			EXPECT_EQ(m.read(&c.s->kobj, "objs_per_slab"), k.objs) << k.text;
		}
		// The permutation follows the new count: every object of an order-2 slab comes out
		// once, from a slab of four pages.
		void *objs[64];
		for (void *&o : objs) {
			o = kmem_cache_alloc(c.s, GFP_KERNEL);
			ASSERT_NE(o, nullptr);
		}
		struct page *slab = virt_to_head_page(objs[0]);
		EXPECT_EQ(compound_order(slab), 2u);
		EXPECT_EQ(slab->objects, 64u);
		for (void *o : objs)
			EXPECT_EQ(virt_to_head_page(o), slab);
		for (void *o : objs)
			kmem_cache_free(c.s, o);
	});
}

TEST(SlubSysfs, TunablesClampAndRefuse)
{
	run_in_task([] {
		slab_sysfs_up();
		sysfs_mount m;
		test_cache c("sysfs_tunables");
		struct {
			const char *file, *text;
			ssize_t result;
			const char *then;
		} cases[] = {
			{"min_partial", "100", 3, "10\n"}, {"min_partial", "0", 1, "5\n"},
			{"min_partial", "4", 1, "5\n"}, {"min_partial", "6", 1, "6\n"},
			{"min_partial", "10", 2, "10\n"}, {"min_partial", "11", 2, "10\n"},
			{"min_partial", "x", -EINVAL, "10\n"},
			{"cpu_partial", "0", 1, "0\n"}, {"cpu_partial", "4294967295", 10, "4294967295\n"},
			{"cpu_partial", "4294967296", -ERANGE, "4294967295\n"}, {"cpu_partial", "7", 1, "7\n"},
			{"shrink", "0", -EINVAL, ""}, {"shrink", "x1", -EINVAL, ""}, {"shrink", "1", 1, ""},
			{"object_size", "64", -EACCES, "256\n"},
		};
		for (auto &k : cases) {
			EXPECT_EQ(m.write(&c.s->kobj, k.file, k.text), k.result) << k.file << " " << k.text;
			EXPECT_EQ(m.read(&c.s->kobj, k.file), k.then) << k.file << " " << k.text;
		}
		EXPECT_EQ(c.s->max_attr_size, 10u);
	});
}

TEST(SlubSysfs, CpuPartialZeroDrainsEveryPush)
{
	run_in_task([] {
		slab_sysfs_up();
		sysfs_mount m;
		test_cache c("sysfs_cpu_partial");
		// Fill two slabs, then free one object of the first: its slab goes to this CPU's
		// partial list, unless the limit is 0, when it goes straight to the node.
		for (const char *limit : {"13", "0"}) {
			ASSERT_EQ(m.write(&c.s->kobj, "cpu_partial", limit), (ssize_t)strlen(limit));
			void *objs[32];
			for (void *&o : objs)
				o = kmem_cache_alloc(c.s, GFP_KERNEL);
			kmem_cache_free(c.s, objs[0]);
			bool parked = strcmp(limit, "0") != 0;
			EXPECT_EQ(m.read(&c.s->kobj, "slabs_cpu_partial") != "0(0)\n", parked)
				<< limit << ": " << m.read(&c.s->kobj, "slabs_cpu_partial");
			EXPECT_EQ(m.read(&c.s->kobj, "partial"), parked ? "0\n" : "1\n") << limit;
			EXPECT_EQ(m.read(&c.s->kobj, "objects_partial"), parked ? "0\n" : "15\n") << limit;
			for (int i = 1; i < 32; i++)
				kmem_cache_free(c.s, objs[i]);
			kmem_cache_shrink(c.s);
		}
	});
}

TEST(SlubSysfs, DirectoryGoesWithTheCacheAndNamesAreEscaped)
{
	run_in_task([] {
		slab_sysfs_up();
		{
			test_cache c("sysfs/gone");
			EXPECT_NE(slab_dir("sysfs!gone"), nullptr);
		}
		EXPECT_EQ(slab_dir("sysfs!gone"), nullptr);
		// The name is free again for a new cache.
		test_cache again("sysfs/gone");
		EXPECT_NE(slab_dir("sysfs!gone"), nullptr);
	});
}

} // namespace
