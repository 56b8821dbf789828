// Software nodes: firmware-node descriptions written in code, registered as objects of the
// "software_nodes" set, with the property reads of the firmware-node interface.
#include <ombri/property.h>
#include <ombri/device.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>

namespace {

// The registered object behind one software_node description. Two lists run through it: kobj sits
// on the set's list, which the lookups search, and entry sits on the parent's children list, which
// the child walk follows. child_ids numbers the children of this node, and allocated says that the
// description is owned and goes with the object.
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

// Gives null for a null or error handle and for a handle of another firmware kind, so callers can
// use it as the type test as well as the conversion.
swnode *to_swnode(const struct fwnode_handle *fwnode)
{
	return is_software_node(fwnode) ? container_of(fwnode, swnode, fwnode) : nullptr;
}

// Finds the object by the address of its description, not by name or content, so a copy of a
// registered description is not found. The result carries no reference. Before the set exists the
// answer is null.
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

// The array ends at the entry without a name, and a null array counts as empty. With duplicate
// names the first entry wins.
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
	// Without a buffer the call answers with the element count: a property of 8 bytes read with
	// elem_size 4 gives 2.
	if (!val)
		return prop ? (int)(prop->length / elem_size) : -EINVAL;
	if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8)
		return -ENXIO;
	if (!prop)
		return -EINVAL;
	// A single value lies inside the entry itself, an array behind its pointer. The address is not
	// read until the checks below have passed.
	const void *data = prop->is_array ? prop->pointer : &prop->value;
	if (prop->is_array && (!prop->pointer || prop->type >= DEV_PROP_MAX))
		return -ENODATA;
	size_t length = nval * elem_size;
	// Asking for less than is stored is fine, asking for more copies nothing. With four u16
	// values, 8 bytes, a request for three copies 6 bytes and a request for five needs 10 and gets
	// -EOVERFLOW.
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
	// Unlike the integer read, a request for too many is cut down to what is there: of three
	// strings, nval 5 yields 3 and nval 2 yields 2. The pointers handed out still belong to the
	// property.
	size_t n = nval < count ? nval : count;
	const char *const *strs = prop->is_array ? (const char *const *)prop->pointer : &prop->value.str;
	for (size_t i = 0; i < n; i++)
		val[i] = strs[i];
	return (int)n;
}

// The parent comes back with a reference that the caller has to drop. A root node gives null.
struct fwnode_handle *swnode_get_parent(const struct fwnode_handle *fwnode)
{
	swnode *s = to_swnode(fwnode);
	if (!s || !s->parent)
		return nullptr;
	return swnode_get(&s->parent->fwnode);
}

// The child after the given one (the first for none); the given child's reference goes to
// the result.
struct fwnode_handle *swnode_get_next_child(const struct fwnode_handle *fwnode, struct fwnode_handle *child)
{
	swnode *p = to_swnode(fwnode);
	swnode *c = to_swnode(child);
	if (!p || list_empty(&p->children) || (c && list_is_last(&c->entry, &p->children))) {
		fwnode_handle_put(child);
		return nullptr;
	}
	// The next child is looked up before the put, since that put may release the given child and
	// with it the list links read here.
	swnode *next = c ? list_next_entry(c, entry) : list_first_entry(&p->children, swnode, entry);
	fwnode_handle_put(child);
	return swnode_get(&next->fwnode);
}

// By the child's name in sysfs, so an unnamed child answers to "node<id>".
struct fwnode_handle *swnode_get_named_child(const struct fwnode_handle *fwnode, const char *childname)
{
	swnode *p = to_swnode(fwnode);
	if (!p)
		return nullptr;
	swnode *c;
	list_for_each_entry(c, &p->children, entry)
		if (!strcmp(childname, kobject_name(&c->kobj)))
			return swnode_get(&c->fwnode);
	return nullptr;
}

int swnode_get_reference_args(const struct fwnode_handle *fwnode, const char *propname, const char *nargs_prop,
			      unsigned int nargs, unsigned int index, struct fwnode_reference_args *args)
{
	swnode *s = to_swnode(fwnode);
	const struct software_node_reference *ref = s->node->references;
	for (; ref && ref->name; ref++)
		if (!strcmp(ref->name, propname))
			break;
	// The search stops at the matching entry or at the nameless end, and index then counts within
	// that one entry's refs.
	if (!ref || !ref->name || index >= ref->nrefs)
		return -ENOENT;
	const struct software_node_ref_args *ref_args = &ref->refs[index];
	// The description refers to its target by address, so the target has to be registered by the
	// time the reference is resolved.
	swnode *target = software_node_to_swnode(ref_args->node);
	if (!target)
		return -ENOENT;
	if (nargs_prop) {
		const struct property_entry *prop = property_entry_get(s->node->properties, nargs_prop);
		if (!prop)
			return -EINVAL;
		nargs = prop->value.u32_data;
	}
	// Bounds the copy below, as args->args has room for NR_FWNODE_REFERENCE_ARGS values.
	if (nargs > NR_FWNODE_REFERENCE_ARGS)
		return -EINVAL;
	// The reference is taken after the last check, so the error returns leave the caller nothing
	// to drop. On success the caller owns it.
	args->fwnode = swnode_get(&target->fwnode);
	args->nargs = nargs;
	for (unsigned int i = 0; i < nargs; i++)
		args->args[i] = ref_args->args[i];
	return 0;
}

const struct fwnode_operations software_node_ops = {
	.get = swnode_get,
	.put = swnode_put,
	.property_present = swnode_property_present,
	.property_read_int_array = swnode_read_int_array,
	.property_read_string_array = swnode_read_string_array,
	.get_parent = swnode_get_parent,
	.get_next_child_node = swnode_get_next_child,
	.get_named_child_node = swnode_get_named_child,
	.get_reference_args = swnode_get_reference_args,
};

// Gives the id back to the allocator it came from, the parent's or the one for roots. The parent
// is read here, so it has to outlive its children.
void software_node_release(struct kobject *kobj)
{
	swnode *s = container_of(kobj, swnode, kobj);
	if (s->parent) {
		ida_free(&s->parent->child_ids, (unsigned int)s->id);
		list_del(&s->entry);
	} else {
		ida_free(&swnode_root_ids, (unsigned int)s->id);
	}
	if (s->allocated) {
		// The properties go first, because they are reached through the description freed next.
		property_entries_free(s->node->properties);
		kfree(s->node);
	}
	ida_destroy(&s->child_ids);
	kfree(s);
}

const struct kobj_type software_node_type = {.release = software_node_release, .sysfs_ops = &kobj_sysfs_ops};

// An owned description goes with its object, or here when there is no object.
void free_owned(const struct software_node *node, bool owned)
{
	if (owned) {
		property_entries_free(node->properties);
		kfree(node);
	}
}

// Creates the object for a description, under the parent or as a root. With owned set, the
// description is taken over even on failure, so the caller must not free it after this call.
struct fwnode_handle *swnode_register(const struct software_node *node, swnode *parent, bool owned)
{
	auto *s = (swnode *)kzalloc(sizeof(swnode), GFP_KERNEL);
	if (!s) {
		free_owned(node, owned);
		return (struct fwnode_handle *)ERR_PTR(-ENOMEM);
	}
	// Ids are unique among siblings only, so unnamed nodes under two different parents can both be
	// "node0".
	int ret = ida_alloc(parent ? &parent->child_ids : &swnode_root_ids, GFP_KERNEL);
	if (ret < 0) {
		kfree(s);
		free_owned(node, owned);
		return (struct fwnode_handle *)ERR_PTR(ret);
	}
	// The fields the release reads are filled in before the kobject is added, because a failed add
	// ends in that release.
	s->id = ret;
	s->node = node;
	s->parent = parent;
	s->allocated = owned;
	s->kobj.kset = swnode_kset;
	s->fwnode.ops = &software_node_ops;
	ida_init(&s->child_ids);
	INIT_LIST_HEAD(&s->entry);
	INIT_LIST_HEAD(&s->children);
	if (node->name)
		ret = kobject_init_and_add(&s->kobj, &software_node_type, parent ? &parent->kobj : nullptr, "%s", node->name);
	else
		ret = kobject_init_and_add(&s->kobj, &software_node_type, parent ? &parent->kobj : nullptr, "node%d", s->id);
	// Linked even when the add failed, as the release unlinks a node that has a parent. Adding at
	// the tail makes the child walk follow registration order.
	if (parent)
		list_add_tail(&s->entry, &parent->children);
	if (ret) {
		// The put runs the release, which returns the id and frees an owned description, so
		// free_owned is not called on this path.
		kobject_put(&s->kobj);
		return (struct fwnode_handle *)ERR_PTR(ret);
	}
	kobject_uevent(&s->kobj, KOBJ_ADD);
	return &s->fwnode;
}

} // namespace

// The address of the operations table is what marks a handle as a software node.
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

// The parent is compared by address, and a null parent searches among the roots. Nodes registered
// without a name are not found this way.
const struct software_node *software_node_find_by_name(const struct software_node *parent, const char *name)
{
	if (!name || !swnode_kset)
		return nullptr;
	const struct software_node *found = nullptr;
	struct kobject *k;
	spin_lock(&swnode_kset->list_lock);
	list_for_each_entry(k, &swnode_kset->list, entry) {
		swnode *s = container_of(k, swnode, kobj);
		if (s->node->parent == parent && s->node->name && !strcmp(s->node->name, name)) {
			// The caller's reference, dropped with fwnode_handle_put.
			kobject_get(&s->kobj);
			found = s->node;
			break;
		}
	}
	spin_unlock(&swnode_kset->list_lock);
	return found;
}

// A parent has to be registered before its children, otherwise the result is -EINVAL. Registering
// the same description again gives -EEXIST.
int software_node_register(const struct software_node *node)
{
	swnode *parent = software_node_to_swnode(node->parent);
	if (node->parent && !parent)
		return -EINVAL;
	if (software_node_to_swnode(node))
		return -EEXIST;
	return (int)PTR_ERR_OR_ZERO(swnode_register(node, parent, false));
}

// The array ends at the first entry without a name, and a parent in the same array has to come
// before its children.
int software_node_register_nodes(const struct software_node *nodes)
{
	for (int i = 0; nodes[i].name; i++) {
		int ret = software_node_register(&nodes[i]);
		if (ret) {
			software_node_unregister_nodes(nodes);
			return ret;
		}
	}
	return 0;
}

void software_node_unregister_nodes(const struct software_node *nodes)
{
	for (int i = 0; nodes[i].name; i++) {
		swnode *s = software_node_to_swnode(&nodes[i]);
		if (s)
			kobject_put(&s->kobj);
	}
}

// Builds a nameless node from a deep copy of the properties, so the caller's array may go away
// afterwards. A null parent makes a root, an error pointer is handed back as it is, and a handle
// of another kind gives -EINVAL.
struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
						  const struct fwnode_handle *parent)
{
	if (IS_ERR(parent))
		return (struct fwnode_handle *)parent;
	swnode *p = nullptr;
	if (parent) {
		p = to_swnode(parent);
		if (!p)
			return (struct fwnode_handle *)ERR_PTR(-EINVAL);
	}
	auto *node = (struct software_node *)kzalloc(sizeof(struct software_node), GFP_KERNEL);
	if (!node)
		return (struct fwnode_handle *)ERR_PTR(-ENOMEM);
	struct property_entry *props = property_entries_dup(properties);
	// A null property array comes back as null, not as an error, and makes a node without
	// properties.
	if (IS_ERR(props)) {
		kfree(node);
		return (struct fwnode_handle *)props;
	}
	node->properties = props;
	node->parent = p ? p->node : nullptr;
	return swnode_register(node, p, true);
}

// Drops the reference held since creation; the object lasts until other holders have dropped
// theirs. Handles of another kind are ignored.
void fwnode_remove_software_node(struct fwnode_handle *fwnode)
{
	swnode *s = to_swnode(fwnode);
	if (s)
		kobject_put(&s->kobj);
}

// The node's entries: strings and arrays copied, names too.
namespace {

// Works on half-copied entries too: the array from property_entries_dup starts zeroed, and kfree
// ignores the null pointers of parts not yet copied.
void property_entry_free_data(const struct property_entry *p)
{
	if (p->is_array) {
		if (p->type == DEV_PROP_STRING && p->pointer) {
			const char *const *strs = (const char *const *)p->pointer;
			for (size_t i = 0; i < p->length / sizeof(const char *); i++)
				kfree(strs[i]);
		}
		kfree(p->pointer);
	} else if (p->type == DEV_PROP_STRING) {
		kfree(p->value.str);
	}
	kfree(p->name);
}

int property_entry_copy_data(struct property_entry *dst, const struct property_entry *src)
{
	if (src->is_array) {
		// An empty array is refused, which makes property_entries_dup fail as a whole.
		if (!src->length)
			return -ENODATA;
		if (src->type == DEV_PROP_STRING) {
			size_t n = src->length / sizeof(const char *);
			const char *const *from = (const char *const *)src->pointer;
			auto **to = (const char **)kcalloc(n, sizeof(const char *), GFP_KERNEL);
			if (!to)
				return -ENOMEM;
			// The copy is the entry's from here on, so a failure part way frees it.
			dst->pointer = to;
			dst->length = src->length;
			dst->is_array = true;
			dst->type = DEV_PROP_STRING;
			for (size_t i = 0; i < n; i++) {
				// A null string stays null in the copy, since kcalloc cleared the slots.
				if (!from[i])
					continue;
				to[i] = kstrdup(from[i], GFP_KERNEL);
				if (!to[i])
					return -ENOMEM;
			}
		} else {
			void *data = kmemdup(src->pointer, src->length, GFP_KERNEL);
			if (!data)
				return -ENOMEM;
			dst->pointer = data;
		}
	} else if (src->type == DEV_PROP_STRING) {
		if (src->value.str) {
			dst->value.str = kstrdup(src->value.str, GFP_KERNEL);
			if (!dst->value.str)
				return -ENOMEM;
		}
	} else {
		dst->value = src->value;
	}
	// These are set before the name is copied. If that last kstrdup fails, the entry already tells
	// property_entry_free_data which pointers it holds.
	dst->length = src->length;
	dst->is_array = src->is_array;
	dst->type = src->type;
	dst->name = kstrdup(src->name, GFP_KERNEL);
	return dst->name ? 0 : -ENOMEM;
}

} // namespace

struct property_entry *property_entries_dup(const struct property_entry *properties)
{
	if (!properties)
		return nullptr;
	size_t n = 0;
	while (properties[n].name)
		n++;
	// The extra zeroed entry is the nameless end of the copy: two properties take three entries.
	auto *p = (struct property_entry *)kcalloc(n + 1, sizeof(struct property_entry), GFP_KERNEL);
	if (!p)
		return (struct property_entry *)ERR_PTR(-ENOMEM);
	for (size_t i = 0; i < n; i++) {
		int ret = property_entry_copy_data(&p[i], &properties[i]);
		if (ret) {
			// The entry copied part way, then every whole one before it.
			for (size_t j = 0; j <= i; j++)
				property_entry_free_data(&p[j]);
			kfree(p);
			return (struct property_entry *)ERR_PTR(ret);
		}
	}
	return p;
}

// For arrays made by property_entries_dup, since the names, the string values and the array itself
// are freed with kfree.
void property_entries_free(const struct property_entry *properties)
{
	if (!properties)
		return;
	for (const struct property_entry *p = properties; p->name; p++)
		property_entry_free_data(p);
	kfree(properties);
}

// Links between a device and its software node both ways, and the device's reference on
// the node while they stand.
int software_node_notify(struct device *dev, unsigned long action)
{
	struct fwnode_handle *fwnode = dev->fwnode;
	if (IS_ERR_OR_NULL(fwnode))
		return 0;
	// The device's own handle is tried first, then the secondary one behind it, so a device
	// described by other firmware can still carry a software node.
	swnode *s = to_swnode(fwnode);
	if (!s)
		s = to_swnode(fwnode->secondary);
	if (!s)
		return 0;
	switch (action) {
	case KOBJ_ADD:
		if (sysfs_create_link(&dev->kobj, &s->kobj, "software_node"))
			break;
		// If the link back fails, the first one is removed again, so the two stand together or not
		// at all. The reference is taken once both exist.
		if (sysfs_create_link(&s->kobj, &dev->kobj, dev_name(dev))) {
			sysfs_remove_link(&dev->kobj, "software_node");
			break;
		}
		kobject_get(&s->kobj);
		break;
	case KOBJ_REMOVE:
		sysfs_remove_link(&s->kobj, dev_name(dev));
		sysfs_remove_link(&dev->kobj, "software_node");
		kobject_put(&s->kobj);
		break;
	default:
		break;
	}
	// A link that could not be made is not reported; the caller gets 0 either way.
	return 0;
}

// Until this has run, lookups find nothing, so a node with a parent cannot be registered earlier.
int swnode_kset_init(void)
{
	swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
	return swnode_kset ? 0 : -ENOMEM;
}
postcore_initcall(swnode_kset_init);
