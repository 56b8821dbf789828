/* Loadable modules: the module record, its lifetime (references, states, unloading), the
 * questions other code asks of modules (which module owns an address, a symbol's name) and
 * the macros a module's own source uses.
 *
 * The record lives inside the module's core image; the loader (kernel/module.cpp) fills it
 * from the copy the module's build put in ".gnu.linkonce.this_module", so its layout is an
 * interface with every module built for this kernel: "module_layout"'s version value
 * (module_layout_crc) changes whenever it does. */
#ifndef OMBRI_MODULE_H
#define OMBRI_MODULE_H

#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/list.h>
#include <ombri/mutex_types.h>
#include <ombri/printk.h>
#include <ombri/sysfs.h>
#include <ombri/types.h>
#include <ombri/version.h>
#include <asm/module.h>
#include <uapi/ombri/elf.h>

struct kernel_param;
struct trace_event_call;
struct bug_entry;
struct exception_table_entry;
struct jump_entry;
struct module;

enum module_state {
	MODULE_STATE_LIVE,
	MODULE_STATE_COMING,
	MODULE_STATE_GOING,
	MODULE_STATE_UNFORMED,
};

#define MODULE_NAME_LEN (64 - sizeof(unsigned long))

/* A module's directory under /sys/module (built-in code with parameters has one too, with
 * mod NULL); its parameters are the group "parameters". */
struct module_kobject {
	struct kobject kobj;
	struct module *mod;
	struct kobject *drivers_dir;
	struct attribute_group grp; /* "parameters", remade whenever a parameter joins */
	struct attribute **attrs;
	unsigned int num;
	struct completion *kobj_completion;
};

/* A file of a module's directory that the module record answers. */
struct module_attribute {
	struct attribute attr;
	ssize_t (*show)(struct module_attribute *, struct module_kobject *, char *);
	ssize_t (*store)(struct module_attribute *, struct module_kobject *, const char *, size_t count);
	void (*setup)(struct module *, const char *);
	int (*test)(struct module *);
	void (*free)(struct module *);
};

/* One of a module's two memory images: the core, which lives as long as the module, and the
 * init image, freed once its init function has run. */
struct module_layout {
	void *base;
	unsigned int size;
	unsigned int text_size;
	unsigned int ro_size;
	unsigned int ro_after_init_size;
	struct list_head node; /* in the address index */
};

/* The symbol table kept for lookups after init: the symbols of core sections. */
struct mod_kallsyms {
	Elf64_Sym *symtab;
	unsigned int num_symtab;
	char *strtab;
	char *typetab;
};

struct module {
	enum module_state state;
	struct list_head list;
	char name[MODULE_NAME_LEN];

	struct module_kobject mkobj;
	struct module_attribute *modinfo_attrs;
	const char *version;
	const char *srcversion;
	struct kobject *holders_dir;

	const struct kernel_symbol *syms;
	const s32 *crcs;
	unsigned int num_syms;

	void (*cfi_check)(u64, void *, void *);
	struct mutex param_lock;
	struct kernel_param *kp;
	unsigned int num_kp;

	unsigned int num_gpl_syms;
	const struct kernel_symbol *gpl_syms;
	const s32 *gpl_crcs;

	bool sig_ok;
	bool async_probe_requested;

	const struct kernel_symbol *gpl_future_syms;
	const s32 *gpl_future_crcs;
	unsigned int num_gpl_future_syms;

	unsigned int num_exentries;
	struct exception_table_entry *extable;

	int (*init)(void);

	struct module_layout core_layout;
	struct module_layout init_layout;
	struct mod_arch_specific arch;
	unsigned long taints;

	unsigned int num_bugs;
	struct list_head bug_list;
	struct bug_entry *bug_table;

	struct mod_kallsyms *kallsyms;
	struct mod_kallsyms core_kallsyms;
	struct module_sect_attrs *sect_attrs;
	struct module_notes_attrs *notes_attrs;
	char *args;
	void *percpu;
	unsigned int percpu_size;

	unsigned int num_tracepoints;
	void *const *tracepoints_ptrs;
	unsigned int num_srcu_structs;
	void **srcu_struct_ptrs;
	unsigned int num_bpf_raw_events;
	void *bpf_raw_events;
	struct jump_entry *jump_entries;
	unsigned int num_jump_entries;
	unsigned int num_trace_bprintk_fmt;
	const char **trace_bprintk_fmt_start;
	struct trace_event_call **trace_events;
	unsigned int num_trace_events;
	void **trace_evals;
	unsigned int num_trace_evals;
	unsigned int num_ftrace_callsites;
	unsigned long *ftrace_callsites;

	struct list_head source_list;
	struct list_head target_list;
	void (*exit)(void);
	atomic_t refcnt;
};

/* Module A (source) uses an export of module B (target). */
struct module_use {
	struct list_head source_list;
	struct list_head target_list;
	struct module *source, *target;
};

/* An entry of an importer's "__versions" section. */
struct modversion_info {
	u64 crc;
	char name[64 - sizeof(u64)];
};
static_assert(sizeof(struct modversion_info) == 64, "version entries are 64 bytes");

#ifdef __cplusplus
namespace module_crc_detail {
/* The CRC-32 (reflected, polynomial 0xedb88320) of a layout description, at compile time. */
constexpr u32 crc32_step(u32 crc, u64 v, int bytes)
{
	for (int b = 0; b < bytes; b++) {
		crc ^= (u32)(v >> (8 * b)) & 0xff;
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1)));
	}
	return crc;
}
} // namespace module_crc_detail

#define __MODULE_LAYOUT_FIELD(crc, f) \
	crc = module_crc_detail::crc32_step(crc, __builtin_offsetof(struct module, f), 4); \
	crc = module_crc_detail::crc32_step(crc, sizeof(((struct module *)nullptr)->f), 4)

/* The version value of "module_layout": every field's offset and size in struct module, the
 * record a module's build hands the loader, and the sizes of the records it reaches. Both the
 * kernel and each module's record file compute it from the same compiled types, so a module
 * built against another layout disagrees with this kernel. */
constexpr u32 module_layout_crc_value()
{
	u32 crc = 0xffffffffU;
	crc = module_crc_detail::crc32_step(crc, sizeof(struct module), 4);
	__MODULE_LAYOUT_FIELD(crc, state);
	__MODULE_LAYOUT_FIELD(crc, list);
	__MODULE_LAYOUT_FIELD(crc, name);
	__MODULE_LAYOUT_FIELD(crc, mkobj);
	__MODULE_LAYOUT_FIELD(crc, syms);
	__MODULE_LAYOUT_FIELD(crc, num_syms);
	__MODULE_LAYOUT_FIELD(crc, param_lock);
	__MODULE_LAYOUT_FIELD(crc, kp);
	__MODULE_LAYOUT_FIELD(crc, num_kp);
	__MODULE_LAYOUT_FIELD(crc, num_exentries);
	__MODULE_LAYOUT_FIELD(crc, extable);
	__MODULE_LAYOUT_FIELD(crc, init);
	__MODULE_LAYOUT_FIELD(crc, core_layout);
	__MODULE_LAYOUT_FIELD(crc, init_layout);
	__MODULE_LAYOUT_FIELD(crc, arch);
	__MODULE_LAYOUT_FIELD(crc, taints);
	__MODULE_LAYOUT_FIELD(crc, bug_table);
	__MODULE_LAYOUT_FIELD(crc, kallsyms);
	__MODULE_LAYOUT_FIELD(crc, args);
	__MODULE_LAYOUT_FIELD(crc, jump_entries);
	__MODULE_LAYOUT_FIELD(crc, trace_events);
	__MODULE_LAYOUT_FIELD(crc, source_list);
	__MODULE_LAYOUT_FIELD(crc, exit);
	__MODULE_LAYOUT_FIELD(crc, refcnt);
	crc = module_crc_detail::crc32_step(crc, sizeof(struct kernel_symbol), 4);
	crc = module_crc_detail::crc32_step(crc, sizeof(struct kobject), 4);
	crc = module_crc_detail::crc32_step(crc, sizeof(struct mutex), 4);
	crc = module_crc_detail::crc32_step(crc, sizeof(struct mod_arch_specific), 4);
	return ~crc;
}
#endif

/* Flags of finit_module. */
#define MODULE_INIT_IGNORE_MODVERSIONS 1
#define MODULE_INIT_IGNORE_VERMAGIC 2

/* The version magic this kernel's modules carry. */
#define VERMAGIC_STRING OMBRI_RELEASE " SMP preempt mod_unload modversions aarch64"

/* In a module's own build (MODULE defined), THIS_MODULE is the module's record and its
 * start-up and exit routines are named by the record; built into the kernel, the owner of
 * everything is NULL and module_init is a device initcall. */
#ifdef MODULE
extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)
#define module_init(initfn) \
	extern "C" __section(".init.text") int init_module(void) { return initfn(); }
#define module_exit(exitfn) \
	extern "C" __section(".exit.text") void cleanup_module(void) { exitfn(); }
#define __MODULE_INFO_ID(a, b) a##b
#define __MODULE_INFO_ID2(a, b) __MODULE_INFO_ID(a, b)
#define MODULE_INFO(tag, info) \
	static const char __MODULE_INFO_ID2(__modinfo_, __COUNTER__)[] __used __section(".modinfo") \
		__aligned(1) = #tag "=" info
#define MODULE_IMPORT_NS(ns) MODULE_INFO(import_ns, #ns)
#else
#define THIS_MODULE ((struct module *)0)
#define module_init(fn) device_initcall(fn)
#define module_exit(fn) static_assert(sizeof(&fn) != 0, "built-in code is never unloaded")
#define MODULE_INFO(tag, info) static_assert(sizeof(info) > 0, "module information")
#define MODULE_IMPORT_NS(ns) static_assert(sizeof(#ns) > 0, "namespace")
#endif
#define MODULE_LICENSE(l) MODULE_INFO(license, l)
#define MODULE_DESCRIPTION(d) MODULE_INFO(description, d)
#define MODULE_VERSION(v) MODULE_INFO(version, v)
#define MODULE_ALIAS(a) MODULE_INFO(alias, a)

struct notifier_block;
struct seq_file;
__BEGIN_DECLS
/* The chain told of each module's MODULE_STATE_COMING, _LIVE and _GOING (the module is the
 * data). */
extern struct blocking_notifier_head module_notify_list;
int register_module_notifier(struct notifier_block *nb);
int unregister_module_notifier(struct notifier_block *nb);

/* Guards the module list, the address index, dependency links and formation. */
extern struct mutex module_mutex;
extern struct list_head modules;
/* Set (once) by the "modules_disabled" switch: no load or unload any more. */
extern int modules_disabled;
extern const u32 module_layout_crc;

bool try_module_get(struct module *mod);
void __module_get(struct module *mod);
void module_put(struct module *mod);
int module_refcount(struct module *mod);
[[noreturn]] void __module_put_and_exit(struct module *mod, long code);
/* By exact name, unformed modules skipped; the module mutex is held. */
struct module *find_module(const char *name);
bool is_module_sig_enforced(void);

/* Address questions, with preemption disabled: the module whose image (or text, or per-CPU
 * area) holds the address, or NULL. */
struct module *__module_address(unsigned long addr);
struct module *__module_text_address(unsigned long addr);
bool is_module_address(unsigned long addr);
bool is_module_text_address(unsigned long addr);
bool is_module_percpu_address(unsigned long addr);
bool __is_module_percpu_address(unsigned long addr, unsigned long *can_addr);
const struct exception_table_entry *search_module_extables(unsigned long addr);

/* Symbols of loaded modules, for kallsyms. */
const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset, char **modname,
				  char *namebuf);
unsigned long module_kallsyms_lookup_name(const char *name);
int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long), void *data);
int lookup_module_symbol_name(unsigned long addr, char *symname);
int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
			       char *name);
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
		       int *exported);

/* The bug-table record of a WARN or BUG site in a loaded module's text, or NULL. */
struct bug_entry *module_find_bug(unsigned long bugaddr);
void module_bug_clear_once(void);

/* The oops and warning reports' "Modules linked in:" line. */
void print_modules(void);
/* The taint letters in brackets ("(O)", "(OE+)"), or "" without taints; buf holds 16 bytes. */
char *module_flags(struct module *mod, char *buf);
__END_DECLS

static inline bool within_module_init(unsigned long addr, const struct module *mod)
{
	return addr - (unsigned long)mod->init_layout.base < mod->init_layout.size;
}

static inline bool within_module_core(unsigned long addr, const struct module *mod)
{
	return addr - (unsigned long)mod->core_layout.base < mod->core_layout.size;
}

static inline bool within_module(unsigned long addr, const struct module *mod)
{
	return within_module_init(addr, mod) || within_module_core(addr, mod);
}

static inline bool module_is_live(struct module *mod) { return mod->state != MODULE_STATE_GOING; }

static inline const char *module_name(const struct module *mod) { return mod ? mod->name : "kernel"; }

#endif
