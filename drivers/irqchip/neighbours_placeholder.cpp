// PLACEHOLDER: see neighbours_placeholder.h.
#include "neighbours_placeholder.h"

int uncached_logk(int type, void *value)
{
	(void)type;
	(void)value;
	return 0;
}

