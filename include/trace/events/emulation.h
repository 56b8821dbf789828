/* Trace events of instructions the kernel runs in place of the CPU, system "emulation".
 * arch/arm64/kernel/armv8_deprecated.cpp defines them. */
#ifndef TRACE_EVENTS_EMULATION_H
#define TRACE_EVENTS_EMULATION_H

#include <ombri/types.h>

#define TRACE_SYSTEM emulation
#include <ombri/trace_event_define.h>

TRACE_EVENT(instruction_emulation,
	TP_PROTO(const char *instr, u64 addr),
	TP_ARGS(instr, addr),
	TP_STRUCT__entry(
		__string(instr, instr)
		__field(u64, addr)
	),
	TP_fast_assign(
		__assign_str(instr, instr);
		__entry->addr = addr;
	),
	TP_printk("instr=\"%s\" addr=0x%llx", __get_str(instr), (unsigned long long)__entry->addr));

#endif
