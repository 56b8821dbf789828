// Neighbour and neighbour-table messages as programs send them, steered to the handlers:
// each record of the input is one message whose type comes from a table (entry new, delete,
// get and dump; table dump and change), with the input's flags and payload, in the test
// table's family or another the bytes choose. The namespace holds two test devices. Every
// answer is 0 or a negative error; afterwards every entry the table counts is reachable from
// its bucket, the collection list holds exactly the counted entries (all of them in the
// hash, none of them permanent), the proxy chains end,
// the table has its one parameter set; once everything is flushed nothing the input made
// stays allocated.
#include <cstring>
#include <vector>

#include "../../net/core/tests/neigh_fixture.h"
#include "../../net/core/tests/rtnl_fixture.h"
#include "fuzz_kernel.h"
#include "rtnl_exchange.h"

#include <ombri/errno.h>
#include <ombri/rtnetlink.h>


namespace {

using neigh_test::test_tbl;

struct net_device *dev0, *dev1;
dp_test::tx_script script0, script1;

const u16 types[] = {RTM_NEWNEIGH, RTM_DELNEIGH, RTM_GETNEIGH, RTM_GETNEIGH, RTM_GETNEIGHTBL, RTM_SETNEIGHTBL};
const u8 families[] = {AF_INET, AF_INET, AF_INET, AF_UNSPEC, AF_INET6, AF_DECnet, AF_BRIDGE, 0xff};

// A record: type index, flags, family choice, a 16-bit payload length, then the payload.
std::vector<u8> build(const uint8_t *d, size_t n)
{
	std::vector<u8> out;
	size_t at = 0;
	u32 seq = 1;
	while (at + 5 <= n && out.size() < 8192) {
		u8 ti = d[at] % (sizeof(types) / sizeof(types[0]));
		u16 flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | ((d[at + 1] & 0x7) << 8) | ((d[at + 1] & 0x8) ? NLM_F_EXCL : 0));
		if (ti == 3 || ti == 4 || (d[at + 1] & 0x30) == 0x30)
			flags |= NLM_F_DUMP;
		u8 fam = families[d[at + 2] % sizeof(families)];
		u16 plen;
		memcpy(&plen, d + at + 3, 2);
		at += 5;
		if (plen > n - at)
			plen = (u16)(n - at);
		std::vector<u8> payload(d + at, d + at + plen);
		at += plen;
		if (!payload.empty())
			payload[0] = fam;
		// The devices' indices are the run's: 0xfd and 0xfe name the two test devices.
		if (payload.size() >= 8 && types[ti] != RTM_GETNEIGHTBL && types[ti] != RTM_SETNEIGHTBL) {
			s32 idx;
			memcpy(&idx, &payload[4], 4);
			if (idx == 0xfd)
				idx = dev0->ifindex;
			else if (idx == 0xfe)
				idx = dev1->ifindex;
			memcpy(&payload[4], &idx, 4);
		}
		struct nlmsghdr h = {(u32)(16 + payload.size()), types[ti], flags, seq++, 0};
		const u8 *hp = (const u8 *)&h;
		out.insert(out.end(), hp, hp + 16);
		out.insert(out.end(), payload.begin(), payload.end());
		while (out.size() % 4)
			out.push_back(0);
	}
	return out;
}

// What the table counts against what its buckets and lists hold.
void check_table()
{
	write_lock_bh(&test_tbl.lock);
	struct neigh_hash_table *nht = test_tbl.nht;
	int in_hash = 0, collected = 0;
	for (unsigned int i = 0; i < (1U << nht->hash_shift); i++)
		for (struct neighbour *n = nht->hash_buckets[i]; n; n = n->next) {
			in_hash++;
			FUZZ_CHECK_MSG(!n->dead, "a dead entry in bucket %u", i);
			u32 h = test_tbl.hash(n->primary_key, n->dev, nht->hash_rnd) >> (32 - nht->hash_shift);
			FUZZ_CHECK_MSG(h == i, "an entry of bucket %u in bucket %u", h, i);
			// Permanent and externally learned entries are never on the list. (An entry
			// made exempt whose first update failed stays off it too: the periodic run,
			// which walks the buckets, still collects it.)
			bool exempt = (n->nud_state & NUD_PERMANENT) || (n->flags & NTF_EXT_LEARNED);
			FUZZ_CHECK_MSG(!exempt || list_empty(&n->gc_list), "state %x flags %x on the list", n->nud_state,
				       n->flags);
			collected += !list_empty(&n->gc_list);
		}
	int on_list = 0;
	struct neighbour *n;
	list_for_each_entry(n, &test_tbl.gc_list, gc_list)
		on_list++;
	FUZZ_CHECK_MSG(atomic_read(&test_tbl.entries) == in_hash, "%d counted, %d in the hash",
		       atomic_read(&test_tbl.entries), in_hash);
	FUZZ_CHECK_MSG(atomic_read(&test_tbl.gc_entries) == on_list && on_list == collected,
		       "%d collectable counted, %d listed, %d in the hash", atomic_read(&test_tbl.gc_entries), on_list,
		       collected);
	for (unsigned int h = 0; h <= PNEIGH_HASHMASK; h++) {
		int chain = 0;
		for (struct pneigh_entry *p = test_tbl.phash_buckets[h]; p; p = p->next) {
			FUZZ_CHECK_MSG(++chain < 100000, "proxy chain %u does not end", h);
			FUZZ_CHECK(pneigh_hash(p->key, test_tbl.key_len) == h);
		}
	}
	int sets = 0;
	struct neigh_parms *p;
	list_for_each_entry(p, &test_tbl.parms_list, list)
		sets++;
	FUZZ_CHECK_MSG(sets == 1, "%d parameter sets", sets);
	write_unlock_bh(&test_tbl.lock);
}

void one_input(const uint8_t *data, size_t size)
{
	const uint8_t which = data[0];
	std::vector<u8> request = build(data + 1, size - 1);
	if (request.empty())
		return;
	fuzz::heap_watch watch;
	fuzz::rtnl_exchange(which, request);
	FUZZ_CHECK_MSG(rtnl_trylock(), "the RTNL is held after the input");
	rtnl_unlock();

	check_table();
	neigh_test::reset();
	FUZZ_CHECK_MSG(atomic_read(&test_tbl.entries) == 0, "%d entries after the flush", atomic_read(&test_tbl.entries));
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
		neigh_test::table_up();
		dev0 = dp_test::up_device("nb0", &script0);
		dev1 = dp_test::up_device("nb1", &script1);
		struct socket *s = nullptr;
		FUZZ_CHECK(sock_create(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
		sock_release(s);
		// The hash grows for good: grow it past what one input can create first.
		for (unsigned int i = 0; i < 1100; i++) {
			auto k = neigh_test::addr_key(i);
			FUZZ_CHECK(!IS_ERR(___neigh_create(&test_tbl, k.data(), dev0, 0, true, false)));
		}
		neigh_test::reset();
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 8192)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
