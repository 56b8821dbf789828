/* The SIDs of network interfaces, nodes (addresses) and ports, kept in three bounded caches
 * that packet processing reads without locks. */
#ifndef SEOMBRI_NETCACHE_H
#define SEOMBRI_NETCACHE_H

#include <ombri/types.h>

struct net;
struct notifier_block;

#define SEO_NETIF_HASH_SIZE 64
#define SEO_NETIF_HASH_MAX 1024
#define SEO_NETNODE_HASH_SIZE 256
#define SEO_NETNODE_HASH_BKT_LIMIT 16
#define SEO_NETPORT_HASH_SIZE 256
#define SEO_NETPORT_HASH_BKT_LIMIT 16

__BEGIN_DECLS
int seo_netif_sid(struct net *ns, int ifindex, u32 *sid);
int seo_netnode_sid(const void *addr, u16 family, u32 *sid);
int seo_netport_sid(u8 protocol, u16 pnum, u32 *sid);
void seo_netif_cache_flush(void);
void seo_netnode_cache_flush(void);
void seo_netport_cache_flush(void);
/* The access vector cache's reset callback: all three caches emptied. */
int seo_net_avc_callback(u32 event);
/* Empties the lists (module start-up), and registers the interface-down handler (device
 * start-up). */
void seo_netcache_lists_init(void);
int seo_netcache_init(void);
extern struct notifier_block seo_netif_netdev_notifier;

#ifdef OMBRI_HOST
/* Tests: how many entries are cached, and how many of the next entry allocations fail. */
unsigned int seo_netif_cached(void);
unsigned int seo_netnode_cached(void);
unsigned int seo_netport_cached(void);
bool seo_netport_is_cached(u8 protocol, u16 pnum);
extern int seo_netcache_alloc_failures;
#endif
__END_DECLS

#endif
