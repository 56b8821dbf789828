// Route metrics from a route request's RTA_METRICS, and the protocol of a route query.
#include "fib_internal.h"
#include "route_internal.h"

#include <ombri/errno.h>
#include <ombri/netlink.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>

#define TCP_CA_NAME_MAX 16
#define DST_FEATURE_ECN_CA (1U << 31)

namespace {

// Fills metrics, where attribute type N lands in slot N - 1 and a repeated type overwrites the
// earlier value. An error can leave earlier slots already written, so the caller must discard the
// array.
int ip_metrics_convert(struct net *net, struct nlattr *fc_mx, int fc_mx_len, u32 *metrics,
		       struct netlink_ext_ack *extack)
{
	bool ecn_ca = false;
	struct nlattr *nla;
	int remaining;
	nla_for_each_attr(nla, fc_mx, fc_mx_len, remaining) {
		int type = nla_type(nla);
		u32 val;
		if (!type)
			continue;
		if (type > RTAX_MAX) {
			NL_SET_ERR_MSG(extack, "Invalid metric type");
			return -EINVAL;
		}
		if (type == RTAX_CC_ALGO) {
			char tmp[TCP_CA_NAME_MAX];
			nla_strlcpy(tmp, nla, sizeof(tmp));
			// A key of 0 means no algorithm was found; ecn_ca is held back until the loop ends.
			val = tcp_ca_get_key_by_name(net, tmp, &ecn_ca);
			if (val == 0) {
				NL_SET_ERR_MSG(extack, "Unknown tcp congestion algorithm");
				return -EINVAL;
			}
		} else {
			if (nla_len(nla) != sizeof(u32)) {
				NL_SET_ERR_MSG_ATTR(extack, nla, "Invalid attribute in metrics");
				return -EINVAL;
			}
			val = nla_get_u32(nla);
		}
		// Oversized values are clamped, not rejected: an advmss of 65500 is stored as 65495.
		if (type == RTAX_ADVMSS && val > 65535 - 40)
			val = 65535 - 40;
		if (type == RTAX_MTU && val > 65535 - 15)
			val = 65535 - 15;
		if (type == RTAX_HOPLIMIT && val > 255)
			val = 255;
		if (type == RTAX_FEATURES && (val & ~RTAX_FEATURE_MASK)) {
			NL_SET_ERR_MSG(extack, "Unknown flag set in feature mask in metrics attribute");
			return -EINVAL;
		}
		metrics[type - 1] = val;
	}
	// Applied after the loop because an RTAX_FEATURES attribute following RTAX_CC_ALGO would
	// otherwise overwrite the bit.
	if (ecn_ca)
		metrics[RTAX_FEATURES - 1] |= DST_FEATURE_ECN_CA;
	return 0;
}

} // namespace

// On success the caller owns one reference, to be dropped with ip_fib_metrics_put(); on failure
// *out is left untouched.
int ip_fib_metrics_init(struct net *net, struct nlattr *fc_mx, int fc_mx_len, struct netlink_ext_ack *extack,
			struct dst_metrics **out)
{
	if (!fc_mx) {
		*out = (struct dst_metrics *)&dst_default_metrics;
		return 0;
	}
	// Zeroed memory matters, since the conversion writes only the slots whose attributes are
	// present.
	struct dst_metrics *fib_metrics = (struct dst_metrics *)kzalloc(sizeof(*fib_metrics), GFP_KERNEL);
	if (!fib_metrics)
		return -ENOMEM;
	int err = ip_metrics_convert(net, fc_mx, fc_mx_len, fib_metrics->metrics, extack);
	if (err) {
		kfree(fib_metrics);
		return err;
	}
	atomic_set(&fib_metrics->refcnt, 1);
	*out = fib_metrics;
	return 0;
}

// The shared default is tested first, so its count is never decremented and it is never freed.
void ip_fib_metrics_put(struct dst_metrics *fib_metrics)
{
	if (fib_metrics != &dst_default_metrics && atomic_dec_and_test(&fib_metrics->refcnt))
		kfree(fib_metrics);
}

// *ip_proto is written before the check, so it holds the rejected value on -EOPNOTSUPP.
int rtm_getroute_parse_ip_proto(struct nlattr *attr, u8 *ip_proto, u8 family, struct netlink_ext_ack *extack)
{
	*ip_proto = nla_get_u8(attr);
	switch (*ip_proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
		return 0;
	case IPPROTO_ICMP:
		if (family != AF_INET)
			break;
		return 0;
	case IPPROTO_ICMPV6:
		if (family != AF_INET6)
			break;
		return 0;
	}
	NL_SET_ERR_MSG(extack, "Unsupported ip proto");
	return -EOPNOTSUPP;
}
