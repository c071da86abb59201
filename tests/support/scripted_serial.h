// A serial interface that plays a script instead of talking to a printer, on the virtual clock.
//
// Commands (Open at 9600): every Send takes the next scripted answer; Receive hands out its bytes
// one call at a time, and when the answer is used up it waits its whole limit on the virtual clock
// and fails, as a silent printer would. Transfers (Open at 115): every Open takes the next scripted
// transfer, a list of packages; ReceivePackage delivers the next one once its pause since the
// previous delivery has passed, and each empty poll moves the clock on by kPollMs. Everything sent
// and every call is recorded for the test to look at.
#ifndef TESTS_SUPPORT_SCRIPTED_SERIAL_H
#define TESTS_SUPPORT_SCRIPTED_SERIAL_H

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "platform/pc/machine.h"
#include "serial/serialinterface.h"

namespace test {

typedef std::vector<unsigned char> Bytes;

// One data package on the wire: 02, sequence, size (low byte first), data, CRC16 low byte first.
// Sized once and filled in place: growing a 4-byte vector by insert sends GCC's optimiser into a
// false out-of-bounds warning.
inline Bytes Package(unsigned char sequence, const Bytes& data, bool badCrc = false) {
    const std::size_t size = data.size();
    Bytes p(size + 6);
    p[0] = 0x02;
    p[1] = sequence;
    p[2] = static_cast<unsigned char>(size & 0xFF);
    p[3] = static_cast<unsigned char>(size >> 8);
    if (size > 0)
        std::memcpy(&p[4], data.data(), size);
    WORD crc = CCRC::CalcCRC16(p.data(), static_cast<unsigned>(size + 4));
    if (badCrc)
        crc ^= 0x0101;
    p[size + 4] = static_cast<unsigned char>(crc & 0xFF);
    p[size + 5] = static_cast<unsigned char>(crc >> 8);
    return p;
}

// The 3-byte answer to a command: ACK and two status bytes.
inline Bytes Accepted() {
    return {0x06, 0x00, 0x00};
}

class ScriptedSerial : public CSerialInterface {
  public:
    static const int kPollMs = 10;

    struct Delivery {
        Bytes bytes;
        long pauseMs;  // virtual time after the previous delivery (or the Open) before this one
    };
    typedef std::vector<Delivery> Transfer;

    explicit ScriptedSerial(pc::Machine& machine)
        : CSerialInterface(const_cast<char*>("COM1")), m_machine(machine) {}

    // The script.
    std::deque<Bytes> answers;       // one per command or query Send
    std::deque<Transfer> transfers;  // one per Open(115)
    bool failOpenData = false;       // Open(115) fails
    bool failOpenCommands = false;   // Open(9600) fails, and Send on the port not opened too
    int failSendAfter = -1;          // Sends that succeed before every further one fails

    // What happened.
    std::vector<std::string> calls;  // "Open 9600", "Open 115", "Close", "Send", "Reset"
    std::vector<Bytes> sent;         // every Send's bytes, commands and control packages
    bool open = false;

    BOOL Open(int nBaudRate) override {
        calls.push_back("Open " + std::to_string(nBaudRate));
        m_baud = nBaudRate;
        open = true;
        m_answer.clear();
        m_transfer.clear();
        if (nBaudRate == 9600 && failOpenCommands) {
            open = false;
            return FALSE;
        }
        if (nBaudRate == 115) {
            if (failOpenData) {
                open = false;
                return FALSE;
            }
            if (!transfers.empty()) {
                m_transfer.assign(transfers.front().begin(), transfers.front().end());
                transfers.pop_front();
            }
            m_lastDelivery = m_machine.now();
        }
        return TRUE;
    }
    void Close() override {
        calls.push_back("Close");
        open = false;
    }
    BOOL Send(unsigned char* lpbyBuffer, int nBufferLength, int) override {
        calls.push_back("Send");
        if (failSendAfter == 0 || (failOpenCommands && !open))
            return FALSE;
        if (failSendAfter > 0)
            --failSendAfter;
        sent.emplace_back(lpbyBuffer, lpbyBuffer + nBufferLength);
        if (m_baud == 9600) {
            m_answer.clear();
            if (!answers.empty()) {
                m_answer.assign(answers.front().begin(), answers.front().end());
                answers.pop_front();
            }
        }
        return TRUE;
    }
    BOOL Receive(unsigned char* lpbyBuffer, int nBufferLength, int nTimeout) override {
        for (int i = 0; i < nBufferLength; ++i) {
            if (m_answer.empty()) {
                m_machine.advance(pc::Micros(nTimeout) * 1000);
                return FALSE;
            }
            lpbyBuffer[i] = m_answer.front();
            m_answer.pop_front();
        }
        return TRUE;
    }
    BOOL ResetBuffer() override {
        calls.push_back("Reset");
        return TRUE;
    }
    BOOL ReceivePackage(unsigned char* lpbyBuffer) override {
        if (!m_transfer.empty()) {
            const Delivery& next = m_transfer.front();
            if (m_machine.now() >= m_lastDelivery + pc::Micros(next.pauseMs) * 1000) {
                std::memcpy(lpbyBuffer, next.bytes.data(), next.bytes.size());
                m_transfer.pop_front();
                m_lastDelivery = m_machine.now();
                return TRUE;
            }
        }
        m_machine.advance(pc::Micros(kPollMs) * 1000);
        return FALSE;
    }

    // The control packages sent during transfers (every 5-byte Send).
    std::vector<Bytes> Replies() const {
        std::vector<Bytes> r;
        for (const Bytes& b : sent)
            if (b.size() == 5)
                r.push_back(b);
        return r;
    }
    // The command payloads sent (frames unwrapped: without start byte, length and checksum).
    std::vector<Bytes> Commands() const {
        std::vector<Bytes> r;
        for (const Bytes& b : sent)
            if (b.size() != 5 && b.size() >= 5)
                r.emplace_back(b.begin() + 3, b.end() - 2);
        return r;
    }

  private:
    pc::Machine& m_machine;
    int m_baud = 0;
    std::deque<unsigned char> m_answer;
    std::deque<Delivery> m_transfer;
    pc::Micros m_lastDelivery = 0;
};

}  // namespace test

#endif
