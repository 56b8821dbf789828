/* Kernel objects: a reference-counted record with a release function.
 *
 * PLACEHOLDER until sysfs lands (that work replaces this header): the reference count and
 * release are the final behaviour; there is no sysfs tree yet, so no object can be added
 * to one and kobject_add says so. */
#ifndef OMBRI_KOBJECT_H
#define OMBRI_KOBJECT_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/errno.h>

struct kobject;

struct kobj_type {
	void (*release)(struct kobject *kobj);
};

struct kobject {
	const char *name;
	struct kobject *parent;
	const struct kobj_type *ktype;
	atomic_t refcount;
};

static inline void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	kobj->name = NULL;
	kobj->parent = NULL;
	kobj->ktype = ktype;
	atomic_set(&kobj->refcount, 1);
}
static inline struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj)
		atomic_inc(&kobj->refcount);
	return kobj;
}
static inline void kobject_put(struct kobject *kobj)
{
	if (kobj && atomic_dec_and_test(&kobj->refcount) && kobj->ktype && kobj->ktype->release)
		kobj->ktype->release(kobj);
}
static inline int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	(void)kobj;
	(void)parent;
	(void)fmt;
	return -ENOSYS;
}
static inline void kobject_del(struct kobject *kobj) { (void)kobj; }

#endif
