/* Maps from device numbers to the objects serving them (one per number space). */
#ifndef OMBRI_KOBJ_MAP_H
#define OMBRI_KOBJ_MAP_H

#include <ombri/fs.h>
#include <ombri/mutex.h>

struct kobject;
struct module;
struct kobj_map;

typedef struct kobject *kobj_probe_t(dev_t dev, int *index, void *data);

__BEGIN_DECLS
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);
int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module, kobj_probe_t *probe,
	     int (*lock)(dev_t, void *), void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
__END_DECLS

#endif
