// Every slab cache as a directory under /sys/kernel/slab: its geometry and occupancy to
// read, and the few tunables (order, min_partial, cpu_partial, reclaim_account, shrink) to
// write. Caches are never merged, so every directory carries its cache's own name and no
// alias links exist.
#include <ombri/slub_def.h>
#include <ombri/kobject.h>
#include <ombri/sysfs.h>
#include <ombri/kstrtox.h>
#include <ombri/percpu.h>
#include <ombri/cpumask.h>
#include <ombri/smp.h>
#include <ombri/printk.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <asm/page.h>
#include "slab.h"

namespace {

// Sysfs hands the callbacks only the embedded attr, and to_slab_attr steps back from it to this
// struct. A null store marks a read-only file.
struct slab_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kmem_cache *s, char *buf);
	ssize_t (*store)(struct kmem_cache *s, const char *x, size_t count);
};

// Null until slub_sysfs_init creates the set; sysfs_slab_add takes null to mean that there is no
// parent directory yet.
struct kset *slab_kset;

inline struct kmem_cache *to_slab(struct kobject *kobj) { return container_of(kobj, struct kmem_cache, kobj); }
inline struct slab_attribute *to_slab_attr(struct attribute *a) { return container_of(a, struct slab_attribute, attr); }

// The name becomes the file name, the variable and the handler prefix, so the matching _show
// function must be defined above each use.
#define SLAB_ATTR_RO(_name) \
	struct slab_attribute _name##_attr = { { #_name, 0400 }, _name##_show, nullptr }
#define SLAB_ATTR(_name) \
	struct slab_attribute _name##_attr = { { #_name, 0600 }, _name##_show, _name##_store }

ssize_t slab_size_show(struct kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", s->size); }
SLAB_ATTR_RO(slab_size);

ssize_t object_size_show(struct kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", s->object_size); }
SLAB_ATTR_RO(object_size);

ssize_t objs_per_slab_show(struct kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", oo_objects(s->oo)); }
SLAB_ATTR_RO(objs_per_slab);

ssize_t order_show(struct kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", oo_order(s->oo)); }
// Takes a decimal order within slub_min_order to slub_max_order, then slub_force_order has the
// last word. Returning the full length tells sysfs that the whole text was consumed.
ssize_t order_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned int order;
	int err = kstrtouint(buf, 10, &order);
	if (err)
		return err;
	if (order > slub_max_order || order < slub_min_order)
		return -EINVAL;
	if (!slub_force_order(s, order))
		return -EINVAL;
	return (ssize_t)length;
}
SLAB_ATTR(order);

ssize_t min_partial_show(struct kmem_cache *s, char *buf) { return sysfs_emit(buf, "%lu\n", s->min_partial); }
ssize_t min_partial_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned long min;
	int err = kstrtoul(buf, 10, &min);
	if (err)
		return err;
	// Out-of-range values are pulled in, not refused: writing 3 stores 5, writing 64 stores 10,
	// and both writes succeed.
	s->min_partial = clamp_t(unsigned long, min, 5, 10);
	return (ssize_t)length;
}
SLAB_ATTR(min_partial);

void flush_cpu_slab(void *d) { slub_flush_cpu((struct kmem_cache *)d); }

ssize_t cpu_partial_show(struct kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", s->cpu_partial); }
ssize_t cpu_partial_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned int objects;
	int err = kstrtouint(buf, 10, &objects);
	if (err)
		return err;
	// Published before the flush, so a list rebuilt after its CPU has flushed starts under the new
	// limit. The final 1 below makes the call wait until the online CPUs are done.
	WRITE_ONCE(s->cpu_partial, objects);
	// Each CPU's record changes only under that CPU's own fast paths: each flushes itself.
	on_each_cpu(flush_cpu_slab, s, 1);
	return (ssize_t)length;
}
SLAB_ATTR(cpu_partial);

// The total needs per-slab counters this allocator does not keep.
ssize_t objects_show(struct kmem_cache *, char *buf) { return sysfs_emit(buf, "0\n"); }
SLAB_ATTR_RO(objects);

ssize_t objects_partial_show(struct kmem_cache *s, char *buf)
{
	struct kmem_cache_node *n = s->node[0];
	unsigned long x = 0, flags;
	// The lock keeps the list still during the walk. Pages with 4, 7 and 1 objects in use print
	// 12; pages held by CPUs are not on this list and are not counted.
	spin_lock_irqsave(&n->list_lock, flags);
	struct page *page;
	list_for_each_entry(page, &n->partial, slab_list)
		x += page->inuse;
	spin_unlock_irqrestore(&n->list_lock, flags);
	return sysfs_emit(buf, "%lu\n", x);
}
SLAB_ATTR_RO(objects_partial);

ssize_t partial_show(struct kmem_cache *s, char *buf) { return sysfs_emit(buf, "%lu\n", READ_ONCE(s->node[0]->nr_partial)); }
SLAB_ATTR_RO(partial);

// Other CPUs' records are read without their owners' consent: the sums are approximate.
ssize_t cpu_slabs_show(struct kmem_cache *s, char *buf)
{
	unsigned long x = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
		// The active page is one slab, and the head of the partial list carries the count for its
		// whole list. A CPU with an active page and 3 partial pages adds 4.
		if (READ_ONCE(c->page))
			x++;
		if (struct page *p = READ_ONCE(c->partial))
			x += (unsigned long)p->pages;
	}
	return sysfs_emit(buf, "%lu\n", x);
}
SLAB_ATTR_RO(cpu_slabs);

ssize_t ctor_show(struct kmem_cache *s, char *buf)
{
	// Without a constructor the file reads as empty.
	if (!s->ctor)
		return 0;
	return sysfs_emit(buf, "%pS\n", (void *)s->ctor);
}
SLAB_ATTR_RO(ctor);

// The cache's own reference is no alias, so a refcount of 1 prints 0. A negative refcount prints 0
// as well.
ssize_t aliases_show(struct kmem_cache *s, char *buf) { return sysfs_emit(buf, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1); }
SLAB_ATTR_RO(aliases);

ssize_t align_show(struct kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", s->align); }
SLAB_ATTR_RO(align);

ssize_t hwcache_align_show(struct kmem_cache *s, char *buf) { return sysfs_emit(buf, "%d\n", !!(s->flags & SLAB_HWCACHE_ALIGN)); }
SLAB_ATTR_RO(hwcache_align);

ssize_t reclaim_account_show(struct kmem_cache *s, char *buf)
{
	return sysfs_emit(buf, "%d\n", !!(s->flags & SLAB_RECLAIM_ACCOUNT));
}
// Only the first character counts: '1' sets the flag, anything else clears it, and the write
// succeeds either way.
ssize_t reclaim_account_store(struct kmem_cache *s, const char *buf, size_t length)
{
	s->flags &= ~SLAB_RECLAIM_ACCOUNT;
	if (buf[0] == '1')
		s->flags |= SLAB_RECLAIM_ACCOUNT;
	return (ssize_t)length;
}
SLAB_ATTR(reclaim_account);

ssize_t destroy_by_rcu_show(struct kmem_cache *s, char *buf)
{
	return sysfs_emit(buf, "%d\n", !!(s->flags & SLAB_TYPESAFE_BY_RCU));
}
SLAB_ATTR_RO(destroy_by_rcu);

ssize_t shrink_show(struct kmem_cache *, char *) { return 0; }
ssize_t shrink_store(struct kmem_cache *s, const char *buf, size_t length)
{
	// Unlike reclaim_account, any other first character is refused, so writing 0 starts nothing.
	if (buf[0] != '1')
		return -EINVAL;
	kmem_cache_shrink(s);
	return (ssize_t)length;
}
SLAB_ATTR(shrink);

// Prints objects(pages) in total, then one entry for each online CPU that has a partial list: 30
// objects in 2 pages on CPU 0 and 12 in 1 page on CPU 1 give "42(3) C0=30(2) C1=12(1)".
ssize_t slabs_cpu_partial_show(struct kmem_cache *s, char *buf)
{
	int objects = 0, pages = 0, len;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (struct page *p = READ_ONCE(per_cpu_ptr(s->cpu_slab, cpu)->partial)) {
			pages += p->pages;
			objects += p->pobjects;
		}
	}
	len = sysfs_emit(buf, "%d(%d)", objects, pages);
	// The lists are read afresh here, so the entries need not add up to the total already printed.
	for_each_online_cpu(cpu) {
		struct page *p = READ_ONCE(per_cpu_ptr(s->cpu_slab, cpu)->partial);
		if (p && len < (int)PAGE_SIZE - 20)
			len += sysfs_emit_at(buf, len, " C%d=%d(%d)", cpu, p->pobjects, p->pages);
	}
	return len + sysfs_emit_at(buf, len, "\n");
}
SLAB_ATTR_RO(slabs_cpu_partial);

ssize_t usersize_show(struct kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", s->usersize); }
SLAB_ATTR_RO(usersize);

// The null entry ends the array. An attribute defined above but not listed here gets no file.
struct attribute *slab_attrs[] = {
	&slab_size_attr.attr, &object_size_attr.attr, &objs_per_slab_attr.attr, &order_attr.attr,
	&min_partial_attr.attr, &cpu_partial_attr.attr, &objects_attr.attr, &objects_partial_attr.attr,
	&partial_attr.attr, &cpu_slabs_attr.attr, &ctor_attr.attr, &aliases_attr.attr,
	&align_attr.attr, &hwcache_align_attr.attr, &reclaim_account_attr.attr,
	&destroy_by_rcu_attr.attr, &shrink_attr.attr, &slabs_cpu_partial_attr.attr, &usersize_attr.attr,
	nullptr,
};

// With a null name the files sit directly in the cache's directory, and without is_visible each
// keeps the mode its macro gave it.
const struct attribute_group slab_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = slab_attrs,
	.bin_attrs = nullptr,
};

ssize_t slab_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct slab_attribute *a = to_slab_attr(attr);
	if (!a->show)
		return -EIO;
	return a->show(to_slab(kobj), buf);
}

// The handler's result goes back to the writer unchanged. max_attr_size only grows, and only
// through writes that succeeded.
ssize_t slab_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	struct slab_attribute *a = to_slab_attr(attr);
	if (!a->store)
		return -EIO;
	struct kmem_cache *s = to_slab(kobj);
	ssize_t err = a->store(s, buf, len);
	// Memory-cgroup copies would take the same text here; this kernel makes none yet, but
	// the length is kept for when they inherit their root's settings.
	if (err >= 0 && slab_boot_state >= SLAB_BOOT_FULL && len > s->max_attr_size)
		s->max_attr_size = (unsigned int)len;
	return err;
}

// Runs when the last reference to the kobject goes, which is what ties the cache's memory to its
// directory's lifetime.
void kmem_cache_kobj_release(struct kobject *k) { slub_cache_free(to_slab(k)); }

const struct sysfs_ops slab_sysfs_ops = { slab_attr_show, slab_attr_store };

const struct kobj_type slab_ktype = {
	.release = kmem_cache_kobj_release,
	.sysfs_ops = &slab_sysfs_ops,
	.default_attrs = nullptr,
	.default_groups = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
	.get_ownership = nullptr,
	.reserved = {},
};

// Only the caches' own directories announce themselves: the set's other members stay quiet.
int uevent_filter(struct kset *, struct kobject *kobj) { return get_ktype(kobj) == &slab_ktype; }

const struct kset_uevent_ops slab_uevent_ops = { uevent_filter, nullptr, nullptr };

} // namespace

int sysfs_slab_add(struct kmem_cache *s)
{
	kobject_init(&s->kobj, &slab_ktype);
	if (!slab_kset)
		return 0;
	// kobject_add is given no parent, so it places the directory under the kset; the kset must
	// therefore be assigned first.
	s->kobj.kset = slab_kset;
	int err = kobject_add(&s->kobj, nullptr, "%s", s->name);
	if (err)
		return err;
	err = sysfs_create_group(&s->kobj, &slab_attr_group);
	if (err) {
		// Takes the directory away again, so no cache is left showing one without files. The
		// kobject's initial reference is not dropped here.
		kobject_del(&s->kobj);
		return err;
	}
	// Sent last, so that a listener reacting to the event finds the files in place.
	kobject_uevent(&s->kobj, KOBJ_ADD);
	return 0;
}

void sysfs_slab_unlink(struct kmem_cache *s)
{
	// A cache that never got a directory has nothing to withdraw. The event goes out before
	// kobject_del, which detaches the object from the parent that its path is built from.
	if (s->kobj.state_in_sysfs) {
		kobject_uevent(&s->kobj, KOBJ_REMOVE);
		kobject_del(&s->kobj);
	}
}

void sysfs_slab_release(struct kmem_cache *s)
{
	// If this is the last reference, kmem_cache_kobj_release frees the cache, so s must not be
	// used afterwards.
	kobject_put(&s->kobj);
}

extern "C" int slub_sysfs_init(void)
{
	// Held from creating the set to the end of the walk, so slab_cache_list cannot change under
	// the loop through anyone who takes this mutex.
	mutex_lock(&slab_cache_mutex);
	slab_kset = kset_create_and_add("slab", &slab_uevent_ops, kernel_kobj);
	if (!slab_kset) {
		mutex_unlock(&slab_cache_mutex);
		pr_err("Cannot register slab subsystem.\n");
		return -ENOSYS;
	}
	slab_boot_state = SLAB_BOOT_FULL;
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_cache_list, list) {
		// A failure costs only that cache its directory: it is logged, the loop goes on, and the
		// initcall still returns 0.
		if (sysfs_slab_add(s))
			pr_err("SLUB: Unable to add boot slab %s to sysfs\n", s->name);
	}
	mutex_unlock(&slab_cache_mutex);
	return 0;
}
device_initcall(slub_sysfs_init);
