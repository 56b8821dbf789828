// Start-up's console step: N_TTY is registered before the console initcalls run, which
// run in table order.
#include <gtest/gtest.h>

#include <string>

#include <ombri/err.h>
#include <ombri/init.h>
#include <ombri/tty.h>

namespace {

std::string ran;

int first_console(void)
{
	// A console registered here may already open lines: the discipline must be there.
	struct tty_ldisc_ops *ops = tty_ldisc_get_ops(N_TTY);
	ran += IS_ERR(ops) ? "no-n_tty " : "n_tty ";
	if (!IS_ERR(ops))
		tty_ldisc_put_ops(ops);
	ran += "first ";
	return 0;
}

int second_console(void)
{
	ran += "second";
	return 0;
}

TEST(ConsoleInit, RegistersNTtyThenRunsTheTable)
{
	initcall_t table[] = {first_console, second_console};
	tty_unregister_ldisc(N_TTY);
	console_initcall_start = table;
	console_initcall_end = table + 2;
	console_init();
	console_initcall_start = console_initcall_end = nullptr;
	EXPECT_EQ(ran, "n_tty first second");
	struct tty_ldisc_ops *ops = tty_ldisc_get_ops(N_TTY);
	ASSERT_FALSE(IS_ERR(ops));
	EXPECT_STREQ(ops->name, "n_tty");
	EXPECT_EQ(ops->num, N_TTY);
	tty_ldisc_put_ops(ops);
}

} // namespace
