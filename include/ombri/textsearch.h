/* Searching data that may arrive in several blocks for a byte pattern, with a registry of
 * algorithms ("kmp", "bm" and "fsm" built in). A configuration is prepared once per pattern
 * and belongs to one user; the progress of a search is in the caller's ts_state. */
#ifndef OMBRI_TEXTSEARCH_H
#define OMBRI_TEXTSEARCH_H

#include <ombri/types.h>
#include <ombri/list.h>
#include <ombri/err.h>
#include <ombri/kernel.h>

struct module;
struct ts_config;

#define TS_AUTOLOAD 1
#define TS_IGNORECASE 2

struct ts_state {
	unsigned int offset; /* where the next search continues */
	char cb[48] __aligned(8); /* scratch space of the block callback */
};

struct ts_ops {
	const char *name;
	struct ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
	unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
	void (*destroy)(struct ts_config *conf);
	void *(*get_pattern)(struct ts_config *conf);
	unsigned int (*get_pattern_len)(struct ts_config *conf);
	struct module *owner;
	struct list_head list;
};

struct ts_config {
	struct ts_ops *ops;
	int flags;
	/* The next block at `consumed` bytes into the data; its length, 0 at the end. */
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, struct ts_config *conf,
				       struct ts_state *state);
	void (*finish)(struct ts_config *conf, struct ts_state *state);
};

/* The algorithm's private data follows the configuration, 8-byte aligned. */
static inline void *ts_config_priv(struct ts_config *conf)
{
	return (u8 *)conf + ALIGN(sizeof(struct ts_config), 8);
}

__BEGIN_DECLS
/* The built-in algorithms' start-up routines ("kmp", "bm", "fsm"). */
int init_kmp(void);
int init_bm(void);
int init_fsm(void);
int textsearch_register(struct ts_ops *ops);
int textsearch_unregister(struct ts_ops *ops);
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags);
void textsearch_destroy(struct ts_config *conf);
unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len);
/* For the algorithms: a zeroed configuration with payload bytes of private data. */
struct ts_config *alloc_ts_config(size_t payload, gfp_t gfp);
__END_DECLS

/* Continue a search where the last one stopped. */
static inline unsigned int textsearch_next(struct ts_config *conf, struct ts_state *state)
{
	unsigned int ret = conf->ops->find(conf, state);
	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

/* Search from the start of the data the block callback delivers. */
static inline unsigned int textsearch_find(struct ts_config *conf, struct ts_state *state)
{
	state->offset = 0;
	return textsearch_next(conf, state);
}

static inline void *textsearch_get_pattern(struct ts_config *conf) { return conf->ops->get_pattern(conf); }
static inline unsigned int textsearch_get_pattern_len(struct ts_config *conf)
{
	return conf->ops->get_pattern_len(conf);
}

#endif
