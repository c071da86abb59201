// A protocol object on a scripted serial line and a memory stream, on a virtual-clock machine.
#ifndef TESTS_SUPPORT_PROTOCOL_FIXTURE_H
#define TESTS_SUPPORT_PROTOCOL_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "platform/pc/machine.h"
#include "protocol/dwprot.h"
#include "support/memory_stream.h"
#include "support/scripted_serial.h"

namespace test {

class ProtocolFixture : public ::testing::Test {
  protected:
    ProtocolFixture() : machine(pc::ClockKind::Virtual), serial(machine) { pc::install(&machine); }
    ~ProtocolFixture() override { pc::install(nullptr); }

    // Milliseconds of virtual time since `since` (a machine time).
    long ElapsedMs(pc::Micros since) const { return long((machine.now() - since) / 1000); }

    // A reply of `length` bytes: ACK, `field` at `offset`, the rest spaces, the last two status.
    static Bytes Reply(int length, int offset, const std::string& field) {
        Bytes r(length, ' ');
        r[0] = 0x06;
        for (std::size_t i = 0; i < field.size(); ++i)
            r[offset + i] = field[i];
        return r;
    }

    pc::Machine machine;
    ScriptedSerial serial;
    MemoryStream stream;
    CDwProtocol protocol{&serial, &stream, false};
};

}  // namespace test

#endif
