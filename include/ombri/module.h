/* Loadable modules.
 *
 * PLACEHOLDER until the module loader lands (that work replaces this header): everything is
 * built in, so no code belongs to a module and the owner of every object is NULL, whose
 * reference always succeeds. The module record holds what the module-state notifiers and
 * the architecture's relocator read. */
#ifndef OMBRI_MODULE_H
#define OMBRI_MODULE_H

#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/mutex_types.h>
#include <ombri/printk.h>
#include <ombri/types.h>
#include <asm/module.h>

struct kernel_param;
struct trace_event_call;

enum module_state {
	MODULE_STATE_LIVE,
	MODULE_STATE_COMING,
	MODULE_STATE_GOING,
	MODULE_STATE_UNFORMED,
};

#define MODULE_NAME_LEN (64 - sizeof(unsigned long))

/* One of a module's two memory images: the core, which lives as long as the module, and the
 * init image, freed once its init function has run. */
struct module_layout {
	void *base;
	unsigned int size;
	unsigned int text_size;
	unsigned int ro_size;
	unsigned int ro_after_init_size;
};

/* What the module-state notifiers and the relocator read of a module; the loader fills it in. */
struct module {
	enum module_state state;
	char name[MODULE_NAME_LEN];
	struct mutex param_lock;
	struct kernel_param *kp;
	unsigned int num_kp;
	bool async_probe_requested;
	struct module_layout core_layout;
	struct module_layout init_layout;
	struct mod_arch_specific arch;
	unsigned long taints;
	struct trace_event_call **trace_events;
	unsigned int num_trace_events;
};

#define THIS_MODULE ((struct module *)0)

struct notifier_block;
__BEGIN_DECLS
/* The chain told of each module's MODULE_STATE_COMING, _LIVE and _GOING (the module is the
 * data). */
extern struct blocking_notifier_head module_notify_list;
int register_module_notifier(struct notifier_block *nb);
int unregister_module_notifier(struct notifier_block *nb);
__END_DECLS

/* Built-in code's start-up routine is a device initcall. */
#define module_init(fn) device_initcall(fn)

static inline bool within_module_init(unsigned long addr, const struct module *mod)
{
	return addr - (unsigned long)mod->init_layout.base < mod->init_layout.size;
}

static inline bool within_module_core(unsigned long addr, const struct module *mod)
{
	return addr - (unsigned long)mod->core_layout.base < mod->core_layout.size;
}

/* No module is ever loaded yet: no address or name belongs to one. */
static inline const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
						char **modname, char *namebuf)
{
	(void)addr, (void)size, (void)offset, (void)modname, (void)namebuf;
	return NULL;
}
static inline unsigned long module_kallsyms_lookup_name(const char *name)
{
	(void)name;
	return 0;
}
static inline int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
						 void *data)
{
	(void)fn, (void)data;
	return 0;
}
static inline int lookup_module_symbol_name(unsigned long addr, char *symname)
{
	(void)addr, (void)symname;
	return -ERANGE;
}
static inline int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
					     char *modname, char *name)
{
	(void)addr, (void)size, (void)offset, (void)modname, (void)name;
	return -ERANGE;
}
static inline int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name,
				     char *module_name, int *exported)
{
	(void)symnum, (void)value, (void)type, (void)name, (void)module_name, (void)exported;
	return -ERANGE;
}
static inline bool is_module_text_address(unsigned long addr)
{
	(void)addr;
	return false;
}
struct exception_table_entry;
static inline const struct exception_table_entry *search_module_extables(unsigned long addr)
{
	(void)addr;
	return NULL;
}

/* The oops and warning reports' module line: with no module loaded, the bare heading. */
static inline void print_modules(void)
{
	printk(KERN_DEFAULT "Modules linked in:\n");
}

static inline bool try_module_get(struct module *mod) { return mod == NULL; }
static inline void module_put(struct module *mod) { (void)mod; }

#endif
