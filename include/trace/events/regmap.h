/* Trace events of register maps, system "regmap": device traffic, cache decisions and
 * asynchronous activity. drivers/base/regmap/regmap.cpp defines them. Every record names its
 * map by the device's name, else the map's own name, else "(null)". */
#ifndef TRACE_EVENTS_REGMAP_H
#define TRACE_EVENTS_REGMAP_H

#include <ombri/regmap.h>

/* Describes what is recorded when a register map is read, written, synchronised or switched
   between cache modes. Each record starts with the text returned by regmap_trace_name, stored in
   the record itself, so printing it later does not touch the map. Four shared classes cover single
   registers, blocks, flags and bare names; the two cache events with other arguments stand alone. */
__BEGIN_DECLS
const char *regmap_trace_name(struct regmap *map);
/* The block ends before the event macros, so this header gives C linkage to regmap_trace_name
   alone. */
__END_DECLS

#define TRACE_SYSTEM regmap
#include <ombri/trace_event_define.h>

DECLARE_EVENT_CLASS(regmap_reg,
	TP_PROTO(struct regmap *map, unsigned int reg, unsigned int val),
	TP_ARGS(map, reg, val),
	TP_STRUCT__entry(
		__string(name, regmap_trace_name(map))
		__field(unsigned int, reg)
		__field(unsigned int, val)
	),
	TP_fast_assign(
		__assign_str(name, regmap_trace_name(map));
		__entry->reg = reg;
		__entry->val = val;
	),
	TP_printk("%s reg=%x val=%x", __get_str(name), (unsigned int)__entry->reg, (unsigned int)__entry->val));

/* Both numbers print in hexadecimal without a prefix: register 16 with value 255 reads "reg=10
   val=ff". */
DEFINE_EVENT(regmap_reg, regmap_reg_write, TP_PROTO(struct regmap *map, unsigned int reg, unsigned int val),
	     TP_ARGS(map, reg, val));
DEFINE_EVENT(regmap_reg, regmap_reg_read, TP_PROTO(struct regmap *map, unsigned int reg, unsigned int val),
	     TP_ARGS(map, reg, val));
/* The layout equals that of regmap_reg_read, so only the event's name tells a cached value from
   one read otherwise. */
DEFINE_EVENT(regmap_reg, regmap_reg_read_cache, TP_PROTO(struct regmap *map, unsigned int reg, unsigned int val),
	     TP_ARGS(map, reg, val));

/* reg is hexadecimal but count is decimal: 16 registers from register 16 read "reg=10 count=16". */
DECLARE_EVENT_CLASS(regmap_block,
	TP_PROTO(struct regmap *map, unsigned int reg, int count),
	TP_ARGS(map, reg, count),
	TP_STRUCT__entry(
		__string(name, regmap_trace_name(map))
		__field(unsigned int, reg)
		__field(int, count)
	),
	TP_fast_assign(
		__assign_str(name, regmap_trace_name(map));
		__entry->reg = reg;
		__entry->count = count;
	),
	TP_printk("%s reg=%x count=%d", __get_str(name), (unsigned int)__entry->reg, (int)__entry->count));

/* Start and done records share no identifier; a reader has to pair them by map name, reg and
   count. */
DEFINE_EVENT(regmap_block, regmap_hw_read_start, TP_PROTO(struct regmap *map, unsigned int reg, int count),
	     TP_ARGS(map, reg, count));
DEFINE_EVENT(regmap_block, regmap_hw_read_done, TP_PROTO(struct regmap *map, unsigned int reg, int count),
	     TP_ARGS(map, reg, count));
DEFINE_EVENT(regmap_block, regmap_hw_write_start, TP_PROTO(struct regmap *map, unsigned int reg, int count),
	     TP_ARGS(map, reg, count));
DEFINE_EVENT(regmap_block, regmap_hw_write_done, TP_PROTO(struct regmap *map, unsigned int reg, int count),
	     TP_ARGS(map, reg, count));
/* The asynchronous completion events further down carry the map's name only, so the register and
   count must be taken from here. */
DEFINE_EVENT(regmap_block, regmap_async_write_start, TP_PROTO(struct regmap *map, unsigned int reg, int count),
	     TP_ARGS(map, reg, count));

/* The status and type texts are copied like the name, so callers may pass strings that do not
   outlive the call. */
TRACE_EVENT(regcache_sync,
	TP_PROTO(struct regmap *map, const char *type, const char *status),
	TP_ARGS(map, type, status),
	TP_STRUCT__entry(
		__string(name, regmap_trace_name(map))
		__string(status, status)
		__string(type, type)
		__field(int, type)
	),
	TP_fast_assign(
		__assign_str(name, regmap_trace_name(map));
		__assign_str(status, status);
		__assign_str(type, type);
	),
	TP_printk("%s type=%s status=%s", __get_str(name), __get_str(type), __get_str(status)));

/* The bool is widened to an int, so the text shows flag=0 or flag=1. */
DECLARE_EVENT_CLASS(regmap_bool,
	TP_PROTO(struct regmap *map, bool flag),
	TP_ARGS(map, flag),
	TP_STRUCT__entry(
		__string(name, regmap_trace_name(map))
		__field(int, flag)
	),
	TP_fast_assign(
		__assign_str(name, regmap_trace_name(map));
		__entry->flag = flag;
	),
	TP_printk("%s flag=%d", __get_str(name), (int)__entry->flag));

DEFINE_EVENT(regmap_bool, regmap_cache_only, TP_PROTO(struct regmap *map, bool flag), TP_ARGS(map, flag));
DEFINE_EVENT(regmap_bool, regmap_cache_bypass, TP_PROTO(struct regmap *map, bool flag), TP_ARGS(map, flag));

DECLARE_EVENT_CLASS(regmap_name_only,
	TP_PROTO(struct regmap *map),
	TP_ARGS(map),
	TP_STRUCT__entry(
		__string(name, regmap_trace_name(map))
	),
	TP_fast_assign(
		__assign_str(name, regmap_trace_name(map));
	),
	TP_printk("%s", __get_str(name)));

DEFINE_EVENT(regmap_name_only, regmap_async_io_complete, TP_PROTO(struct regmap *map), TP_ARGS(map));
DEFINE_EVENT(regmap_name_only, regmap_async_complete_start, TP_PROTO(struct regmap *map), TP_ARGS(map));
DEFINE_EVENT(regmap_name_only, regmap_async_complete_done, TP_PROTO(struct regmap *map), TP_ARGS(map));

/* The bounds print in decimal, unlike the registers above: 16 to 31 reads "16-31", where
   regmap_reg would show 10 and 1f. */
TRACE_EVENT(regcache_drop_region,
	TP_PROTO(struct regmap *map, unsigned int from, unsigned int to),
	TP_ARGS(map, from, to),
	TP_STRUCT__entry(
		__string(name, regmap_trace_name(map))
		__field(unsigned int, from)
		__field(unsigned int, to)
	),
	TP_fast_assign(
		__assign_str(name, regmap_trace_name(map));
		__entry->from = from;
		__entry->to = to;
	),
	TP_printk("%s %u-%u", __get_str(name), (unsigned int)__entry->from, (unsigned int)__entry->to));

#endif
