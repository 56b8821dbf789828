/* What the task statistics family's handlers share: the reply helpers and the handlers of
 * the memory snapshots. */
#ifndef KERNEL_TASKSTATS_INTERNAL_H
#define KERNEL_TASKSTATS_INTERNAL_H

#include <ombri/genetlink.h>
#include <ombri/taskstats.h>

__BEGIN_DECLS
extern struct genl_family taskstats_family;
/* A reply (info set) or an exit notification (info null) with room for `size` bytes. */
int tstats_new_message(u8 cmd, struct sk_buff **skbp, size_t size, struct genl_info *info);
int tstats_send_reply(struct sk_buff *skb, struct genl_info *info);
int tstats2_cmd_get(struct sk_buff *skb, struct genl_info *info);
int tstats2_dump_processes(struct sk_buff *skb, struct netlink_callback *cb);
int sysstats_cmd_get(struct sk_buff *skb, struct genl_info *info);
/* Listeners on one CPU's list now, valid or not (for tests). */
int tstats_listener_count(unsigned int cpu);
/* Registers the family (the late start-up step); 0 or the registration's error. */
int taskstats_init(void);
__END_DECLS

#endif
