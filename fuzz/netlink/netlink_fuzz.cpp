// Datagrams of netlink messages as programs send them: any lengths, flags, types, nested
// attributes and dump requests, to the generic protocol (the controller and two families
// of nested policies, one serialised, one parallel), to the uevent socket's relay, to
// the namespace-id handlers behind a routing socket and to the socket-diagnostics
// dispatcher (no family handler is registered). The first byte chooses the protocol
// and the socket's options. Every reply is a well-formed message; an error reply quotes
// bytes of the request and nothing else, and an offset it gives points inside the request;
// no dump is left running once the replies are read; nothing the input made stays
// allocated.
#include <cstring>
#include <vector>

#include "../../net/netlink/tests/netlink_fixture.h"
#include "fuzz_kernel.h"
#include "netlink_exchange.h"

#include <ombri/errno.h>
#include <ombri/genetlink.h>
#include <ombri/netns_ids.h>
#include <ombri/rtnetlink.h>
#include <ombri/workqueue.h>

#include "../../net/netlink/af_netlink.h"

namespace {

enum { FA_UNSPEC, FA_U32, FA_NEST, FA_NAME, FA_LIST, FA_MAX = FA_LIST };
enum { FN_UNSPEC, FN_TAG, FN_VALUE, FN_DEEP, FN_MAX = FN_DEEP };

const struct nla_policy deep_policy[FN_MAX + 1] = {
	{}, {.type = NLA_NUL_STRING, .validation_type = 0, .len = 8}, {.type = NLA_U16}, {.type = NLA_U32},
};
const struct nla_policy nest_policy[FN_MAX + 1] = {
	{}, {.type = NLA_NUL_STRING, .validation_type = 0, .len = 8}, {.type = NLA_U16}, NLA_POLICY_NESTED(FN_MAX, deep_policy),
};
const struct nla_policy fam_policy[FA_MAX + 1] = {
	{}, {.type = NLA_U32}, NLA_POLICY_NESTED(FN_MAX, nest_policy), {.type = NLA_NUL_STRING, .validation_type = 0, .len = 15},
	{NLA_NESTED_ARRAY, 0, FN_MAX, {nest_policy}},
};

// Echoes what it parsed: the number and the name, and the nest's tag.
int echo_doit(struct sk_buff *skb, struct genl_info *info);
// Fails with the nest marked as the bad attribute.
int fail_doit(struct sk_buff *skb, struct genl_info *info)
{
	if (info->attrs[FA_NEST])
		NL_SET_ERR_MSG_ATTR(info->extack, info->attrs[FA_NEST], "the nest is not wanted");
	return -EDOM;
}
// As many messages as the request's number says (at most 300), one per call.
int count_dumpit(struct sk_buff *skb, struct netlink_callback *cb);

const struct genl_ops fuzz_ops[] = {
	{echo_doit, nullptr, count_dumpit, nullptr, 1, 0, 0, 0},
	{fail_doit, nullptr, nullptr, nullptr, 2, 0, 0, GENL_DONT_VALIDATE_STRICT},
	{echo_doit, nullptr, count_dumpit, nullptr, 3, 0, GENL_ADMIN_PERM, GENL_DONT_VALIDATE_DUMP_STRICT},
};
const struct genl_multicast_group fuzz_groups[] = {{"events"}};

struct genl_family serial_family, parallel_family;

struct genl_family make_family(const char *name, bool parallel)
{
	struct genl_family f = {};
	snprintf(f.name, sizeof(f.name), "%s", name);
	f.hdrsize = 4;
	f.version = 1;
	f.maxattr = FA_MAX;
	f.netnsok = true;
	f.parallel_ops = parallel;
	f.policy = fam_policy;
	f.ops = fuzz_ops;
	f.n_ops = ARRAY_SIZE(fuzz_ops);
	f.mcgrps = fuzz_groups;
	f.n_mcgrps = 1;
	return f;
}

const struct genl_family *family_of(struct genl_info *info)
{
	return info->nlhdr->nlmsg_type == serial_family.id ? &serial_family : &parallel_family;
}

int echo_doit(struct sk_buff *skb, struct genl_info *info)
{
	struct sk_buff *msg = genlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	void *hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, family_of(info), 0, 1);
	if (!hdr) {
		nlmsg_free(msg);
		return -EMSGSIZE;
	}
	memset(hdr, 0, 4);
	if (info->attrs[FA_U32])
		nla_put_u32(msg, FA_U32, *(u32 *)nla_data(info->attrs[FA_U32]));
	if (info->attrs[FA_NAME])
		nla_put_string(msg, FA_NAME, (const char *)nla_data(info->attrs[FA_NAME]));
	if (info->attrs[FA_NEST]) {
		struct nlattr *tb[FN_MAX + 1];
		if (!nla_parse_nested_deprecated(tb, FN_MAX, info->attrs[FA_NEST], nest_policy, info->extack) &&
		    tb[FN_TAG])
			nla_put_string(msg, FN_TAG, (const char *)nla_data(tb[FN_TAG]));
	}
	genlmsg_end(msg, hdr);
	return genlmsg_reply(msg, info);
}

int count_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlattr *n = nla_find(nlmsg_attrdata(cb->nlh, GENL_HDRLEN + 4), nlmsg_attrlen(cb->nlh, GENL_HDRLEN + 4),
					  FA_U32);
	long want = n && nla_len(n) >= 4 ? *(u32 *)nla_data(n) % 300 : 3;
	const struct genl_family *fam = cb->nlh->nlmsg_type == serial_family.id ? &serial_family : &parallel_family;
	if (cb->args[0] >= want)
		return 0;
	void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, fam, NLM_F_MULTI, 1);
	if (!hdr)
		return (int)skb->len;
	memset(hdr, 0, 4);
	nla_put_u32(skb, FA_U32, (u32)cb->args[0]);
	genlmsg_end(skb, hdr);
	cb->args[0]++;
	return (int)skb->len;
}

// Whether `needle` occurs in `hay`.
bool contains(const std::vector<u8> &hay, const u8 *needle, size_t n)
{
	if (n > hay.size())
		return false;
	for (size_t i = 0; i + n <= hay.size(); i++)
		if (!memcmp(hay.data() + i, needle, n))
			return true;
	return false;
}

void check_reply(const std::vector<u8> &request, const u8 *d, size_t len)
{
	size_t off = 0;
	while (off < len) {
		FUZZ_CHECK_MSG(len - off >= 16, "a fragment of %zu bytes", len - off);
		struct nlmsghdr h;
		memcpy(&h, d + off, 16);
		FUZZ_CHECK_MSG(h.nlmsg_len >= 16 && h.nlmsg_len <= len - off, "message length %u of %zu", h.nlmsg_len,
			       len - off);
		const u8 *p = d + off + 16;
		size_t plen = h.nlmsg_len - 16;
		if (h.nlmsg_type == NLMSG_ERROR) {
			FUZZ_CHECK(plen >= 20);
			struct nlmsghdr q;
			memcpy(&q, p + 4, 16);
			size_t quoted = (h.nlmsg_flags & NLM_F_CAPPED) ? 16 : q.nlmsg_len;
			FUZZ_CHECK_MSG(quoted >= 16 && 4 + quoted <= plen, "quotes %zu of %zu", quoted, plen);
			// The quote is the request's own bytes.
			FUZZ_CHECK(contains(request, p + 4, quoted));
			if (h.nlmsg_flags & NLM_F_ACK_TLVS) {
				size_t at = NLMSG_ALIGN(4 + quoted);
				while (at + 4 <= plen) {
					u16 alen, atype;
					memcpy(&alen, p + at, 2);
					memcpy(&atype, p + at + 2, 2);
					FUZZ_CHECK(alen >= 4 && at + alen <= plen);
					if (atype == NLMSGERR_ATTR_OFFS) {
						u32 o;
						memcpy(&o, p + at + 4, 4);
						FUZZ_CHECK_MSG(o < q.nlmsg_len, "offset %u past a request of %u", o, q.nlmsg_len);
					}
					if (atype == NLMSGERR_ATTR_MSG)
						FUZZ_CHECK(alen > 4 && p[at + alen - 1] == 0);
					at += NLA_ALIGN(alen);
				}
			}
		}
		off += NLMSG_ALIGN(h.nlmsg_len);
		if (off > len)
			off = len;
	}
}

void one_input(const uint8_t *data, size_t size)
{
	fuzz::heap_watch watch;
	const uint8_t which = data[0];
	static const int protos[] = {NETLINK_GENERIC, NETLINK_KOBJECT_UEVENT, NETLINK_ROUTE, NETLINK_SOCK_DIAG};
	int proto = protos[which & 3];
	std::vector<u8> request(data + 1, data + size);
	// The families' ids are chosen at registration; an input names them by 16 and 17..
	for (size_t off = 0; proto == NETLINK_GENERIC && off + 16 <= request.size();) {
		u16 type;
		memcpy(&type, &request[off + 4], 2);
		if (type == 0xfffe)
			type = (u16)serial_family.id;
		else if (type == 0xfffd)
			type = (u16)parallel_family.id;
		memcpy(&request[off + 4], &type, 2);
		u32 len;
		memcpy(&len, &request[off], 4);
		if (len < 16 || len > request.size() - off)
			break;
		off += NLMSG_ALIGN(len);
	}

	fuzz::netlink_exchange(proto, which >> 2, request, 2000,
			       [&](const u8 *msg, size_t len) { check_reply(request, msg, len); });

	// Ids the input gave are the input's: the table starts empty each time.
	idr_destroy(&init_net.netns_ids);
	idr_init(&init_net.netns_ids);
	flush_delayed_fput();
	rcu_barrier();
	flush_scheduled_work();
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	nl_test::machine_up();
	vfs_test::run_in_task([] {
		serial_family = make_family("fuzzserial", false);
		parallel_family = make_family("fuzzparallel", true);
		FUZZ_CHECK(genl_register_family(&serial_family) == 0);
		FUZZ_CHECK(genl_register_family(&parallel_family) == 0);
		// The routing socket is the start-up's own.
		FUZZ_CHECK(init_net.rtnl != nullptr);
		// What the first sockets allocate for good (the tables' first growth).
		struct socket *s = nullptr;
		for (int proto : {NETLINK_GENERIC, NETLINK_KOBJECT_UEVENT, NETLINK_ROUTE, NETLINK_SOCK_DIAG}) {
			FUZZ_CHECK(sock_create(AF_NETLINK, SOCK_RAW, proto, &s) == 0);
			struct sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
			kernel_bind(s, (struct sockaddr *)&a, sizeof(a));
			sock_release(s);
		}
		flush_delayed_fput();
		rcu_barrier();
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 8192)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
