/* Trace events of the interrupt core and the softirq layer, system "irq".
 * kernel/irq/handle.cpp defines them. */
#ifndef TRACE_EVENTS_IRQ_H
#define TRACE_EVENTS_IRQ_H

#include <ombri/interrupt.h>
#include <ombri/softirq.h>

#define TRACE_SYSTEM irq
#include <ombri/trace_event_define.h>

/* A handler is about to run for the line: its action's name, "(null)" when it has none. */
TRACE_EVENT(irq_handler_entry,
	TP_PROTO(int irq, struct irqaction *action),
	TP_ARGS(irq, action),
	TP_STRUCT__entry(
		__field(int, irq)
		__string(name, action->name)
	),
	TP_fast_assign(
		__entry->irq = irq;
		__assign_str(name, action->name);
	),
	TP_printk("irq=%d name=%s", __entry->irq, __get_str(name)));

/* The handler returned: whether it took the interrupt as its own. */
TRACE_EVENT(irq_handler_exit,
	TP_PROTO(int irq, struct irqaction *action, int ret),
	TP_ARGS(irq, action, ret),
	TP_STRUCT__entry(
		__field(int, irq)
		__field(int, ret)
	),
	TP_fast_assign(
		__entry->irq = irq;
		__entry->ret = ret;
	),
	TP_printk("irq=%d ret=%s", __entry->irq, __entry->ret ? "handled" : "unhandled"));

/* A vector's name, "?" for a number out of range (the record may come from a damaged
 * buffer). */
#define show_softirq_name(vec) ((vec) < NR_SOFTIRQS ? softirq_to_name[(vec)] : "?")

DECLARE_EVENT_CLASS(softirq,
	TP_PROTO(unsigned int vec_nr),
	TP_ARGS(vec_nr),
	TP_STRUCT__entry(
		__field(unsigned int, vec)
	),
	TP_fast_assign(
		__entry->vec = vec_nr;
	),
	TP_printk("vec=%u [action=%s]", __entry->vec, show_softirq_name(__entry->vec)));

/* A vector's handler is about to run. */
DEFINE_EVENT(softirq, softirq_entry,
	TP_PROTO(unsigned int vec_nr),
	TP_ARGS(vec_nr));

/* A vector's handler returned. */
DEFINE_EVENT(softirq, softirq_exit,
	TP_PROTO(unsigned int vec_nr),
	TP_ARGS(vec_nr));

/* A vector was marked pending on this CPU. */
DEFINE_EVENT(softirq, softirq_raise,
	TP_PROTO(unsigned int vec_nr),
	TP_ARGS(vec_nr));

DECLARE_EVENT_CLASS(tasklet,
	TP_PROTO(void *func),
	TP_ARGS(func),
	TP_STRUCT__entry(
		__field(void *, func)
	),
	TP_fast_assign(
		__entry->func = func;
	),
	TP_printk("function=%ps", __entry->func));

DEFINE_EVENT(tasklet, tasklet_entry,
	TP_PROTO(void *func),
	TP_ARGS(func));

DEFINE_EVENT(tasklet, tasklet_exit,
	TP_PROTO(void *func),
	TP_ARGS(func));

#endif
