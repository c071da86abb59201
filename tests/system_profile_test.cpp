// The profile-driven MFD downloads against the simulated printer, on the virtual clock: the whole
// stack (DownloadMFD, planner, profile file, UART driver, emulated PC, file stream) in a fresh
// working directory per test, since "tavrin.bin" and "tav.tmp" have fixed names.
//
//   ProfileWorkload   a whole download builds the profile of the printer's start sectors; then a
//                     seeded workload of COO and date requests, with documents issued between
//                     them, must all succeed, never wait out the 180-second limit, bring every
//                     document asked for and keep the profile in step with the printer. The same
//                     workload with several users, with users who begin after the profile exists,
//                     and on a printer that has the defect but not the treatment, where some
//                     requests must fail by the limit.
//   ProfileFillPhase  the MFD's used size in each of its 16 phases modulo 4096: requests that start
//                     at the first start sector and requests that run to the end of the MFD.
//   ProfileLifecycle  when the profile is built (no usable profile, a failed whole download),
//                     kept, or never touched (a printer without the treatment).
//   ProfileProgram    the built binary: xpbin lists the profile that a whole download left.
//
// What a request must bring is derived from the printer's own blocks and documents, never from
// TAVRIN's planner.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "front/mfdexit.h"
#include "platform/pc/machine.h"
#include "protocol/dwprot.h"
#include "serial/dsi.h"
#include "sim/calendar.h"
#include "sim/printer_line.h"
#include "stream/dosoutputstream.h"
#include "support/program.h"
#include "support/sim_rig.h"
#include "support/temp_dir.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const long kMfSize = 524288;
const std::uint32_t kSector = 256;

// One request of the workload: COOs first..last of `user`, or the days ini..fin (DDMMAA).
struct Request {
    bool byCoo = true;
    unsigned long first = 0, last = 0;
    unsigned user = 1;
    std::string ini, fin;
    std::int64_t from = 0, until = 0;  // date form: [midnight of ini, midnight after fin)

    std::string Describe() const {
        std::ostringstream s;
        if (byCoo)
            s << "COO " << first << ".." << last << " of user " << user;
        else
            s << "dates " << ini << ".." << fin;
        return s.str();
    }
};

std::string DayText(std::int64_t day) {
    sim::CalendarDate c = sim::calendarOf(day * 86400);
    char text[8];
    std::snprintf(text, sizeof text, "%02d%02d%02d", c.day, c.month, c.year % 100);
    return text;
}

// The output file as the run left it, read through the stream that wrote it: on Windows the
// stream's handle shares the file with no one who would open it for reading by its name.
std::string Written(COutputStream& stream) {
    std::string data;
    pc::ReadBack* lpFile = stream.ReadBackFile();
    char buffer[65536];
    long long n = 0;
    while (lpFile && (n = lpFile->readAt(data.size(), buffer, sizeof buffer)) > 0)
        data.append(buffer, std::size_t(n));
    return data;
}

// The MFD stretch [from, to) of whole blocks that holds every document the request asks for, from
// the printer's own memory map; from == to when it asks for none.
struct Stretch {
    std::uint32_t from = 0, to = 0;
};

Stretch Needed(const sim::Memories& m, const Request& r) {
    Stretch s;
    bool any = false;
    for (const sim::Block& b : m.blocks()) {
        bool wanted = false;
        for (std::uint32_t i = 0; i < b.documents && !wanted; ++i) {
            if (r.byCoo) {
                const std::uint64_t coo = std::uint64_t(b.coo) + 1 + i;
                wanted = unsigned(b.user) == r.user && coo >= r.first && coo <= r.last;
            } else {
                const std::int64_t t = m.documentTime(b.firstDocument + i);
                wanted = t >= r.from && t < r.until;
            }
        }
        if (!wanted)
            continue;
        if (!any)
            s.from = b.address;
        s.to = b.address + b.sectors * kSector;
        any = true;
    }
    return s;
}

Bytes MfdBytes(const sim::Memories& m, std::uint32_t from, std::uint32_t to) {
    Bytes out(to - from);
    for (std::uint32_t a = from; a < to; a += kSector)
        m.sector(a, out.data() + (a - from));
    return out;
}

std::string ReadFile(const std::string& path) {
    std::string data;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            data.append(buffer, n);
        std::fclose(f);
    }
    return data;
}

// Empty when the MFD part of `file` holds the stretch whole and in order; else what is missing.
std::string Covers(const std::string& file, const sim::Memories& m, const Stretch& s) {
    if (s.from == s.to)
        return "";
    const Bytes first = MfdBytes(m, s.from, s.from + kSector);
    for (std::size_t at = kMfSize; at + kSector <= file.size(); at += kSector) {
        if (std::memcmp(file.data() + at, first.data(), kSector) != 0)
            continue;
        const Bytes want = MfdBytes(m, s.from, s.to);
        if (at + want.size() > file.size())
            return "the file ends inside the requested documents";
        if (std::memcmp(file.data() + at, want.data(), want.size()) != 0)
            return "the requested documents are not whole in the file";
        return "";
    }
    return "the file lacks the start sector of the first requested document";
}

// The serial numbers as the printer sends them: space-padded to 20 characters.
std::string Padded(const std::string& text) {
    return text + std::string(20 - text.size(), ' ');
}

struct Figures {
    int requests = 0;
    int asked = 0;         // requests that asked for at least one document
    int failed = 0;        // result not 0
    int timedOut = 0;      // a transfer withheld by the printer, the request waited out 180 s
    int incomplete = 0;    // documents asked for are missing from the file
    int profileWrong = 0;  // the profile disagrees with the printer's start sectors
    double longestSeconds = 0;
    std::string firstFault;  // the first request that went wrong, and how

    void Fault(const Request& r, const std::string& what) {
        if (firstFault.empty())
            firstFault = r.Describe() + ": " + what;
    }
};

class ProfileWorkload : public ::testing::Test, protected test::SimRig {
  protected:
    ProfileWorkload() {
        std::error_code error;
        home = std::filesystem::current_path(error);
        std::filesystem::current_path(dir.path(), error);
        EXPECT_FALSE(error) << "could not enter " << dir.path();
        SetProfiler(&profiler);
    }
    ~ProfileWorkload() override {
        profiler.Close();
        pc::install(nullptr);
        std::error_code error;
        std::filesystem::current_path(home, error);
        if (error)
            ADD_FAILURE() << "could not return to " << home;
    }

    void Start(const sim::PrinterDescription& description) { StartRig(description, dir.file("out.mfd")); }

    // One run of the program's MFD download: a new protocol object, as each run has its own.
    // Returns the result; `seconds` is the virtual time it took, `withheld` whether a transfer of
    // it lost its last package to the firmware defect.
    int Run(const Request& r, double& seconds, bool& withheld) {
        CDwProtocol protocol(serial.get(), stream.get(), false);
        const std::size_t before = printer->transfers().size();
        const pc::Micros start = machine->now();
        char ini[8], fin[8];
        std::snprintf(ini, sizeof ini, "%s", r.ini.c_str());
        std::snprintf(fin, sizeof fin, "%s", r.fin.c_str());
        const int result =
            r.byCoo ? protocol.DownloadMFD(r.first, r.last, r.user) : protocol.DownloadMFD(ini, fin);
        seconds = double(machine->now() - start) / 1e6;
        // The end of the run closes a file that a refused command left open.
        stream->Close();
        withheld = false;
        for (std::size_t i = before; i < printer->transfers().size(); ++i)
            withheld |= printer->transfers()[i].end == sim::TransferRecord::End::Withheld;
        return result;
    }

    int RunWhole() {
        CDwProtocol protocol(serial.get(), stream.get(), false);
        return protocol.DownloadMFD(false);
    }

    // Loads the profile as the next request would (serial numbers and CRCs tested) and compares
    // its entries with the printer's blocks: empty when they are the first `count` blocks of the
    // printer in order; `count` is set to the number of entries.
    std::string ProfileAgrees(std::size_t& count) {
        count = 0;
        const sim::PrinterDescription& d = printer->description();
        if (!profiler.Open(Padded(d.serialNumber).c_str(), Padded(d.mfdSerialNumber).c_str()))
            return "the profile does not open for this printer";
        const std::vector<sim::Block>& blocks = printer->memories().blocks();
        std::string wrong;
        count = profiler.GetItems();
        if (count > blocks.size())
            wrong = "the profile has more entries than the printer has start sectors";
        profiler.MoveFirst();
        for (std::size_t i = 0; i < count && i < blocks.size() && wrong.empty(); ++i, profiler.MoveNext()) {
            const StartSectorInfo& e = *profiler.GetStartSectorInfo();
            const sim::Block& b = blocks[i];
            if (e.GetAddress() != b.address || e.GetCOO() != b.coo || e.GetData().GetSec() != b.time ||
                e.GetUser() != b.user) {
                std::ostringstream s;
                s << "entry " << i << " is address " << e.GetAddress() << " COO " << e.GetCOO() << " user "
                  << int(e.GetUser()) << ", the printer's start sector is address " << b.address << " COO "
                  << b.coo << " user " << b.user;
                wrong = s.str();
            }
        }
        profiler.Close();
        return wrong;
    }

    // A seeded workload of `count` requests, half by COO of one of `users`, half by dates; before
    // each, the printer issues up to 8 documents. Every `newUserEvery` requests (0: never) a user
    // numbered above all others begins, and its COOs are asked for too. With `profiled`, the profile
    // must follow the printer after every request.
    Figures Workload(unsigned seed, int count, std::vector<unsigned> users, bool profiled,
                     int newUserEvery = 0) {
        std::mt19937 rng(seed);
        auto pick = [&](std::uint32_t n) { return std::uint32_t(rng() % n); };
        const sim::Memories& m = printer->memories();
        const std::int64_t firstDay = m.blocks().front().time / 86400;
        Figures f;
        std::size_t lastCount = 0;  // start sectors the profile knew before the request
        if (profiled)
            ProfileAgrees(lastCount);
        for (int k = 0; k < count; ++k) {
            if (newUserEvery > 0 && k > 0 && k % newUserEvery == 0) {
                const unsigned user = m.blocks().back().user + 1;
                printer->memories().startUser(int(user), 1);
                EXPECT_GT(printer->issueDocuments(1 + pick(8)), 0u);
                users.push_back(user);
            }
            printer->issueDocuments(pick(9));
            Request r;
            r.byCoo = k % 2 == 0;
            if (r.byCoo) {
                r.user = users[pick(std::uint32_t(users.size()))];
                std::uint32_t top = 0;  // the user's last COO
                for (const sim::Block& b : m.blocks())
                    if (unsigned(b.user) == r.user)
                        top = b.coo + b.documents;
                const std::uint32_t kind = pick(10);
                if (kind == 0)
                    r.first = 0;
                else if (kind <= 2)
                    r.first = top + 1 + pick(40);
                else
                    r.first = 1 + pick(top);
                r.last = r.first + pick(40);
            } else {
                const std::int64_t lastDay = m.blocks().back().time / 86400;
                const std::int64_t day = firstDay - 2 + pick(std::uint32_t(lastDay - firstDay + 6));
                const std::int64_t end = day + pick(3);
                r.ini = DayText(day);
                r.fin = DayText(end);
                r.from = day * 86400;
                r.until = (end + 1) * 86400;
            }

            double seconds = 0;
            bool withheld = false;
            const int result = Run(r, seconds, withheld);
            ++f.requests;
            f.longestSeconds = std::max(f.longestSeconds, seconds);
            if (result != 0) {
                ++f.failed;
                f.Fault(r, "result " + std::to_string(result));
            }
            if (withheld || seconds >= 180) {
                ++f.timedOut;
                f.Fault(r, "waited " + std::to_string(seconds) + " s for a withheld package");
            }
            // The file holds the printer's last start sector, and one that the profile knew: from
            // that one on, every start sector of the file can be placed in the MFD.
            bool ranToEndFromKnown = false;
            if (result == 0) {
                const std::string file = Written(*stream);
                auto holdsStartOf = [&](const sim::Block& b) {
                    Stretch s;
                    s.from = b.address;
                    s.to = b.address + kSector;
                    return Covers(file, m, s).empty();
                };
                ranToEndFromKnown = lastCount > 0 && holdsStartOf(m.blocks().back()) &&
                                    holdsStartOf(m.blocks()[lastCount - 1]);
                const Stretch needed = Needed(m, r);
                f.asked += needed.from != needed.to;
                const std::string missing = Covers(file, m, needed);
                if (!missing.empty()) {
                    ++f.incomplete;
                    f.Fault(r, missing);
                }
            }
            if (profiled) {
                std::size_t entries = 0;
                std::string wrong = ProfileAgrees(entries);
                if (wrong.empty() && entries < lastCount)
                    wrong = "the profile shrank";
                if (wrong.empty() && ranToEndFromKnown && entries != m.blocks().size())
                    wrong = "the profile lacks start sectors of a download that ran to the end of the MFD";
                if (!wrong.empty()) {
                    ++f.profileWrong;
                    f.Fault(r, wrong);
                }
                lastCount = entries;
            }
        }
        return f;
    }

    // Most requests asked for documents, and every one succeeded without waiting out the limit,
    // brought what it asked for and left the profile in step with the printer.
    static void ExpectEveryRequestServed(const Figures& f) {
        EXPECT_GT(f.asked, f.requests / 2);
        EXPECT_EQ(f.failed, 0) << f.firstFault;
        EXPECT_EQ(f.timedOut, 0) << f.firstFault;
        EXPECT_EQ(f.incomplete, 0) << f.firstFault;
        EXPECT_EQ(f.profileWrong, 0) << f.firstFault;
    }

    static void Print(const char* what, const Figures& f) {
        std::printf(
            "%s: %d requests (%d asking for documents), %d failed, %d waited out the limit, %d lost "
            "documents, %d with a wrong "
            "profile, longest %.1f s%s%s\n",
            what, f.requests, f.asked, f.failed, f.timedOut, f.incomplete, f.profileWrong, f.longestSeconds,
            f.firstFault.empty() ? "" : "; first: ", f.firstFault.c_str());
    }

    test::TempDir dir;
    std::filesystem::path home;
};

TEST_F(ProfileWorkload, WholeDownloadBuildsTheProfileOfThePrinterStartSectors) {
    Start(sim::defaultPrinter());
    ASSERT_TRUE(printer->description().hasFirmwareDefect());
    ASSERT_FALSE(dir.exists("tavrin.bin"));
    ASSERT_EQ(RunWhole(), 0);
    std::size_t entries = 0;
    EXPECT_EQ(ProfileAgrees(entries), "");
    EXPECT_EQ(entries, printer->memories().blocks().size());
    EXPECT_GT(entries, 50u);
}

TEST_F(ProfileWorkload, OneUserEveryRequestSucceedsWithEveryDocumentAskedFor) {
    Start(sim::defaultPrinter());
    ASSERT_EQ(RunWhole(), 0);
    Figures f = Workload(20240601, 200, {1}, true);
    Print("one user", f);
    ExpectEveryRequestServed(f);
    EXPECT_LT(f.longestSeconds, 60.0);

    // A request past the last document runs to the end of the MFD: the profile then knows every
    // start sector the printer has written since the whole download.
    const std::size_t before = printer->memories().blocks().size();
    printer->issueDocuments(30);
    ASSERT_GT(printer->memories().blocks().size(), before);
    Request r;
    r.first = 999000;
    r.last = 999999;
    double seconds = 0;
    bool withheld = false;
    ASSERT_EQ(Run(r, seconds, withheld), 0);
    std::size_t entries = 0;
    EXPECT_EQ(ProfileAgrees(entries), "");
    EXPECT_EQ(entries, printer->memories().blocks().size());
}

// Several users: the keys of later users lie above every key of earlier ones, and new documents
// go to the last user. The figures are printed to the log; the properties that hold are asserted.
TEST_F(ProfileWorkload, SeveralUsers) {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.memories.users = {sim::UserDocuments{0, 1, 120}, sim::UserDocuments{2, 1, 150},
                        sim::UserDocuments{3, 500, 100}};
    Start(d);
    ASSERT_EQ(RunWhole(), 0);
    Figures f = Workload(77, 100, {0, 2, 3}, true);
    Print("three users (0, 2 and 3)", f);
    ExpectEveryRequestServed(f);
}

// Users who begin after the profile exists: their start sectors lie beyond every entry, and the
// first download that brings them may start at a start sector the profile does not know either.
TEST_F(ProfileWorkload, UsersWhoBeginAfterTheProfileExists) {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.memories.users = {sim::UserDocuments{1, 1, 200}};
    Start(d);
    ASSERT_EQ(RunWhole(), 0);
    Figures f = Workload(10, 160, {1}, true, 20);
    Print("users beginning after the profile", f);
    EXPECT_GT(printer->memories().blocks().back().user, 5);
    ExpectEveryRequestServed(f);
}

// The profile built on a printer with user 1 alone; then user 2 begins, after user 1 issued a few
// more documents, and its first COOs are asked for. The download starts at user 1's last start
// sector, which the profile does not know: no entry may be added with an address guessed from
// the file, and the request must still bring user 2's documents.
TEST_F(ProfileWorkload, ANewUsersFirstRequest) {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.memories.users = {sim::UserDocuments{1, 1, 410}};
    Start(d);
    ASSERT_EQ(RunWhole(), 0);
    printer->issueDocuments(25);
    printer->memories().startUser(2, 1);
    ASSERT_EQ(printer->issueDocuments(12), 12u);
    Request r;
    r.first = 1;
    r.last = 10;
    r.user = 2;
    double seconds = 0;
    bool withheld = false;
    EXPECT_EQ(Run(r, seconds, withheld), 0);
    EXPECT_FALSE(withheld);
    EXPECT_EQ(Covers(Written(*stream), printer->memories(), Needed(printer->memories(), r)), "");
    std::size_t entries = 0;
    EXPECT_EQ(ProfileAgrees(entries), "");
}

// The used size in each of its 16 phases modulo 4096, a fresh profile from a whole download in each:
// requests that start at the first start sector (where widening runs out) and requests that run to
// the end of the MFD (where the stretch ends at the used size) must all succeed with what they ask.
class ProfileFillPhase : public ProfileWorkload {};

TEST_F(ProfileFillPhase, RequestsFromTheFirstStartSectorAndToTheEndInEveryPhase) {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.memories.users = {sim::UserDocuments{1, 1, 60}};
    Start(d);
    const sim::Memories& m = printer->memories();
    const std::int64_t firstDay = m.blocks().front().time / 86400;
    int requests = 0;
    for (std::uint32_t phase = 0; phase < 16; ++phase) {
        for (int k = 0; k < 64 && m.used() % 4096 != phase * kSector; ++k)
            printer->issueDocuments(1);
        ASSERT_EQ(m.used() % 4096, phase * kSector) << "phase " << phase << " not reached";
        ASSERT_EQ(RunWhole(), 0) << "phase " << phase;
        const unsigned long top = m.blocks().back().coo + m.blocks().back().documents;
        const std::int64_t lastDay = m.blocks().back().time / 86400;
        auto coo = [](unsigned long first, unsigned long last) {
            Request r;
            r.first = first;
            r.last = last;
            return r;
        };
        auto days = [](std::int64_t from, std::int64_t to) {
            Request r;
            r.byCoo = false;
            r.ini = DayText(from);
            r.fin = DayText(to);
            r.from = from * 86400;
            r.until = (to + 1) * 86400;
            return r;
        };
        const Request cases[] = {
            // From the first start sector.
            coo(0, 3),
            coo(1, 999999),
            coo(1, top),
            days(firstDay, firstDay),
            days(firstDay, lastDay + 20),
            // To the end of the MFD.
            coo(top - 2, top),
            coo(top + 1, top + 10),
            days(lastDay, lastDay),
            days(lastDay - 1, lastDay + 3),
        };
        for (const Request& r : cases) {
            SCOPED_TRACE("phase " + std::to_string(phase) + ", " + r.Describe());
            double seconds = 0;
            bool withheld = false;
            EXPECT_EQ(Run(r, seconds, withheld), 0);
            EXPECT_FALSE(withheld);
            EXPECT_EQ(Covers(Written(*stream), m, Needed(m, r)), "");
            ++requests;
        }
    }
    std::printf("fill phases: %d requests in 16 phases\n", requests);
}

// The same printer and defect without the treatment (a model outside the table): requests go to
// the printer as given, and exactly those whose stretch is a whole multiple of 4096 bytes fail by
// the 180-second limit.
TEST_F(ProfileWorkload, WithoutTheTreatmentTheDefectMakesRequestsFail) {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.model = "TEST MODEL";
    d.firmwareDefect = true;
    Start(d);
    std::mt19937 rng(5);
    const sim::Memories& m = printer->memories();
    int failures = 0, requests = 0;
    for (int k = 0; k < 80; ++k) {
        printer->issueDocuments(rng() % 9);
        Request r;
        const std::uint32_t top = m.blocks().back().coo + m.blocks().back().documents;
        r.first = 1 + rng() % top;
        r.last = r.first + rng() % 80;
        const sim::Selection s = m.cooSelection(1, std::uint32_t(r.first), std::uint32_t(r.last));
        const bool defect = s.rawLength() != 0 && s.rawLength() % 4096 == 0;
        double seconds = 0;
        bool withheld = false;
        const int result = Run(r, seconds, withheld);
        ++requests;
        if (defect) {
            ++failures;
            EXPECT_EQ(result, 1) << r.Describe();
            EXPECT_TRUE(withheld) << r.Describe();
            EXPECT_GT(seconds, 180.0) << r.Describe();
        } else {
            EXPECT_EQ(result, 0) << r.Describe();
            EXPECT_LT(seconds, 60.0) << r.Describe();
        }
    }
    std::printf("without the treatment: %d of %d requests failed by the 180 s limit\n", failures, requests);
    EXPECT_GT(failures, 0) << "the workload met no stretch of a whole multiple of 4096 bytes";
    EXPECT_FALSE(dir.exists("tavrin.bin"));
}

// When the profile is made, kept or left alone: the command the printer received tells which
// download ran.
class ProfileLifecycle : public ProfileWorkload {
  protected:
    std::string Profile() { return ReadFile(dir.file("tavrin.bin")); }
    // The MFD command of the last download (its second transfer).
    sim::Command LastMfdCommand() {
        const std::vector<sim::TransferRecord>& t = printer->transfers();
        return t.empty() ? sim::Command::Unknown : t.back().command;
    }
    void CreateProfile(const std::string& serial, const std::string& mfd) {
        ASSERT_TRUE(profiler.Create(Padded(serial).c_str(), Padded(mfd).c_str()));
    }
    static Request Coo(unsigned long first, unsigned long last) {
        Request r;
        r.first = first;
        r.last = last;
        return r;
    }
    static Request Dates(const char* ini, const char* fin) {
        Request r;
        r.byCoo = false;
        r.ini = ini;
        r.fin = fin;
        return r;
    }
    int RunRequest(const Request& r) {
        double seconds = 0;
        bool withheld = false;
        return Run(r, seconds, withheld);
    }
};

// Without a usable profile (none, another printer's, one with no entries) a request is answered
// with the whole MFD and the profile is built from it.
TEST_F(ProfileLifecycle, RequestWithoutUsableProfileDownloadsTheWholeMfdAndBuildsIt) {
    Start(sim::defaultPrinter());
    const sim::PrinterDescription& d = printer->description();
    struct Case {
        const char* what;
        std::function<void()> prepare;
        Request request;
    } cases[] = {
        {"no profile", [] {}, Coo(100, 150)},
        {"another printer's profile", [&] { CreateProfile("OTHER PRINTER", d.mfdSerialNumber); },
         Dates("020126", "020126")},
        {"a profile of another MFD", [&] { CreateProfile(d.serialNumber, "OTHER MFD"); }, Coo(100, 150)},
        {"a profile with no entries", [&] { CreateProfile(d.serialNumber, d.mfdSerialNumber); },
         Dates("020126", "030126")},
    };
    for (const Case& c : cases) {
        std::remove("tavrin.bin");
        c.prepare();
        EXPECT_EQ(RunRequest(c.request), 0) << c.what;
        EXPECT_EQ(LastMfdCommand(), sim::Command::MfdWhole) << c.what;
        std::size_t entries = 0;
        EXPECT_EQ(ProfileAgrees(entries), "") << c.what;
        EXPECT_EQ(entries, printer->memories().blocks().size()) << c.what;
    }
}

// A whole download that fails leaves the profile as it was; one that answers a request without a
// profile builds it from what arrived, failed or not.
TEST_F(ProfileLifecycle, FailedDownloads) {
    sim::PrinterDescription d = sim::defaultPrinter();
    sim::Fault silent;
    silent.kind = sim::FaultKind::SilentFrom;
    silent.transfer = 4;  // the MFD part of the second download
    silent.package = 5;
    d.faults.push_back(silent);
    Start(d);
    ASSERT_EQ(RunWhole(), 0);
    const std::string before = Profile();
    ASSERT_GT(before.size(), 55u);
    EXPECT_EQ(RunWhole(), 1);
    EXPECT_EQ(Profile(), before);

    // Transfer 6 is the MFD part of the next download.
    silent.transfer = 6;
    printer->addFault(silent);
    std::remove("tavrin.bin");
    EXPECT_EQ(RunRequest(Coo(100, 150)), 1);
    EXPECT_EQ(LastMfdCommand(), sim::Command::MfdWhole);
    std::size_t entries = 0;
    EXPECT_EQ(ProfileAgrees(entries), "");
    EXPECT_GT(entries, 0u);
    EXPECT_LT(entries, printer->memories().blocks().size());
}

// A planned request that fails part-way still extends the profile with the start sectors that
// arrived before the failure.
TEST_F(ProfileLifecycle, FailedPlannedRequestStillExtendsTheProfile) {
    sim::PrinterDescription d = sim::defaultPrinter();
    sim::Fault silent;
    silent.kind = sim::FaultKind::SilentFrom;
    silent.transfer = 4;  // the MFD part of the request
    silent.package = 5;
    d.faults.push_back(silent);
    Start(d);
    ASSERT_EQ(RunWhole(), 0);
    std::size_t before = 0;
    ASSERT_EQ(ProfileAgrees(before), "");
    const sim::Block& last = printer->memories().blocks().back();
    const unsigned long top = last.coo + last.documents;
    ASSERT_EQ(printer->issueDocuments(120), 120u);
    EXPECT_EQ(RunRequest(Coo(top + 1, top + 120)), 1);
    std::size_t after = 0;
    EXPECT_EQ(ProfileAgrees(after), "");
    EXPECT_GT(after, before);
    EXPECT_LT(after, printer->memories().blocks().size());
}

// A user number above 255 (the command line takes up to 999) cannot be told apart in the profile,
// which keeps a user's low byte: user 257 would be planned from user 1's start sectors. Such a
// request gets the whole MFD, and the profile, extended from it, stays right.
TEST_F(ProfileLifecycle, UserAbove255GetsTheWholeMfd) {
    Start(sim::defaultPrinter());
    ASSERT_EQ(RunWhole(), 0);
    Request r = Coo(100, 150);
    r.user = 257;
    EXPECT_EQ(RunRequest(r), 0);
    EXPECT_EQ(LastMfdCommand(), sim::Command::MfdWhole);
    std::size_t entries = 0;
    EXPECT_EQ(ProfileAgrees(entries), "");
    EXPECT_EQ(entries, printer->memories().blocks().size());
}

// A printer without the treatment gets every request as given; the profile is never read or
// written, even when it belongs to another printer.
TEST_F(ProfileLifecycle, UntreatedPrinterLeavesTheProfileAlone) {
    sim::PrinterDescription d = sim::defaultPrinter();
    d.model = "TEST MODEL";
    Start(d);
    CreateProfile("OTHER PRINTER", "OTHER MFD");
    const std::string before = Profile();
    EXPECT_EQ(RunRequest(Coo(100, 150)), 0);
    EXPECT_EQ(LastMfdCommand(), sim::Command::MfdByCoo);
    EXPECT_EQ(RunRequest(Dates("020126", "020126")), 0);
    EXPECT_EQ(LastMfdCommand(), sim::Command::MfdByDate);
    EXPECT_EQ(RunWhole(), 0);
    EXPECT_EQ(LastMfdCommand(), sim::Command::MfdWhole);
    EXPECT_EQ(Profile(), before);
}

// The program as a user runs it: a whole download, then xpbin lists one line per start sector.
TEST(ProfileProgram, XpbinListsTheProfileThatAWholeDownloadLeft) {
    test::TempDir dir;
    const std::vector<std::string> wiring = {"TAVRIN_COM1=sim", "TAVRIN_COM2=none", "TAVRIN_COM3=none",
                                             "TAVRIN_COM4=none"};
    test::ProgramRun r = test::RunProgram(TAVRIN_BINARY, {"COM1", "out.mfd", "0"}, dir.path(), wiring);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(dir.exists("tavrin.bin"));
    r = test::RunProgram(TAVRIN_BINARY, {"xpbin", "profile.txt"}, dir.path(), wiring);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");

    const sim::PrinterDescription d = sim::defaultPrinter();
    const sim::Memories m(d);
    const std::string hyphens(56, '-');
    std::string expected = hyphens + "\r\nNumero de Serie:    " + Padded(d.serialNumber) +
                           "\r\nNo. de Serie MFD:   " + Padded(d.mfdSerialNumber) + "\r\n";
    std::string entries = hyphens + "\r\nAddress   Data                 COO     User\r\n";
    for (const sim::Block& b : m.blocks()) {
        sim::CalendarDate c = sim::calendarOf(b.time);
        char line[80];
        std::snprintf(line, sizeof line, "%08X  %02d/%02d/%04d %02d:%02d:%02d  %06u  %03d\r\n", b.address,
                      c.day, c.month, c.year, c.hour, c.minute, c.second, b.coo, b.user);
        entries += line;
    }
    entries += hyphens + "\r\n";
    const std::string text = dir.read("profile.txt");
    // Between the serial numbers and the entries: the creation and update times, two lines.
    ASSERT_GT(text.size(), expected.size() + entries.size());
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_EQ(text.substr(text.size() - entries.size()), entries);
    EXPECT_EQ(text.compare(expected.size(), 20, "Data de criacao:    "), 0);
}

}  // namespace
