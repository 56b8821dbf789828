// The permission each netlink request needs, by socket class and message type: reading
// state needs "nlmsg_read", changing or deleting it "nlmsg_write", and the audit protocol
// has its own relay, privileged-read and terminal-audit permissions. The route table is
// the one the policy loader adjusts after every load.
#include "net_hooks.h"
#include "objsec.h"

#include <ombri/errno.h>
#include <uapi/ombri/audit.h>
#include <uapi/ombri/rtnetlink.h>
#include <uapi/ombri/sock_diag.h>
#include <uapi/ombri/xfrm.h>

namespace {

// Lookups choose a table by socket class and scan it for the message type, handing back the
// permission stored in the matching row. Audit user messages are the exception: they are
// recognised by number range before the table is consulted. The route table is the only writable
// one, and its link and neighbour rows are rewritten in place when the policy's settings are
// applied. Lookups take no lock against that rewrite.
struct nlmsg_perm {
	u16 nlmsg_type;
	u32 perm;
};

#define RT_READ NETLINK_ROUTE_SOCKET__NLMSG_READ
#define RT_WRITE NETLINK_ROUTE_SOCKET__NLMSG_WRITE

// Not const, because seombri_nlmsg_route_adjust changes three of the rows. A type missing here
// makes the lookup fail with -EINVAL, so a new route message needs a row. The name alone does not
// settle the permission: RTM_NEWSTATS and RTM_NEWCACHEREPORT need only read.
struct nlmsg_perm nlmsg_route_perms[] = {
	{RTM_NEWLINK, RT_WRITE},       {RTM_DELLINK, RT_WRITE},	       {RTM_GETLINK, RT_READ},
	{RTM_SETLINK, RT_WRITE},       {RTM_NEWADDR, RT_WRITE},	       {RTM_DELADDR, RT_WRITE},
	{RTM_GETADDR, RT_READ},	       {RTM_NEWROUTE, RT_WRITE},       {RTM_DELROUTE, RT_WRITE},
	{RTM_GETROUTE, RT_READ},       {RTM_NEWNEIGH, RT_WRITE},       {RTM_DELNEIGH, RT_WRITE},
	{RTM_GETNEIGH, RT_READ},       {RTM_NEWRULE, RT_WRITE},	       {RTM_DELRULE, RT_WRITE},
	{RTM_GETRULE, RT_READ},	       {RTM_NEWQDISC, RT_WRITE},       {RTM_DELQDISC, RT_WRITE},
	{RTM_GETQDISC, RT_READ},       {RTM_NEWTCLASS, RT_WRITE},      {RTM_DELTCLASS, RT_WRITE},
	{RTM_GETTCLASS, RT_READ},      {RTM_NEWTFILTER, RT_WRITE},     {RTM_DELTFILTER, RT_WRITE},
	{RTM_GETTFILTER, RT_READ},     {RTM_NEWACTION, RT_WRITE},      {RTM_DELACTION, RT_WRITE},
	{RTM_GETACTION, RT_READ},      {RTM_NEWPREFIX, RT_WRITE},      {RTM_GETMULTICAST, RT_READ},
	{RTM_GETANYCAST, RT_READ},     {RTM_GETNEIGHTBL, RT_READ},     {RTM_SETNEIGHTBL, RT_WRITE},
	{RTM_NEWADDRLABEL, RT_WRITE},  {RTM_DELADDRLABEL, RT_WRITE},   {RTM_GETADDRLABEL, RT_READ},
	{RTM_GETDCB, RT_READ},	       {RTM_SETDCB, RT_WRITE},	       {RTM_NEWNETCONF, RT_WRITE},
	{RTM_DELNETCONF, RT_WRITE},    {RTM_GETNETCONF, RT_READ},      {RTM_NEWMDB, RT_WRITE},
	{RTM_DELMDB, RT_WRITE},	       {RTM_GETMDB, RT_READ},	       {RTM_NEWNSID, RT_WRITE},
	// Deleting a namespace id changes state like every other delete.
	{RTM_DELNSID, RT_WRITE},       {RTM_GETNSID, RT_READ},	       {RTM_NEWSTATS, RT_READ},
	{RTM_GETSTATS, RT_READ},       {RTM_NEWCACHEREPORT, RT_READ},  {RTM_NEWCHAIN, RT_WRITE},
	{RTM_DELCHAIN, RT_WRITE},      {RTM_GETCHAIN, RT_READ},	       {RTM_NEWNEXTHOP, RT_WRITE},
	{RTM_DELNEXTHOP, RT_WRITE},    {RTM_GETNEXTHOP, RT_READ},
};
// Adding or removing a row stops the build until this count is changed too.
static_assert(sizeof(nlmsg_route_perms) / sizeof(nlmsg_route_perms[0]) == 56, "56 route messages");

// The three query messages need read; SOCK_DESTROY, which closes another socket, needs write.
const struct nlmsg_perm nlmsg_tcpdiag_perms[] = {
	{TCPDIAG_GETSOCK, NETLINK_TCPDIAG_SOCKET__NLMSG_READ},
	{DCCPDIAG_GETSOCK, NETLINK_TCPDIAG_SOCKET__NLMSG_READ},
	{SOCK_DIAG_BY_FAMILY, NETLINK_TCPDIAG_SOCKET__NLMSG_READ},
	{SOCK_DESTROY, NETLINK_TCPDIAG_SOCKET__NLMSG_WRITE},
};

#define XF_READ NETLINK_XFRM_SOCKET__NLMSG_READ
#define XF_WRITE NETLINK_XFRM_SOCKET__NLMSG_WRITE

const struct nlmsg_perm nlmsg_xfrm_perms[] = {
	{XFRM_MSG_NEWSA, XF_WRITE},	  {XFRM_MSG_DELSA, XF_WRITE},	     {XFRM_MSG_GETSA, XF_READ},
	{XFRM_MSG_NEWPOLICY, XF_WRITE},	  {XFRM_MSG_DELPOLICY, XF_WRITE},    {XFRM_MSG_GETPOLICY, XF_READ},
	{XFRM_MSG_ALLOCSPI, XF_WRITE},	  {XFRM_MSG_ACQUIRE, XF_WRITE},	     {XFRM_MSG_EXPIRE, XF_WRITE},
	{XFRM_MSG_UPDPOLICY, XF_WRITE},	  {XFRM_MSG_UPDSA, XF_WRITE},	     {XFRM_MSG_POLEXPIRE, XF_WRITE},
	{XFRM_MSG_FLUSHSA, XF_WRITE},	  {XFRM_MSG_FLUSHPOLICY, XF_WRITE},  {XFRM_MSG_NEWAE, XF_WRITE},
	{XFRM_MSG_GETAE, XF_READ},	  {XFRM_MSG_REPORT, XF_READ},	     {XFRM_MSG_MIGRATE, XF_WRITE},
	{XFRM_MSG_NEWSADINFO, XF_READ},	  {XFRM_MSG_GETSADINFO, XF_READ},    {XFRM_MSG_NEWSPDINFO, XF_WRITE},
	{XFRM_MSG_GETSPDINFO, XF_READ},	  {XFRM_MSG_MAPPING, XF_READ},
};
static_assert(sizeof(nlmsg_xfrm_perms) / sizeof(nlmsg_xfrm_perms[0]) == 23, "23 transform messages");

// Listing rules takes the privileged read, while fetching status or features takes the plain one.
// Setting terminal auditing has its own permission, so a policy can grant it apart from other
// audit changes.
const struct nlmsg_perm nlmsg_audit_perms[] = {
	{AUDIT_GET, NETLINK_AUDIT_SOCKET__NLMSG_READ},
	{AUDIT_SET, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},
	{AUDIT_LIST, NETLINK_AUDIT_SOCKET__NLMSG_READPRIV},
	{AUDIT_ADD, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},
	{AUDIT_DEL, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},
	{AUDIT_LIST_RULES, NETLINK_AUDIT_SOCKET__NLMSG_READPRIV},
	{AUDIT_ADD_RULE, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},
	{AUDIT_DEL_RULE, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},
	{AUDIT_USER, NETLINK_AUDIT_SOCKET__NLMSG_RELAY},
	{AUDIT_SIGNAL_INFO, NETLINK_AUDIT_SOCKET__NLMSG_READ},
	{AUDIT_TRIM, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},
	{AUDIT_MAKE_EQUIV, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},
	{AUDIT_TTY_GET, NETLINK_AUDIT_SOCKET__NLMSG_READ},
	{AUDIT_TTY_SET, NETLINK_AUDIT_SOCKET__NLMSG_TTY_AUDIT},
	{AUDIT_GET_FEATURE, NETLINK_AUDIT_SOCKET__NLMSG_READ},
	{AUDIT_SET_FEATURE, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},
};

// N is deduced from the array, so each table is scanned to its exact end without a terminating
// row. On a miss *perm is left untouched, and the caller must not use it.
template <size_t N>
int nlmsg_perm_find(const struct nlmsg_perm (&tab)[N], u16 nlmsg_type, u32 *perm)
{
	for (const struct nlmsg_perm &e : tab) {
		if (e.nlmsg_type == nlmsg_type) {
			*perm = e.perm;
			return 0;
		}
	}
	return -EINVAL;
}

// A type without a row changes nothing and reports nothing. WRITE_ONCE keeps the store a single
// access, since lookups may be scanning the table at the same moment.
void nlmsg_route_set(u16 nlmsg_type, u32 perm)
{
	for (struct nlmsg_perm &e : nlmsg_route_perms)
		if (e.nlmsg_type == nlmsg_type)
			WRITE_ONCE(e.perm, perm);
}

} // namespace

int seombri_nlmsg_lookup(u16 sclass, u16 nlmsg_type, u32 *perm)
{
	switch (sclass) {
	case SECCLASS_NETLINK_ROUTE_SOCKET:
		return nlmsg_perm_find(nlmsg_route_perms, nlmsg_type, perm);
	case SECCLASS_NETLINK_TCPDIAG_SOCKET:
		return nlmsg_perm_find(nlmsg_tcpdiag_perms, nlmsg_type, perm);
	case SECCLASS_NETLINK_XFRM_SOCKET:
		return nlmsg_perm_find(nlmsg_xfrm_perms, nlmsg_type, perm);
	case SECCLASS_NETLINK_AUDIT_SOCKET:
		// Both ranges are inclusive. A type inside either one needs the relay permission without a
		// row of its own, just as AUDIT_USER does through the table; the remaining types fall
		// through to the search.
		if ((nlmsg_type >= AUDIT_FIRST_USER_MSG && nlmsg_type <= AUDIT_LAST_USER_MSG) ||
		    (nlmsg_type >= AUDIT_FIRST_USER_MSG2 && nlmsg_type <= AUDIT_LAST_USER_MSG2)) {
			*perm = NETLINK_AUDIT_SOCKET__NLMSG_RELAY;
			return 0;
		}
		return nlmsg_perm_find(nlmsg_audit_perms, nlmsg_type, perm);
	}
	// No other class has messages user space sends that are checked.
	return -ENOENT;
}

// Both settings are written on every call, including when they are false, so nothing lingers from
// the policy before. If one load passes route_ext true and the next false, RTM_GETLINK goes to
// NLMSG_READPRIV and then back to NLMSG_READ.
void seombri_nlmsg_route_adjust(bool route_ext, bool getneigh_ext)
{
	nlmsg_route_set(RTM_GETLINK, route_ext ? NETLINK_ROUTE_SOCKET__NLMSG_READPRIV : RT_READ);
	// One value serves both neighbour requests, so reading single entries and reading the table
	// parameters always need the same permission after an adjustment.
	u32 neigh = getneigh_ext ? NETLINK_ROUTE_SOCKET__NLMSG_GETNEIGH : RT_READ;
	nlmsg_route_set(RTM_GETNEIGH, neigh);
	nlmsg_route_set(RTM_GETNEIGHTBL, neigh);
}
