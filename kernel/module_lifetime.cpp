// A loaded module's life: references, the unload system call, freeing, and the questions
// asked of the module list by address (which module holds this code, its fix-ups, its bug
// records) and by the oops report's module line.
//
// Readers walk the module list under RCU with preemption disabled; writers hold the module
// mutex, and no module memory is freed before a grace period has passed.
#include <ombri/async.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/extable.h>
#include <ombri/kernel.h>
#include <ombri/module.h>
#include <ombri/moduleloader.h>
#include <ombri/moduleparam.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/panic.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <trace/events/module.h>

#include "module_internal.h"

char last_unloaded_module[MODULE_NAME_LEN + 1];

namespace {

// The lowest and highest addresses of any module image: most addresses asked about are the
// kernel's own and are turned away here.
unsigned long module_addr_min = ~0UL, module_addr_max = 0;

} // namespace

// --- References ------------------------------------------------------------------------

bool try_module_get(struct module *mod)
{
	if (!mod)
		return true;
	bool ret = false;
	preempt_disable();
	if (mod->state != MODULE_STATE_GOING && atomic_inc_not_zero(&mod->refcnt)) {
		ret = true;
		trace_module_get(mod, _RET_IP_);
	}
	preempt_enable();
	return ret;
}

void __module_get(struct module *mod)
{
	if (!mod)
		return;
	preempt_disable();
	atomic_inc(&mod->refcnt);
	trace_module_get(mod, _RET_IP_);
	preempt_enable();
}

void module_put(struct module *mod)
{
	if (!mod)
		return;
	preempt_disable();
	int c = atomic_read(&mod->refcnt);
	do {
		// A put without its get would take the count below zero.
		if (WARN_ON(c <= 0))
			break;
	} while (!atomic_try_cmpxchg(&mod->refcnt, &c, c - 1));
	trace_module_put(mod, _RET_IP_);
	preempt_enable();
}

int module_refcount(struct module *mod) { return atomic_read(&mod->refcnt) - 1; }

void __module_put_and_exit(struct module *mod, long code)
{
	module_put(mod);
	do_exit(code);
}

bool is_module_sig_enforced(void) { return false; }

struct module *find_module(const char *name)
{
	struct module *mod;
	list_for_each_entry(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (!strcmp(mod->name, name))
			return mod;
	}
	return nullptr;
}

const char *module_state_name(int state)
{
	switch (state) {
	case MODULE_STATE_LIVE:
		return "live";
	case MODULE_STATE_COMING:
		return "coming";
	case MODULE_STATE_GOING:
		return "going";
	default:
		return "unformed";
	}
}

// --- The address index ----------------------------------------------------------------

void mod_update_bounds(struct module *mod)
{
	const struct module_layout *layouts[] = {&mod->core_layout, &mod->init_layout};
	for (const struct module_layout *l : layouts) {
		if (!l->size)
			continue;
		unsigned long lo = (unsigned long)l->base, hi = lo + l->size;
		if (lo < module_addr_min)
			module_addr_min = lo;
		if (hi > module_addr_max)
			module_addr_max = hi;
	}
}

// Lookups walk the module list itself, so the index is the list's order and the bounds.
void mod_tree_insert(struct module *) {}
void mod_tree_remove(struct module *) {}
void mod_tree_remove_init(struct module *) {}

struct module *__module_address(unsigned long addr)
{
	if (addr < READ_ONCE(module_addr_min) || addr >= READ_ONCE(module_addr_max))
		return nullptr;
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (within_module(addr, mod))
			return mod;
	}
	return nullptr;
}

bool is_module_address(unsigned long addr)
{
	preempt_disable();
	bool ret = __module_address(addr) != nullptr;
	preempt_enable();
	return ret;
}

struct module *__module_text_address(unsigned long addr)
{
	struct module *mod = __module_address(addr);
	if (mod && !(addr - (unsigned long)mod->init_layout.base < mod->init_layout.text_size) &&
	    !(addr - (unsigned long)mod->core_layout.base < mod->core_layout.text_size))
		mod = nullptr;
	return mod;
}

bool is_module_text_address(unsigned long addr)
{
	preempt_disable();
	bool ret = __module_text_address(addr) != nullptr;
	preempt_enable();
	return ret;
}

bool __is_module_percpu_address(unsigned long addr, unsigned long *can_addr)
{
	bool ret = false;
	preempt_disable();
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED || !mod->percpu_size)
			continue;
		int cpu;
		for_each_possible_cpu(cpu) {
			unsigned long start = (unsigned long)per_cpu_ptr(mod->percpu, cpu);
			if (addr - start < mod->percpu_size) {
				if (can_addr)
					*can_addr = (unsigned long)mod->percpu + (addr - start);
				ret = true;
				goto out;
			}
		}
	}
out:
	preempt_enable();
	return ret;
}

bool is_module_percpu_address(unsigned long addr) { return __is_module_percpu_address(addr, nullptr); }

const struct exception_table_entry *search_module_extables(unsigned long addr)
{
	const struct exception_table_entry *e = nullptr;
	preempt_disable();
	struct module *mod = __module_address(addr);
	if (mod && mod->num_exentries)
		e = search_extable(mod->extable, mod->num_exentries, addr);
	preempt_enable();
	// The module stays while its code runs: the caller is inside it.
	return e;
}

struct bug_entry *module_find_bug(unsigned long bugaddr)
{
	struct bug_entry *found = nullptr;
	preempt_disable();
	struct module *mod = __module_text_address(bugaddr);
	if (mod)
		for (unsigned int i = 0; i < mod->num_bugs; i++)
			if (bug_addr(&mod->bug_table[i]) == bugaddr) {
				found = &mod->bug_table[i];
				break;
			}
	preempt_enable();
	return found;
}

void module_bug_clear_once(void)
{
	preempt_disable();
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		for (unsigned int i = 0; i < mod->num_bugs; i++)
			mod->bug_table[i].flags &= (u16)~BUGFLAG_DONE;
	}
	preempt_enable();
}

// --- The module line of reports --------------------------------------------------------

char *module_flags(struct module *mod, char *buf)
{
	static const struct {
		int bit;
		char letter;
	} letters[] = {
		{TAINT_FORCED_MODULE, 'F'}, {TAINT_CRAP, 'C'},	{TAINT_OOT_MODULE, 'O'}, {TAINT_UNSIGNED_MODULE, 'E'},
		{TAINT_LIVEPATCH, 'K'},	    {TAINT_AUX, 'X'},	{TAINT_RANDSTRUCT, 'T'},
	};
	int n = 0;
	if (mod->taints) {
		buf[n++] = '(';
		for (const auto &l : letters)
			if (mod->taints & (1UL << l.bit))
				buf[n++] = l.letter;
		if (mod->state == MODULE_STATE_GOING)
			buf[n++] = '-';
		else if (mod->state == MODULE_STATE_COMING)
			buf[n++] = '+';
		buf[n++] = ')';
	}
	buf[n] = 0;
	return buf;
}

void print_modules(void)
{
	char buf[16];
	printk(KERN_DEFAULT "Modules linked in:");
	// A report may come from anywhere: walk without the mutex, as lookups do.
	preempt_disable();
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		pr_cont(" %s%s", mod->name, module_flags(mod, buf));
	}
	preempt_enable();
	if (last_unloaded_module[0])
		pr_cont(" [last unloaded: %s]", last_unloaded_module);
	pr_cont("\n");
}

// --- Unloading -------------------------------------------------------------------------

void free_module(struct module *mod)
{
	trace_module_free(mod);
	mod_sysfs_teardown(mod);

	mutex_lock(&module_mutex);
	mod->state = MODULE_STATE_UNFORMED;
	mutex_unlock(&module_mutex);

	module_unload_free(mod);
	for (unsigned int i = 0; i < mod->num_kp; i++)
		if (mod->kp[i].ops->free)
			mod->kp[i].ops->free(mod->kp[i].arg);
	free_modinfo(mod);

	mutex_lock(&module_mutex);
	list_del_rcu(&mod->list);
	mod_tree_remove(mod);
	mutex_unlock(&module_mutex);
	// Lookups that found the module before it left the list have finished after this.
	synchronize_rcu();

	if (mod->init_layout.base)
		module_memfree(mod->init_layout.base);
	kfree(mod->args);
	if (mod->percpu)
		free_percpu(mod->percpu);
	// The record itself lives in the core image: nothing of it is read after this.
	module_memfree(mod->core_layout.base);
}

long module_delete(const char *name, unsigned int flags)
{
	(void)flags; // forced unloading is not available
	if (mutex_lock_interruptible(&module_mutex))
		return -EINTR;
	struct module *mod = find_module(name);
	long ret = 0;
	if (!mod) {
		ret = -ENOENT;
		goto out;
	}
	if (!list_empty(&mod->source_list)) {
		ret = -EWOULDBLOCK;
		goto out;
	}
	if (mod->state != MODULE_STATE_LIVE || (mod->init && !mod->exit)) {
		ret = -EBUSY;
		goto out;
	}
	// Drop the base reference; anyone else's keeps the module, and the base goes back.
	if (atomic_dec_return(&mod->refcnt) != 0) {
		atomic_inc(&mod->refcnt);
		ret = -EWOULDBLOCK;
		goto out;
	}
	mod->state = MODULE_STATE_GOING;
	mutex_unlock(&module_mutex);

	if (mod->exit)
		module_run_exit(mod, mod->exit);
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
	async_synchronize_full();
	module_copy_name(last_unloaded_module, mod->name, sizeof(last_unloaded_module));
	free_module(mod);
	module_wake_waiters();
	return 0;
out:
	mutex_unlock(&module_mutex);
	return ret;
}

SYSCALL_DEFINE2(delete_module, const char __user *, name_user, unsigned int, flags)
{
	if (!capable(CAP_SYS_MODULE) || modules_disabled)
		return -EPERM;
	char name[MODULE_NAME_LEN];
	long n = strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1);
	if (n < 0)
		return -EFAULT;
	name[n] = 0;
	return module_delete(name, flags);
}
