/* Messages mirrored to the System Trace Macrocell, by source entity. */
#ifndef OMBRI_STM_H
#define OMBRI_STM_H

#include <ombri/types.h>

#define STM_FLAG_TIMESTAMPED 0x08

enum ost_entity_type {
	OST_ENTITY_FTRACE_EVENTS = 1,
	OST_ENTITY_TRACE_PRINTK = 2,
	OST_ENTITY_TRACE_MARKER = 4,
};

__BEGIN_DECLS
/* Bytes sent, or -ENODEV when the board has no macrocell. */
int stm_trace(u32 flags, u32 entity_id, u32 proto_id, const void *data, u32 size);
/* When defined (host tests), sees every message handed to stm_trace. */
extern void stm_capture(u32 flags, u32 entity_id, const void *data, u32 size) __attribute__((weak));
__END_DECLS

#endif
