/* Trace events of the kernel log, system "printk". kernel/printk/console.cpp defines them. */
#ifndef TRACE_EVENTS_PRINTK_H
#define TRACE_EVENTS_PRINTK_H

#include <ombri/string.h>

#define TRACE_SYSTEM printk
#include <ombri/trace_event_define.h>

/* Text as the consoles get it, without its final newline. */
TRACE_EVENT(console,
	TP_PROTO(const char *text, size_t len),
	TP_ARGS(text, len),
	TP_STRUCT__entry(
		__dynamic_array(char, msg, len + 1)
	),
	TP_fast_assign(
		if (len > 0 && text[len - 1] == '\n')
			len -= 1;
		memcpy(__get_str(msg), text, len);
		__get_str(msg)[len] = 0;
	),
	TP_printk("%s", __get_str(msg)));

#endif
