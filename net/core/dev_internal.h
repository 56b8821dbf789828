/* What the files of the device core share among themselves. */
#ifndef NET_CORE_DEV_INTERNAL_H
#define NET_CORE_DEV_INTERNAL_H

#include <ombri/netdevice.h>
#include <ombri/rtnetlink.h>
#include <ombri/spinlock.h>

__BEGIN_DECLS
extern rwlock_t dev_base_lock;
struct hlist_head *dev_name_hash(struct net *net, const char *name);
struct hlist_head *dev_index_hash(struct net *net, int ifindex);
/* Links dev into (or out of) its namespace's list and both hashes; RTNL held. */
void list_netdevice(struct net_device *dev);
void unlist_netdevice(struct net_device *dev);
int net_device_core_init(void);
/* The primary address list made and freed with the record, where no RTNL is needed. */
int dev_addr_list_init(struct net_device *dev);
void dev_addr_list_free(struct net_device *dev);
/* The class's release of a record no driver-model reference holds any more. */
void netdev_release_memory(struct net_device *dev);
/* The device files of each namespace's /proc/net. */
int dev_proc_init(void);
/* Class "net"'s attribute groups, and the queue objects following the real queue counts. */
extern const struct attribute_group **const net_class_dev_groups;
int netdev_rx_queue_sysfs_update(struct net_device *dev, int old_num, int new_num);
int netdev_tx_queue_sysfs_update(struct net_device *dev, int old_num, int new_num);
/* The single close of a flag change, without its notifications. */
void __dev_close(struct net_device *dev);
int __dev_open(struct net_device *dev, struct netlink_ext_ack *extack);
/* Unregisters the devices of a namespace that goes away, or sends them home. */
int netdev_exit_setup(void);
/* After dev was renamed from oldname: its neighbours' sysfs links follow. */
void netdev_adjacent_rename_links(struct net_device *dev, char *oldname);
/* Around a namespace move: the sysfs links with neighbours of the namespace it leaves go,
 * those with neighbours of the one it enters are made. */
void netdev_adjacent_del_links(struct net_device *dev);
void netdev_adjacent_add_links(struct net_device *dev);
/* Makes the link-watch work item. */
void linkwatch_init(void);
/* The data path's shared pieces: the packet-type lists, each CPU's receive state, the
 * softirq side of NAPI and the steering kick. */
void dev_ptype_lists_init(void);
void softnet_data_init(void);
void ____napi_schedule(struct softnet_data *sd, struct napi_struct *napi);
void net_rps_send_ipi(struct softnet_data *remsd);
/* Every CPU's backlog lets go of the packets of unregistering devices. */
void flush_all_backlogs(void);
/* The CPU whose backlog takes skb, or -1 for none; *rflowp gets the flow's entry when the
 * choice followed the flow's reader. Under the RCU read lock. */
int get_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow **rflowp);
/* Set until start-up has made the device core. */
extern int dev_boot_phase;
__END_DECLS

#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->dev_base_head, dev_list)

#endif
