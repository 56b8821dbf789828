// Kernel objects and uevents on the host: the exact bytes an event carries (through the
// host build's payload tap), the environment's limits, the release order, the refusals and
// their messages, and synthetic events as user space writes them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../../mm/tests/page_alloc_fixture.h"
#include "../../fs/sysfs/tests/sysfs_boot.h"
#include "console_text.h"

#include <ombri/kobject_uevent.h>
#include <ombri/slab.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::vector<std::string> sent;

void tap(const char *payload, size_t len)
{
	sent.emplace_back(payload, len);
}

std::string captured_text()
{
	return console_text::without_prefixes(GetCapturedStderr());
}

// What the set's operations do for the next event.
struct set_behaviour {
	const char *subsystem = "bar";
	int filter = 1;
	int uevent_result = 0;
	std::vector<std::string> extra;
} behaviour;

int test_filter(struct kset *, struct kobject *)
{
	return behaviour.filter;
}
const char *test_name(struct kset *, struct kobject *)
{
	return behaviour.subsystem;
}
int test_uevent(struct kset *, struct kobject *, struct kobj_uevent_env *env)
{
	for (const std::string &v : behaviour.extra) {
		int r = add_uevent_var(env, "%s", v.c_str());
		if (r)
			return r;
	}
	return behaviour.uevent_result;
}
const struct kset_uevent_ops test_ops = { .filter = test_filter, .name = test_name, .uevent = test_uevent };

// Objects of the tests: embedded in a record that logs its release.
struct thing {
	struct kobject kobj;
	const void *tag; // the namespace of types that tag their objects
	size_t events_at_release;
};
std::vector<std::string> releases;

void thing_release(struct kobject *kobj)
{
	struct thing *t = container_of(kobj, struct thing, kobj);
	releases.push_back(kobject_name(kobj));
	t->events_at_release = sent.size();
	kfree(t);
}
const struct kobj_type thing_type = { .release = thing_release, .sysfs_ops = &kobj_sysfs_ops };

struct thing *new_thing()
{
	struct thing *t = static_cast<struct thing *>(kzalloc(sizeof(struct thing), GFP_KERNEL));
	kobject_init(&t->kobj, &thing_type);
	return t;
}

class Kobject : public page_alloc_test::slab_boot {
protected:
	struct kset *devices = nullptr;

	void SetUp() override
	{
		slab_boot::SetUp();
		ASSERT_EQ(sysfs_boot(), 0);
		behaviour = set_behaviour();
		sent.clear();
		releases.clear();
		uevent_payload_tap = tap;
		devices = kset_create_and_add("devices", &test_ops, NULL);
		ASSERT_NE(devices, nullptr);
	}
	void TearDown() override
	{
		kset_unregister(devices);
		uevent_payload_tap = nullptr;
		slab_boot::TearDown();
	}

	// An object of the "devices" set, added under parent (the set itself when null).
	struct kobject *add(const char *name, struct kobject *parent = nullptr)
	{
		struct thing *t = new_thing();
		t->kobj.kset = devices;
		EXPECT_EQ(kobject_add(&t->kobj, parent, "%s", name), 0) << name;
		return &t->kobj;
	}
};

std::string bytes(std::initializer_list<const char *> strings)
{
	std::string s;
	for (const char *p : strings) {
		s += p;
		s += '\0';
	}
	return s;
}

TEST_F(Kobject, AddEventCarriesHeaderThenVariablesThenSequence)
{
	struct kobject *foo = add("foo");
	uevent_seqnum = 6;
	ASSERT_EQ(kobject_uevent(foo, KOBJ_ADD), 0);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0], bytes({ "add@/devices/foo", "ACTION=add", "DEVPATH=/devices/foo", "SUBSYSTEM=bar",
				   "SEQNUM=7" }));
	EXPECT_EQ(uevent_seqnum, 7u);

	// Extra variables come after SUBSYSTEM, then the set's own, SEQNUM last.
	behaviour.extra = { "SET=1" };
	char extra[] = "EXTRA=x";
	char *envp[] = { extra, NULL };
	ASSERT_EQ(kobject_uevent_env(foo, KOBJ_CHANGE, envp), 0);
	EXPECT_EQ(sent[1], bytes({ "change@/devices/foo", "ACTION=change", "DEVPATH=/devices/foo",
				   "SUBSYSTEM=bar", "EXTRA=x", "SET=1", "SEQNUM=8" }));
	kobject_put(foo);
}

TEST_F(Kobject, SubsystemFromSetNameWhenNoNameOperation)
{
	static const struct kset_uevent_ops no_name = { .filter = NULL, .name = NULL, .uevent = NULL };
	struct kset *bus = kset_create_and_add("bus", &no_name, NULL);
	ASSERT_NE(bus, nullptr);
	struct thing *t = new_thing();
	t->kobj.kset = bus;
	ASSERT_EQ(kobject_add(&t->kobj, NULL, "pci"), 0);
	uevent_seqnum = 0;
	ASSERT_EQ(kobject_uevent(&t->kobj, KOBJ_ONLINE), 0);
	EXPECT_EQ(sent.back(), bytes({ "online@/bus/pci", "ACTION=online", "DEVPATH=/bus/pci", "SUBSYSTEM=bus",
				       "SEQNUM=1" }));
	kobject_put(&t->kobj);
	kset_unregister(bus);
}

// Events that are not sent: what the call returns and whether a number was used.
TEST_F(Kobject, EventsThatAreNotSent)
{
	struct kobject *foo = add("foo");
	struct thing *loose = new_thing();
	ASSERT_EQ(kobject_add(&loose->kobj, NULL, "loose"), 0);

	uevent_seqnum = 40;
	// No set anywhere up the chain.
	EXPECT_EQ(kobject_uevent(&loose->kobj, KOBJ_CHANGE), -EINVAL);
	// Suppressed objects and filtered events succeed silently.
	foo->uevent_suppress = 1;
	EXPECT_EQ(kobject_uevent(foo, KOBJ_CHANGE), 0);
	foo->uevent_suppress = 0;
	behaviour.filter = 0;
	EXPECT_EQ(kobject_uevent(foo, KOBJ_CHANGE), 0);
	behaviour.filter = 1;
	behaviour.subsystem = NULL;
	EXPECT_EQ(kobject_uevent(foo, KOBJ_CHANGE), 0);
	behaviour.subsystem = "bar";
	// A refusing set operation cancels the event with its code.
	behaviour.uevent_result = -EPERM;
	EXPECT_EQ(kobject_uevent(foo, KOBJ_CHANGE), -EPERM);
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(uevent_seqnum, 40u);
	behaviour.uevent_result = 0;

	kobject_put(&loose->kobj);
	kobject_put(foo);
}

TEST_F(Kobject, UnbindDropsEveryModaliasBindKeepsThem)
{
	struct kobject *foo = add("foo");
	behaviour.extra = { "MODALIAS=of:a", "KEEP=1", "MODALIAS=of:b", "LAST=2" };
	uevent_seqnum = 0;
	ASSERT_EQ(kobject_uevent(foo, KOBJ_UNBIND), 0);
	EXPECT_EQ(sent[0], bytes({ "unbind@/devices/foo", "ACTION=unbind", "DEVPATH=/devices/foo",
				   "SUBSYSTEM=bar", "KEEP=1", "LAST=2", "SEQNUM=1" }));
	ASSERT_EQ(kobject_uevent(foo, KOBJ_BIND), 0);
	EXPECT_EQ(sent[1], bytes({ "bind@/devices/foo", "ACTION=bind", "DEVPATH=/devices/foo", "SUBSYSTEM=bar",
				   "MODALIAS=of:a", "KEEP=1", "MODALIAS=of:b", "LAST=2", "SEQNUM=2" }));
	kobject_put(foo);
}

TEST(UeventEnv, ThirtyTwoVariablesFitTheThirtyThirdDoesNot)
{
	static struct kobj_uevent_env env;
	memset(&env, 0, sizeof(env));
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(add_uevent_var(&env, "V%d=%d", i, i), 0) << i;
	CaptureStderr();
	EXPECT_EQ(add_uevent_var(&env, "V32=32"), -ENOMEM);
	EXPECT_NE(captured_text().find("add_uevent_var: too many keys\n"), std::string::npos);
	EXPECT_EQ(env.envp_idx, 32);
	EXPECT_STREQ(env.envp[31], "V31=31");
}

// The buffer's last byte can hold the NUL of the last variable; one byte more fails and
// leaves the environment as it was.
TEST(UeventEnv, BufferBoundary)
{
	struct fill_case {
		size_t value_len; // 2048 - "A=" - its NUL - the B= variable before it
		int result;
	};
	// "B=x\0" takes 4 bytes, "A=" 2 and the NUL 1: 2041 bytes of value fill it exactly.
	for (const fill_case &c : { fill_case{ 2041, 0 }, fill_case{ 2042, -ENOMEM } }) {
		static struct kobj_uevent_env env;
		memset(&env, 0, sizeof(env));
		ASSERT_EQ(add_uevent_var(&env, "B=x"), 0);
		std::string value(c.value_len, 'v');
		CaptureStderr();
		EXPECT_EQ(add_uevent_var(&env, "A=%s", value.c_str()), c.result) << c.value_len;
		std::string out = captured_text();
		if (c.result) {
			EXPECT_NE(out.find("add_uevent_var: buffer size too small\n"), std::string::npos);
			EXPECT_EQ(env.envp_idx, 1);
			EXPECT_EQ(env.buflen, 4);
		} else {
			EXPECT_EQ(env.buflen, 2048);
			EXPECT_EQ(strlen(env.envp[1]), c.value_len + 2);
		}
	}
}

TEST_F(Kobject, LastPutAfterAddSendsRemoveBeforeRelease)
{
	struct kobject *announced = add("announced");
	struct kobject *quiet = add("quiet");
	ASSERT_EQ(kobject_uevent(announced, KOBJ_ADD), 0);
	uevent_seqnum = 99;
	sent.clear();

	kobject_put(quiet);
	EXPECT_TRUE(sent.empty()); // never announced, never withdrawn
	kobject_put(announced);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0], bytes({ "remove@/devices/announced", "ACTION=remove", "DEVPATH=/devices/announced",
				   "SUBSYSTEM=bar", "SEQNUM=100" }));
	EXPECT_EQ(releases, (std::vector<std::string>{ "quiet", "announced" }));
}

TEST_F(Kobject, ExplicitRemoveIsNotRepeatedAtRelease)
{
	struct kobject *foo = add("foo");
	ASSERT_EQ(kobject_uevent(foo, KOBJ_ADD), 0);
	// Even a remove that could not be sent counts as the one.
	behaviour.uevent_result = -ENOMEM;
	EXPECT_EQ(kobject_uevent(foo, KOBJ_REMOVE), -ENOMEM);
	behaviour.uevent_result = 0;
	sent.clear();
	kobject_put(foo);
	EXPECT_TRUE(sent.empty());
}

// A parent is released only after its child's release has run, even when the caller let
// the parent go first.
TEST_F(Kobject, ParentOutlivesChildRelease)
{
	struct kobject *a = add("a");
	struct kobject *b = add("b", a);
	char *path = kobject_get_path(b, GFP_KERNEL);
	EXPECT_STREQ(path, "/devices/a/b");
	kfree(path);

	kobject_put(a);
	EXPECT_TRUE(releases.empty());
	kobject_put(b);
	EXPECT_EQ(releases, (std::vector<std::string>{ "b", "a" }));
}

// A name that changes while a path is built (a rename its owner did not serialise with the
// reader) never makes the builder write outside its buffer: it measures again and returns
// one whole path.
TEST_F(Kobject, PathUnderAConcurrentRenameStaysInItsBuffer)
{
	struct kobject *a = add("a");
	struct kobject *x = add("x", a);
	static const char short_name[] = "s";
	static const char long_name[] = "a-name-much-longer-than-the-other-one";
	const char *original = a->name;
	a->name = short_name;
	std::atomic<bool> stop{ false };
	std::atomic<int> wrong{ 0 };
	std::thread renamer([&] {
		host_play_cpu(1);
		for (unsigned i = 0; !stop.load(std::memory_order_relaxed); i++)
			__atomic_store_n(&a->name, (i & 1) ? long_name : short_name, __ATOMIC_RELAXED);
	});
	std::thread builder([&] {
		host_play_cpu(2);
		for (int i = 0; i < 20000; i++) {
			char *path = kobject_get_path(x, GFP_KERNEL);
			if (!path || (strcmp(path, "/devices/s/x") && strcmp(path, "/devices/a-name-much-longer-than-the-other-one/x")))
				wrong++;
			kfree(path);
		}
		stop = true;
	});
	builder.join();
	renamer.join();
	EXPECT_EQ(wrong.load(), 0);
	a->name = original;
	kobject_put(x);
	kobject_put(a);
}

TEST_F(Kobject, SlashInNameBecomesBang)
{
	struct kobject *ab = add("a/b");
	EXPECT_STREQ(kobject_name(ab), "a!b");
	char *path = kobject_get_path(ab, GFP_KERNEL);
	EXPECT_STREQ(path, "/devices/a!b");
	kfree(path);
	// Found under its sysfs name, so a second "a/b" clashes with it.
	struct kobject *found = kset_find_obj(devices, "a!b");
	EXPECT_EQ(found, ab);
	kobject_put(found);
	kobject_put(ab);
}

TEST_F(Kobject, DuplicateNameFailsAndLeavesTheSet)
{
	struct kobject *first = add("dup");
	struct thing *second = new_thing();
	second->kobj.kset = devices;
	CaptureStderr();
	EXPECT_EQ(kobject_add(&second->kobj, NULL, "dup"), -EEXIST);
	EXPECT_NE(captured_text().find("kobject_add_internal failed for dup with -EEXIST, don't try to register "
				       "things with the same name in the same directory.\n"),
		  std::string::npos);
	EXPECT_TRUE(list_empty(&second->kobj.entry));
	EXPECT_EQ(second->kobj.parent, nullptr);
	EXPECT_FALSE(second->kobj.state_in_sysfs);
	// The set holds the first object alone; dropping the failed one leaves it intact.
	EXPECT_EQ(list_first_entry(&devices->list, struct kobject, entry), first);
	EXPECT_EQ(devices->list.next->next, &devices->list);
	unsigned int set_refs = kref_read(&devices->kobj.kref);
	kobject_put(&second->kobj);
	EXPECT_EQ(kref_read(&devices->kobj.kref), set_refs);
	kobject_put(first);
}

TEST_F(Kobject, RefusedAdds)
{
	struct thing *t = new_thing();
	CaptureStderr();
	EXPECT_EQ(kobject_add(&t->kobj, NULL, "%s", ""), -EINVAL);
	EXPECT_NE(captured_text().find("attempted to be registered with empty name!\n"), std::string::npos);

	static struct kobject uninit;
	CaptureStderr();
	EXPECT_EQ(kobject_add(&uninit, NULL, "x"), -EINVAL);
	EXPECT_NE(captured_text().find("tried to add an uninitialized object, something is seriously wrong.\n"),
		  std::string::npos);
	EXPECT_EQ(kobject_add(NULL, NULL, "x"), -EINVAL);
	kobject_put(&t->kobj);
}

// A second kobject_init must not start the count over under the holders of the object.
TEST_F(Kobject, SecondInitLeavesTheObjectAlone)
{
	struct kobject *foo = add("foo");
	kobject_get(foo);
	CaptureStderr();
	kobject_init(foo, &thing_type);
	EXPECT_NE(captured_text().find("tried to init an initialized object, something is seriously wrong.\n"),
		  std::string::npos);
	EXPECT_EQ(kref_read(&foo->kref), 2u);
	EXPECT_TRUE(foo->state_in_sysfs);
	kobject_put(foo);
	EXPECT_TRUE(releases.empty());
	kobject_put(foo);
	EXPECT_EQ(releases.size(), 1u);
}

TEST_F(Kobject, RenameAndMoveSendMoveWithOldPath)
{
	struct kobject *a = add("a");
	struct kobject *b = add("b");
	struct kobject *c = add("c", a);
	uevent_seqnum = 0;

	// A clash leaves the name as it was and sends nothing.
	EXPECT_EQ(kobject_rename(c, "c"), 0);
	EXPECT_EQ(kobject_rename(b, "a"), -EEXIST);
	EXPECT_STREQ(kobject_name(b), "b");
	sent.clear();

	ASSERT_EQ(kobject_rename(c, "d"), 0);
	EXPECT_EQ(sent.back(), bytes({ "move@/devices/a/d", "ACTION=move", "DEVPATH=/devices/a/d", "SUBSYSTEM=bar",
				       "DEVPATH_OLD=/devices/a/c", "SEQNUM=2" }));
	ASSERT_EQ(kobject_move(c, b), 0);
	EXPECT_EQ(c->parent, b);
	EXPECT_EQ(sent.back(), bytes({ "move@/devices/b/d", "ACTION=move", "DEVPATH=/devices/b/d", "SUBSYSTEM=bar",
				       "DEVPATH_OLD=/devices/a/d", "SEQNUM=3" }));

	// Without a parent the object cannot be renamed.
	struct thing *root = new_thing();
	ASSERT_EQ(kobject_add(&root->kobj, NULL, "top"), 0);
	EXPECT_EQ(kobject_rename(&root->kobj, "other"), -EINVAL);
	kobject_put(&root->kobj);

	// The move gave a's reference up: a goes with its own put.
	kobject_put(a);
	EXPECT_EQ(releases, (std::vector<std::string>{ "top", "a" }));
	kobject_put(c);
	kobject_put(b);
}

TEST_F(Kobject, DelKeepsTheObjectUntilItsLastPut)
{
	struct kobject *foo = add("foo");
	kobject_del(foo);
	EXPECT_FALSE(foo->state_in_sysfs);
	EXPECT_EQ(foo->parent, nullptr);
	EXPECT_EQ(kset_find_obj(devices, "foo"), nullptr);
	EXPECT_TRUE(releases.empty());
	// The name is free again.
	struct kobject *again = add("foo");
	kobject_put(again);
	kobject_put(foo);
	EXPECT_EQ(releases.size(), 2u);
}

TEST_F(Kobject, CreateAndAddAndDuplicates)
{
	struct kobject *k = kobject_create_and_add("kernel", NULL);
	ASSERT_NE(k, nullptr);
	CaptureStderr();
	EXPECT_EQ(kobject_create_and_add("kernel", NULL), nullptr);
	EXPECT_NE(captured_text().find("kobject_create_and_add: kobject_add error: -17\n"), std::string::npos);
	kobject_put(k);
}

const struct kobj_ns_type_operations net_type = { .type = KOBJ_NS_TYPE_NET };
const struct kobj_ns_type_operations *net_children(struct kobject *)
{
	return &net_type;
}
const void *thing_tag(struct kobject *kobj)
{
	return container_of(kobj, struct thing, kobj)->tag;
}
const struct kobj_type net_dir_type = { .release = thing_release, .sysfs_ops = &kobj_sysfs_ops,
					.child_ns_type = net_children };
const struct kobj_type tagged_type = { .release = thing_release, .sysfs_ops = &kobj_sysfs_ops,
				       .namespace_ = thing_tag };

// The registry takes one set of operations per valid type; children of a namespaced
// directory are then told apart by their tag, and a type without a tag operation puts its
// objects in no namespace. (One test: the registry is for the life of the process.)
TEST_F(Kobject, NamespaceTypesAndNamespacedChildren)
{
	static const struct kobj_ns_type_operations none_ops = { .type = KOBJ_NS_TYPE_NONE };
	static const struct kobj_ns_type_operations past_ops = { .type = KOBJ_NS_TYPES };
	EXPECT_TRUE(kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET)); // nothing registered
	EXPECT_EQ(kobj_ns_type_register(&none_ops), -EINVAL);
	EXPECT_EQ(kobj_ns_type_register(&past_ops), -EINVAL);
	EXPECT_FALSE(kobj_ns_type_registered(KOBJ_NS_TYPE_NET));
	ASSERT_EQ(kobj_ns_type_register(&net_type), 0);
	EXPECT_TRUE(kobj_ns_type_registered(KOBJ_NS_TYPE_NET));
	EXPECT_EQ(kobj_ns_type_register(&net_type), -EBUSY);
	// Registered without operations: the defaults.
	EXPECT_TRUE(kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET));
	EXPECT_EQ(kobj_ns_grab_current(KOBJ_NS_TYPE_NET), nullptr);
	struct thing *dir = static_cast<struct thing *>(kzalloc(sizeof(struct thing), GFP_KERNEL));
	ASSERT_EQ(kobject_init_and_add(&dir->kobj, &net_dir_type, NULL, "net"), 0);
	static int ns_a, ns_b;
	struct outcome {
		const struct kobj_type *type;
		const void *tag;
		int result;
		const void *seen; // kobject_namespace's answer
	};
	const outcome cases[] = {
		{ &tagged_type, &ns_a, 0, &ns_a },
		{ &tagged_type, &ns_b, 0, &ns_b },
		{ &tagged_type, &ns_a, -EEXIST, nullptr }, // a failed add keeps no parent
		{ &thing_type, &ns_a, -EINVAL, nullptr }, // sysfs wants a tag in a namespaced directory
	};
	std::vector<struct thing *> added;
	for (const outcome &c : cases) {
		struct thing *t = static_cast<struct thing *>(kzalloc(sizeof(struct thing), GFP_KERNEL));
		t->tag = c.tag;
		CaptureStderr();
		EXPECT_EQ(kobject_init_and_add(&t->kobj, c.type, &dir->kobj, "eth0"), c.result);
		GetCapturedStderr();
		EXPECT_EQ(kobject_namespace(&t->kobj), c.seen);
		added.push_back(t);
	}
	for (struct thing *t : added)
		kobject_put(&t->kobj);
	kobject_put(&dir->kobj);
}

TEST_F(Kobject, InitAndAddWithoutTypeIsRefused)
{
	struct thing *t = static_cast<struct thing *>(kzalloc(sizeof(struct thing), GFP_KERNEL));
	CaptureStderr();
	EXPECT_EQ(kobject_init_and_add(&t->kobj, NULL, NULL, "untyped"), -EINVAL);
	std::string out = captured_text();
	EXPECT_NE(out.find("must have a ktype to be initialized properly!\n"), std::string::npos) << out;
	EXPECT_NE(out.find("tried to add an uninitialized object"), std::string::npos) << out;
	kfree(t);
}

// Synthetic events: what user space writes to "uevent", what it gives and what goes out.
TEST_F(Kobject, SynthUevent)
{
	struct kobject *foo = add("foo");
	const std::string uuid = "12345678-9abc-def0-1234-56789abcdef0";
	struct synth_case {
		std::string text;
		int result;
		const char *message; // the warning's reason, or null when the event goes out
		std::vector<std::string> vars; // between SUBSYSTEM and SEQNUM
	};
	const std::vector<synth_case> cases = {
		{ "add", 0, nullptr, { "SYNTH_UUID=0" } },
		{ "change\n", 0, nullptr, { "SYNTH_UUID=0" } },
		{ std::string("add") + '\0', 0, nullptr, { "SYNTH_UUID=0" } },
		{ "add " + uuid, 0, nullptr, { "SYNTH_UUID=" + uuid } },
		{ "add " + uuid + " A=1 B=2\n", 0, nullptr, { "SYNTH_UUID=" + uuid, "SYNTH_ARG_A=1", "SYNTH_ARG_B=2" } },
		{ "add x", -EINVAL, "incorrect uevent action arguments", {} },
		{ "add " + uuid + "  A=1", -EINVAL, "incorrect uevent action arguments", {} },
		{ "add " + uuid + " A=", -EINVAL, "incorrect uevent action arguments", {} },
		{ "add " + uuid + " =1", -EINVAL, "incorrect uevent action arguments", {} },
		{ "add " + uuid + " A-B=1", -EINVAL, "incorrect uevent action arguments", {} },
		{ "add " + uuid + "x", -EINVAL, "incorrect uevent action arguments", {} },
		{ "plug", -EINVAL, "unknown uevent action string", {} },
		{ "addd", -EINVAL, "unknown uevent action string", {} },
		{ "ad", -EINVAL, "unknown uevent action string", {} },
		{ "", -EINVAL, "unknown uevent action string", {} },
	};
	for (const synth_case &c : cases) {
		sent.clear();
		uevent_seqnum = 0;
		CaptureStderr();
		EXPECT_EQ(kobject_synth_uevent(foo, c.text.data(), c.text.size()), c.result) << c.text;
		std::string out = captured_text();
		if (c.message) {
			EXPECT_NE(out.find(std::string("synth uevent: /devices/foo: ") + c.message + "\n"), std::string::npos)
				<< c.text << ": " << out;
			EXPECT_TRUE(sent.empty()) << c.text;
			continue;
		}
		ASSERT_EQ(sent.size(), 1u) << c.text;
		std::string action = c.text.substr(0, c.text.find_first_of(" \n", 0));
		action = action.c_str();
		std::string want = action + "@/devices/foo" + '\0' + "ACTION=" + action + '\0' +
				   "DEVPATH=/devices/foo" + '\0' + "SUBSYSTEM=bar" + '\0';
		for (const std::string &v : c.vars)
			want += v + '\0';
		want += std::string("SEQNUM=1") + '\0';
		EXPECT_EQ(sent[0], want) << c.text;
	}
	kobject_put(foo);
}

// The pairs share the 32 variables of one environment with the UUID: 31 pairs fit there
// (and the event then fails on its own variables), 32 do not.
TEST_F(Kobject, SynthUeventPairLimit)
{
	struct kobject *foo = add("foo");
	struct limit_case {
		int pairs;
		int result;
		const char *message;
	};
	for (const limit_case &c : { limit_case{ 31, -ENOMEM, "failed to send uevent" },
				     limit_case{ 32, -EINVAL, "incorrect uevent action arguments" } }) {
		std::string text = "add 12345678-9abc-def0-1234-56789abcdef0";
		for (int i = 0; i < c.pairs; i++)
			text += " K" + std::to_string(i) + "=1";
		CaptureStderr();
		int r = kobject_synth_uevent(foo, text.data(), text.size());
		std::string out = captured_text();
		EXPECT_EQ(r, c.result) << c.pairs;
		EXPECT_NE(out.find(std::string("synth uevent: /devices/foo: ") + c.message + "\n"), std::string::npos)
			<< c.pairs << out;
		EXPECT_TRUE(sent.empty());
	}
	kobject_put(foo);
}

} // namespace
