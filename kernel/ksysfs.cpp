// The "kernel" directory at the sysfs root and the core's files in it: whether file
// capabilities are on, the last uevent sequence number, the profiler switch, RCU's two
// expediting flags, and the image's note section (the build ID among its notes).
#include <ombri/kobject.h>

#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/profile.h>
#include <ombri/rcupdate.h>
#include <ombri/security.h>
#include <ombri/string.h>

struct kobject *kernel_kobj;

// The image's linker script gathers every note between these; the host build has none.
extern "C" const char __start_notes[] __attribute__((weak));
extern "C" const char __stop_notes[] __attribute__((weak));

#define KERNEL_ATTR_RO(_name) static struct kobj_attribute _name##_attr = __ATTR_RO(_name)
#define KERNEL_ATTR_RW(_name) static struct kobj_attribute _name##_attr = __ATTR_RW(_name)

static ssize_t fscaps_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", file_caps_enabled);
}
KERNEL_ATTR_RO(fscaps);

static ssize_t uevent_seqnum_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}
KERNEL_ATTR_RO(uevent_seqnum);

static ssize_t profiling_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", prof_on);
}

static ssize_t profiling_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	if (prof_on)
		return -EEXIST;
	// The option parser takes a writable string; ours comes from a zero-terminated copy.
	profile_setup(const_cast<char *>(buf));
	int ret = profile_init();
	if (ret)
		return ret;
	ret = create_proc_profile();
	if (ret)
		return ret;
	return (ssize_t)count;
}
KERNEL_ATTR_RW(profiling);

// A flag written as an integer in any base; a parse error leaves it as it was.
static ssize_t store_flag(int *flag, const char *buf, size_t count)
{
	int value;
	if (kstrtoint(buf, 0, &value))
		return -EINVAL;
	*flag = value;
	return (ssize_t)count;
}

static ssize_t rcu_expedited_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", READ_ONCE(rcu_expedited));
}
static ssize_t rcu_expedited_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return store_flag(&rcu_expedited, buf, count);
}
KERNEL_ATTR_RW(rcu_expedited);

static ssize_t rcu_normal_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", READ_ONCE(rcu_normal));
}
static ssize_t rcu_normal_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return store_flag(&rcu_normal, buf, count);
}
KERNEL_ATTR_RW(rcu_normal);

static ssize_t notes_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off,
			  size_t count)
{
	memcpy(buf, __start_notes + off, count);
	return (ssize_t)count;
}

extern "C" struct bin_attribute ksysfs_notes_attr = {
	.attr = { .name = "notes", .mode = 0444 },
	.size = 0,
	.private_ = NULL,
	.read = notes_read,
	.write = NULL,
	.mmap = NULL,
};

static struct attribute *kernel_attrs[] = {
	&fscaps_attr.attr,
	&uevent_seqnum_attr.attr,
	&profiling_attr.attr,
	&rcu_expedited_attr.attr,
	&rcu_normal_attr.attr,
	NULL,
};

extern "C" const struct attribute_group kernel_attr_group = {
	.name = NULL,
	.is_visible = NULL,
	.is_bin_visible = NULL,
	.attrs = kernel_attrs,
	.bin_attrs = NULL,
};

extern "C" int ksysfs_init(void)
{
	int error;

	kernel_kobj = kobject_create_and_add("kernel", NULL);
	if (!kernel_kobj)
		return -ENOMEM;
	error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
	if (error)
		goto kset_exit;

	if (__stop_notes - __start_notes > 0) {
		ksysfs_notes_attr.size = (size_t)(__stop_notes - __start_notes);
		error = sysfs_create_bin_file(kernel_kobj, &ksysfs_notes_attr);
		if (error)
			goto group_exit;
	}
	return 0;

group_exit:
	sysfs_remove_group(kernel_kobj, &kernel_attr_group);
kset_exit:
	kobject_put(kernel_kobj);
	kernel_kobj = NULL;
	return error;
}
core_initcall(ksysfs_init);
