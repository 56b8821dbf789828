// A security server with its cache for one case: the module state, policies installed from
// the test images, the audit records the case made, and everything released afterwards so
// that a case leaves nothing allocated.
#ifndef SEOMBRI_SS_TESTS_SERVER_FIXTURE_H
#define SEOMBRI_SS_TESTS_SERVER_FIXTURE_H

#include "policy_fixture.h"

#include "../../../../kernel/audit_internal.h"
#include "../../avc.h"
#include "../services.h"
#include <ombri/audit.h>
#include <ombri/netlink.h>
#include <ombri/netlink_sock.h>
#include <ombri/rcupdate.h>
#include <ombri/skbuff.h>
#include <ombri/vmalloc.h>
#include <uapi/ombri/audit.h>

#include <map>

namespace policy_test {

struct record {
	int type;
	std::string text;
};

// The records queued since the last call, without their stamps (kauditd does not run here).
inline std::vector<record> queued_records()
{
	std::vector<record> out;
	struct sk_buff *skb;
	while ((skb = skb_dequeue(&audit_queue))) {
		struct nlmsghdr *nlh = nlmsg_hdr(skb);
		std::string t((const char *)nlmsg_data(nlh), nlh->nlmsg_len - NLMSG_HDRLEN);
		size_t at = t.find("): ");
		out.push_back({nlh->nlmsg_type, at == std::string::npos ? t : t.substr(at + 3)});
		kfree_skb(skb);
	}
	return out;
}

class Loaded : public Server {
protected:
	static void SetUpTestSuite()
	{
		Server::SetUpTestSuite();
		if (!skbuff_head_cache)
			skb_init();
		audit_core_init();
		avc_init();
	}

	void SetUp() override
	{
		audit_enabled = AUDIT_ON;
		audit_failure = AUDIT_FAIL_PRINTK;
		audit_backlog_limit = 0;
		audit_rate_limit = 0;
		records();
		memset(&state_, 0, sizeof(state_));
		state_.enforcing = true;
		ASSERT_EQ(seombri_ss_setup(&state_), 0);
		seombri_avc_init(&state_.avc);
		live_objects::get().reset();
	}

	void TearDown() override
	{
		avc_flush_cache(state_.avc);
		struct seombri_ss *ss = state_.ss;
		if (state_.initialized) {
			policydb_release(&ss->policydb);
			sidtab_destroy(ss->sidtab);
			kfree(ss->sidtab);
			kfree(ss->map.mapping);
		}
		if (ss->status_page)
			__free_page(ss->status_page);
		ss->sidtab = nullptr;
		ss->map = {};
		ss->status_page = nullptr;
		ss->latest_granting = 0;
		state_.avc->latest_notif = 0;
		rcu_barrier();
		records();
		EXPECT_EQ(live_objects::get().count(), residue_) << "the case left objects allocated";
	}

	int load(const std::string &name)
	{
		std::vector<char> img = image(name);
		return security_install_policy(&state_, img.data(), img.size());
	}

	u32 sid(const char *text, int expect_rc = 0)
	{
		u32 s = 0;
		EXPECT_EQ(security_parse_context(&state_, text, (u32)strlen(text), &s, GFP_KERNEL), expect_rc) << text;
		return s;
	}

	std::string text(u32 s)
	{
		char *t = nullptr;
		u32 len = 0;
		if (security_sid_to_string(&state_, s, &t, &len))
			return "<error>";
		std::string out(t, len ? len - 1 : 0);
		EXPECT_EQ(strlen(t) + 1, len) << "the length counts the terminator";
		kfree(t);
		return out;
	}

	std::vector<record> records() { return queued_records(); }

	struct seombri_module_state state_;
	// Objects that others' services keep after a case (see the case that sets it).
	size_t residue_ = 0;
};

} // namespace policy_test

#endif
