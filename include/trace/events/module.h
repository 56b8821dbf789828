/* Trace events of loadable modules, system "module". kernel/kmod.cpp defines them. */

struct module;
#ifndef TRACE_EVENTS_MODULE_H
#define TRACE_EVENTS_MODULE_H

#include <ombri/module.h>
#include <ombri/string.h>

#define TRACE_SYSTEM module
#include <ombri/trace_event_define.h>

/* A request to user space to load a module by name. */
TRACE_EVENT(module_request,
	TP_PROTO(char *name, bool wait, unsigned long ip),
	TP_ARGS(name, wait, ip),
	TP_STRUCT__entry(
		__field(unsigned long, ip)
		__field(bool, wait)
		__string(name, name)
	),
	TP_fast_assign(
		__entry->ip = ip;
		__entry->wait = wait;
		__assign_str(name, name);
	),
	TP_printk("%s wait=%d call_site=%ps", __get_str(name), (int)__entry->wait, (void *)__entry->ip));

/* A module finished loading; its taint letters follow its name. */
TRACE_EVENT(module_load,
	TP_PROTO(struct module *mod),
	TP_ARGS(mod),
	TP_STRUCT__entry(
		__field(unsigned int, taints)
		__string(name, mod->name)
	),
	TP_fast_assign(
		__entry->taints = (unsigned int)mod->taints;
		__assign_str(name, mod->name);
	),
	TP_printk("%s %s", __get_str(name), __print_flags(__entry->taints, "", { 1 << 1, "F" }, { 1 << 10, "C" },
		{ 1 << 12, "O" }, { 1 << 13, "E" }, { 1 << 15, "K" }, { 1 << 16, "X" }, { 1 << 17, "T" })));

/* A module's memory is about to be freed. */
TRACE_EVENT(module_free,
	TP_PROTO(struct module *mod),
	TP_ARGS(mod),
	TP_STRUCT__entry(
		__string(name, mod->name)
	),
	TP_fast_assign(
		__assign_str(name, mod->name);
	),
	TP_printk("%s", __get_str(name)));

/* A reference taken or dropped: the raw count after it, and who did it. */
DECLARE_EVENT_CLASS(module_refcnt,
	TP_PROTO(struct module *mod, unsigned long ip),
	TP_ARGS(mod, ip),
	TP_STRUCT__entry(
		__field(unsigned long, ip)
		__field(int, refcnt)
		__string(name, mod->name)
	),
	TP_fast_assign(
		__entry->ip = ip;
		__entry->refcnt = atomic_read(&mod->refcnt);
		__assign_str(name, mod->name);
	),
	TP_printk("%s call_site=%ps refcnt=%d", __get_str(name), (void *)__entry->ip, __entry->refcnt));

DEFINE_EVENT(module_refcnt, module_get,
	TP_PROTO(struct module *mod, unsigned long ip),
	TP_ARGS(mod, ip));

DEFINE_EVENT(module_refcnt, module_put,
	TP_PROTO(struct module *mod, unsigned long ip),
	TP_ARGS(mod, ip));

#endif
