// The bounded read of a whole file at its edges, over a source made here that yields its bytes in
// pieces of a chosen size and may fail after a chosen count: the limit itself is read whole, one
// byte more is too large, and a source that fails part-way gives no data at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/host/common/file_steps.h"

namespace {

class PiecesRead : public pc::ByteSource {
  public:
    // `bytes` in pieces of at most `piece`; a failure once `failAfter` bytes were given (never
    // when failAfter is beyond the bytes).
    PiecesRead(std::string bytes, std::size_t piece, std::size_t failAfter = std::string::npos)
        : m_bytes(std::move(bytes)), m_piece(piece), m_failAfter(failAfter) {}
    long readSome(void* lpBytes, std::size_t room, std::string& why) override {
        if (m_at >= m_failAfter) {
            why = "Input/output error";
            return -1;
        }
        const std::size_t n = std::min({room, m_piece, m_bytes.size() - m_at, m_failAfter - m_at});
        std::copy_n(m_bytes.data() + m_at, n, static_cast<char*>(lpBytes));
        m_at += n;
        return long(n);
    }

  private:
    std::string m_bytes;
    std::size_t m_piece;
    std::size_t m_failAfter;
    std::size_t m_at = 0;
};

std::string Bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char('a' + i % 26);
    return s;
}

TEST(BoundedRead, TheLimitIsReadWholeOneByteMoreIsTooLargeAndAFailureLeavesNoData) {
    const std::size_t kLimit = 100;
    const std::size_t kWhole = std::string::npos;
    const struct {
        const char* name;
        std::size_t size, piece, failAfter;
        pc::ReadOutcome outcome;
        std::size_t kept;  // the bytes `data` holds: the first ones of the source
    } cases[] = {
        {"empty", 0, 7, kWhole, pc::ReadOutcome::Read, 0},
        {"one short of the limit", kLimit - 1, 7, kWhole, pc::ReadOutcome::Read, kLimit - 1},
        {"the limit, in pieces", kLimit, 7, kWhole, pc::ReadOutcome::Read, kLimit},
        {"the limit, at once", kLimit, 1000, kWhole, pc::ReadOutcome::Read, kLimit},
        {"one byte more, the last alone", kLimit + 1, 50, kWhole, pc::ReadOutcome::TooLarge, kLimit},
        {"one byte more, at once", kLimit + 1, 1000, kWhole, pc::ReadOutcome::TooLarge, kLimit},
        {"far more", 10 * kLimit, 1000, kWhole, pc::ReadOutcome::TooLarge, kLimit},
        {"fails at once", 50, 7, 0, pc::ReadOutcome::Failed, 0},
        {"fails part-way", 50, 7, 21, pc::ReadOutcome::Failed, 0},
        {"fails after the last byte", 50, 7, 50, pc::ReadOutcome::Failed, 0},
        {"fails after the limit's bytes", kLimit + 1, 7, kLimit, pc::ReadOutcome::Failed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = Bytes(c.size);
        PiecesRead file(source, c.piece, c.failAfter);
        std::string data = "left from before", why;
        EXPECT_EQ(pc::hostfile::readAll(file, kLimit, data, why), c.outcome);
        EXPECT_EQ(data, source.substr(0, c.kept));
        const char* szWhy = c.outcome == pc::ReadOutcome::Failed     ? "Input/output error"
                            : c.outcome == pc::ReadOutcome::TooLarge ? "larger than 100 bytes"
                                                                     : "";
        EXPECT_EQ(why, szWhy);
    }
}

}  // namespace
