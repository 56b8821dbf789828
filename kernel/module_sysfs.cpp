// A loaded module's directory in /sys/module: its state and sizes, its taints and
// references, its parameters, a "holders" link for every module that uses it, and its
// sections' addresses and notes' bytes. The directory's object lives in the module
// record, so unloading waits for its release.
#include <ombri/completion.h>
#include <ombri/fs.h>
#include <ombri/kallsyms.h>
#include <ombri/kernel.h>
#include <ombri/kobject.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>

#include "module_internal.h"
#include "params_internal.h"

namespace {

ssize_t show_initstate(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	return sprintf(buf, "%s\n", module_state_name(mk->mod->state));
}

ssize_t show_coresize(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	return sprintf(buf, "%u\n", mk->mod->core_layout.size);
}

ssize_t show_initsize(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	return sprintf(buf, "%u\n", mk->mod->init_layout.size);
}

ssize_t show_taint(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	char flags[16];
	module_flags(mk->mod, flags);
	// The letters without their brackets.
	size_t len = strlen(flags);
	if (len >= 2) {
		flags[len - 1] = 0;
		return sprintf(buf, "%s\n", flags + 1);
	}
	return sprintf(buf, "\n");
}

ssize_t show_refcnt(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	return sprintf(buf, "%i\n", module_refcount(mk->mod));
}

ssize_t show_version(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	return sprintf(buf, "%s\n", mk->mod->version);
}

ssize_t show_srcversion(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	return sprintf(buf, "%s\n", mk->mod->srcversion);
}

ssize_t store_uevent(struct module_attribute *, struct module_kobject *mk, const char *buf, size_t count)
{
	int rc = kobject_synth_uevent(&mk->kobj, buf, count);
	return rc ? rc : (ssize_t)count;
}

int has_version(struct module *mod) { return mod->version != nullptr; }
int has_srcversion(struct module *mod) { return mod->srcversion != nullptr; }

struct module_attribute modinfo_attrs[] = {
	{{"uevent", 0200}, nullptr, store_uevent, nullptr, nullptr, nullptr},
	{{"version", 0444}, show_version, nullptr, nullptr, has_version, nullptr},
	{{"srcversion", 0444}, show_srcversion, nullptr, nullptr, has_srcversion, nullptr},
	{{"initstate", 0444}, show_initstate, nullptr, nullptr, nullptr, nullptr},
	{{"coresize", 0444}, show_coresize, nullptr, nullptr, nullptr, nullptr},
	{{"initsize", 0444}, show_initsize, nullptr, nullptr, nullptr, nullptr},
	{{"taint", 0444}, show_taint, nullptr, nullptr, nullptr, nullptr},
	{{"refcnt", 0444}, show_refcnt, nullptr, nullptr, nullptr, nullptr},
};

bool attr_present(struct module *mod, const struct module_attribute *a) { return !a->test || a->test(mod); }

void remove_modinfo_files(struct module *mod, unsigned int upto)
{
	for (unsigned int i = 0; i < upto; i++)
		if (attr_present(mod, &modinfo_attrs[i]))
			sysfs_remove_file(&mod->mkobj.kobj, &modinfo_attrs[i].attr);
}

void del_usage_links(struct module *mod)
{
	mutex_lock(&module_mutex);
	struct module_use *use;
	list_for_each_entry(use, &mod->target_list, target_list)
		if (use->target->holders_dir)
			sysfs_remove_link(use->target->holders_dir, mod->name);
	mutex_unlock(&module_mutex);
}

int add_usage_links(struct module *mod)
{
	int ret = 0;
	mutex_lock(&module_mutex);
	struct module_use *use;
	list_for_each_entry(use, &mod->target_list, target_list) {
		ret = sysfs_create_link(use->target->holders_dir, &mod->mkobj.kobj, mod->name);
		if (ret)
			break;
	}
	mutex_unlock(&module_mutex);
	if (ret)
		del_usage_links(mod);
	return ret;
}

void put_module_kobject(struct module *mod)
{
	DECLARE_COMPLETION(released);
	mod->mkobj.kobj_completion = &released;
	kobject_put(&mod->mkobj.kobj);
	// The object lives in the module's memory: wait until nobody holds it.
	wait_for_completion(&released);
}

} // namespace

// "sections" and "notes": a group of files, one per section of a kind, named after it.
struct module_sect_attrs {
	struct attribute_group grp;
	unsigned int nsections;
	struct bin_attribute *attrs; /* nsections of them, then the group's NULL-ended list */
	char **names;
};

struct module_notes_attrs {
	struct module_sect_attrs files;
};

namespace {

ssize_t module_sect_read(struct file *file, struct kobject *, struct bin_attribute *battr, char *buf, loff_t pos,
			 size_t count)
{
	// The address is shown only to readers who may see kernel addresses.
	char text[32];
	void *addr = kallsyms_show_value(file->f_cred) ? battr->private_ : nullptr;
	int len = snprintf(text, sizeof(text), "0x%px\n", addr);
	if (pos >= len)
		return 0;
	size_t n = min(count, (size_t)(len - pos));
	memcpy(buf, text + pos, n);
	return (ssize_t)n;
}

// The note's bytes in the module's core image; sysfs keeps reads within the file's size.
ssize_t module_notes_read(struct file *, struct kobject *, struct bin_attribute *battr, char *buf, loff_t pos,
			  size_t count)
{
	memcpy(buf, (const char *)battr->private_ + pos, count);
	return (ssize_t)count;
}

void free_sect_attrs(struct module_sect_attrs *sa)
{
	for (unsigned int i = 0; i < sa->nsections; i++)
		kfree(sa->names[i]);
	kfree(sa->names);
	kfree(sa->attrs);
	kfree(sa->grp.bin_attrs);
}

bool is_section_file(const struct module *, const Elf64_Shdr *s) { return s->sh_flags & SHF_ALLOC && s->sh_size; }

// Only notes in the core image: an init-image note's bytes are freed once init has run.
bool is_note_file(const struct module *mod, const Elf64_Shdr *s)
{
	return s->sh_type == SHT_NOTE && is_section_file(mod, s) && within_module_core(s->sh_addr, mod);
}

// Fills sa with a file per section that take accepts, in group "group", and adds the group
// to the module's directory; 0 or an error (sa then holds nothing).
int add_section_files(struct module *mod, const struct load_info *info, struct module_sect_attrs *sa,
		      const char *group, bool (*take)(const struct module *, const Elf64_Shdr *), umode_t mode,
		      bool sized, ssize_t (*read)(struct file *, struct kobject *, struct bin_attribute *, char *, loff_t,
						  size_t))
{
	unsigned int n = 0;
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
		if (take(mod, &info->sechdrs[i]))
			n++;
	memset(sa, 0, sizeof(*sa));
	sa->attrs = (struct bin_attribute *)kcalloc(n, sizeof(struct bin_attribute), GFP_KERNEL);
	sa->names = (char **)kcalloc(n, sizeof(char *), GFP_KERNEL);
	sa->grp.bin_attrs = (struct bin_attribute **)kcalloc(n + 1, sizeof(struct bin_attribute *), GFP_KERNEL);
	sa->grp.name = group;
	int err = -ENOMEM;
	if (!sa->attrs || !sa->names || !sa->grp.bin_attrs)
		goto fail;
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
		const Elf64_Shdr *s = &info->sechdrs[i];
		if (!take(mod, s))
			continue;
		char *name = kstrdup(info->secstrings + s->sh_name, GFP_KERNEL);
		if (!name)
			goto fail;
		struct bin_attribute *a = &sa->attrs[sa->nsections];
		sa->names[sa->nsections] = name;
		a->attr.name = name;
		a->attr.mode = mode;
		a->size = sized ? s->sh_size : 0;
		a->private_ = (void *)s->sh_addr;
		a->read = read;
		sa->grp.bin_attrs[sa->nsections++] = a;
	}
	err = sysfs_create_group(&mod->mkobj.kobj, &sa->grp);
	if (!err)
		return 0;
fail:
	free_sect_attrs(sa);
	return err;
}

void add_sect_attrs(struct module *mod, const struct load_info *info)
{
	auto *sa = (struct module_sect_attrs *)kmalloc(sizeof(struct module_sect_attrs), GFP_KERNEL);
	if (sa && add_section_files(mod, info, sa, "sections", is_section_file, 0400, false, module_sect_read)) {
		kfree(sa);
		sa = nullptr;
	}
	mod->sect_attrs = sa;
}

// "notes": a module without notes has no such directory.
void add_notes_attrs(struct module *mod, const struct load_info *info)
{
	bool any = false;
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
		any |= is_note_file(mod, &info->sechdrs[i]);
	auto *na = any ? (struct module_notes_attrs *)kmalloc(sizeof(struct module_notes_attrs), GFP_KERNEL) : nullptr;
	if (na && add_section_files(mod, info, &na->files, "notes", is_note_file, 0444, true, module_notes_read)) {
		kfree(na);
		na = nullptr;
	}
	mod->notes_attrs = na;
}

void remove_sect_attrs(struct module *mod)
{
	if (mod->sect_attrs) {
		sysfs_remove_group(&mod->mkobj.kobj, &mod->sect_attrs->grp);
		free_sect_attrs(mod->sect_attrs);
		kfree(mod->sect_attrs);
		mod->sect_attrs = nullptr;
	}
	if (mod->notes_attrs) {
		sysfs_remove_group(&mod->mkobj.kobj, &mod->notes_attrs->files.grp);
		free_sect_attrs(&mod->notes_attrs->files);
		kfree(mod->notes_attrs);
		mod->notes_attrs = nullptr;
	}
}

} // namespace

void setup_modinfo(struct module *mod, const struct load_info *info)
{
	const Elf64_Shdr *s = &info->sechdrs[info->index.info];
	mod->version = nullptr;
	mod->srcversion = nullptr;
	mod->modinfo_attrs = modinfo_attrs;
	if (!info->index.info)
		return;
	const char *p = (const char *)s->sh_addr, *end = p + s->sh_size;
	while (p < end) {
		size_t len = strnlen(p, (size_t)(end - p));
		if (len == (size_t)(end - p))
			break;
		if (!strncmp(p, "version=", 8) && !mod->version)
			mod->version = kstrdup(p + 8, GFP_KERNEL);
		else if (!strncmp(p, "srcversion=", 11) && !mod->srcversion)
			mod->srcversion = kstrdup(p + 11, GFP_KERNEL);
		p += len + 1;
	}
}

void free_modinfo(struct module *mod)
{
	kfree(mod->version);
	kfree(mod->srcversion);
	mod->version = nullptr;
	mod->srcversion = nullptr;
}

int mod_sysfs_setup(struct module *mod, const struct load_info *info, struct kernel_param *kparam,
		    unsigned int num_params)
{
	if (!module_kset) {
		pr_err("%s: module sysfs not initialized\n", mod->name);
		return -EINVAL;
	}
	struct kobject *old = kset_find_obj(module_kset, mod->name);
	if (old) {
		pr_err("%s: module is already loaded\n", mod->name);
		kobject_put(old);
		return -EINVAL;
	}
	struct module_kobject *mk = &mod->mkobj;
	memset(mk, 0, sizeof(*mk));
	mk->mod = mod;
	mk->kobj.kset = module_kset;
	int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", mod->name);
	if (err) {
		put_module_kobject(mod);
		return err;
	}
	mod->holders_dir = kobject_create_and_add("holders", &mk->kobj);
	if (!mod->holders_dir) {
		err = -ENOMEM;
		goto out_unreg;
	}
	err = module_param_sysfs_setup(mod, kparam, num_params);
	if (err)
		goto out_holders;
	{
		unsigned int i;
		for (i = 0; i < ARRAY_SIZE(modinfo_attrs); i++) {
			if (!attr_present(mod, &modinfo_attrs[i]))
				continue;
			err = sysfs_create_file(&mk->kobj, &modinfo_attrs[i].attr);
			if (err) {
				remove_modinfo_files(mod, i);
				goto out_params;
			}
		}
	}
	err = add_usage_links(mod);
	if (err)
		goto out_modinfo;
	add_sect_attrs(mod, info);
	add_notes_attrs(mod, info);
	return 0;

out_modinfo:
	remove_modinfo_files(mod, ARRAY_SIZE(modinfo_attrs));
out_params:
	module_param_sysfs_remove(mod);
out_holders:
	kobject_put(mod->holders_dir);
	mod->holders_dir = nullptr;
out_unreg:
	kobject_del(&mk->kobj);
	put_module_kobject(mod);
	return err;
}

void mod_sysfs_teardown(struct module *mod)
{
	if (!mod->mkobj.kobj.state_in_sysfs)
		return;
	del_usage_links(mod);
	remove_sect_attrs(mod);
	remove_modinfo_files(mod, ARRAY_SIZE(modinfo_attrs));
	module_param_sysfs_remove(mod);
	kobject_put(mod->holders_dir);
	mod->holders_dir = nullptr;
	kobject_del(&mod->mkobj.kobj);
	put_module_kobject(mod);
}
