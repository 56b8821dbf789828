// Kernel objects: naming, linking into the sysfs tree under a parent and a set, the
// reference count and the release order (remove event, removal, type release, name, parent
// last), paths, rename and move, and the sets.
#include <ombri/kobject.h>

#include <ombri/kasprintf.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/bug.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>

// The object's own type supplies the tag, but the parent's type decides whether one is wanted,
// through kobj_ns_ops. kobj->parent must therefore be set before this is called.
const void *kobject_namespace(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);

	// A type that splits its children by namespace but gives this object no tag: untagged.
	if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE || !kobj->ktype->namespace_)
		return NULL;
	return kobj->ktype->namespace_(kobj);
}

// Both ids start as global root, so a type without get_ownership, or a callback that leaves them
// alone, still yields an owner.
void kobject_get_ownership(struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	*uid = GLOBAL_ROOT_UID;
	*gid = GLOBAL_ROOT_GID;
	if (kobj->ktype->get_ownership)
		kobj->ktype->get_ownership(kobj, uid, gid);
}

// The attribute array ends at a NULL entry. The first failure leaves the files made so far in
// place; create_dir clears them by removing the whole directory.
static int populate_dir(struct kobject *kobj)
{
	const struct kobj_type *t = get_ktype(kobj);

	if (!t || !t->default_attrs)
		return 0;
	for (int i = 0; t->default_attrs[i]; i++) {
		int error = sysfs_create_file(kobj, t->default_attrs[i]);
		if (error)
			return error;
	}
	return 0;
}

// Leaves either a filled directory with an extra reference on its node, or no directory and an
// error. kobj->parent must be settled first, because the directory's place and its tag are both
// found through it.
static int create_dir(struct kobject *kobj)
{
	const struct kobj_type *ktype = get_ktype(kobj);
	int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
	if (error)
		return error;

	error = populate_dir(kobj);
	if (!error && ktype)
		error = sysfs_create_groups(kobj, ktype->default_groups);
	if (error) {
		// This takes any default files and groups with it, so they need no separate undoing.
		sysfs_remove_dir(kobj);
		return error;
	}

	// The directory may outlive the object's own removal while it is being torn down.
	sysfs_get(kobj->sd);

	// These operations are for the object's children; the tag used above came from the parent's
	// operations.
	const struct kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
	if (ops) {
		BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE);
		BUG_ON(ops->type >= KOBJ_NS_TYPES);
		BUG_ON(!kobj_ns_type_registered(ops->type));
		sysfs_enable_ns(kobj->sd);
	}
	return 0;
}

// Two passes over the ancestors: lengths, then names from the end backwards. A rename
// between the passes could change the lengths, so the second pass checks that it lands
// exactly at the start and the caller measures again when it does not.
static int get_kobj_path_length(const struct kobject *kobj)
{
	// The 1 is for the terminating NUL; each object on the way up adds its name and a slash. For
	// "b" under "a" that is 1 + 2 + 2 = 5, the size of "/a/b" with its NUL.
	int length = 1;
	const struct kobject *parent = kobj;

	do {
		// One read per name: a rename may swap it under us.
		const char *name = READ_ONCE(parent->name);
		// One unnamed ancestor makes the path impossible. 0 cannot be mistaken for a length, as a
		// real one is at least 2.
		if (!name)
			return 0;
		length += (int)strlen(name) + 1;
		parent = parent->parent;
	} while (parent);
	return length;
}

// For "/a/b" length goes from 5 to 4, then to 2 with "b" at 3 and its slash at 2, then to 0 with
// "a" at 1 and its slash at 0. No NUL is written, so the buffer must arrive zeroed.
static bool fill_kobj_path(const struct kobject *kobj, char *path, int length)
{
	length--; // the terminating NUL
	for (const struct kobject *parent = kobj; parent; parent = parent->parent) {
		const char *name = READ_ONCE(parent->name);
		if (!name)
			return false;
		int cur = (int)strlen(name);
		length -= cur + 1;
		// The names have grown since they were measured: stop before writing in front of the
		// buffer.
		if (length < 0)
			return false;
		memcpy(path + length + 1, name, (size_t)cur);
		path[length] = '/';
	}
	// A remainder means the names shrank. The first byte would then still be zero and the path
	// would read as empty.
	return length == 0;
}

// The caller frees the result with kfree. NULL means an unnamed ancestor or a failed allocation.
char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask)
{
	for (;;) {
		int len = get_kobj_path_length(kobj);
		if (len == 0)
			return NULL;
		char *path = static_cast<char *>(kzalloc((size_t)len, gfp_mask));
		if (!path)
			return NULL;
		if (fill_kobj_path(kobj, path, len))
			return path;
		kfree(path);
	}
}

// The object holds its set for as long as it is on the set's list; kobj_kset_leave gives that
// reference back.
static void kobj_kset_join(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	kset_get(kobj->kset);
	spin_lock(&kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
	spin_unlock(&kobj->kset->list_lock);
}

static void kobj_kset_leave(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	spin_lock(&kobj->kset->list_lock);
	list_del_init(&kobj->entry);
	spin_unlock(&kobj->kset->list_lock);
	// This comes after the unlock because it may drop the last reference to the set, and the lock
	// lives inside the set.
	kset_put(kobj->kset);
}

// The count starts at 1, and that reference belongs to the caller. Name, parent, set and type are
// left untouched, so kset_create_and_add can fill them in before kset_register gets here.
static void kobject_init_internal(struct kobject *kobj)
{
	if (!kobj)
		return;
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
}

static int kobject_add_internal(struct kobject *kobj)
{
	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}

	struct kobject *parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		// Without an explicit parent, a member of a set goes under the set's own object. Either
		// way one reference on the parent is now held, and on success it stays with the object
		// until it is deleted.
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
		kobj->parent = parent;
	}

	int error = create_dir(kobj);
	if (error) {
		kobj_kset_leave(kobj);
		kobject_put(parent);
		// The reference behind this pointer has been given up. state_in_sysfs is still 0, so the
		// final kobject_put will not try to unlink the object or put the parent again.
		kobj->parent = NULL;
		if (error == -EEXIST)
			pr_err("%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
			       "kobject_add_internal", kobject_name(kobj));
		else
			pr_err("%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal",
			       kobject_name(kobj), error, parent ? kobject_name(parent) : "'none'");
		return error;
	}
	// From here on, kobject_cleanup knows that there is a directory to remove and a parent to put.
	kobj->state_in_sysfs = 1;
	return 0;
}

// The old name is replaced only once the new one is complete, so a failed allocation leaves it in
// place. A NULL fmt keeps an existing name.
int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
	if (kobj->name && !fmt)
		return 0;

	const char *s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
	if (!s)
		return -ENOMEM;

	// A '/' would make a path of the name: keep a private copy with '!' in its place.
	if (strchr(s, '/')) {
		char *t = kstrdup(s, GFP_KERNEL);
		kfree_const(s);
		if (!t)
			return -ENOMEM;
		// "a/b/c" becomes "a!b!c". Each search resumes at the '!' just written, which no longer
		// matches.
		for (char *p = t; (p = strchr(p, '/')) != NULL;)
			*p = '!';
		s = t;
	}
	kfree_const(kobj->name);
	kobj->name = s;
	return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	va_end(vargs);
	return retval;
}

// state_initialized is read before anything is written, so the memory must be zeroed beforehand,
// as kobject_create_and_add does with kzalloc. Nothing is returned; a refusal for a missing type
// shows up later, when kobject_add_checked finds the flag clear.
void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	const char *err_str;

	if (!kobj) {
		err_str = "invalid kobject pointer!";
		goto error;
	}
	if (!ktype) {
		err_str = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	if (kobj->state_initialized) {
		// Starting the count over would free the object under those who hold it: say so
		// loudly and leave the object as it is.
		pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
		       kobj);
		dump_stack();
		return;
	}
	kobject_init_internal(kobj);
	kobj->ktype = ktype;
	return;

error:
	pr_err("kobject (%p): %s\n", kobj, err_str);
	dump_stack();
}

static __printf(3, 0) int kobject_add_varg(struct kobject *kobj, struct kobject *parent,
					   const char *fmt, va_list vargs)
{
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	if (retval) {
		pr_err("kobject: can not set name properly!\n");
		return retval;
	}
	// Stored without a reference; kobject_add_internal takes it. If the add fails, the name stays
	// with the object and kobject_cleanup frees it.
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

// An object that kobject_init refused (or never saw) has no count to take a parent
// reference against: it is refused here.
static __printf(3, 0) int kobject_add_checked(struct kobject *kobj, struct kobject *parent,
					      const char *fmt, va_list args)
{
	if (!kobj)
		return -EINVAL;
	if (!kobj->state_initialized) {
		pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack();
		return -EINVAL;
	}
	return kobject_add_varg(kobj, parent, fmt, args);
}

// After a failed add the caller still holds the initial reference and gives it up with
// kobject_put, which frees the name as well as running the type's release.
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_checked(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
			 const char *fmt, ...)
{
	kobject_init(kobj, ktype);
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_checked(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

// Builds "DEVPATH_OLD=<path>" for the move event of a rename or move.
static char *devpath_old_var(struct kobject *kobj, char **devpath)
{
	*devpath = kobject_get_path(kobj, GFP_KERNEL);
	// The path is handed out even if the allocation below fails, so callers free both strings in
	// every case.
	if (!*devpath)
		return NULL;
	// The prefix takes 12 bytes and the NUL one, so 15 is enough with two to spare.
	size_t len = strlen(*devpath) + 15;
	char *s = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (s)
		snprintf(s, len, "DEVPATH_OLD=%s", *devpath);
	return s;
}

int kobject_rename(struct kobject *kobj, const char *new_name)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	if (!kobj->parent) {
		kobject_put(kobj);
		return -EINVAL;
	}

	// This value stands for a failure of any allocation below; the result of the sysfs call
	// replaces it.
	int error = -ENOMEM;
	char *devpath = NULL;
	// The old path has to be built while the old name is still in place. Without it the rename is
	// not attempted.
	char *devpath_string = devpath_old_var(kobj, &devpath);
	const char *name = NULL;
	if (devpath_string) {
		name = kstrdup_const(new_name, GFP_KERNEL);
		if (name) {
			error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
			if (!error) {
				// After the swap, name holds whichever string is no longer needed: the old one on
				// success, the new one on failure. The single kfree_const below serves both.
				const char *old = kobj->name;
				kobj->name = name;
				name = old;
				char *envp[] = { devpath_string, NULL };
				kobject_uevent_env(kobj, KOBJ_MOVE, envp);
			}
		}
	}
	kfree_const(name);
	kfree(devpath_string);
	kfree(devpath);
	kobject_put(kobj);
	return error;
}

// A NULL new_parent means the object of the set, or the top of the tree if there is no set either.
int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);

	int error = -ENOMEM;
	char *devpath = NULL;
	char *devpath_string = devpath_old_var(kobj, &devpath);
	if (devpath_string) {
		error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
		if (!error) {
			struct kobject *old_parent = kobj->parent;
			// The reference taken above passes to the object. Clearing the local keeps the put at
			// the end from dropping it; on failure that same put gives it back.
			kobj->parent = new_parent;
			new_parent = NULL;
			kobject_put(old_parent);
			char *envp[] = { devpath_string, NULL };
			kobject_uevent_env(kobj, KOBJ_MOVE, envp);
		}
	}
	kobject_put(new_parent);
	kfree(devpath_string);
	kfree(devpath);
	kobject_put(kobj);
	return error;
}

// Clears kobj->parent but does not put it, so callers save the pointer first. kobject_del puts the
// parent at once, while kobject_cleanup waits until the release has run.
static void __kobject_del(struct kobject *kobj)
{
	const struct kobj_type *ktype = get_ktype(kobj);
	// sysfs_remove_dir clears kobj->sd, so the node is remembered here to put the reference taken
	// in create_dir.
	struct kernfs_node *sd = kobj->sd;

	if (ktype)
		sysfs_remove_groups(kobj, ktype->default_groups);
	sysfs_remove_dir(kobj);
	sysfs_put(sd);
	kobj->state_in_sysfs = 0;
	kobj_kset_leave(kobj);
	kobj->parent = NULL;
}

// Takes the object out of the tree but leaves the caller's reference alone; a kobject_put must
// still follow.
void kobject_del(struct kobject *kobj)
{
	if (!kobj)
		return;
	struct kobject *parent = kobj->parent;
	__kobject_del(kobj);
	kobject_put(parent);
}

// Meant for callers who know the object is alive, since the count is raised without a test for
// zero. NULL passes through.
struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_get(&kobj->kref);
	}
	return kobj;
}

// For pointers that carry no reference of their own, as in kset_find_obj. A count of zero means
// the release has begun, and the answer is NULL.
struct kobject *kobject_get_unless_zero(struct kobject *kobj)
{
	if (!kobj)
		return NULL;
	if (!refcount_inc_not_zero(&kobj->kref.refcount))
		kobj = NULL;
	return kobj;
}

static void kobject_cleanup(struct kobject *kobj)
{
	struct kobject *parent = NULL;
	const struct kobj_type *t = get_ktype(kobj);
	// Remembered because the release may free the object. The name itself is freed only
	// afterwards, so the release can still read it.
	const char *name = kobj->name;

	// Whoever announced the object announces it gone, once.
	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
		kobject_uevent(kobj, KOBJ_REMOVE);

	// Skipped if kobject_del has run: it has already put the parent, and parent stays NULL here.
	if (kobj->state_in_sysfs) {
		parent = kobj->parent;
		__kobject_del(kobj);
	}

	if (t && t->release)
		t->release(kobj);

	// The object may be gone by now, so only the saved locals are used from here on.
	kfree_const(name);
	// The parent goes only after its child's release has run.
	kobject_put(parent);
}

static void kobject_release(struct kref *kref)
{
	kobject_cleanup(container_of(kref, struct kobject, kref));
}

// The last put runs the whole cleanup before returning, so the caller must not touch the object
// afterwards unless it holds another reference.
void kobject_put(struct kobject *kobj)
{
	if (!kobj)
		return;
	if (!kobj->state_initialized)
		WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
		     kobject_name(kobj), kobj);
	kref_put(&kobj->kref, kobject_release);
}

static void dynamic_kobj_release(struct kobject *kobj)
{
	kfree(kobj);
}

static const struct kobj_type dynamic_kobj_ktype = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	struct kobject *kobj = static_cast<struct kobject *>(kzalloc(sizeof(*kobj), GFP_KERNEL));
	if (!kobj)
		return NULL;
	kobject_init(kobj, &dynamic_kobj_ktype);

	// Passing the name through "%s" keeps a percent sign in it from being read as a format.
	int retval = kobject_add(kobj, parent, "%s", name);
	if (retval) {
		pr_warn("%s: kobject_add error: %d\n", "kobject_create_and_add", retval);
		// Goes through the release so that the name is freed too; dynamic_kobj_release frees only
		// the object.
		kobject_put(kobj);
		kobj = NULL;
	}
	return kobj;
}

// attr must be embedded in a kobj_attribute, since container_of steps back to the structure around
// it. A missing callback gives -EIO, here and in the store direction.
static ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
	return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

static ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
	return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

const struct sysfs_ops kobj_sysfs_ops = {
	.show = kobj_attr_show,
	.store = kobj_attr_store,
};

void kset_init(struct kset *k)
{
	kobject_init_internal(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
}

// The name must be set beforehand, or the add is refused. On failure the set and its name still
// belong to the caller. The add event is sent only once the directory exists.
int kset_register(struct kset *k)
{
	if (!k)
		return -EINVAL;
	kset_init(k);
	int err = kobject_add_internal(&k->kobj);
	if (err)
		return err;
	kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}

void kset_unregister(struct kset *k)
{
	if (!k)
		return;
	kobject_del(&k->kobj);
	kobject_put(&k->kobj);
}

struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
	struct kobject *ret = NULL;

	spin_lock(&kset->list_lock);
	struct kobject *k;
	list_for_each_entry(k, &kset->list, entry) {
		if (kobject_name(k) && !strcmp(kobject_name(k), name)) {
			// An object whose count has reached zero stays listed until its cleanup takes it off,
			// so a plain kobject_get could revive it. The search ends at this name even if the
			// result is NULL. Otherwise the caller owns the new reference.
			ret = kobject_get_unless_zero(k);
			break;
		}
	}
	spin_unlock(&kset->list_lock);
	return ret;
}

static void kset_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct kset, kobj));
}

// Follows the parent's ownership. With no parent the ids keep the root values that
// kobject_get_ownership put there.
static void kset_get_ownership(struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	if (kobj->parent)
		kobject_get_ownership(kobj->parent, uid, gid);
}

static const struct kobj_type kset_ktype = {
	.release = kset_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.get_ownership = kset_get_ownership,
};

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj)
{
	struct kset *kset = static_cast<struct kset *>(kzalloc(sizeof(*kset), GFP_KERNEL));
	if (!kset)
		return NULL;
	if (kobject_set_name(&kset->kobj, "%s", name)) {
		kfree(kset);
		return NULL;
	}
	kset->uevent_ops = uevent_ops;
	// Not counted here; kobject_add_internal takes the reference.
	kset->kobj.parent = parent_kobj;
	// The set is not in the tree yet: its type and name are ours to set directly.
	kset->kobj.ktype = &kset_ktype;
	kset->kobj.kset = NULL;

	if (kset_register(kset)) {
		// A failed registration does not drop the initial reference, so kset_release has not run
		// and both allocations are freed by hand.
		kfree_const(kset->kobj.name);
		kfree(kset);
		return NULL;
	}
	return kset;
}
