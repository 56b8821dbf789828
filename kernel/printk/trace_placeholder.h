/* PLACEHOLDER for the "console" trace event, until the tracing core lands (that work
 * replaces this header with the event's definition). With no tracing core no probe can be
 * attached, and an event without probes records nothing. */
#ifndef KERNEL_PRINTK_TRACE_PLACEHOLDER_H
#define KERNEL_PRINTK_TRACE_PLACEHOLDER_H

#include <ombri/types.h>

static inline void trace_console_rcuidle(const char *text, size_t len)
{
	(void)text;
	(void)len;
}

#endif
