/* What the tracing programs share: fixed-width types, the section and map-definition
 * record the host-side reader understands, and the helpers by number. */
#pragma once

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef int s32;
typedef unsigned long long u64;

#define SEC(name) __attribute__((section(name), used))

struct map_def {
	u32 type;
	u32 key_size;
	u32 value_size;
	u32 max_entries;
	u32 map_flags;
};

#define MAP_ARRAY 2

static void *(*map_lookup_elem)(void *map, const void *key) = (void *)1;
static long (*trace_printk)(const char *fmt, u32 fmt_size, ...) = (void *)6;
