/* Trace events of loadable modules, system "module". kernel/kmod.cpp defines them. */
#ifndef TRACE_EVENTS_MODULE_H
#define TRACE_EVENTS_MODULE_H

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

#endif
