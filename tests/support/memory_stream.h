// An output stream in memory, for the protocol tests: records every byte written and whether it
// is open, and can be told to refuse writes after a number of bytes or to fail its Close.
#ifndef TESTS_SUPPORT_MEMORY_STREAM_H
#define TESTS_SUPPORT_MEMORY_STREAM_H

#include <cstring>
#include <vector>

#include "stream/outputstream.h"

namespace test {

class MemoryStream : public COutputStream {
  public:
    MemoryStream() : COutputStream("memory") {}

    std::vector<unsigned char> data;
    bool open = false;
    int opens = 0;
    int closes = 0;
    bool failOpen = false;
    bool failClose = false;
    long writeLimit = -1;                 // bytes accepted in all before writes are refused; -1: no limit
    std::vector<std::size_t> writebacks;  // the bytes written at each StartWriteback

    bool Open() override {
        ++opens;
        if (failOpen)
            return false;
        open = true;
        data.clear();
        return true;
    }
    bool Close() override {
        ++closes;
        bool wasOpen = open;
        open = false;
        return wasOpen && !failClose;
    }
    bool Write(unsigned char* lpbyBuffer, int nBufferLength) override {
        if (!open)
            return false;
        if (writeLimit >= 0 && long(data.size()) + nBufferLength > writeLimit)
            return false;
        data.insert(data.end(), lpbyBuffer, lpbyBuffer + nBufferLength);
        return true;
    }
    void StartWriteback() override { writebacks.push_back(data.size()); }
    bool Write(char* lpBuffer) override {
        return Write(reinterpret_cast<unsigned char*>(lpBuffer), int(std::strlen(lpBuffer)));
    }
};

}  // namespace test

#endif
