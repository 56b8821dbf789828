// Device-number maps: which object serves a number. Each registered range has one record
// per major it touches (at most 255, one per chain), every chain kept narrowest first, so
// the first covering record of a chain is the best owner; a base record covering every
// number sits last in all chains and reaches the map's fallback probe.
#include <ombri/errno.h>
#include <ombri/kobj_map.h>
#include <ombri/module.h>
#include <ombri/slab.h>

#define KOBJ_MAP_SLOTS 255

struct number_probe {
	struct number_probe *next;
	dev_t first;
	unsigned long count;
	struct module *owner;
	kobj_probe_t *probe;
	int (*lock_fn)(dev_t, void *);
	void *data;
};

struct kobj_map {
	struct number_probe *slots[KOBJ_MAP_SLOTS];
	struct mutex *lock;
};

// The records a range needs: one per major from its first to its last number, capped at
// one per chain.
static unsigned records_for(dev_t dev, unsigned long range)
{
	unsigned long n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
	return n > KOBJ_MAP_SLOTS ? KOBJ_MAP_SLOTS : (unsigned)n;
}

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module, kobj_probe_t *probe,
	     int (*lock)(dev_t, void *), void *data)
{
	unsigned n = records_for(dev, range);
	unsigned index = MAJOR(dev);
	struct number_probe *p;

	p = (struct number_probe *)kmalloc_array(n, sizeof(struct number_probe), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	for (unsigned i = 0; i < n; i++) {
		p[i].owner = module;
		p[i].probe = probe;
		p[i].lock_fn = lock;
		p[i].first = dev;
		p[i].count = range;
		p[i].data = data;
	}
	mutex_lock(domain->lock);
	for (unsigned i = 0; i < n; i++, index++) {
		struct number_probe **s = &domain->slots[index % KOBJ_MAP_SLOTS];
		while (*s && (*s)->count < range)
			s = &(*s)->next;
		p[i].next = *s;
		*s = &p[i];
	}
	mutex_unlock(domain->lock);
	return 0;
}

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
	unsigned n = records_for(dev, range);
	unsigned index = MAJOR(dev);
	struct number_probe *found = NULL;

	mutex_lock(domain->lock);
	for (unsigned i = 0; i < n; i++, index++) {
		for (struct number_probe **s = &domain->slots[index % KOBJ_MAP_SLOTS]; *s; s = &(*s)->next) {
			struct number_probe *p = *s;
			if (p->first == dev && p->count == range) {
				*s = p->next;
				if (!found)
					found = p;
				break;
			}
		}
	}
	mutex_unlock(domain->lock);
	// The first record unlinked starts the array kobj_map allocated.
	kfree(found);
}

struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
	struct kobject *kobj;
	struct number_probe *p;
	unsigned long best = ~0UL;

retry:
	mutex_lock(domain->lock);
	for (p = domain->slots[MAJOR(dev) % KOBJ_MAP_SLOTS]; p; p = p->next) {
		struct kobject *(*probe)(dev_t, int *, void *);
		struct module *owner;
		void *data;

		if (p->first > dev || p->first + p->count - 1 < dev)
			continue;
		// Only strictly narrower ranges than the one whose probe came back empty.
		if (p->count - 1 >= best)
			break;
		if (!try_module_get(p->owner))
			continue;
		owner = p->owner;
		data = p->data;
		probe = p->probe;
		best = p->count - 1;
		*index = (int)(dev - p->first);
		if (p->lock_fn && p->lock_fn(dev, data) < 0) {
			module_put(owner);
			continue;
		}
		mutex_unlock(domain->lock);
		// The probe runs unlocked: it may register a narrower range in this map.
		kobj = probe(dev, index, data);
		module_put(owner);
		if (kobj)
			return kobj;
		goto retry;
	}
	mutex_unlock(domain->lock);
	return NULL;
}

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
	struct kobj_map *p = (struct kobj_map *)kmalloc(sizeof(struct kobj_map), GFP_KERNEL);
	struct number_probe *base = (struct number_probe *)kzalloc(sizeof(*base), GFP_KERNEL);

	if (!p || !base) {
		kfree(p);
		kfree(base);
		return NULL;
	}
	base->first = 1;
	base->count = ~0UL;
	base->probe = base_probe;
	for (int i = 0; i < KOBJ_MAP_SLOTS; i++)
		p->slots[i] = base;
	p->lock = lock;
	return p;
}
