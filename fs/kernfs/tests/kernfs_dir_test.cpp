// The kernfs node tree: namespace tags, the name hash and its reserved values, adding and
// removal, draining and self removal between real tasks, rename, inode numbers and
// generations, and path strings.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kernfs_fixture.h"

#include <ombri/printk.h>

using kernfs_test::hierarchy;
using kernfs_test::run_in_task;
using vfs_test::captured;

namespace {

// Two tags; only their addresses matter.
int tag_a, tag_b;

bool linked(struct kernfs_node *kn) { return !RB_EMPTY_NODE(&kn->rb); }

TEST(KernfsDir, NamespaceTagMustMatchTheDirectory)
{
	run_in_task([] {
		hierarchy h;
		struct kernfs_node *ns_dir = h.dir(nullptr, "net");
		kernfs_enable_ns(ns_dir);
		struct kernfs_node *plain = h.dir(nullptr, "plain");

		struct {
			struct kernfs_node *parent;
			const void *ns;
			const char *text;
		} cases[] = {
			{ns_dir, nullptr, "kernfs: ns required in 'net' for 'x'"},
			{plain, &tag_a, "kernfs: ns invalid in 'plain' for 'x'"},
		};
		for (auto &c : cases) {
			struct kernfs_node *kn = nullptr;
			std::string log = captured([&] {
				kn = kernfs_create_dir_ns(c.parent, "x", 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, nullptr, c.ns);
			});
			EXPECT_EQ(PTR_ERR(kn), -EINVAL) << c.text;
			EXPECT_NE(log.find(c.text), std::string::npos) << log;
			// A lookup with the wrong kind of tag finds nothing and says the same.
			log = captured([&] { EXPECT_EQ(kernfs_find_and_get_ns(c.parent, "x", c.ns), nullptr); });
			EXPECT_NE(log.find(c.text), std::string::npos) << log;
		}

		// The same name under two tags: two nodes, each found only by its own tag.
		struct kernfs_node *a = kernfs_create_dir_ns(ns_dir, "lo", 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
							     nullptr, &tag_a);
		struct kernfs_node *b = kernfs_create_dir_ns(ns_dir, "lo", 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
							     nullptr, &tag_b);
		ASSERT_FALSE(IS_ERR(a));
		ASSERT_FALSE(IS_ERR(b));
		EXPECT_NE(a, b);
		struct kernfs_node *found_a = kernfs_find_and_get_ns(ns_dir, "lo", &tag_a);
		struct kernfs_node *found_b = kernfs_find_and_get_ns(ns_dir, "lo", &tag_b);
		EXPECT_EQ(found_a, a);
		EXPECT_EQ(found_b, b);
		kernfs_put(found_a);
		kernfs_put(found_b);
		EXPECT_EQ(PTR_ERR(kernfs_create_dir_ns(ns_dir, "lo", 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, nullptr,
						       &tag_a)),
			  -EEXIST);
	});
}

TEST(KernfsDir, NameHashKeepsTheReservedPositionsFree)
{
	kernfs_test::machine_up();
	// The tag seeds the hash, so an empty name under a chosen tag reaches any raw value.
	struct {
		const char *name;
		uintptr_t ns;
		unsigned int hash;
	} cases[] = {
		{"a", 0, 0x222d1bd4},
		{"kernel", 0, 0x2208a51e},
		{"", 0, 2},                                    // raw 0
		{"", 0x66c88cc300000000, 3},                   // raw 1
		{"", 0xcd91198600000000, 2},                   // raw 2 stays
		{"", 0x8000000000000000, 2},                   // raw 0x80000000: the top bit goes, then 0
		{"", 0xe6c88cc300000000, 3},                   // raw 0x80000001
		{"", 0xb26ee67a00000000, 0x7ffffffe},          // raw INT_MAX - 1 stays
		{"", 0x1937733d00000000, 0x7ffffffe},          // raw INT_MAX
	};
	for (auto &c : cases)
		EXPECT_EQ(kernfs_hash_name(c.name, (const void *)c.ns), c.hash) << c.name << " " << std::hex << c.ns;
}

TEST(KernfsDir, AddingNeedsALiveDirectory)
{
	run_in_task([] {
		hierarchy h;
		struct kernfs_node *empty = kernfs_create_empty_dir(h.top(), "empty");
		ASSERT_FALSE(IS_ERR(empty));
		EXPECT_EQ(PTR_ERR(kernfs_create_dir(empty, "x", 0755, nullptr)), -ENOENT);

		static const struct kernfs_ops ops = {};
		struct kernfs_node *file = kernfs_create_file(h.top(), "file", 0644, 0, &ops, nullptr);
		ASSERT_FALSE(IS_ERR(file));
		EXPECT_EQ(PTR_ERR(kernfs_create_dir(file, "x", 0755, nullptr)), -EINVAL);

		// A directory being removed (an operation below it still running) takes no children.
		struct kernfs_node *dying = h.dir(nullptr, "dying");
		struct kernfs_node *child = h.dir(dying, "child");
		ASSERT_EQ(kernfs_active_get(child), child);
		sim_task remover;
		remover.start(2, [&] { kernfs_remove(dying); });
		ASSERT_TRUE(wait_until([&] { return !kernfs_active(dying); }));
		EXPECT_EQ(PTR_ERR(kernfs_create_dir(dying, "late", 0755, nullptr)), -ENOENT);
		settle();
		EXPECT_FALSE(remover.done()) << "removal must wait for the running operation";
		kernfs_active_put(child);
		ASSERT_TRUE(remover.finish());
	});
}

TEST(KernfsDir, RemovalTakesTheSubtreeOnce)
{
	run_in_task([] {
		hierarchy h;
		struct kernfs_node *a = h.path("a");
		struct kernfs_node *b = h.path("a/b");
		struct kernfs_node *c = h.path("a/b/c");
		EXPECT_EQ(a->dir.subdirs, 1u);
		EXPECT_EQ(h.top()->dir.subdirs, 1u);
		kernfs_get(a);
		kernfs_get(b);
		kernfs_get(c);

		kernfs_remove(a);
		// Left: the test's references, and each child's on its parent.
		struct {
			struct kernfs_node *kn;
			int count;
		} left[] = {{a, 2}, {b, 2}, {c, 1}};
		for (auto &l : left) {
			EXPECT_FALSE(linked(l.kn)) << l.kn->name;
			EXPECT_EQ(atomic_read(&l.kn->active), KERNFS_DRAIN_BIAS) << l.kn->name;
			EXPECT_EQ(atomic_read(&l.kn->count), l.count) << l.kn->name;
		}
		EXPECT_EQ(h.top()->dir.subdirs, 0u);
		EXPECT_EQ(kernfs_find_and_get(h.top(), "a"), nullptr);
		// Once is enough: a second removal finds it unlinked and returns.
		kernfs_remove(a);
		EXPECT_EQ(atomic_read(&a->count), 2);
		for (struct kernfs_node *kn : {c, b, a})
			kernfs_put(kn);

		EXPECT_EQ(kernfs_remove_by_name(h.top(), "nothing"), -ENOENT);
		std::string log = captured([] { EXPECT_EQ(kernfs_remove_by_name(nullptr, "orphan"), -ENOENT); });
		EXPECT_NE(log.find("kernfs: can not remove 'orphan', no directory"), std::string::npos) << log;
		h.dir(nullptr, "byname");
		EXPECT_EQ(kernfs_remove_by_name(h.top(), "byname"), 0);
		EXPECT_EQ(kernfs_find_and_get(h.top(), "byname"), nullptr);
	});
}

TEST(KernfsDir, DeactivatedRootShowsNodesOnlyAfterActivation)
{
	run_in_task([] {
		hierarchy h(KERNFS_ROOT_CREATE_DEACTIVATED);
		EXPECT_EQ(kernfs_active_get(h.top()), nullptr);
		struct kernfs_node *d = h.dir(nullptr, "d");
		struct kernfs_node *f = h.dir(d, "f");
		EXPECT_EQ(kernfs_active_get(d), nullptr);
		kernfs_activate(h.top());
		for (struct kernfs_node *kn : {h.top(), d, f}) {
			EXPECT_EQ(kernfs_active_get(kn), kn);
			kernfs_active_put(kn);
			EXPECT_TRUE(kn->flags & KERNFS_ACTIVATED);
		}
	});
}

TEST(KernfsDir, OfTwoSelfRemoversExactlyOneWins)
{
	run_in_task([] {
		hierarchy h;
		struct kernfs_node *kn = h.dir(nullptr, "victim");
		// Held as an open file's inode would hold it.
		kernfs_get(kn);
		// A third operation keeps the node busy, so both removers meet while it drains.
		ASSERT_EQ(kernfs_active_get(kn), kn);
		std::atomic<int> results[2] = {-1, -1};
		std::atomic<int> inside{0};
		std::atomic<bool> busy_done{false};
		std::atomic<bool> returned_early{false};
		sim_task removers[2];
		for (int i = 0; i < 2; i++)
			removers[i].start(2 + i, [&, i] {
				// Both are inside an operation of the node before either removes it.
				EXPECT_EQ(kernfs_active_get(kn), kn);
				inside++;
				while (inside < 2)
					host_yield();
				bool won = kernfs_remove_self(kn);
				if (!busy_done)
					returned_early = true;
				results[i] = won;
				kernfs_active_put(kn);
			});
		ASSERT_TRUE(wait_until([&] { return (kn->flags & KERNFS_SUICIDAL) && !kernfs_active(kn); }));
		settle();
		EXPECT_FALSE(removers[0].done() || removers[1].done());
		busy_done = true;
		kernfs_active_put(kn);
		ASSERT_TRUE(removers[0].finish());
		ASSERT_TRUE(removers[1].finish());
		EXPECT_FALSE(returned_early);
		EXPECT_EQ(results[0] + results[1], 1) << results[0] << " " << results[1];
		EXPECT_TRUE(kn->flags & KERNFS_SUICIDED);
		EXPECT_EQ(kernfs_find_and_get(h.top(), "victim"), nullptr);
		kernfs_put(kn);
	});
}

TEST(KernfsDir, Rename)
{
	run_in_task([] {
		hierarchy h;
		struct kernfs_node *a = h.path("a");
		struct kernfs_node *b = h.path("b");
		struct kernfs_node *x = h.path("a/x");
		struct kernfs_node *y = h.path("a/y");

		EXPECT_EQ(kernfs_rename(h.top(), h.top(), "root"), -EINVAL);
		const char *name = x->name;
		EXPECT_EQ(kernfs_rename(x, a, "x"), 0);
		EXPECT_EQ(x->name, name) << "an unchanged rename changes nothing";
		EXPECT_EQ(kernfs_rename(x, a, "y"), -EEXIST);
		EXPECT_STREQ(x->name, "x");
		EXPECT_STREQ(y->name, "y");
		EXPECT_EQ(a->dir.subdirs, 2u);

		// A move: the count of the old parent's directories follows, and only the new
		// name finds it.
		EXPECT_EQ(kernfs_rename(x, b, "z"), 0);
		EXPECT_EQ(x->parent, b);
		EXPECT_EQ(a->dir.subdirs, 1u);
		EXPECT_EQ(b->dir.subdirs, 1u);
		EXPECT_EQ(kernfs_find_and_get(a, "x"), nullptr);
		struct kernfs_node *found = kernfs_find_and_get(b, "z");
		EXPECT_EQ(found, x);
		kernfs_put(found);
		EXPECT_EQ(x->hash, kernfs_hash_name("z", nullptr));

		kernfs_get(b);
		kernfs_remove(b);
		EXPECT_EQ(kernfs_rename(y, b, "w"), -ENOENT) << "no moves into a removed directory";
		kernfs_put(b);
	});
}

TEST(KernfsDir, InodeNumbersWrapToANewGeneration)
{
	run_in_task([] {
		hierarchy h;
		struct kernfs_node *old = h.dir(nullptr, "old");
		union kernfs_node_id old_id = old->id;
		EXPECT_EQ(old_id.generation, 1u);
		struct kernfs_node *found = kernfs_get_node_by_id(h.root, old_id.id);
		EXPECT_EQ(found, old);
		kernfs_put(found);
		kernfs_remove(old);
		EXPECT_EQ(kernfs_get_node_by_id(h.root, old_id.id), nullptr) << "removed and freed";

		// The last number the allocator hands out, then the wrap.
		idr_set_cursor(&h.root->ino_idr, INT_MAX);
		struct kernfs_node *last = h.dir(nullptr, "last");
		EXPECT_EQ(last->id.ino, (u32)INT_MAX);
		EXPECT_EQ(last->id.generation, 1u);
		struct kernfs_node *wrapped = h.dir(nullptr, "wrapped");
		EXPECT_EQ(wrapped->id.ino, old_id.ino) << "the lowest free number";
		EXPECT_EQ(wrapped->id.generation, 2u);

		EXPECT_EQ(kernfs_get_node_by_id(h.root, old_id.id), nullptr) << "the old handle stays stale";
		found = kernfs_get_node_by_id(h.root, wrapped->id.id);
		EXPECT_EQ(found, wrapped);
		kernfs_put(found);
	});
}

TEST(KernfsDir, PathStrings)
{
	run_in_task([] {
		hierarchy h;
		hierarchy other;
		struct kernfs_node *ab = h.path("a/b");
		struct kernfs_node *acd = h.path("a/c/d");
		struct kernfs_node *a = h.path("a");
		char buf[64];

		struct {
			struct kernfs_node *to, *from;
			size_t buflen;
			int len;
			const char *text;
		} cases[] = {
			{acd, ab, sizeof(buf), 7, "/../c/d"},
			{acd, nullptr, sizeof(buf), 6, "/a/c/d"},
			{ab, acd, sizeof(buf), 8, "/../../b"},
			{h.top(), a, sizeof(buf), 3, "/.."},
			{a, a, sizeof(buf), 1, "/"},
			{nullptr, a, sizeof(buf), 6, "(null)"},
			{acd, ab, 8, 7, "/../c/d"}, // just fits with its terminator
			{acd, ab, 7, 7, "/../c/"},  // one short: cut and terminated
			{acd, ab, 4, 7, "/.."},
		};
		for (auto &c : cases) {
			memset(buf, 'X', sizeof(buf));
			EXPECT_EQ(kernfs_path_from_node(c.to, c.from, buf, c.buflen), c.len) << c.text;
			EXPECT_STREQ(buf, c.text);
		}
		std::string log = captured(
			[&] { EXPECT_EQ(kernfs_path_from_node(acd, other.top(), buf, sizeof(buf)), -EINVAL); });
		EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
		EXPECT_EQ(kernfs_path_from_node(acd, ab, nullptr, 0), -EINVAL);

		EXPECT_EQ(kernfs_name(acd, buf, sizeof(buf)), 1);
		EXPECT_STREQ(buf, "d");
		EXPECT_EQ(kernfs_name(h.top(), buf, sizeof(buf)), 1);
		EXPECT_STREQ(buf, "/");
		EXPECT_EQ(kernfs_name(nullptr, buf, 3), 6);
		EXPECT_STREQ(buf, "(n");
	});
}

TEST(KernfsDir, PrintedPathsStopAtAPage)
{
	run_in_task([] {
		hierarchy h;
		// Fifteen levels of 255-byte names make 3840 bytes of path; the last name decides.
		std::string chain;
		for (int i = 0; i < 15; i++)
			chain += (i ? "/" : "") + std::string(254, 'a' + i) + "z";
		struct kernfs_node *base = h.path(chain);
		struct kernfs_node *fits = h.dir(base, std::string(254, 'q').c_str()); // 4095 bytes
		struct kernfs_node *too_long = h.dir(base, std::string(255, 'r').c_str()); // 4096 bytes
		char buf[8];
		EXPECT_EQ(kernfs_path(fits, buf, sizeof(buf)), 4095);
		EXPECT_EQ(kernfs_path(too_long, buf, sizeof(buf)), 4096);

		std::string log = captured([&] {
			pr_info("path: ");
			pr_cont_kernfs_path(fits);
			pr_cont("\n");
		});
		// The log cuts long lines; the start of the path shows it was printed.
		EXPECT_NE(log.find("/" + std::string(254, 'a')), std::string::npos) << log.substr(0, 200);
		EXPECT_EQ(log.find("(name too long)"), std::string::npos);
		log = captured([&] {
			pr_info("path: ");
			pr_cont_kernfs_path(too_long);
			pr_cont("\n");
		});
		EXPECT_NE(log.find("path: (name too long)"), std::string::npos) << log.substr(0, 200);
	});
}

TEST(KernfsDir, WalkFollowsComponents)
{
	run_in_task([] {
		hierarchy h;
		struct kernfs_node *d = h.path("a/c/d");
		struct kernfs_node *kn = kernfs_walk_and_get(h.top(), "a//c/d/");
		EXPECT_EQ(kn, d);
		kernfs_put(kn);
		EXPECT_EQ(kernfs_walk_and_get(h.top(), "a/x/d"), nullptr);
		std::string huge(4096, 'a');
		EXPECT_EQ(kernfs_walk_and_get(h.top(), huge.c_str()), nullptr);
	});
}

} // namespace
