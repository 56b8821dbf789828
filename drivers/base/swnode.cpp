// Software nodes: firmware-node descriptions written in code, registered as objects of the
// "software_nodes" set, with the property reads of the firmware-node interface.
#include <ombri/property.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

struct swnode {
	int id;
	struct kobject kobj;
	struct fwnode_handle fwnode;
	const struct software_node *node;
	struct ida child_ids;
	struct list_head entry;
	struct list_head children;
	struct swnode *parent;
	unsigned int allocated : 1;
};

struct kset *swnode_kset;
DEFINE_IDA(swnode_root_ids);

extern const struct fwnode_operations software_node_ops;

swnode *to_swnode(const struct fwnode_handle *fwnode)
{
	return is_software_node(fwnode) ? container_of(fwnode, swnode, fwnode) : nullptr;
}

swnode *software_node_to_swnode(const struct software_node *node)
{
	if (!node || !swnode_kset)
		return nullptr;
	swnode *found = nullptr;
	struct kobject *k;
	spin_lock(&swnode_kset->list_lock);
	list_for_each_entry(k, &swnode_kset->list, entry) {
		swnode *s = container_of(k, swnode, kobj);
		if (s->node == node) {
			found = s;
			break;
		}
	}
	spin_unlock(&swnode_kset->list_lock);
	return found;
}

const struct property_entry *property_entry_get(const struct property_entry *prop, const char *name)
{
	for (; prop && prop->name; prop++)
		if (!strcmp(name, prop->name))
			return prop;
	return nullptr;
}

struct fwnode_handle *swnode_get(struct fwnode_handle *fwnode)
{
	kobject_get(&to_swnode(fwnode)->kobj);
	return fwnode;
}

void swnode_put(struct fwnode_handle *fwnode) { kobject_put(&to_swnode(fwnode)->kobj); }

bool swnode_property_present(const struct fwnode_handle *fwnode, const char *name)
{
	return property_entry_get(to_swnode(fwnode)->node->properties, name) != nullptr;
}

int swnode_read_int_array(const struct fwnode_handle *fwnode, const char *name, unsigned int elem_size, void *val,
			  size_t nval)
{
	const struct property_entry *prop = property_entry_get(to_swnode(fwnode)->node->properties, name);
	if (!val)
		return prop ? (int)(prop->length / elem_size) : -EINVAL;
	if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8)
		return -ENXIO;
	if (!prop)
		return -EINVAL;
	const void *data = prop->is_array ? prop->pointer : &prop->value;
	if (prop->is_array && (!prop->pointer || prop->type >= DEV_PROP_MAX))
		return -ENODATA;
	size_t length = nval * elem_size;
	if (length > prop->length)
		return -EOVERFLOW;
	memcpy(val, data, length);
	return 0;
}

int swnode_read_string_array(const struct fwnode_handle *fwnode, const char *name, const char **val, size_t nval)
{
	const struct property_entry *prop = property_entry_get(to_swnode(fwnode)->node->properties, name);
	if (!prop)
		return -EINVAL;
	size_t count = prop->is_array ? prop->length / sizeof(const char *) : 1;
	if (!val)
		return (int)count;
	size_t n = nval < count ? nval : count;
	const char *const *strs = prop->is_array ? (const char *const *)prop->pointer : &prop->value.str;
	for (size_t i = 0; i < n; i++)
		val[i] = strs[i];
	return (int)n;
}

struct fwnode_handle *swnode_get_parent(const struct fwnode_handle *fwnode)
{
	swnode *s = to_swnode(fwnode);
	if (!s || !s->parent)
		return nullptr;
	return swnode_get(&s->parent->fwnode);
}

const struct fwnode_operations software_node_ops = {
	.get = swnode_get,
	.put = swnode_put,
	.property_present = swnode_property_present,
	.property_read_int_array = swnode_read_int_array,
	.property_read_string_array = swnode_read_string_array,
	.get_parent = swnode_get_parent,
};

void software_node_release(struct kobject *kobj)
{
	swnode *s = container_of(kobj, swnode, kobj);
	if (s->parent) {
		ida_free(&s->parent->child_ids, (unsigned int)s->id);
		list_del(&s->entry);
	} else {
		ida_free(&swnode_root_ids, (unsigned int)s->id);
	}
	ida_destroy(&s->child_ids);
	kfree(s);
}

const struct kobj_type software_node_type = {.release = software_node_release, .sysfs_ops = &kobj_sysfs_ops};

struct fwnode_handle *swnode_register(const struct software_node *node, swnode *parent)
{
	auto *s = (swnode *)kzalloc(sizeof(swnode), GFP_KERNEL);
	if (!s)
		return (struct fwnode_handle *)ERR_PTR(-ENOMEM);
	int ret = ida_alloc(parent ? &parent->child_ids : &swnode_root_ids, GFP_KERNEL);
	if (ret < 0) {
		kfree(s);
		return (struct fwnode_handle *)ERR_PTR(ret);
	}
	s->id = ret;
	s->node = node;
	s->parent = parent;
	s->kobj.kset = swnode_kset;
	s->fwnode.ops = &software_node_ops;
	ida_init(&s->child_ids);
	INIT_LIST_HEAD(&s->entry);
	INIT_LIST_HEAD(&s->children);
	if (node->name)
		ret = kobject_init_and_add(&s->kobj, &software_node_type, parent ? &parent->kobj : nullptr, "%s", node->name);
	else
		ret = kobject_init_and_add(&s->kobj, &software_node_type, parent ? &parent->kobj : nullptr, "node%d", s->id);
	if (parent)
		list_add_tail(&s->entry, &parent->children);
	if (ret) {
		kobject_put(&s->kobj);
		return (struct fwnode_handle *)ERR_PTR(ret);
	}
	kobject_uevent(&s->kobj, KOBJ_ADD);
	return &s->fwnode;
}

} // namespace

bool is_software_node(const struct fwnode_handle *fwnode)
{
	return !IS_ERR_OR_NULL(fwnode) && fwnode->ops == &software_node_ops;
}

const struct software_node *to_software_node(const struct fwnode_handle *fwnode)
{
	swnode *s = to_swnode(fwnode);
	return s ? s->node : nullptr;
}

struct fwnode_handle *software_node_fwnode(const struct software_node *node)
{
	swnode *s = software_node_to_swnode(node);
	return s ? &s->fwnode : nullptr;
}

int software_node_register(const struct software_node *node)
{
	swnode *parent = software_node_to_swnode(node->parent);
	if (software_node_to_swnode(node))
		return -EEXIST;
	if (node->parent && !parent)
		return -EINVAL;
	return (int)PTR_ERR_OR_ZERO(swnode_register(node, parent));
}

void fwnode_remove_software_node(struct fwnode_handle *fwnode)
{
	swnode *s = to_swnode(fwnode);
	if (s)
		kobject_put(&s->kobj);
}

int swnode_kset_init(void)
{
	swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
	return swnode_kset ? 0 : -ENOMEM;
}
postcore_initcall(swnode_kset_init);
