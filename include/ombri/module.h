/* Loadable modules.
 *
 * PLACEHOLDER until modules land (that work replaces this header): everything is built in,
 * so no code belongs to a module and the owner of every object is NULL, whose reference
 * always succeeds. The module record holds only what the module-state notifiers read. */
#ifndef OMBRI_MODULE_H
#define OMBRI_MODULE_H

#include <ombri/types.h>

struct trace_event_call;

enum module_state {
	MODULE_STATE_LIVE,
	MODULE_STATE_COMING,
	MODULE_STATE_GOING,
	MODULE_STATE_UNFORMED,
};

#define MODULE_NAME_LEN (64 - sizeof(unsigned long))

/* What the module-state notifiers read of a module; the loader fills it in. */
struct module {
	enum module_state state;
	char name[MODULE_NAME_LEN];
	unsigned long taints;
	struct trace_event_call **trace_events;
	unsigned int num_trace_events;
};

#define THIS_MODULE ((struct module *)0)

static inline bool try_module_get(struct module *mod) { return mod == NULL; }
static inline void module_put(struct module *mod) { (void)mod; }

#endif
