/* Asynchronous function calls: slow, independent steps of boot and probing run in
 * parallel on the unbound system workqueue. Every call gets the next cookie; callers wait
 * for every call scheduled before a cookie, in one domain or in all registered ones. */
#ifndef OMBRI_ASYNC_H
#define OMBRI_ASYNC_H

#include <ombri/types.h>
#include <ombri/list.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

struct async_domain {
	/* The domain's entries in cookie order. */
	struct list_head pending;
	/* Its entries are also waited for by async_synchronize_full. */
	unsigned registered : 1;
};

#define ASYNC_DOMAIN(_name) struct async_domain _name = { LIST_HEAD_INIT(_name.pending), 1 }
/* A domain that only its own synchronisation waits for. */
#define ASYNC_DOMAIN_EXCLUSIVE(_name) struct async_domain _name = { LIST_HEAD_INIT(_name.pending), 0 }

__BEGIN_DECLS
/* Runs func(data, cookie) on the unbound system workqueue, or at once in the caller when
 * no entry can be had; the cookie is used either way. */
async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain);
async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
/* Waits for every entry of the registered domains. Sleeps. */
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
/* Waits until every entry with a smaller cookie has finished; a null domain means every
 * registered one. Sleeps. */
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
void async_unregister_domain(struct async_domain *domain);
/* True in an async call's own task context. */
bool current_is_async(void);
__END_DECLS

static inline async_cookie_t async_schedule(async_func_t func, void *data)
{
	return async_schedule_node(func, data, -1);
}

static inline async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain)
{
	return async_schedule_node_domain(func, data, -1, domain);
}

#endif
