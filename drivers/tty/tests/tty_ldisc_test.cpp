// The line-discipline registry, its /proc listing, and switching a line's discipline, on
// a line of a one-line driver with recording disciplines beside the real N_NULL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../kernel/tests/cred_fixture.h"
#include "../../../mm/tests/page_alloc_fixture.h"

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/seq_file.h>
#include <ombri/tty.h>

namespace {

::testing::Environment *const memory_env =
	::testing::AddGlobalTestEnvironment(new page_alloc_test::memory_environment);

// Shared log in call order: the recorder callbacks and the driver hook append to it. SetUp empties
// it last, so a test sees just what its own calls caused; entries from teardown are dropped by the
// next SetUp.
std::vector<std::string> events;

// A discipline that says what is done to it; open fails while fail_open is set.
struct recorder {
	// The registry keeps a pointer to this, so it lives in a static array and may be rewritten
	// only after its number is unregistered.
	struct tty_ldisc_ops ops;
	bool fail_open = false;
	std::string name;
};
recorder recorders[NR_LDISCS];

recorder &rec_of(struct tty_struct *tty)
{
	// Registration stores the number in ops->num, and make_recorder registers recorders[num] under
	// num, which is what makes this index find the right entry.
	return recorders[tty->ldisc->ops->num];
}

int rec_open(struct tty_struct *tty)
{
	events.push_back("open " + rec_of(tty).name);
	return rec_of(tty).fail_open ? -ENXIO : 0;
}
void rec_close(struct tty_struct *tty) { events.push_back("close " + rec_of(tty).name); }

void make_recorder(int num, const char *name)
{
	recorder &r = recorders[num];
	r.name = name;
	r.fail_open = false;
	// Also wipes the reference count left from an earlier test, which is why SetUp unregisters
	// every number first.
	r.ops = {};
	r.ops.magic = TTY_LDISC_MAGIC;
	// Points into r.name, so the string must be set first and stay unchanged while registered.
	r.ops.name = r.name.c_str();
	r.ops.open = rec_open;
	r.ops.close = rec_close;
	ASSERT_EQ(tty_register_ldisc(num, &r.ops), 0);
}

void driver_set_ldisc(struct tty_struct *tty)
{
	// Records the number already stored in termios, so the entry also proves that c_line was
	// updated before the driver was told.
	events.push_back("driver set_ldisc " + std::to_string(tty->termios.c_line));
}

const struct tty_operations loop_ops = {.set_ldisc = driver_set_ldisc};

class TtyLdisc : public ::testing::Test {
protected:
	struct tty_driver *driver = nullptr;
	struct tty_struct *tty = nullptr;

	void SetUp() override
	{
		events.clear();
		// The registry outlives a test; ProcListing, for one, leaves number 12 registered.
		// Unregistering an empty slot returns 0, so the sweep needs no check.
		for (int i = 0; i < NR_LDISCS; i++)
			tty_unregister_ldisc(i);
		make_recorder(N_TTY, "rec_tty");
		make_recorder(3, "rec_three");
		ASSERT_EQ(tty_register_ldisc(N_NULL, &null_ldisc), 0);

		driver = __tty_alloc_driver(1, nullptr, 0);
		ASSERT_FALSE(IS_ERR(driver));
		driver->name = "ttyLOOP";
		driver->init_termios = tty_std_termios;
		tty_set_operations(driver, &loop_ops);
		tty = alloc_tty_struct(driver, 0);
		ASSERT_NE(tty, nullptr);
		ASSERT_EQ(tty_standard_install(driver, tty), 0);
		ASSERT_EQ(tty_ldisc_setup(tty, nullptr), 0);
		events.clear();
	}
	void TearDown() override
	{
		if (tty) {
			tty_ldisc_release(tty);
			driver->ttys[0] = nullptr;
			// The last reference destroys the line by deferred work, which drops the
			// line's driver reference.
			tty_kref_put(tty);
			// Run here, as the worker would; it frees the line with its work item.
			ASSERT_TRUE(cancel_work_sync(&tty->hangup_work));
			// The cancel returned true, so the work was queued and is now off the queue; this
			// direct call is its single run.
			tty->hangup_work.func(&tty->hangup_work);
		}
		tty_driver_kref_put(driver);
	}
};

TEST_F(TtyLdisc, RegistryBounds)
{
	static struct tty_ldisc_ops spare = {.magic = TTY_LDISC_MAGIC, .name = "spare"};
	EXPECT_EQ(tty_register_ldisc(-1, &spare), -EINVAL);
	EXPECT_EQ(tty_register_ldisc(NR_LDISCS, &spare), -EINVAL);
	EXPECT_EQ(tty_register_ldisc(NR_LDISCS - 1, &spare), 0);
	// Registration writes the number into ops: with NR_LDISCS at 30 the last valid slot is 29.
	EXPECT_EQ(spare.num, 29);
	EXPECT_EQ(tty_unregister_ldisc(NR_LDISCS), -EINVAL);
	EXPECT_EQ(tty_unregister_ldisc(NR_LDISCS - 1), 0);
	EXPECT_EQ(PTR_ERR(tty_ldisc_get_ops(NR_LDISCS - 1)), -EINVAL);
	EXPECT_EQ(tty_unregister_ldisc(NR_LDISCS - 1), 0) << "an empty slot stays empty";
	// The line's instance keeps its discipline registered.
	EXPECT_EQ(tty_unregister_ldisc(N_TTY), -EBUSY);
	EXPECT_EQ(PTR_ERR(tty_ldisc_new(tty, NR_LDISCS)), -EINVAL);
}

TEST_F(TtyLdisc, ProcListing)
{
	static struct tty_ldisc_ops nameless = {.magic = TTY_LDISC_MAGIC};
	ASSERT_EQ(tty_register_ldisc(12, &nameless), 0);
	char text[512];
	struct seq_file m = {};
	m.buf = text;
	m.size = sizeof(text);
	loff_t pos = 0;
	const struct seq_operations *op = &tty_ldiscs_seq_ops;
	for (void *v = op->start(&m, &pos); v; v = op->next(&m, v, &pos))
		op->show(&m, v);
	op->stop(&m, nullptr);
	EXPECT_EQ(std::string(text, m.count), "rec_tty     0\nrec_three   3\n???        12\nn_null     27\n");
	EXPECT_EQ(pos, NR_LDISCS);
	EXPECT_EQ(recorders[3].ops.refcount, 0) << "listing takes no lasting reference";
}

TEST_F(TtyLdisc, UnregisteredNumberNeedsAutoloadOrPrivilege)
{
	tty_ldisc_autoload_enabled = 0;
	{
		cred_test::without_capability nocap(CAP_SYS_MODULE);
		EXPECT_EQ(PTR_ERR(tty_ldisc_new(tty, 5)), -EPERM);
		EXPECT_EQ(tty_set_ldisc(tty, 5), -EPERM);
	}
	// A privileged caller may ask for the module; none registers it.
	EXPECT_EQ(PTR_ERR(tty_ldisc_new(tty, 5)), -EINVAL);
	// Turns the global switch on, for later tests too. An unprivileged caller now gets past the
	// permission check, so the missing number yields -EINVAL instead of -EPERM.
	tty_ldisc_autoload_enabled = 1;
	{
		cred_test::without_capability nocap(CAP_SYS_MODULE);
		EXPECT_EQ(PTR_ERR(tty_ldisc_new(tty, 5)), -EINVAL);
	}
	EXPECT_EQ(tty->ldisc->ops, &recorders[N_TTY].ops);
	EXPECT_TRUE(events.empty());
}

TEST_F(TtyLdisc, SwitchingToTheCurrentNumberChangesNothing)
{
	EXPECT_EQ(tty_set_ldisc(tty, N_TTY), 0);
	EXPECT_TRUE(events.empty());
	EXPECT_EQ(recorders[N_TTY].ops.refcount, 1);
	EXPECT_FALSE(test_bit(TTY_LDISC_HALTED, &tty->flags));
}

TEST_F(TtyLdisc, SwitchClosesTheOldAndOpensTheNew)
{
	tty->receive_room = 100;
	EXPECT_EQ(tty_set_ldisc(tty, 3), 0);
	EXPECT_EQ(events, (std::vector<std::string>{"close rec_tty", "open rec_three", "driver set_ldisc 3"}));
	EXPECT_EQ(tty->termios.c_line, 3);
	EXPECT_EQ(tty->receive_room, 0u);
	EXPECT_EQ(recorders[N_TTY].ops.refcount, 0);
	EXPECT_EQ(recorders[3].ops.refcount, 1);
	EXPECT_TRUE(test_bit(TTY_LDISC_OPEN, &tty->flags));
}

TEST_F(TtyLdisc, FailedOpenFallsBackToTheOld)
{
	recorders[3].fail_open = true;
	EXPECT_EQ(tty_set_ldisc(tty, 3), -ENXIO);
	// The driver hook is absent because the line ends on the number it began with. The caller
	// still gets the new discipline's error although the fallback worked.
	EXPECT_EQ(events, (std::vector<std::string>{"close rec_tty", "open rec_three", "open rec_tty"}));
	EXPECT_EQ(tty->ldisc->ops, &recorders[N_TTY].ops);
	EXPECT_EQ(tty->termios.c_line, N_TTY);
	EXPECT_EQ(recorders[3].ops.refcount, 0);
	EXPECT_EQ(recorders[N_TTY].ops.refcount, 1);
}

TEST_F(TtyLdisc, FallBackEndsOnNullWhenNothingElseOpens)
{
	recorders[3].fail_open = true;
	ASSERT_EQ(tty_set_ldisc(tty, 3), -ENXIO);
	// Set only now, because SetUp and the fallback in the first switch both needed N_TTY to open.
	recorders[N_TTY].fail_open = true;
	// The line is on N_TTY; asking for 3 fails, N_TTY fails twice (old, then fallback).
	EXPECT_EQ(tty_set_ldisc(tty, 3), -ENXIO);
	EXPECT_EQ(tty->ldisc->ops, &null_ldisc);
	EXPECT_EQ(tty->termios.c_line, N_NULL);
}

TEST_F(TtyLdisc, HungUpLineRefusesASwitch)
{
	set_bit(TTY_HUPPED, &tty->flags);
	EXPECT_EQ(tty_set_ldisc(tty, 3), -EIO);
	EXPECT_TRUE(events.empty());
	EXPECT_EQ(recorders[3].ops.refcount, 0);
	clear_bit(TTY_HUPPED, &tty->flags);
}

// N_NULL refuses reads and writes and swallows input without ever filling up.
TEST_F(TtyLdisc, NullDisciplineDiscards)
{
	ASSERT_EQ(tty_set_ldisc(tty, N_NULL), 0);
	// Holds the discipline in place while its operations are called directly; must be dropped
	// before teardown releases the line.
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	ASSERT_NE(ld, nullptr);
	unsigned char buf[8];
	EXPECT_EQ(ld->ops->read(tty, nullptr, buf, sizeof(buf)), -EOPNOTSUPP);
	EXPECT_EQ(ld->ops->write(tty, nullptr, buf, sizeof(buf)), -EOPNOTSUPP);
	EXPECT_EQ(tty->receive_room, 0u);
	// All six bytes count as taken though receive_room is 0, so this discipline is not limited by
	// the room.
	EXPECT_EQ(tty_ldisc_receive_buf(ld, (const unsigned char *)"abcdef", nullptr, 6), 6);
	tty_ldisc_deref(ld);
}

TEST_F(TtyLdisc, ReadReferenceFailsWhileTheWriteSideIsHeld)
{
	ASSERT_EQ(tty_ldisc_lock(tty, 1), 0);
	EXPECT_TRUE(test_bit(TTY_LDISC_HALTED, &tty->flags));
	EXPECT_TRUE(test_bit(TTY_LDISC_CHANGING, &tty->flags));
	// The attempt does not wait for the writer: it returns null at once, which is why the very
	// task holding the lock can make it here.
	EXPECT_EQ(tty_ldisc_ref(tty), nullptr);
	tty_ldisc_unlock(tty);
	EXPECT_FALSE(test_bit(TTY_LDISC_HALTED, &tty->flags));
	EXPECT_FALSE(test_bit(TTY_LDISC_CHANGING, &tty->flags));
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	EXPECT_NE(ld, nullptr);
	tty_ldisc_deref(ld);
}

} // namespace
