/* PLACEHOLDER until the flow hashes land (that work deletes this header and its callers use
 * skb_get_hash): the hash a packet already carries, 0 when none was recorded. Queue
 * spreading and the flow limit follow what the sender hashed until then. */
#ifndef NET_CORE_FLOW_HASH_PLACEHOLDER_H
#define NET_CORE_FLOW_HASH_PLACEHOLDER_H

#include <ombri/skbuff.h>

static inline u32 dev_flow_hash(struct sk_buff *skb) { return skb->hash; }

#endif
