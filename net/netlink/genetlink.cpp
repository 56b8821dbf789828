// Generic netlink: the registry of families with their ids and global multicast group
// numbers, the dispatcher of requests to a family's commands, the message helpers, and the
// controller family "nlctrl" through which programs find families by name.
#include "af_netlink.h"

#include <ombri/bitmap.h>
#include <ombri/capability.h>
#include <ombri/export.h>
#include <ombri/genetlink.h>
#include <ombri/idr.h>
#include <ombri/kmod.h>
#include <ombri/mutex.h>
#include <ombri/net_namespace.h>
#include <ombri/printk.h>
#include <ombri/rwsem.h>
#include <ombri/slab.h>

namespace {

// genl_mutex serialises the handlers of families without parallel_ops; cb_lock is held for reading
// while requests are dispatched. Changing the registry takes both, so holding either one is enough
// to look a family up. Where both are needed, cb_lock comes first; the reverse order could
// deadlock.
DEFINE_MUTEX(genl_mutex);
DECLARE_RWSEM(cb_lock);
DEFINE_IDR(genl_fam_idr);

// Group 0 is invalid, 1 belongs to "NET_DM", 16-18 to the three families of fixed id.
unsigned long mc_group_start = 0x3 | (1UL << GENL_ID_CTRL) | (1UL << GENL_ID_VFS_DQUOT) | (1UL << GENL_ID_PMCRAID);
// Points at the static word until the first growth. That word did not come from the heap, so it
// must not be passed to krealloc or kfree.
unsigned long *mc_groups = &mc_group_start;
unsigned long mc_groups_longs = 1;

int genl_ctrl_event(int event, const struct genl_family *family, const struct genl_multicast_group *grp,
		    int grp_id);

void genl_lock_all(void)
{
	down_write(&cb_lock);
	genl_lock();
}

void genl_unlock_all(void)
{
	genl_unlock();
	up_write(&cb_lock);
}

const struct genl_family *genl_family_find_byid(unsigned int id)
{
	return (const struct genl_family *)idr_find(&genl_fam_idr, id);
}

const struct genl_family *genl_family_find_byname(const char *name)
{
	struct genl_family *family;
	// idr_get_next moves id to the entry it found, so the id++ steps past that one and gaps
	// between ids cost nothing.
	for (int id = 0; (family = (struct genl_family *)idr_get_next(&genl_fam_idr, &id)) != nullptr; id++)
		if (strcmp(family->name, name) == 0)
			return family;
	return nullptr;
}

const struct genl_ops *genl_get_cmd(u8 cmd, const struct genl_family *family)
{
	for (unsigned int i = 0; i < family->n_ops; i++)
		if (family->ops[i].cmd == cmd)
			return &family->ops[i];
	return nullptr;
}

// Each command needs a doit or a dumpit, and no number may occur twice: genl_get_cmd returns the
// first match, so a second entry with the same number could not be reached.
int genl_validate_ops(const struct genl_family *family)
{
	const struct genl_ops *ops = family->ops;
	unsigned int n_ops = family->n_ops;
	if (WARN_ON(n_ops && !ops))
		return -EINVAL;
	for (unsigned int i = 0; i < n_ops; i++) {
		if (ops[i].dumpit == nullptr && ops[i].doit == nullptr)
			return -EINVAL;
		for (unsigned int j = i + 1; j < n_ops; j++)
			if (ops[i].cmd == ops[j].cmd)
				return -EINVAL;
	}
	return 0;
}

// Runs under both locks and after family->id is set, since the choice of fixed numbers depends on
// it. A family without groups leaves at once with its offset untouched.
int genl_validate_assign_mc_groups(struct genl_family *family)
{
	int n_groups = (int)family->n_mcgrps;
	int first_id;
	int err = 0;
	bool groups_allocated = false;

	if (!n_groups)
		return 0;

	// The fixed numbers are already marked in mc_group_start, so these branches neither search nor
	// set bits, and groups_allocated stays false so that a later failure does not free them.
	if (family->id == GENL_ID_CTRL) {
		BUG_ON(n_groups != 1);
		first_id = GENL_ID_CTRL;
	} else if (strcmp(family->name, "NET_DM") == 0) {
		BUG_ON(n_groups != 1);
		first_id = 1;
	} else if (family->id == GENL_ID_VFS_DQUOT) {
		BUG_ON(n_groups != 1);
		first_id = GENL_ID_VFS_DQUOT;
	} else if (family->id == GENL_ID_PMCRAID) {
		BUG_ON(n_groups != 1);
		first_id = GENL_ID_PMCRAID;
	} else {
		groups_allocated = true;
		first_id = (int)find_first_zero_bit(mc_groups, mc_groups_longs * BITS_PER_LONG);
	retry:
		// Grows by enough words for the whole request. With one 64-bit word, first_id 60 and 10
		// groups, 70 exceeds 64, so the map becomes two words, or 128 bits.
		if ((unsigned long)first_id + (unsigned long)n_groups > mc_groups_longs * BITS_PER_LONG) {
			unsigned long new_longs = mc_groups_longs + BITS_TO_LONGS((unsigned long)n_groups);
			size_t nlen = new_longs * sizeof(unsigned long);
			unsigned long *new_groups;
			if (mc_groups == &mc_group_start) {
				new_groups = (unsigned long *)kzalloc(nlen, GFP_KERNEL);
				if (!new_groups)
					return -ENOMEM;
				mc_groups = new_groups;
				*mc_groups = mc_group_start;
			} else {
				new_groups = (unsigned long *)krealloc(mc_groups, nlen, GFP_KERNEL);
				if (!new_groups)
					return -ENOMEM;
				mc_groups = new_groups;
				// krealloc leaves the added words undefined; without clearing them, random bits
				// would look like groups in use.
				for (unsigned long i = 0; i < BITS_TO_LONGS((unsigned long)n_groups); i++)
					mc_groups[mc_groups_longs + i] = 0;
			}
			mc_groups_longs = new_longs;
		}
		for (int i = first_id; i < first_id + n_groups; i++) {
			if (test_bit((unsigned int)i, mc_groups)) {
				// The run must be unbroken, so the search restarts at the next free bit after a
				// clash. With 0 to 4 and 16 to 18 taken, 12 groups first try 5 to 16, hit 16, and
				// settle on 19 to 30. The jump back repeats the size check for the new start.
				first_id = (int)find_next_zero_bit(mc_groups, mc_groups_longs * BITS_PER_LONG,
								   (unsigned long)i);
				goto retry;
			}
		}
		for (int i = first_id; i < first_id + n_groups; i++)
			__set_bit((unsigned int)i, mc_groups);
	}
	// The family counts its groups from 0; adding this offset gives the global number, so with
	// offset 19 its group 2 is 21.
	family->mcgrp_offset = (unsigned int)first_id;

	// Families after start-up: every generic socket must be able to address the new groups.
	if (!init_net.genl_sock)
		return 0;
	if (family->netnsok) {
		struct net *net;
		// One hold of the table lock covers the whole walk, which is why the variant without
		// locking is called. Nothing in this stretch may sleep.
		netlink_table_grab();
		rcu_read_lock();
		for_each_net_rcu(net) {
			err = __netlink_change_ngroups(net->genl_sock, (unsigned int)(mc_groups_longs * BITS_PER_LONG));
			if (err)
				break;
		}
		rcu_read_unlock();
		netlink_table_ungrab();
	} else {
		err = netlink_change_ngroups(init_net.genl_sock, (unsigned int)(mc_groups_longs * BITS_PER_LONG));
	}
	// Returns the bits to the map so that a failed registration does not use up numbers. A map
	// that has grown stays at its new size.
	if (groups_allocated && err) {
		for (int i = 0; i < (int)family->n_mcgrps; i++)
			__clear_bit(family->mcgrp_offset + (unsigned int)i, mc_groups);
	}
	return err;
}

void genl_unregister_mc_groups(const struct genl_family *family)
{
	struct net *net;
	// Members are removed before the bits are cleared. In the other order a new family could be
	// given a number that old subscribers still listen to.
	netlink_table_grab();
	rcu_read_lock();
	for_each_net_rcu(net) {
		for (unsigned int i = 0; i < family->n_mcgrps; i++)
			__netlink_clear_multicast_users(net->genl_sock, family->mcgrp_offset + i);
	}
	rcu_read_unlock();
	netlink_table_ungrab();
	for (unsigned int i = 0; i < family->n_mcgrps; i++) {
		unsigned int grp_id = family->mcgrp_offset + i;
		if (grp_id != 1)
			clear_bit(grp_id, mc_groups);
		genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, &family->mcgrps[i], (int)grp_id);
	}
}

} // namespace

// The mutex is not recursive. Handlers of families without parallel_ops already run under it and
// must not take it again.
void genl_lock(void) { mutex_lock(&genl_mutex); }
EXPORT_SYMBOL(genl_lock);
void genl_unlock(void) { mutex_unlock(&genl_mutex); }
EXPORT_SYMBOL(genl_unlock);

// The registry stores the pointer itself, so the structure must stay in place until it is
// unregistered. The id, attrbuf and mcgrp_offset are filled in here; the error labels undo the
// completed steps in reverse order.
int genl_register_family(struct genl_family *family)
{
	int err, i;
	int start = GENL_START_ALLOC, end = GENL_MAX_ID;

	err = genl_validate_ops(family);
	if (err)
		return err;
	for (unsigned int g = 0; g < family->n_mcgrps; g++) {
		const struct genl_multicast_group *grp = &family->mcgrps[g];
		// A group name must end within its array, because it is later written as a string
		// attribute and would otherwise be read past its end.
		if (WARN_ON(grp->name[0] == '\0') || WARN_ON(memchr(grp->name, '\0', GENL_NAMSIZ) == nullptr))
			return -EINVAL;
	}

	genl_lock_all();
	if (genl_family_find_byname(family->name)) {
		err = -EEXIST;
		goto errout_locked;
	}
	// Attribute numbers run from 0 to maxattr, hence the extra slot. One shared array is enough
	// when genl_mutex admits one request at a time; parallel families get an array for each
	// request.
	if (family->maxattr && !family->parallel_ops) {
		family->attrbuf = (struct nlattr **)kmalloc_array(family->maxattr + 1, sizeof(struct nlattr *),
								  GFP_KERNEL);
		if (family->attrbuf == nullptr) {
			err = -ENOMEM;
			goto errout_locked;
		}
	} else {
		family->attrbuf = nullptr;
	}

	// The controller and the families of fixed id take their own number.
	if (strcmp(family->name, "nlctrl") == 0) {
		start = end = GENL_ID_CTRL;
	} else if (strcmp(family->name, "pmcraid") == 0) {
		start = end = GENL_ID_PMCRAID;
	} else if (strcmp(family->name, "VFS_DQUOT") == 0) {
		start = end = GENL_ID_VFS_DQUOT;
	}
	// The upper bound is exclusive, so a fixed id of 16 is asked for as the range 16 to 17. The
	// cyclic search goes on from the last id given, so a freed number is not handed out again at
	// once.
	family->id = idr_alloc_cyclic(&genl_fam_idr, family, start, end + 1, GFP_KERNEL);
	if (family->id < 0) {
		err = family->id;
		goto errout_free;
	}

	err = genl_validate_assign_mc_groups(family);
	if (err)
		goto errout_remove;

	genl_unlock_all();

	// Announced only after the locks are released and the entry is complete, so a listener that
	// reacts by asking for the family can find it.
	genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
	for (i = 0; i < (int)family->n_mcgrps; i++)
		genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->mcgrps[i],
				(int)family->mcgrp_offset + i);
	return 0;

errout_remove:
	idr_remove(&genl_fam_idr, (unsigned long)family->id);
errout_free:
	kfree(family->attrbuf);
	family->attrbuf = nullptr;
errout_locked:
	genl_unlock_all();
	return err;
}
EXPORT_SYMBOL(genl_register_family);

int genl_unregister_family(const struct genl_family *family)
{
	genl_lock_all();
	// Comparing the pointer, not just testing for an entry, keeps a family that was never
	// registered from removing whichever family holds that id.
	if (genl_family_find_byid((unsigned int)family->id) != family) {
		genl_unlock_all();
		return -ENOENT;
	}
	genl_unregister_mc_groups(family);
	idr_remove(&genl_fam_idr, (unsigned long)family->id);
	up_write(&cb_lock);
	// Releasing sockets call the family's group hooks: wait until none is left.
	wait_event(genl_sk_destructing_waitq, atomic_read(&genl_sk_destructing_cnt) == 0);
	genl_unlock();
	kfree(family->attrbuf);
	// The entry is already gone from the registry, but the message is built from the family
	// structure, which the caller must therefore keep until this function returns.
	genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
	return 0;
}
EXPORT_SYMBOL(genl_unregister_family);

// The result points just past the generic header, where the family's own header or the first
// attribute goes. Null means the buffer had no room and nothing was added.
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, const struct genl_family *family, int flags, u8 cmd)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, family->id, (int)(GENL_HDRLEN + family->hdrsize), flags);
	if (nlh == nullptr)
		return nullptr;
	struct genlmsghdr *hdr = (struct genlmsghdr *)nlmsg_data(nlh);
	hdr->cmd = cmd;
	hdr->version = (u8)family->version;
	hdr->reserved = 0;
	return (char *)hdr + GENL_HDRLEN;
}
EXPORT_SYMBOL(genlmsg_put);

struct nlattr **genl_family_attrbuf(const struct genl_family *family)
{
	WARN_ON_ONCE(family->parallel_ops);
	return family->attrbuf;
}
EXPORT_SYMBOL(genl_family_attrbuf);

/* ---- the dispatcher ---- */

namespace {

// The three wrappers take genl_mutex around each callback of a family without parallel_ops. Later
// buffers are filled outside the dispatcher, where nobody holds it; the real operations travel in
// cb->data.
int genl_lock_start(struct netlink_callback *cb)
{
	const struct genl_ops *ops = (const struct genl_ops *)cb->data;
	int rc = 0;
	if (ops->start) {
		genl_lock();
		rc = ops->start(cb);
		genl_unlock();
	}
	return rc;
}

int genl_lock_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct genl_ops *ops = (const struct genl_ops *)cb->data;
	genl_lock();
	int rc = ops->dumpit(skb, cb);
	genl_unlock();
	return rc;
}

int genl_lock_done(struct netlink_callback *cb)
{
	const struct genl_ops *ops = (const struct genl_ops *)cb->data;
	int rc = 0;
	if (ops->done) {
		genl_lock();
		rc = ops->done(cb);
		genl_unlock();
	}
	return rc;
}

// The checks run from cheap to costly: namespace, length, command, permission, then attributes.
// For a family without parallel_ops the caller holds genl_mutex, and it is held again on return.
int genl_family_rcv_msg(const struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh,
			struct netlink_ext_ack *extack)
{
	const struct genl_ops *ops;
	struct net *net = sock_net(skb->sk);
	struct genl_info info;
	struct genlmsghdr *hdr = (struct genlmsghdr *)nlmsg_data(nlh);
	struct nlattr **attrbuf;
	int hdrlen, err;

	if (!family->netnsok && !net_eq(net, &init_net))
		return -ENOENT;
	hdrlen = (int)(GENL_HDRLEN + family->hdrsize);
	// Must come before hdr->cmd is read. With no family header the least length is 16 + 4 = 20
	// bytes; a family header of 8 bytes raises it to 28.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	ops = genl_get_cmd(hdr->cmd, family);
	if (ops == nullptr)
		return -EOPNOTSUPP;
	// The first flag demands the capability in the initial user namespace, the second only in the
	// one that owns this network namespace.
	if ((ops->flags & GENL_ADMIN_PERM) && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	if ((ops->flags & GENL_UNS_ADMIN_PERM) && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
		return -EPERM;

	// NLM_F_DUMP is made of two bits, and both must be set; a request carrying just one of them
	// goes on to doit.
	if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
		if (ops->dumpit == nullptr)
			return -EOPNOTSUPP;
		if (!(ops->validate & GENL_DONT_VALIDATE_DUMP)) {
			unsigned int validate = NL_VALIDATE_STRICT;
			if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
				return -EINVAL;
			if (ops->validate & GENL_DONT_VALIDATE_DUMP_STRICT)
				validate = NL_VALIDATE_LIBERAL;
			if (family->maxattr) {
				err = __nla_validate(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen),
						     (int)family->maxattr, family->policy, validate, extack);
				if (err)
					return err;
			}
		}
		if (!family->parallel_ops) {
			struct netlink_dump_control c = {
				.start = genl_lock_start,
				.dump = genl_lock_dumpit,
				.done = genl_lock_done,
				.data = (void *)ops,
				.module = family->module,
				.min_dump_alloc = 0,
			};
			// A long dump must not hold the mutex between buffers.
			genl_unlock();
			// genl_lock_start and genl_lock_dumpit take the mutex themselves, so calling this with
			// it held would deadlock. It is taken again because genl_rcv_msg will release it. A
			// started dump returns -EINTR, which netlink_rcv_skb takes as no acknowledgement.
			err = __netlink_dump_start(net->genl_sock, skb, nlh, &c);
			genl_lock();
		} else {
			struct netlink_dump_control c = {
				.start = ops->start,
				.dump = ops->dumpit,
				.done = ops->done,
				.data = nullptr,
				.module = family->module,
				.min_dump_alloc = 0,
			};
			err = __netlink_dump_start(net->genl_sock, skb, nlh, &c);
		}
		return err;
	}

	if (ops->doit == nullptr)
		return -EOPNOTSUPP;

	// Parallel requests would overwrite each other's results in a shared array, so each allocates
	// its own and frees it at the end.
	if (family->maxattr && family->parallel_ops) {
		attrbuf = (struct nlattr **)kmalloc_array(family->maxattr + 1, sizeof(struct nlattr *), GFP_KERNEL);
		if (attrbuf == nullptr)
			return -ENOMEM;
	} else {
		attrbuf = family->attrbuf;
	}
	// A family with maxattr 0 has no array: its attributes are not parsed, and the handler finds
	// info.attrs null.
	if (attrbuf) {
		unsigned int validate = (ops->validate & GENL_DONT_VALIDATE_STRICT) ? NL_VALIDATE_LIBERAL
										   : NL_VALIDATE_STRICT;
		err = __nla_parse(attrbuf, (int)family->maxattr, nlmsg_attrdata(nlh, hdrlen),
				  nlmsg_attrlen(nlh, hdrlen), family->policy, validate, extack);
		if (err < 0)
			goto out;
	}

	// info lives on this stack, and attrs may be the shared array, so a handler must not keep
	// either beyond its return.
	info.snd_seq = nlh->nlmsg_seq;
	info.snd_portid = NETLINK_CB(skb).portid;
	info.nlhdr = nlh;
	info.genlhdr = (struct genlmsghdr *)nlmsg_data(nlh);
	info.userhdr = (char *)nlmsg_data(nlh) + GENL_HDRLEN;
	info.attrs = attrbuf;
	info._net = net;
	info.extack = extack;
	memset(&info.user_ptr, 0, sizeof(info.user_ptr));

	if (family->pre_doit) {
		// A failing pre_doit skips both doit and post_doit, so it has to undo its own work. Once
		// it succeeds, post_doit runs even if doit fails.
		err = family->pre_doit(ops, skb, &info);
		if (err)
			goto out;
	}
	err = ops->doit(skb, &info);
	if (family->post_doit)
		family->post_doit(ops, skb, &info);
out:
	if (family->parallel_ops)
		kfree(attrbuf);
	return err;
}

// The message type is the family id. The family stays registered during the call because genl_rcv
// holds cb_lock for reading.
int genl_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	const struct genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
	if (family == nullptr)
		return -ENOENT;
	if (!family->parallel_ops)
		genl_lock();
	int err = genl_family_rcv_msg(family, skb, nlh, extack);
	if (!family->parallel_ops)
		genl_unlock();
	return err;
}

void genl_rcv(struct sk_buff *skb)
{
	down_read(&cb_lock);
	netlink_rcv_skb(skb, &genl_rcv_msg);
	up_read(&cb_lock);
}

/* ---- the controller ---- */

} // namespace

extern struct genl_family genl_ctrl;

namespace {

// Group description number `nr` of a groups nest: its global number and name.
int ctrl_put_group(struct sk_buff *skb, int nr, u32 grp_id, const char *name)
{
	// On failure the nest is left open; the callers then cancel the whole message, which removes
	// the half-written part as well.
	struct nlattr *nest = nla_nest_start_noflag(skb, nr);
	if (nest == nullptr)
		return -EMSGSIZE;
	if (nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp_id) || nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, name))
		return -EMSGSIZE;
	nla_nest_end(skb, nest);
	return 0;
}

// Writes one complete message or nothing: when an attribute does not fit, everything from the
// header on is cut off again. A dump relies on this to send the messages already in the buffer.
int ctrl_fill_info(const struct genl_family *family, u32 portid, u32 seq, u32 flags, struct sk_buff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, (int)flags, cmd);
	if (hdr == nullptr)
		return -1;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) ||
	    nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
	    nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
	    nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
		goto nla_put_failure;

	if (family->n_ops) {
		struct nlattr *nla_ops = nla_nest_start_noflag(skb, CTRL_ATTR_OPS);
		if (nla_ops == nullptr)
			goto nla_put_failure;
		for (unsigned int i = 0; i < family->n_ops; i++) {
			const struct genl_ops *ops = &family->ops[i];
			// The capability bits are worked out from the operation here and added to a copy, so
			// the family's table stays unchanged.
			u32 op_flags = ops->flags;
			if (ops->dumpit)
				op_flags |= GENL_CMD_CAP_DUMP;
			if (ops->doit)
				op_flags |= GENL_CMD_CAP_DO;
			if (family->policy)
				op_flags |= GENL_CMD_CAP_HASPOL;
			// Entries in the list are numbered from 1: operation 0 becomes nest 1.
			struct nlattr *nest = nla_nest_start_noflag(skb, (int)i + 1);
			if (nest == nullptr)
				goto nla_put_failure;
			if (nla_put_u32(skb, CTRL_ATTR_OP_ID, ops->cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, nla_ops);
	}

	if (family->n_mcgrps) {
		struct nlattr *nla_grps = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
		if (nla_grps == nullptr)
			goto nla_put_failure;
		for (unsigned int i = 0; i < family->n_mcgrps; i++)
			if (ctrl_put_group(skb, (int)i + 1, family->mcgrp_offset + i, family->mcgrps[i].name))
				goto nla_put_failure;
		nla_nest_end(skb, nla_grps);
	}
	genlmsg_end(skb, hdr);
	return 0;

nla_put_failure:
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

int ctrl_fill_mcgrp_info(const struct genl_family *family, const struct genl_multicast_group *grp, int grp_id,
			 u32 portid, u32 seq, u32 flags, struct sk_buff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, (int)flags, cmd);
	if (hdr == nullptr)
		return -1;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id))
		goto nla_put_failure;
	{
		struct nlattr *nla_grps = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
		if (nla_grps == nullptr)
			goto nla_put_failure;
		if (ctrl_put_group(skb, 1, (u32)grp_id, grp->name))
			goto nla_put_failure;
		nla_nest_end(skb, nla_grps);
	}
	genlmsg_end(skb, hdr);
	return 0;
nla_put_failure:
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

// Runs under genl_mutex through genl_lock_dumpit, which keeps the registry still for one buffer
// but not between two. args[0] counts the families already sent, leaving out those not visible in
// this namespace.
int ctrl_dumpfamily(struct sk_buff *skb, struct netlink_callback *cb)
{
	int n = 0;
	struct genl_family *rt;
	struct net *net = sock_net(skb->sk);
	int fams_to_skip = (int)cb->args[0];
	for (int id = 0; (rt = (struct genl_family *)idr_get_next(&genl_fam_idr, &id)) != nullptr; id++) {
		if (!rt->netnsok && !net_eq(net, &init_net))
			continue;
		if (n++ < fams_to_skip)
			continue;
		if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
				   CTRL_CMD_NEWFAMILY) < 0) {
			// The family that did not fit is taken off the count and comes first next time. Say 5
			// were sent before and 3 more fit: the next try raises n to 9, this brings it back to
			// 8, and the next call skips 8.
			n--;
			break;
		}
	}
	cb->args[0] = n;
	// A positive length asks for another call; once no family is left the buffer stays empty and
	// the 0 ends the dump.
	return (int)skb->len;
}

// Failures are ERR_PTR values, so callers test with IS_ERR and not for null. On success the caller
// owns the buffer.
struct sk_buff *ctrl_build_family_msg(const struct genl_family *family, u32 portid, int seq, u8 cmd)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (skb == nullptr)
		return (struct sk_buff *)ERR_PTR(-ENOBUFS);
	int err = ctrl_fill_info(family, portid, (u32)seq, 0, skb, cmd);
	if (err < 0) {
		nlmsg_free(skb);
		return (struct sk_buff *)ERR_PTR(err);
	}
	return skb;
}

struct sk_buff *ctrl_build_mcgrp_msg(const struct genl_family *family, const struct genl_multicast_group *grp,
				     int grp_id, u32 portid, int seq, u8 cmd)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (skb == nullptr)
		return (struct sk_buff *)ERR_PTR(-ENOBUFS);
	int err = ctrl_fill_mcgrp_info(family, grp, grp_id, portid, (u32)seq, 0, skb, cmd);
	if (err < 0) {
		nlmsg_free(skb);
		return (struct sk_buff *)ERR_PTR(err);
	}
	return skb;
}

// By attribute number: CTRL_ATTR_FAMILY_ID and CTRL_ATTR_FAMILY_NAME are checked.
const struct nla_policy ctrl_policy_family[CTRL_ATTR_MAX + 1] = {
	{},
	{.type = NLA_U16},
	{.type = NLA_NUL_STRING, .validation_type = 0, .len = GENL_NAMSIZ - 1},
};

int ctrl_getfamily(struct sk_buff *skb, struct genl_info *info)
{
	struct sk_buff *msg;
	const struct genl_family *res = nullptr;
	int err = -EINVAL;

	if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
		u16 id = *(u16 *)nla_data(info->attrs[CTRL_ATTR_FAMILY_ID]);
		res = genl_family_find_byid(id);
		err = -ENOENT;
	}
	// If both attributes are given, the name decides, since it replaces whatever the id found.
	if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
		char *name = (char *)nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]);
		res = genl_family_find_byname(name);
		if (res == nullptr) {
			// A module may provide it: ask with both locks let go.
			genl_unlock();
			// A module loaded here registers its family, which needs both locks, so keeping either
			// would deadlock. Meanwhile another request may refill the shared attribute array;
			// name points into the message itself and stays valid, but info->attrs should not be
			// read after this. The lookup is repeated because the registry may have changed.
			up_read(&cb_lock);
			request_module("net-pf-%d-proto-%d-family-%s", PF_NETLINK, NETLINK_GENERIC, name);
			down_read(&cb_lock);
			genl_lock();
			res = genl_family_find_byname(name);
		}
		err = -ENOENT;
	}
	if (res == nullptr)
		return err;
	// A family limited to the initial namespace is reported elsewhere as if it did not exist.
	if (!res->netnsok && !net_eq(genl_info_net(info), &init_net))
		return -ENOENT;
	msg = ctrl_build_family_msg(res, info->snd_portid, (int)info->snd_seq, CTRL_CMD_NEWFAMILY);
	if (IS_ERR(msg))
		return (int)PTR_ERR(msg);
	return genlmsg_reply(msg, info);
}

int genl_ctrl_event(int event, const struct genl_family *family, const struct genl_multicast_group *grp,
		    int grp_id)
{
	struct sk_buff *msg;
	// Before the initial namespace has its socket there can be no listeners, so early
	// registrations pass quietly.
	if (!init_net.genl_sock)
		return 0;
	switch (event) {
	case CTRL_CMD_NEWFAMILY:
	case CTRL_CMD_DELFAMILY:
		WARN_ON(grp);
		msg = ctrl_build_family_msg(family, 0, 0, (u8)event);
		break;
	case CTRL_CMD_NEWMCAST_GRP:
	case CTRL_CMD_DELMCAST_GRP:
		BUG_ON(!grp);
		msg = ctrl_build_mcgrp_msg(family, grp, grp_id, 0, 0, (u8)event);
		break;
	default:
		return -EINVAL;
	}
	if (IS_ERR(msg))
		return (int)PTR_ERR(msg);
	if (!family->netnsok) {
		genlmsg_multicast_netns(&genl_ctrl, &init_net, msg, 0, 0, GFP_KERNEL);
	} else {
		// The walk over all namespaces needs the RCU read lock, under which sleeping is not
		// allowed, hence GFP_ATOMIC in place of GFP_KERNEL.
		rcu_read_lock();
		genlmsg_multicast_allns(&genl_ctrl, msg, 0, 0, GFP_ATOMIC);
		rcu_read_unlock();
	}
	return 0;
}

const struct genl_ops genl_ctrl_ops[] = {
	{
		.doit = ctrl_getfamily,
		.start = nullptr,
		.dumpit = ctrl_dumpfamily,
		.done = nullptr,
		.cmd = CTRL_CMD_GETFAMILY,
		.internal_flags = 0,
		.flags = 0,
		.validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP,
	},
};

const struct genl_multicast_group genl_ctrl_groups[] = {
	{"notify"},
};

} // namespace

// The id of 0 is only a start value: registration recognises the name "nlctrl" and assigns
// GENL_ID_CTRL. Without parallel_ops, its handlers run under genl_mutex, as ctrl_getfamily expects
// when it releases that lock.
struct genl_family genl_ctrl = {
	.id = 0,
	.hdrsize = 0,
	.name = "nlctrl",
	.version = 0x2,
	.maxattr = CTRL_ATTR_MAX,
	.netnsok = true,
	.parallel_ops = false,
	.policy = ctrl_policy_family,
	.pre_doit = nullptr,
	.post_doit = nullptr,
	.attrbuf = nullptr,
	.ops = genl_ctrl_ops,
	.mcgrps = genl_ctrl_groups,
	.n_ops = ARRAY_SIZE(genl_ctrl_ops),
	.n_mcgrps = ARRAY_SIZE(genl_ctrl_groups),
	.mcgrp_offset = 0,
	.module = nullptr,
};

namespace {

int genl_pernet_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.input = genl_rcv;
	cfg.flags = NL_CFG_F_NONROOT_RECV;
	net->genl_sock = netlink_kernel_create(net, NETLINK_GENERIC, &cfg);
	// The system cannot go on without the socket of the initial namespace; for any other, the
	// failure is returned and only that namespace is affected.
	if (!net->genl_sock && net_eq(net, &init_net))
		panic("GENL: Cannot initialize generic netlink\n");
	if (!net->genl_sock)
		return -ENOMEM;
	return 0;
}

void genl_pernet_exit(struct net *net)
{
	netlink_kernel_release(net->genl_sock);
	net->genl_sock = nullptr;
}

struct pernet_operations genl_pernet_ops = {
	.init = genl_pernet_init,
	.exit = genl_pernet_exit,
};

} // namespace

int genlmsg_multicast_allns(const struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group,
			    gfp_t flags)
{
	if (WARN_ON_ONCE(group >= family->n_mcgrps))
		return -EINVAL;
	group = family->mcgrp_offset + group;

	struct sk_buff *tmp;
	struct net *net, *prev = nullptr;
	bool delivered = false;
	int err;
	// Sending lags one namespace behind the walk, so the last one gets the original buffer and
	// needs no clone: three namespaces take two clones. The caller must hold the RCU read lock.
	for_each_net_rcu(net) {
		if (prev) {
			tmp = skb_clone(skb, flags);
			if (!tmp) {
				err = -ENOMEM;
				goto error;
			}
			err = nlmsg_multicast(prev->genl_sock, tmp, portid, group, flags);
			if (!err)
				delivered = true;
			else if (err != -ESRCH)
				goto error;
		}
		prev = net;
	}
	// This send consumes the original, so its error returns directly, while a failure inside the
	// loop still has to free it. A namespace without listeners is no failure; -ESRCH is returned
	// only if nobody anywhere received the message.
	err = nlmsg_multicast(prev->genl_sock, skb, portid, group, flags);
	if (!err)
		delivered = true;
	else if (err != -ESRCH)
		return err;
	return delivered ? 0 : -ESRCH;
error:
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(genlmsg_multicast_allns);

void genl_notify(const struct genl_family *family, struct sk_buff *skb, struct genl_info *info, u32 group,
		 gfp_t flags)
{
	struct net *net = genl_info_net(info);
	struct sock *sk = net->genl_sock;
	// The requester gets its own copy only if it set NLM_F_ECHO; with no request header there is
	// no one to report to.
	int report = info->nlhdr ? info->nlhdr->nlmsg_flags & NLM_F_ECHO : 0;
	if (WARN_ON_ONCE(group >= family->n_mcgrps))
		return;
	group = family->mcgrp_offset + group;
	nlmsg_notify(sk, skb, info->snd_portid, group, report, flags);
}
EXPORT_SYMBOL(genl_notify);

// The controller is registered before any generic socket exists, so its group setup ends early and
// no event is sent. Registering the namespace operations then creates the sockets. A failure of
// either step halts the system, which is why no return follows the panic.
int genl_setup(void)
{
	int err = genl_register_family(&genl_ctrl);
	if (err < 0)
		goto problem;
	err = register_pernet_subsys(&genl_pernet_ops);
	if (err)
		goto problem;
	return 0;
problem:
	panic("GENL: Cannot register controller: %d\n", err);
}
