// PLACEHOLDER: see neighbours_placeholder.h.
#include "neighbours_placeholder.h"

int uncached_logk(int type, void *value)
{
	(void)type;
	(void)value;
	return 0;
}

int cpuhp_setup_state_nocalls(int state, const char *name, int (*startup)(unsigned int cpu),
			      int (*teardown)(unsigned int cpu))
{
	(void)state;
	(void)name;
	(void)startup;
	(void)teardown;
	return 0;
}

void register_syscore_ops(struct syscore_ops *ops)
{
	(void)ops;
}

