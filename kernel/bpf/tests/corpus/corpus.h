/* What the corpus programs share: the test program types' context, the map definition
 * record the host-side reader turns into maps, and the helpers by number. */
#pragma once

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

#define SEC(name) __attribute__((section(name), used))
#define NOINLINE __attribute__((noinline))

struct test_ctx {
	u32 len;
	u32 mark;
	u64 data;
	u64 data_end;
	u64 data_meta;
	u64 cb[4];
};

struct map_def {
	u32 type;
	u32 key_size;
	u32 value_size;
	u32 max_entries;
	u32 map_flags;
};

#define MAP_ARRAY 2

static void *(*map_lookup_elem)(void *map, const void *key) = (void *)1;
static long (*map_update_elem)(void *map, const void *key, const void *value, u64 flags) = (void *)2;
static u32 (*get_prandom_u32)(void) = (void *)7;
static long (*get_current_comm)(void *buf, u32 size) = (void *)16;
static long (*strtol)(const char *buf, u64 len, u64 flags, long *res) = (void *)105;
static void *(*obj_lookup)(void *ctx, void *tuple, u32 size, u64 netns, u64 flags) = (void *)84;
static long (*obj_release)(void *obj) = (void *)86;
