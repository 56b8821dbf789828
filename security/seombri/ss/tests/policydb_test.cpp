// The policy reader and writer and the containers beneath them: the refusals of malformed
// images (each leaving an empty, reusable database and nothing allocated), the round trip
// of images of every supported version through the writer back to the policy tool's model,
// the rule-table sizing, the genfs order, the bitmaps, and the kernel's class vocabulary.
#include "policy_fixture.h"

#include "../../seombri.h"
#include "../avtab.h"
#include "../conditional.h"
#include "../ebitmap.h"
#include <ombri/errno.h>

namespace {

using namespace policy_test;

// Checks the policy code through its return codes, its log and the state it leaves. Cases built on
// an image read it by name, inspect the database and release it, and the two parameterized suites
// also count live objects from a reset to the release. A policy_file's len shrinks as bytes are
// read or written, which is how the cases learn sizes. The container cases call the bitmap, rule
// table and symbol table directly. This global registers the memory environment, so gtest sets it
// up before the first case.
const auto *memory = ::testing::AddGlobalTestEnvironment(new page_alloc_test::memory_environment);

// A null message also turns off the log check, so an accepted row says nothing about what was
// logged.
struct refusal {
	const char *image;
	int rc;
	const char *message; // null: accepted
};

// Several limits are pinned from both sides: MLS fails at version 18 and passes at 19, bounds-3
// passes and bounds-4 fails. Repeats differ by kind: dup-allow is refused, dup-xperm accepted.
const refusal refusals[] = {
	{"header-v14", -EINVAL, "SEOmbri:  policydb version 14 does not match my version range 15-31\n"},
	{"header-v32", -EINVAL, "SEOmbri:  policydb version 32 does not match my version range 15-31\n"},
	{"mls-v18", -EINVAL, "SEOmbri: security policydb version 18 (MLS) not backwards compatible\n"},
	{"mls-v19", 0, nullptr},
	{"ocon7-v31", -EINVAL, "SEOmbri:  policydb table sizes (8,7) do not match mine (8,9)\n"},
	{"bad-magic", -EINVAL,
	 "SEOmbri:  policydb magic number 0x12345678 does not match expected magic number 0xf97cff8c\n"},
	{"object-r-2", -EINVAL, "SEOmbri: Role object_r has wrong value 2\n"},
	{"object-r-1", 0, nullptr},
	{"empty-avtab", -EINVAL, "SEOmbri: avtab: table is empty\n"},
	{"xperm-v29", -EINVAL,
	 "SEOmbri:  avtab:  policy version 29 does not support extended permissions rules and one was specified\n"},
	{"dup-allow", -EEXIST, "SEOmbri: avtab: duplicate entry\n"},
	{"dup-xperm", 0, nullptr},
	{"dup-genfs", -EINVAL, "SEOmbri:  dup genfs entry (tmpfs,/)\n"},
	{"bounds-3", 0, nullptr},
	{"bounds-4", -EINVAL, "SEOmbri: type b0: too deep or looped boundary\n"},
	{"ebitmap-unit32", -EINVAL, "SEOmbri: ebitmap: map size 32 does not match my size 64 (high bit was 64)\n"},
	{"ebitmap-order", -EINVAL, "SEOmbri: ebitmap: start bit 0 comes after start bit 384\n"},
};

class Reader : public Server, public ::testing::WithParamInterface<refusal> {};

TEST_P(Reader, RefusesOrAcceptsAndLeavesNothingBehind)
{
	const refusal &c = GetParam();
	// Static storage zeroes the padding too, which the memcmp below compares along with the
	// fields. db starts out unset, so a failed read has to clear the whole record itself.
	static struct policydb zero;
	struct policydb db;
	live_objects::get().reset();
	int rc;
	std::string log;
	{
		log_capture cap;
		rc = parse(c.image, &db);
		log = cap.text();
	}
	EXPECT_EQ(rc, c.rc);
	if (c.message)
		EXPECT_NE(log.find(c.message), std::string::npos) << log;
	if (rc) {
		EXPECT_EQ(memcmp(&db, &zero, sizeof(db)), 0) << "the failed database is empty";
		EXPECT_EQ(live_objects::get().count(), 0u) << "the failed read freed all it took";
	} else {
		policydb_release(&db);
		EXPECT_EQ(live_objects::get().count(), 0u);
	}
	// The same record takes a good image afterwards.
	ASSERT_EQ(parse("mls-v19", &db), 0);
	policydb_release(&db);
	EXPECT_EQ(live_objects::get().count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Images, Reader, ::testing::ValuesIn(refusals),
			 [](const auto &info) {
				 // gtest allows only letters, digits and underscores in a generated test name:
				 // header-v14 becomes header_v14.
				 std::string n = info.param.image;
				 for (char &ch : n)
					 if (ch == '-')
						 ch = '_';
				 return n;
			 });

// Writes the database out and has the policy tool compare it with the image it came from.
int emit_and_compare(struct policydb *db, const std::string &name, std::vector<char> *out = nullptr)
{
	std::vector<char> buf(db->len ? db->len : 1 << 20);
	buf.resize(1 << 20);
	struct policy_file fp = {buf.data(), buf.size()};
	int rc = policydb_emit_image(db, &fp);
	if (rc)
		return rc;
	buf.resize(buf.size() - fp.len);
	if (out)
		*out = buf;
	std::string path = ::testing::TempDir() + "seombri-emitted-" + name + ".bin";
	FILE *f = fopen(path.c_str(), "wb");
	fwrite(buf.data(), 1, buf.size(), f);
	fclose(f);
	const char *src = getenv("OMBRI_SOURCE_DIR");
	std::string cmd = std::string("python3 ") + (src ? src : "../..") + "/tools/seombri_policy.py compare " +
			  policy_dir() + name + ".bin " + path;
	int st = system(cmd.c_str());
	remove(path.c_str());
	// 1 stands for a failed comparison or a command that could not run, apart from the writer's
	// negative error codes.
	return st == 0 ? 0 : 1;
}

class RoundTrip : public Server, public ::testing::WithParamInterface<const char *> {};

TEST_P(RoundTrip, WrittenImageDecodesToTheModel)
{
	struct policydb db;
	live_objects::get().reset();
	ASSERT_EQ(parse(GetParam(), &db), 0);
	EXPECT_TRUE(db.netlink_route_ext);
	EXPECT_TRUE(db.netlink_getneigh_ext);
	std::vector<char> out;
	EXPECT_EQ(emit_and_compare(&db, GetParam(), &out), 0);
	// And the kernel takes its own image back.
	struct policydb again;
	struct policy_file fp = {out.data(), out.size()};
	ASSERT_EQ(policydb_parse_image(&again, &fp), 0);
	EXPECT_TRUE(again.netlink_route_ext && again.netlink_getneigh_ext);
	EXPECT_EQ(again.te_avtab.nel, db.te_avtab.nel);
	policydb_release(&again);
	policydb_release(&db);
	EXPECT_EQ(live_objects::get().count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, RoundTrip,
			 ::testing::Values("full-v20", "full-v20-mls", "full-v24", "full-v24-mls", "full-v27",
					   "full-v27-mls", "full-v29", "full-v29-mls", "full-v30", "full-v30-mls",
					   "full-v31", "full-v31-mls"),
			 [](const auto &info) {
				 std::string n = info.param;
				 for (char &ch : n)
					 if (ch == '-')
						 ch = '_';
				 return n;
			 });

// The fuzzing seeds are writer images of the older versions too (the old rule format of
// version 19 among them): each reads, and from version 20 writes back to the same model.
TEST_F(Server, FuzzSeedsRead)
{
	const char *src = getenv("OMBRI_SOURCE_DIR");
	std::string dir = std::string(src ? src : "../..") + "/fuzz/seombri_policy/corpus/";
	for (const char *name : {"v19", "v19-mls", "v20", "v20-mls", "v24", "v24-mls", "v29", "v29-mls", "v31", "v31-mls"}) {
		std::ifstream f(dir + name, std::ios::binary);
		ASSERT_TRUE(f.good()) << name;
		std::vector<char> img((std::istreambuf_iterator<char>(f)), {});
		struct policydb db;
		struct policy_file fp = {img.data(), img.size()};
		ASSERT_EQ(policydb_parse_image(&db, &fp), 0) << name;
		EXPECT_EQ(fp.len, 0u) << name << ": read to its end";
		EXPECT_EQ(db.netlink_route_ext, 1) << name;
		EXPECT_EQ(db.cond_list != nullptr, true) << name;
		policydb_release(&db);
	}
}

// Version 19 can be read but not written. The capture starts after the read, so nothing the reader
// logs gets into the checked text.
TEST_F(Server, PolicyOlderThanTheRuleFormatIsNotWritten)
{
	struct policydb db;
	ASSERT_EQ(parse("full-v19", &db), 0);
	std::vector<char> buf(1 << 16);
	struct policy_file fp = {buf.data(), buf.size()};
	log_capture cap;
	EXPECT_EQ(policydb_emit_image(&db, &fp), -EINVAL);
	EXPECT_NE(cap.text().find("SEOmbri: refusing to write policy version 19.  Because it is less than version 20\n"),
		  std::string::npos);
	policydb_release(&db);
}

// A first pass into 1 MiB measures the image. The writer must then succeed with exactly len bytes,
// leaving no room, and fail with one byte fewer.
TEST_F(Server, WriterRefusesAFullBuffer)
{
	struct policydb db;
	ASSERT_EQ(parse("full-v31", &db), 0);
	std::vector<char> buf(1 << 20);
	struct policy_file fp = {buf.data(), buf.size()};
	ASSERT_EQ(policydb_emit_image(&db, &fp), 0);
	size_t len = buf.size() - fp.len;
	fp = {buf.data(), len};
	EXPECT_EQ(policydb_emit_image(&db, &fp), 0);
	EXPECT_EQ(fp.len, 0u);
	fp = {buf.data(), len - 1};
	EXPECT_EQ(policydb_emit_image(&db, &fp), -EINVAL);
	policydb_release(&db);
}

// The expected size follows the bit length b of the rule count: 2^b buckets up to b = 2, 2^(b-2)
// from b = 3, capped at 65536. So 3 rules get 4 buckets but 4 rules get 2; 1000 has 10 bits and
// gets 2^8 = 256; 10000000 has 24 bits and stops at the cap.
TEST_F(Server, RuleTableBuckets)
{
	const struct {
		u32 rules, buckets;
	} cases[] = {{1, 2}, {2, 4}, {3, 4}, {4, 2}, {7, 2}, {8, 4}, {1000, 256}, {262143, 65536}, {10000000, 65536}};
	for (auto c : cases) {
		struct avtab t;
		avtab_init(&t);
		ASSERT_EQ(avtab_alloc(&t, c.rules), 0);
		EXPECT_EQ(t.nslot, c.buckets) << c.rules << " rules";
		EXPECT_EQ(t.mask, c.buckets - 1);
		avtab_destroy(&t);
	}
	struct avtab t;
	avtab_init(&t);
	// Zero rules is not an error: the call returns 0 and leaves a table without buckets.
	ASSERT_EQ(avtab_alloc(&t, 0), 0);
	EXPECT_EQ(t.nslot, 0u);
}

TEST_F(Server, RuleHashMixesAllThreeParts)
{
	// b swaps the first two parts of a, which a plain sum or exclusive-or would hash alike; c
	// differs in the third part alone.
	struct avtab_key a = {1, 2, 3, AVTAB_ALLOWED}, b = {2, 1, 3, AVTAB_ALLOWED}, c = {1, 2, 4, AVTAB_ALLOWED};
	EXPECT_NE(avtab_hash(&a, 0xffff), avtab_hash(&b, 0xffff));
	EXPECT_NE(avtab_hash(&a, 0xffff), avtab_hash(&c, 0xffff));
}

TEST_F(Server, GenfsLongerPrefixFirstAndRepeatedFileNameTransitionKeptOnce)
{
	struct policydb db;
	ASSERT_EQ(parse("genfs-order", &db), 0);
	struct genfs *g = db.genfs;
	while (g && strcmp(g->fstype, "tmpfs"))
		g = g->next;
	ASSERT_TRUE(g);
	ASSERT_TRUE(g->head && g->head->next);
	// The longer path has to stand first: a search that stops at the first matching prefix would
	// otherwise take "/" for a file under /a.
	EXPECT_STREQ(g->head->u.name, "/a");
	EXPECT_STREQ(g->head->next->u.name, "/");
	policydb_release(&db);

	ASSERT_EQ(parse("dup-filename-tr", &db), 0);
	EXPECT_EQ(db.filename_trans->nel, 1u);
	policydb_release(&db);
}

TEST_F(Server, ConditionalStateAsStored)
{
	struct policydb db;
	ASSERT_EQ(parse("full-v31", &db), 0);
	// The first policy of a boot keeps the enabled bits of its image.
	ASSERT_TRUE(db.cond_list && db.cond_list->next);
	struct cond_node *n = db.cond_list;
	EXPECT_EQ(n->cur_state, 1);
	// The enabled bit is kept inside the key's specified field. With cur_state 1 the true branch
	// carries it and the false branch does not.
	EXPECT_TRUE(n->true_list.nodes[0]->key.specified & AVTAB_ENABLED);
	EXPECT_FALSE(n->false_list.nodes[0]->key.specified & AVTAB_ENABLED);
	policydb_release(&db);
}

// A node spans 384 bits, six words of 64, and highbit is the end of the last node, not the last
// set bit. Bits 5 and 383 share the node at 0, so highbit stays 384; bit 384 opens a second node
// and moves it to 768.
TEST_F(Server, BitmapNodesAndHighBit)
{
	struct ebitmap e;
	ebitmap_init(&e);
	ASSERT_EQ(ebitmap_set_bit(&e, 5, 1), 0);
	EXPECT_EQ(e.highbit, 384u);
	ASSERT_EQ(ebitmap_set_bit(&e, 383, 1), 0);
	EXPECT_EQ(e.highbit, 384u);
	ASSERT_EQ(ebitmap_set_bit(&e, 384, 1), 0);
	EXPECT_EQ(e.highbit, 768u);
	EXPECT_EQ(ebitmap_get_bit(&e, 384), 1);
	EXPECT_EQ(ebitmap_get_bit(&e, 385), 0);
	EXPECT_EQ(ebitmap_get_bit(&e, 100000), 0);
	// Clearing the only bit of the last node frees it and lowers the high bit.
	ASSERT_EQ(ebitmap_set_bit(&e, 384, 0), 0);
	EXPECT_EQ(e.highbit, 384u);
	ASSERT_EQ(ebitmap_set_bit(&e, 5, 0), 0);
	ASSERT_EQ(ebitmap_set_bit(&e, 383, 0), 0);
	EXPECT_EQ(e.highbit, 0u);
	EXPECT_EQ(e.node, nullptr);

	struct ebitmap a, b;
	ebitmap_init(&a);
	ebitmap_init(&b);
	for (u32 bit : {1u, 7u, 400u})
		ASSERT_EQ(ebitmap_set_bit(&a, bit, 1), 0);
	for (u32 bit : {7u, 400u})
		ASSERT_EQ(ebitmap_set_bit(&b, bit, 1), 0);
	EXPECT_TRUE(ebitmap_contains(&a, &b, 0));
	EXPECT_FALSE(ebitmap_contains(&b, &a, 0));
	// The last argument is the highest bit b may have set, with 0 for no limit. The top bit of b
	// is 400, so 400 passes and 399 fails although a holds that bit.
	EXPECT_TRUE(ebitmap_contains(&a, &b, 400));
	EXPECT_FALSE(ebitmap_contains(&a, &b, 399)) << "a bit of e2 above the last bit";
	std::vector<u32> seen;
	ebitmap_for_each_bit(&a, bit) seen.push_back(bit);
	EXPECT_EQ(seen, (std::vector<u32>{1, 7, 400}));
	ebitmap_destroy(&a);
	ebitmap_destroy(&b);
}

TEST_F(Server, BitmapBinaryForm)
{
	struct ebitmap e;
	// Lays the words out in little-endian order: unit, high bit and pair count, then for each pair
	// a start bit and a 64-bit map, low half first. So {64, 768, 2, 0, 1, 0, 384, 2, 0} sets bits
	// 0 and 385. Returned are the result code and the bytes left unread. Nodes land in the shared
	// e, which has to be destroyed before the next read.
	auto read = [&](std::vector<u32> words) {
		std::vector<char> raw(words.size() * 4);
		for (size_t i = 0; i < words.size(); i++)
			for (int k = 0; k < 4; k++)
				raw[4 * i + k] = (char)(words[i] >> (8 * k));
		struct policy_file fp = {raw.data(), raw.size()};
		int rc = ebitmap_read(&e, &fp);
		return std::make_pair(rc, fp.len);
	};
	// High bit 1 with no words is malformed; high bit 0 ignores its count.
	EXPECT_EQ(read({64, 1, 0}).first, -EINVAL);
	auto r = read({64, 0, 5, 0, 1, 0});
	EXPECT_EQ(r.first, 0);
	EXPECT_EQ(r.second, 12u) << "the pairs stay unread";
	EXPECT_EQ(e.node, nullptr);
	// Start bits 0 and 384 make two nodes; 0 then 64 two words of one node.
	ASSERT_EQ(read({64, 768, 2, 0, 1, 0, 384, 2, 0}).first, 0);
	ASSERT_TRUE(e.node && e.node->next);
	EXPECT_EQ(e.node->next->startbit, 384u);
	EXPECT_EQ(e.highbit, 768u);
	ebitmap_destroy(&e);
	ASSERT_EQ(read({64, 128, 2, 0, 1, 0, 64, 1, 0}).first, 0);
	ASSERT_TRUE(e.node && !e.node->next);
	EXPECT_EQ(e.node->maps[1], 1u);
	EXPECT_EQ(e.highbit, 384u) << "the reader rounds the high bit to a node";
	// Written back: high bit rounded to a word, one pair per word with bits.
	std::vector<char> out(64);
	struct policy_file fp = {out.data(), out.size()};
	ASSERT_EQ(ebitmap_write(&e, &fp), 0);
	// A 12-byte header plus 12 bytes for each of the words at 0 and 64 makes 36. The highest set
	// bit is 64, so the stored high bit is 128, not the 384 kept in memory.
	EXPECT_EQ(out.size() - fp.len, 12u + 2 * 12u);
	EXPECT_EQ(le32_at(out.data() + 4), 128u);
	EXPECT_EQ(le32_at(out.data() + 8), 2u);
	ebitmap_destroy(&e);
	// A start bit that is not a multiple of 64, and one past the end.
	EXPECT_EQ(read({64, 384, 1, 32, 1, 0}).first, -EINVAL);
	EXPECT_EQ(read({64, 384, 1, 384, 1, 0}).first, -EINVAL);
	// 320 is the last start that fits under a high bit of 384, as 320 + 64 = 384.
	EXPECT_EQ(read({64, 384, 1, 320, 1, 0}).first, 0);
	ebitmap_destroy(&e);
}

TEST_F(Server, SymbolTableRefusesARepeatedName)
{
	struct symtab s;
	// 16 slots make the hash mask 15: "ab" gives 0x610 ^ 0x62 = 0x672, which is slot 2.
	ASSERT_EQ(symtab_init(&s, 16), 0);
	// a and b are separate arrays with equal text, so the refusal shows that keys compare by
	// content; the later search shows that the first value stays.
	char a[] = "name", b[] = "name", c[] = "other";
	int d1 = 1, d2 = 2;
	EXPECT_EQ(hashtab_insert(s.table, a, &d1), 0);
	EXPECT_EQ(hashtab_insert(s.table, b, &d2), -EEXIST);
	EXPECT_EQ(hashtab_insert(s.table, c, &d2), 0);
	EXPECT_EQ(hashtab_search(s.table, "name"), &d1);
	int calls = 0;
	auto stop = [](void *, void *, void *arg) {
		++*(int *)arg;
		return 7;
	};
	// The table holds two entries, so a single call proves the early stop, and the callback's 7
	// must come back unchanged.
	EXPECT_EQ(hashtab_map(s.table, stop, &calls), 7);
	EXPECT_EQ(calls, 1) << "mapping stops at the first non-zero return";
	// The name hash: rotate left by 4 and exclusive-or each byte.
	EXPECT_EQ(symhash(s.table, "ab"), ((0x61u << 4) ^ 0x62u) & 15);
	hashtab_destroy(s.table);
}

// Class numbers start at 1 and the map at 0, hence cls - 1; permission bits index perms directly,
// up to 31 for setfcap.
TEST(ClassTable, KernelVocabulary)
{
	const struct {
		u16 cls;
		int bit;
		const char *perm;
	} perms[] = {{7, 25, "execute_no_trans"}, {7, 26, "entrypoint"}, {8, 28, "search"},
		     {31, 24, "nlmsg_getneigh"},  {2, 1, "transition"},	   {2, 23, "dyntransition"},
		     {5, 31, "setfcap"},	  {93, 5, "write"},	   {92, 20, "name_bind"}};
	for (auto p : perms)
		EXPECT_STREQ(secclass_map[p.cls - 1].perms[p.bit], p.perm) << p.cls << "/" << p.bit;
	// Socket classes are not one run of numbers: 89 lies between the sockets 88 and 92 and is
	// none, so a plain range check would fail here.
	const struct {
		u16 cls;
		const char *name;
		bool socket;
	} classes[] = {{15, "socket", true},	 {19, "node", false}, {20, "netif", false}, {49, "packet", false},
		       {89, "infiniband_pkey", false}, {92, "xdp_socket", true}, {61, "icmp_socket", true},
		       {88, "smc_socket", true}, {93, "perf_event", false}};
	for (auto c : classes) {
		EXPECT_STREQ(secclass_map[c.cls - 1].name, c.name);
		EXPECT_EQ(security_is_socket_class(c.cls), c.socket) << c.name;
	}
	// The slot after the last class has a null name, so a walk over the map can stop there.
	EXPECT_EQ(secclass_map[SECCLASS_NUM].name, nullptr);
	EXPECT_STREQ(security_initial_sid_name(27), "devnull");
	EXPECT_STREQ(security_initial_sid_name(3), "unlabeled");
	EXPECT_EQ(security_initial_sid_name(28), nullptr);
}

} // namespace
