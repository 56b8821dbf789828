/* Trace events of the kyber I/O scheduler, system "kyber". block/kyber-iosched.cpp defines them. */
#ifndef TRACE_EVENTS_KYBER_H
#define TRACE_EVENTS_KYBER_H

#include <ombri/kdev_t.h>
#include <ombri/sprintf.h>
#include <ombri/types.h>

/* Records the scheduler's latency samples, its depth changes and its throttling, each for a device
   and a named domain. Names are copied into fixed arrays in the record, so the caller's strings
   need not outlive the call. A domain name keeps at most 15 characters, as the last byte holds the
   terminator. */
#define DOMAIN_LEN 16
/* Leaves room for seven characters and the terminator; snprintf cuts off a longer type name. */
#define LATENCY_TYPE_LEN 8

/* The device number is recorded in the 32 bits user space reads (major in the top 12, minor
 * in the low 20); the kernel's own dev_t is wider. */
#define TRACE_SYSTEM kyber
#include <ombri/trace_event_define.h>

/* percentile, numerator and denominator are narrowed to one byte each, so they must stay at or
   below 255; 300 would be recorded as 44. samples keeps its full width. */
TRACE_EVENT(kyber_latency,
	TP_PROTO(dev_t dev, const char *domain, const char *type, unsigned int percentile, unsigned int numerator,
		 unsigned int denominator, unsigned int samples),
	TP_ARGS(dev, domain, type, percentile, numerator, denominator, samples),
	TP_STRUCT__entry(
		__field(u32, dev)
		__array(char, domain, DOMAIN_LEN)
		__array(char, type, LATENCY_TYPE_LEN)
		__field(u8, percentile)
		__field(u8, numerator)
		__field(u8, denominator)
		__field(unsigned int, samples)
	),
	TP_fast_assign(
		__entry->dev = (u32)dev;
		snprintf(__entry->domain, sizeof(__entry->domain), "%s", domain);
		snprintf(__entry->type, sizeof(__entry->type), "%s", type);
		__entry->percentile = (u8)percentile;
		__entry->numerator = (u8)numerator;
		__entry->denominator = (u8)denominator;
		__entry->samples = samples;
	),
	TP_printk("%d,%d %s %s p%u %u/%u samples=%u", MAJOR(__entry->dev), MINOR(__entry->dev), __entry->domain,
		  __entry->type, __entry->percentile, __entry->numerator, __entry->denominator, __entry->samples));

/* depth is recorded as passed, without the previous value, so a change shows only by comparing
   with the last event for the same device and domain. */
TRACE_EVENT(kyber_adjust,
	TP_PROTO(dev_t dev, const char *domain, unsigned int depth),
	TP_ARGS(dev, domain, depth),
	TP_STRUCT__entry(
		__field(u32, dev)
		__array(char, domain, DOMAIN_LEN)
		__field(unsigned int, depth)
	),
	TP_fast_assign(
		__entry->dev = (u32)dev;
		snprintf(__entry->domain, sizeof(__entry->domain), "%s", domain);
		__entry->depth = depth;
	),
	TP_printk("%d,%d %s %u", MAJOR(__entry->dev), MINOR(__entry->dev), __entry->domain, __entry->depth));

/* Carries no count or duration: the number of these events in a stretch of trace is the measure. */
TRACE_EVENT(kyber_throttled,
	TP_PROTO(dev_t dev, const char *domain),
	TP_ARGS(dev, domain),
	TP_STRUCT__entry(
		__field(u32, dev)
		__array(char, domain, DOMAIN_LEN)
	),
	TP_fast_assign(
		__entry->dev = (u32)dev;
		snprintf(__entry->domain, sizeof(__entry->domain), "%s", domain);
	),
	TP_printk("%d,%d %s", MAJOR(__entry->dev), MINOR(__entry->dev), __entry->domain));

#endif
