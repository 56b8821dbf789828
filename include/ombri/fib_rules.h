/* Policy-routing rules: the family-independent engine. Each family registers its rule
 * operations per namespace; the engine keeps the ordered list, matches flows, walks the
 * list for a lookup and serves the rule messages. */
#ifndef OMBRI_FIB_RULES_H
#define OMBRI_FIB_RULES_H

#include <ombri/fib_notifier.h>
#include <ombri/flow.h>
#include <ombri/list.h>
#include <ombri/netlink.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/skbuff.h>
#include <uapi/ombri/fib_rules.h>
#include <uapi/ombri/if.h>

struct net;
struct module;
struct netlink_ext_ack;
struct nlmsghdr;

struct fib_kuid_range {
	kuid_t start;
	kuid_t end;
};

struct fib_rule {
	struct list_head list;
	int iifindex;
	int oifindex;
	u32 mark;
	u32 mark_mask;
	u32 flags;
	u32 table;
	u8 action;
	u8 l3mdev;
	u8 proto;
	u8 ip_proto;
	u32 target;
	__be64 tun_id;
	struct fib_rule *ctarget;
	struct net *fr_net;
	refcount_t refcnt;
	u32 pref;
	int suppress_ifgroup;
	int suppress_prefixlen;
	char iifname[IFNAMSIZ];
	char oifname[IFNAMSIZ];
	struct fib_kuid_range uid_range;
	struct fib_rule_port_range sport_range;
	struct fib_rule_port_range dport_range;
	struct rcu_head rcu;
};

struct fib_lookup_arg {
	void *lookup_ptr;
	const void *lookup_data;
	void *result;
	struct fib_rule *rule;
	u32 table;
	int flags;
#define FIB_LOOKUP_NOREF 1
#define FIB_LOOKUP_IGNORE_LINKSTATE 2
};

struct fib_rules_ops {
	int family;
	struct list_head list;
	int rule_size;
	int addr_size;
	int unresolved_rules;
	int nr_goto_rules;
	unsigned int fib_rules_seq;
	int (*action)(struct fib_rule *rule, struct flowi *flp, int flags, struct fib_lookup_arg *arg);
	bool (*suppress)(struct fib_rule *rule, struct fib_lookup_arg *arg);
	int (*match)(struct fib_rule *rule, struct flowi *flp, int flags);
	int (*configure)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *hdr, struct nlattr **tb,
			 struct netlink_ext_ack *extack);
	int (*delete_)(struct fib_rule *rule);
	int (*compare)(struct fib_rule *rule, struct fib_rule_hdr *hdr, struct nlattr **tb);
	int (*fill)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *hdr);
	size_t (*nlmsg_payload)(struct fib_rule *rule);
	void (*flush_cache)(struct fib_rules_ops *ops);
	int nlgroup;
	const struct nla_policy *policy;
	struct list_head rules_list;
	struct module *owner;
	struct net *fro_net;
	struct rcu_head rcu;
};

/* A rule-change event to the FIB notifiers. */
struct fib_rule_notifier_info {
	struct fib_notifier_info info;
	struct fib_rule *rule;
};

/* The attributes every family accepts. */
extern const struct nla_policy fib_rule_policy[FRA_MAX + 1];

__BEGIN_DECLS
struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net);
void fib_rules_unregister(struct fib_rules_ops *ops);
int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags);
bool fib_rule_matchall(const struct fib_rule *rule);
int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags, struct fib_lookup_arg *arg);
int fib_rules_dump(struct net *net, struct notifier_block *nb, int family);
unsigned int fib_rules_seq_read(struct net *net, int family);
int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
void fib_rule_put(struct fib_rule *rule);
/* Start-up: the rule handlers, the per-namespace family lists and the device notifier. */
int fib_rules_setup(void);
__END_DECLS

#endif
