// The COM-PORT option's bytes: what the server's stream holds for the line and what it is
// answered, and the UART's settings as commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pc/server_greeting.h"
#include "platform/pc/telnet_comport.h"

namespace {

typedef std::vector<unsigned char> Bytes;

TEST(ComPortTelnet, SplitsDataFromNegotiationAndAnswersOnce) {
    pc::ComPortTelnet telnet;
    // Data with a doubled 0xFF, DO COM-PORT, an unknown WILL (twice), a notification, more data.
    const Bytes stream = {0x06, 0xFF, 0xFF, 0x00, 0xFF, 253, 44,   0xFF, 251,  1,   0xFF,
                          251,  1,    0xFF, 250,  44,   107, 0xFF, 0xFF, 0xFF, 240, 0x15};
    Bytes data, replies;
    // Split anywhere: the state carries over.
    telnet.decode(stream.data(), 9, data, replies);
    telnet.decode(stream.data() + 9, stream.size() - 9, data, replies);
    EXPECT_EQ((Bytes{0x06, 0xFF, 0x00, 0x15}), data);
    EXPECT_EQ((Bytes{0xFF, 254, 1}), replies) << "an unknown option is declined once";
    EXPECT_EQ(pc::ComPortTelnet::State::Accepted, telnet.state());
}

TEST(ComPortTelnet, ARefusedOfferIsSeen) {
    pc::ComPortTelnet telnet;
    const Bytes stream = {0xFF, 254, 44};
    Bytes data, replies;
    telnet.decode(stream.data(), stream.size(), data, replies);
    EXPECT_EQ(pc::ComPortTelnet::State::Refused, telnet.state());
    EXPECT_TRUE(data.empty());
}

TEST(ComPortTelnet, TheNegotiationEndsAcceptedOrWithWhyNot) {
    struct Case {
        Bytes answer;
        bool closed;
        bool accepted;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{0xFF, 253, 44}, false, true, ""},
        {{0xFF, 254, 44}, false, false, "the server refused the COM-PORT option"},
        {{}, false, false, "the server did not answer the COM-PORT option"},
        {{0xFF, 251, 1}, false, false, "the server did not answer the COM-PORT option"},
        {{0xFF, 253, 44}, true, false, "the connection closed during the telnet negotiation"},
    };
    for (const Case& c : cases) {
        pc::ComPortTelnet telnet;
        Bytes data, replies;
        telnet.decode(c.answer.data(), c.answer.size(), data, replies);
        std::string error;
        EXPECT_EQ(c.accepted, telnet.negotiated(c.closed, error)) << c.error;
        EXPECT_EQ(c.error, error);
    }
}

TEST(ComPortTelnet, SettingsAllAtFirstThenOnlyWhatChanged) {
    pc::ComPortTelnet telnet;
    pc::LineSettings s;  // 9600 8N1, DTR and RTS off
    Bytes first;
    telnet.encodeSettings(s, first);
    const Bytes expected = {0xFF, 250,  44,   5,    1,    0xFF, 240,  0xFF, 250, 44,   1,    0,    0,
                            0x25, 0x80, 0xFF, 240,  0xFF, 250,  44,   2,    8,   0xFF, 240,  0xFF, 250,
                            44,   3,    1,    0xFF, 240,  0xFF, 250,  44,   4,   1,    0xFF, 240,  0xFF,
                            250,  44,   5,    9,    0xFF, 240,  0xFF, 250,  44,  5,    12,   0xFF, 240};
    EXPECT_EQ(expected, first);
    s.baud = 115200;  // 0x0001C200
    Bytes second;
    telnet.encodeSettings(s, second);
    EXPECT_EQ((Bytes{0xFF, 250, 44, 1, 0x00, 0x01, 0xC2, 0x00, 0xFF, 240}), second);
    // A value byte of 0xFF is doubled inside the command, as data is.
    s.baud = 0xFF;
    Bytes third;
    telnet.encodeSettings(s, third);
    EXPECT_EQ((Bytes{0xFF, 250, 44, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 240}), third);
    Bytes data;
    pc::ComPortTelnet::encodeData(0xFF, data);
    pc::ComPortTelnet::encodeData(0x02, data);
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0x02}), data);
}

// What a serial server says before the printer is heard, and what the end of its connection
// then means.
TEST(ServerGreeting, ARefusalIsTextOrAQuickCloseBeforeThePrinterIsHeard) {
    struct Case {
        const char* what;
        Bytes data;
        long long closedAfterMs;
        bool refused;
        std::string reason;
    } cases[] = {
        {"ser2net busy", Bytes{'\r', '\n', 'P', 'o', 'r', 't', ' ', 'i', 'n', ' ', 'u', 's', 'e', '\r', '\n'},
         5, true, "the serial server refused the connection: Port in use"},
        {"text, however late", Bytes{'b', 'u', 's', 'y'}, 60000, true,
         "the serial server refused the connection: busy"},
        {"a close at once", Bytes{}, 10, true,
         "the serial server refused the connection (it closed it at once)"},
        {"a close long after, nothing heard", Bytes{}, 5000, false, ""},
        {"the printer answered", Bytes{0x06, 0x00, 0x00}, 10, false, ""},
    };
    for (const Case& c : cases) {
        pc::ServerGreeting greeting(true);
        greeting.data(c.data.data(), c.data.size());
        std::string reason;
        EXPECT_EQ(greeting.refused(c.closedAfterMs, reason), c.refused) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
    }
}

TEST(ServerGreeting, TelnetOnARawLineAndTheNotesOfAFailedRun) {
    // ser2net's telnet accepter opens with WILL SGA, DO SGA ...; a package never begins so.
    const Bytes telnet = {0xFF, 251, 3, 0xFF, 253, 3, 0xFF, 251, 1};
    const Bytes package = {0x02, 0x05, 0x00, 0x10, 0xFF, 251};
    pc::ServerGreeting raw(false), printer(false), rfc2217(true);
    raw.read(telnet.data(), 2);  // split anywhere
    raw.read(telnet.data() + 2, telnet.size() - 2);
    printer.read(package.data(), package.size());
    rfc2217.read(telnet.data(), telnet.size());
    EXPECT_TRUE(raw.speaksTelnet());
    EXPECT_FALSE(printer.speaksTelnet());
    EXPECT_FALSE(rfc2217.speaksTelnet()) << "an RFC 2217 line speaks telnet itself";
    EXPECT_EQ(pc::ServerGreeting::telnetReason("tcp:10.0.0.5:2001"),
              "the server speaks telnet; use rfc2217:10.0.0.5:2001");

    // A raw line says it cannot change the speed once a change was asked of it; a connection lost
    // in the closing wait names the server's idle timeout.
    pc::LineSettings s;
    printer.settings(s);
    EXPECT_EQ(printer.note(false), "");
    s.baud = 115200;
    printer.settings(s);
    rfc2217.settings(s);
    EXPECT_NE(printer.note(false).find("a raw TCP line cannot change the port's speed"), std::string::npos);
    EXPECT_EQ(rfc2217.note(false), "");
    EXPECT_NE(rfc2217.note(true).find("idle timeout"), std::string::npos);
}

}  // namespace
