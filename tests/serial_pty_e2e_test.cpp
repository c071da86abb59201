// The UART driver on the real clock, its COM1 wired from the environment to a pseudo-terminal:
// a frame sent and a reply received pass the emulated UART and the host line unchanged, and the
// host device follows the driver's speed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/pc/machine.h"
#include "serial/dsi.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes readMaster(int fd, std::size_t count, int timeoutMs) {
    Bytes got;
    while (got.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            break;
        unsigned char buffer[256];
        const long n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

speed_t slaveSpeed(int master) {
    termios t{};
    EXPECT_EQ(::tcgetattr(master, &t), 0);  // a pty master reads the slave's settings
    return cfgetospeed(&t);
}

TEST(SerialOverPty, FrameAndReplyPassTheDriverAndTheHostLineUnchanged) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);

    ::setenv("TAVRIN_COM1", slave.c_str(), 1);
    for (const char* other : {"TAVRIN_COM2", "TAVRIN_COM3", "TAVRIN_COM4"})
        ::setenv(other, "none", 1);
    ::unsetenv("TAVRIN_TRACE");
    std::unique_ptr<pc::Machine> machine = pc::Machine::fromEnvironment();
    for (const char* name : {"TAVRIN_COM1", "TAVRIN_COM2", "TAVRIN_COM3", "TAVRIN_COM4"})
        ::unsetenv(name);
    ASSERT_TRUE(machine);
    pc::install(machine.get());

    {
        char com[] = "COM1";
        CDosSerialInterface serial(com);
        serial.SetIrq(0xFFFF);
        ASSERT_TRUE(serial.Open(9600));
        ASSERT_TRUE(machine->line(1)) << "COM1 was not wired to " << slave;
        EXPECT_EQ(machine->line(1)->name(), slave);
        EXPECT_EQ(slaveSpeed(master), speed_t(B9600));

        // A command frame with the bytes a terminal would translate or swallow.
        Bytes frame{0x1B, 0xFB, 0x00, 0x11, 0x13, 0x0D, 0x0A, 0xFF, 0x7F, 0x1A};
        ASSERT_TRUE(serial.Send(frame.data(), int(frame.size()), 1000));
        EXPECT_EQ(readMaster(master, frame.size(), 1000), frame);

        const Bytes reply{0x06, 0xFF, 0x0D, 0x00, 0x13};
        ASSERT_EQ(::write(master, reply.data(), reply.size()), long(reply.size()));
        Bytes got(reply.size());
        ASSERT_TRUE(serial.Receive(got.data(), int(got.size()), 3000));
        EXPECT_EQ(got, reply);
        serial.Close();

        // The transfer speed reaches the host device, and a byte still passes.
        ASSERT_TRUE(serial.Open(115));
        EXPECT_EQ(slaveSpeed(master), speed_t(B115200));
        unsigned char ack = 0x06;
        ASSERT_TRUE(serial.Send(&ack, 1, 1000));
        EXPECT_EQ(readMaster(master, 1, 1000), Bytes{0x06});
        serial.Close();
    }
    pc::install(nullptr);
    machine.reset();
    ::close(master);
}

}  // namespace
