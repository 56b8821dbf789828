// The "ktest" configfs subsystem of the tests: no subsystem of the system registers with
// configfs yet, so the suites bring their own. mkdir in "ktest" makes a group named "g..."
// (which makes further items and groups, allows links, and carries the default group
// "dflt") or an item of every other name (attributes "value", "ro", "picky", "big" and the
// binary "blob" and "capped"). Each operation the subsystem is told of is counted.
#pragma once

#include <ombri/configfs.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace ktest_configfs {

struct recorders {
	int allow_link, drop_link, drop_item, disconnect_notify, release;
	int show_calls;
	size_t last_store_count;
	int bin_write_calls;
	size_t bin_write_size;
	bool bin_write_head_zero; // the first 100 bytes of the last write were zero
	long bin_write_result;    // what the next binary write answers (0: its size)
	size_t blob_size;         // what a read of "blob" finds
};
inline recorders rec;

struct ktest_item {
	struct config_group group;
	int value;
	bool is_group;
	struct config_group dflt; // the default group of a "g..." group
};

inline ktest_item *to_ktest(struct config_item *item) { return container_of(to_config_group(item), ktest_item, group); }

inline ssize_t value_show(struct config_item *item, char *page)
{
	rec.show_calls++;
	return snprintf(page, 4096, "%d\n", to_ktest(item)->value);
}
inline ssize_t value_store(struct config_item *item, const char *page, size_t count)
{
	rec.last_store_count = count;
	int v = 0;
	for (size_t i = 0; i < count && page[i] >= '0' && page[i] <= '9' && v < 100000000; i++)
		v = v * 10 + (page[i] - '0');
	to_ktest(item)->value = v;
	return (ssize_t)count;
}
inline ssize_t ro_show(struct config_item *item, char *page) { return snprintf(page, 4096, "read-only\n"); }
// Refuses any text that starts with "bad".
inline ssize_t picky_store(struct config_item *item, const char *page, size_t count)
{
	if (count >= 3 && !memcmp(page, "bad", 3))
		return -EINVAL;
	return (ssize_t)count;
}
inline ssize_t picky_show(struct config_item *item, char *page) { return snprintf(page, 4096, "ok\n"); }
// A show that overruns the page it was given.
inline ssize_t big_show(struct config_item *item, char *page) { return 4097; }
inline ssize_t desc_show(struct config_item *item, char *page) { return snprintf(page, 4096, "group\n"); }

inline struct configfs_attribute attr_value = {"value", nullptr, 0644, value_show, value_store};
inline struct configfs_attribute attr_ro = {"ro", nullptr, 0444, ro_show, nullptr};
inline struct configfs_attribute attr_picky = {"picky", nullptr, 0600, picky_show, picky_store};
inline struct configfs_attribute attr_big = {"big", nullptr, 0400, big_show, nullptr};
inline struct configfs_attribute attr_desc = {"desc", nullptr, 0444, desc_show, nullptr};

inline ssize_t blob_read(struct config_item *item, void *buf, size_t size)
{
	if (buf)
		memset(buf, 0x5a, size);
	return (ssize_t)rec.blob_size;
}
inline ssize_t blob_write(struct config_item *item, const void *buf, size_t size)
{
	rec.bin_write_calls++;
	rec.bin_write_size = size;
	rec.bin_write_head_zero = size >= 100;
	for (size_t i = 0; i < 100 && i < size; i++)
		if (((const char *)buf)[i])
			rec.bin_write_head_zero = false;
	return rec.bin_write_result ? rec.bin_write_result : (ssize_t)size;
}
inline struct configfs_bin_attribute attr_blob = {{"blob", nullptr, 0644, nullptr, nullptr}, nullptr, 0, blob_read, blob_write};
inline struct configfs_bin_attribute attr_capped = {
	{"capped", nullptr, 0644, nullptr, nullptr}, nullptr, 4096, blob_read, blob_write};

inline struct configfs_attribute *item_attrs[] = {&attr_value, &attr_ro, &attr_picky, &attr_big, nullptr};
inline struct configfs_bin_attribute *item_bin_attrs[] = {&attr_blob, &attr_capped, nullptr};
inline struct configfs_attribute *group_attrs[] = {&attr_desc, nullptr};

inline void ktest_release(struct config_item *item)
{
	rec.release++;
	kfree(to_ktest(item));
}
inline int ktest_allow_link(struct config_item *src, struct config_item *target)
{
	rec.allow_link++;
	return 0;
}
inline void ktest_drop_link(struct config_item *src, struct config_item *target) { rec.drop_link++; }

inline const struct configfs_item_operations item_ops = {
	.release = ktest_release,
	.allow_link = ktest_allow_link,
	.drop_link = ktest_drop_link,
};

struct config_group *make_child(struct config_group *group, const char *name);
inline void ktest_drop_item(struct config_group *group, struct config_item *item)
{
	rec.drop_item++;
	ktest_item *k = to_ktest(item);
	if (k->is_group)
		configfs_remove_default_groups(&k->group);
	config_item_put(item);
}
inline void ktest_disconnect_notify(struct config_group *group, struct config_item *item) { rec.disconnect_notify++; }

inline const struct configfs_group_operations group_ops = {
	.make_group = make_child,
	.disconnect_notify = ktest_disconnect_notify,
	.drop_item = ktest_drop_item,
};

// An item: attributes, links from it, no children.
inline const struct config_item_type item_type = {
	.ct_item_ops = &item_ops,
	.ct_attrs = item_attrs,
	.ct_bin_attrs = item_bin_attrs,
};
// A group: children of both kinds, links, one attribute.
inline const struct config_item_type group_type = {
	.ct_item_ops = &item_ops,
	.ct_group_ops = &group_ops,
	.ct_attrs = group_attrs,
};
// The default group: makes children, is not freed by itself (it lives in its parent).
inline const struct config_item_type dflt_type = {
	.ct_group_ops = &group_ops,
};

inline struct config_group *make_child(struct config_group *group, const char *name)
{
	ktest_item *k = (ktest_item *)kzalloc(sizeof(*k), GFP_KERNEL);
	if (!k)
		return (struct config_group *)ERR_PTR(-ENOMEM);
	if (name[0] == 'g') {
		k->is_group = true;
		config_group_init_type_name(&k->group, name, &group_type);
		config_group_init_type_name(&k->dflt, "dflt", &dflt_type);
		configfs_add_default_group(&k->dflt, &k->group);
	} else {
		config_group_init_type_name(&k->group, name, &item_type);
	}
	return &k->group;
}

inline const struct config_item_type subsys_type = {
	.ct_group_ops = &group_ops,
};

inline struct configfs_subsystem subsys;

inline int register_ktest()
{
	memset(&subsys, 0, sizeof(subsys));
	config_group_init_type_name(&subsys.su_group, "ktest", &subsys_type);
	mutex_init(&subsys.su_mutex);
	return configfs_register_subsystem(&subsys);
}

} // namespace ktest_configfs
