// The file operations of a line: how a write is cut into chunks for the discipline, and
// what the files of a hung-up line answer.
#include "loop_tty.h"

#include <vector>

namespace {

struct chunk_recorder {
	std::vector<size_t> sizes;
	int fail_call = -1; // the call (0-based) that fails with -EIO
};
chunk_recorder rec;

ssize_t rec_write(struct tty_struct *, struct file *, const unsigned char *, size_t nr)
{
	int call = (int)rec.sizes.size();
	rec.sizes.push_back(nr);
	return call == rec.fail_call ? -EIO : (ssize_t)nr;
}

struct tty_ldisc_ops chunk_ldisc = {
	.magic = TTY_LDISC_MAGIC,
	.name = "chunks",
	.write = rec_write,
};

class TtyIo : public loop_tty::Line {
protected:
	void SetUp() override
	{
		loop_tty::Line::SetUp();
		rec = {};
		ASSERT_EQ(tty_register_ldisc(5, &chunk_ldisc), 0);
		ASSERT_EQ(tty_set_ldisc(tty, 5), 0);
	}
};

TEST_F(TtyIo, WritesReachTheDisciplineIn2048ByteChunks)
{
	EXPECT_EQ(write(std::string(5000, 'w')), 5000);
	EXPECT_EQ(rec.sizes, (std::vector<size_t>{2048, 2048, 904}));
	EXPECT_EQ(tty->write_cnt, 2048);

	// A failing later chunk: what was written before wins over the error.
	rec = {};
	rec.fail_call = 1;
	EXPECT_EQ(write(std::string(5000, 'w')), 2048);
	EXPECT_EQ(rec.sizes, (std::vector<size_t>{2048, 2048}));

	// A failing first chunk is the result.
	rec = {};
	rec.fail_call = 0;
	EXPECT_EQ(write("abc"), -EIO);
}

TEST_F(TtyIo, UnsplitLinesTakeUpTo65536AtOnce)
{
	set_bit(TTY_NO_WRITE_SPLIT, &tty->flags);
	EXPECT_EQ(write(std::string(70000, 'w')), 70000);
	EXPECT_EQ(rec.sizes, (std::vector<size_t>{65536, 4464}));
	// Small writes still get a bounce buffer of at least 1024 bytes.
	EXPECT_EQ(tty->write_cnt, 65536);
}

TEST_F(TtyIo, FaultingUserBufferEndsTheWrite)
{
	// The last 50 bytes of the window, then the end of it.
	auto tail = um.end<char>() - 50;
	EXPECT_EQ(tty_write(&file, tail, 100, nullptr), -EFAULT);
	EXPECT_TRUE(rec.sizes.empty());
}

TEST_F(TtyIo, HungUpFilesAnswerEndOfFileAndError)
{
	file.f_op = &tty_hung_up_file_ops;
	EXPECT_TRUE(tty_hung_up_p(&file));
	EXPECT_EQ(file.f_op->read(&file, nullptr, 10, nullptr), 0);
	EXPECT_EQ(file.f_op->write(&file, nullptr, 10, nullptr), -EIO);
	EXPECT_EQ(file.f_op->poll(&file, nullptr), 0x15du);
	EXPECT_EQ(file.f_op->unlocked_ioctl(&file, TIOCSPGRP, 0), -ENOTTY);
	EXPECT_EQ(file.f_op->unlocked_ioctl(&file, TCGETS, 0), -EIO);
	EXPECT_EQ(file.f_op->fasync(0, &file, 1), -ENOTTY);
}

// A line whose discipline went away in a hangup reads as ended and refuses writes.
TEST_F(TtyIo, ALineWithoutDisciplineIsHungUp)
{
	tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
	struct tty_ldisc *ld = tty->ldisc;
	tty->ldisc = nullptr;
	tty_ldisc_unlock(tty);

	EXPECT_EQ(read(10).first, 0);
	EXPECT_EQ(write("abc"), -EIO);
	EXPECT_EQ(tty_poll(&file, nullptr), 0x15du);
	EXPECT_TRUE(rec.sizes.empty());

	tty->ldisc = ld;
}

TEST_F(TtyIo, IoErrorFlagRefusesReadAndWrite)
{
	set_bit(TTY_IO_ERROR, &tty->flags);
	EXPECT_EQ(read(10).first, -EIO);
	EXPECT_EQ(write("abc"), -EIO);
	clear_bit(TTY_IO_ERROR, &tty->flags);
}

} // namespace
