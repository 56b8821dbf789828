// Parameters as sysfs files: /sys/module/<module>/parameters/<name> for every parameter
// with a mode. Built-in code gets its "module" directories at start-up, named after the
// part of each parameter's name before the dot.
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/kobject.h>
#include <ombri/module.h>
#include <ombri/moduleparam.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>

#include "params_internal.h"

// Publishes parameters under /sys/module and routes reads and writes to their types. An access
// enters through module_sysfs_ops, which finds the module attribute and calls its show or store;
// for a parameter these take the parameter lock and call the type's get or set. Built-in
// parameters, walked once at start-up, and loaded modules both add files through add_sysfs_param,
// which keeps a growing attribute list in the module_kobject. param_sysfs_init must create
// module_kset before any built-in directory can be found or made.
struct kset *module_kset;

namespace {

struct module_kobject *to_module_kobject(struct kobject *kobj) { return container_of(kobj, struct module_kobject, kobj); }

// A parameter's file: a module attribute whose show and store go to the parameter's type.
struct param_attribute {
	// Embedded, not pointed to: container_of gets from the attribute sysfs hands back to this
	// record and so to param.
	struct module_attribute mattr;
	const struct kernel_param *param;
};

ssize_t param_attr_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf)
{
	auto *a = container_of(mattr, struct param_attribute, mattr);
	if (!a->param->ops->get)
		return -EPERM;
	// mk->mod is null for built-in code, which selects the shared lock, the same one parse_one
	// takes for a parameter without a module.
	kernel_param_lock(mk->mod);
	int count = a->param->ops->get(buf, a->param);
	kernel_param_unlock(mk->mod);
	return count;
}

ssize_t param_attr_store(struct module_attribute *mattr, struct module_kobject *mk, const char *buf, size_t len)
{
	auto *a = container_of(mattr, struct param_attribute, mattr);
	if (!a->param->ops->set)
		return -EPERM;
	kernel_param_lock(mk->mod);
	int err = param_check_unsafe(a->param);
	if (!err)
		err = a->param->ops->set(buf, a->param);
	kernel_param_unlock(mk->mod);
	// Success reports the whole buffer as consumed, so the writer does not send a remainder.
	return err ? err : (ssize_t)len;
}

ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *mattr = container_of(attr, struct module_attribute, attr);
	if (!mattr->show)
		return -EIO;
	return mattr->show(mattr, to_module_kobject(kobj), buf);
}

ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	auto *mattr = container_of(attr, struct module_attribute, attr);
	if (!mattr->store)
		return -EIO;
	return mattr->store(mattr, to_module_kobject(kobj), buf, len);
}

const struct sysfs_ops module_sysfs_ops = {
	.show = module_attr_show,
	.store = module_attr_store,
};

// Built-in code's directories are freed with their last reference; a loaded module's record
// is not (it lives in the module's image): its unload waits for the release instead.
void module_kobj_release(struct kobject *kobj)
{
	struct module_kobject *mk = to_module_kobject(kobj);
	if (mk->kobj_completion)
		complete(mk->kobj_completion);
	if (!mk->mod) {
		kfree(mk->attrs);
		kfree(mk);
	}
}

// Finds the directory for a built-in module name or creates it, so parameters that share a prefix
// share one directory. Null covers both a failed allocation and a failed add.
struct module_kobject *locate_module_kobject(const char *name)
{
	struct kobject *kobj = kset_find_obj(module_kset, name);
	if (kobj) {
		kobject_put(kobj); // the set keeps it
		return to_module_kobject(kobj);
	}
	// Zeroed memory leaves mod null, which marks the record as built-in: the release function then
	// frees it.
	auto *mk = (struct module_kobject *)kzalloc(sizeof(struct module_kobject), GFP_KERNEL);
	if (!mk)
		return nullptr;
	mk->kobj.kset = module_kset;
	if (kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name)) {
		// Once initialised, the kobject must be dropped by reference, not with kfree: the release
		// function frees mk along with it.
		kobject_put(&mk->kobj);
		return nullptr;
	}
	return mk;
}

// Adds one file by building a longer attribute list and creating the group anew. The name is kept
// by pointer, so it must live as long as the file.
int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp, const char *name)
{
	auto *pa = (struct param_attribute *)kzalloc(sizeof(struct param_attribute), GFP_KERNEL);
	// One slot for the new attribute and one for the null that ends the list: with num 2, slots 0
	// and 1 are copied, slot 2 is new and slot 3 stays null.
	auto **attrs = (struct attribute **)kcalloc(mk->num + 2, sizeof(struct attribute *), GFP_KERNEL);
	if (!pa || !attrs) {
		kfree(pa);
		kfree(attrs);
		return -ENOMEM;
	}
	pa->param = kp;
	pa->mattr.attr.name = name;
	pa->mattr.attr.mode = kp->perm;
	pa->mattr.show = param_attr_show;
	pa->mattr.store = param_attr_store;
	mk->grp.name = "parameters";
	// The group still refers to the old list, so it has to go before that list is freed. With num
	// 0 no group exists yet.
	if (mk->num)
		sysfs_remove_group(&mk->kobj, &mk->grp);
	memcpy(attrs, mk->attrs, mk->num * sizeof(struct attribute *));
	attrs[mk->num] = &pa->mattr.attr;
	kfree(mk->attrs);
	mk->attrs = attrs;
	// Counted before the group is created, so if that fails the module's cleanup still finds and
	// frees the new attribute.
	mk->num++;
	mk->grp.attrs = attrs;
	return sysfs_create_group(&mk->kobj, &mk->grp);
}

} // namespace

const struct kobj_type module_ktype = {
	.release = module_kobj_release,
	.sysfs_ops = &module_sysfs_ops,
};

// All or nothing: one failure takes down the files already made for this module.
int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam, unsigned int num_params)
{
	for (unsigned int i = 0; i < num_params; i++) {
		if (!kparam[i].perm)
			continue;
		int err = add_sysfs_param(&mod->mkobj, &kparam[i], kparam[i].name);
		if (err) {
			module_param_sysfs_remove(mod);
			return err;
		}
	}
	return 0;
}

void module_param_sysfs_remove(struct module *mod)
{
	struct module_kobject *mk = &mod->mkobj;
	// Nothing was published, or it was already removed; the reset of num below makes a second call
	// do nothing.
	if (!mk->num)
		return;
	// The files go first, since they lead to the attributes freed next; the list goes last because
	// the loop reads it.
	sysfs_remove_group(&mk->kobj, &mk->grp);
	for (unsigned int i = 0; i < mk->num; i++)
		kfree(container_of(mk->attrs[i], struct param_attribute, mattr.attr));
	kfree(mk->attrs);
	mk->attrs = nullptr;
	mk->num = 0;
}

int param_check_unsafe(const struct kernel_param *kp)
{
	// Comes before the taint, so a refused parameter does not mark the kernel.
	if ((kp->flags & KERNEL_PARAM_FL_HWPARAM) && security_locked_down(LOCKDOWN_MODULE_PARAMETERS))
		return -EPERM;
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
		add_taint(TAINT_USER, LOCKDEP_NOW_UNRELIABLE);
	}
	return 0;
}

int param_sysfs_builtin(const struct kernel_param *params, unsigned int num)
{
	for (unsigned int i = 0; i < num; i++) {
		const struct kernel_param *kp = &params[i];
		if (!kp->perm)
			continue;
		// The first dot divides the name: "usb.debug" gives name_len 3, directory "usb" and file
		// "debug".
		const char *dot = strchr(kp->name, '.');
		if (!dot) {
			// A name without its module part cannot be placed.
			pr_warn("param_sysfs_builtin: too short parameter name '%s'\n", kp->name);
			continue;
		}
		size_t name_len = (size_t)(dot - kp->name);
		char modname[MODULE_NAME_LEN];
		// A module name needs room for its terminator; one that is too long is passed over without
		// a message.
		if (name_len >= sizeof(modname))
			continue;
		memcpy(modname, kp->name, name_len);
		modname[name_len] = 0;
		struct module_kobject *mk = locate_module_kobject(modname);
		if (!mk)
			return -ENOMEM;
		int err = add_sysfs_param(mk, kp, dot + 1);
		if (err)
			return err;
	}
	return 0;
}

int param_sysfs_init(void)
{
	module_kset = kset_create_and_add("module", nullptr, nullptr);
	if (!module_kset) {
		pr_warn("%s (%d): error creating kset\n", __FILE__, __LINE__);
		return -ENOMEM;
	}
	// The linker's start and stop symbols bound the table of built-in parameters, and their
	// difference is the number of entries.
	return param_sysfs_builtin(__start___param, (unsigned int)(__stop___param - __start___param));
}
subsys_initcall(param_sysfs_init);
