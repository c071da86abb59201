// A scripted peer on a COM port: records what the UART transmitted and delivers bytes at the times
// a test gives, one character time apart at the speed the UART last configured.
//
//   auto line = std::make_unique<ScriptedLine>();
//   ScriptedLine& peer = *line;
//   machine.attach(1, std::move(line));
//   peer.deliver(5000, {0x06});            // arrives complete at 5 ms
//   peer.onTransmit = [&](unsigned char b, pc::Micros t) { if (b == 0x1B) peer.deliver(t + 2000, {0x06,
//   0x00}); };
#ifndef TESTS_SUPPORT_SCRIPTED_LINE_H
#define TESTS_SUPPORT_SCRIPTED_LINE_H

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/line.h"

class ScriptedLine : public pc::Line {
  public:
    struct Sent {
        unsigned char byte;
        pc::Micros time;
    };

    std::vector<Sent> sent;                    // every byte the UART transmitted
    std::vector<pc::LineSettings> configured;  // every configure() call, in order
    pc::LineSettings settings;                 // the settings in force
    // Called after each transmitted byte is recorded; a test answers from here.
    std::function<void(unsigned char byte, pc::Micros time)> onTransmit;

    // `bytes` arrive one after the other: the first complete at `first` (or one character time
    // after the previous scripted byte, if later), each next one a character time after it.
    void deliver(pc::Micros first, const std::vector<unsigned char>& bytes) {
        for (unsigned char b : bytes)
            m_pending.push_back({b, m_pacer.next(first, settings)});
    }
    std::size_t pendingCount() const { return m_pending.size(); }
    std::vector<unsigned char> sentBytes() const {
        std::vector<unsigned char> bytes;
        for (const Sent& s : sent)
            bytes.push_back(s.byte);
        return bytes;
    }

    void configure(const pc::LineSettings& s, pc::Micros) override {
        settings = s;
        configured.push_back(s);
    }
    void transmit(unsigned char byte, pc::Micros now) override {
        sent.push_back({byte, now});
        if (onTransmit)
            onTransmit(byte, now);
    }
    bool receive(pc::Micros now, unsigned char& byte, pc::Micros& arrival) override {
        if (m_pending.empty() || m_pending.front().time > now)
            return false;
        byte = m_pending.front().byte;
        arrival = m_pending.front().time;
        m_pending.pop_front();
        return true;
    }
    pc::Micros nextEvent(pc::Micros now) override {
        for (const Sent& p : m_pending)
            if (p.time > now)
                return p.time;
        return pc::kNever;
    }
    std::string name() const override { return "scripted"; }

  private:
    std::deque<Sent> m_pending;
    pc::WirePacer m_pacer;  // character times exact on average, however long the script
};

#endif
