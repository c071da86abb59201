// Printer descriptions and their JSON form (description.h).
#include "sim/description.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/files.h"
#include "sim/memories.h"

namespace sim {
namespace {

// The largest description read: far more than any printer needs.
const std::size_t kLargestDescription = 1 << 20;

// One row of the table that commandName and commandFromName search in opposite directions. A
// command without a row is logged as "unknown" and cannot be named in a description.
struct NamedCommand {
    Command command;
    const char* name;
};
// The Unknown row serves commandName only: commandFromName skips it, and it takes "any" before it
// looks at the table.
const NamedCommand kCommandNames[] = {
    {Command::ConnectionTest, "connection_test"},
    {Command::SerialNumber, "serial_number"},
    {Command::MfdSerialNumber, "mfd_serial_number"},
    {Command::MfdTotal, "mfd_total"},
    {Command::MfdRemaining, "mfd_remaining"},
    {Command::SbVersion, "sb_version"},
    {Command::Model, "model"},
    {Command::Mf, "mf"},
    {Command::Sb, "sb"},
    {Command::MfdPhysical, "mfd_physical"},
    {Command::MfdWhole, "mfd_whole"},
    {Command::MfdByCoo, "mfd_by_coo"},
    {Command::MfdByDate, "mfd_by_date"},
    {Command::Unknown, "unknown"},
};

// One row pairing a fault kind with its JSON spelling. readFault reads the table by name,
// faultKindName by kind.
struct NamedFault {
    FaultKind kind;
    const char* name;
};
// The error text for "kind" in readFault repeats these names by hand, so a new row has to be added
// there too. A new kind also needs a look at isPackageFault and at the switch in readFault that
// reads its size.
const NamedFault kFaultNames[] = {
    {FaultKind::BadCrc, "bad_crc"},
    {FaultKind::AckNotHeard, "ack_not_heard"},
    {FaultKind::DuplicatePackage, "duplicate_package"},
    {FaultKind::GarbageBefore, "garbage_before"},
    {FaultKind::OversizeLength, "oversize_length"},
    {FaultKind::PauseInside, "pause_inside"},
    {FaultKind::SequenceJump, "sequence_jump"},
    {FaultKind::SilentFrom, "silent_from"},
    {FaultKind::Unanswered, "unanswered"},
    {FaultKind::LateAnswer, "late_answer"},
    {FaultKind::RefuseCommand, "refuse_command"},
    {FaultKind::QueryNak, "query_nak"},
};

// A model with the software versions for which isTreatedPrinter answers true. Versions are
// compared as exact six-digit texts, not as ranges.
struct TreatedPrinter {
    const char* model;
    std::vector<const char*> versions;
};
// A change here changes the firmware defect of every description that leaves "firmware_defect"
// out. The built-in default printer, VT-410 LX with 010302, matches the first row.
const TreatedPrinter kTreated[] = {
    {"VT-410 LX", {"010000", "010001", "010002", "010101", "010202", "010302", "010303"}},
    {"VT-620 LX", {"010000", "010001", "010002", "010101", "010202", "010302", "010303"}},
    {"GQ-88 R", {"010000", "010102", "010302"}},
    {"VT-630 LX", {"010102", "010302"}},
};

using nlohmann::json;

// Reads the fields of one JSON object into a record; the first problem ends it with a message.
class Fields {
  public:
    // Keeps references to the JSON object and the error text, so both must outlive the reader.
    // `where` is the path put before field names in messages, empty for the root object. A value
    // that is no object fails here, after which every read does nothing.
    Fields(const json& object, std::string where, std::string& error)
        : m_object(object), m_where(std::move(where)), m_error(error) {
        if (!object.is_object()) {
            fail("", "expected an object");
        }
    }
    // Speaks for this reader only. A nested reader shares the error text but not this state, so
    // its caller must test the nested result and return at once.
    bool ok() const { return m_ok; }

    // Leaves `out` alone when the field is absent or refused, so a default set beforehand
    // survives. Since only ASCII passes, one byte is one character and size() is the true length.
    void text(const char* name, std::string& out, std::size_t maxLength) {
        const json* v = find(name);
        if (!v) {
            return;
        }
        if (!v->is_string()) {
            return fail(name, "expected a text");
        }
        const std::string s = v->get<std::string>();
        for (unsigned char c : s) {
            if (c < 0x20 || c > 0x7E) {
                return fail(name, "expected printable ASCII characters");
            }
        }
        if (s.size() > maxLength) {
            return fail(name, "longer than " + std::to_string(maxLength) + " characters");
        }
        out = s;
    }

    // Reads a whole number within low..high, both included; 5.0 is refused because JSON holds it
    // as a floating-point value. The caller must choose limits that fit T, because the final cast
    // does not check.
    template <typename T>
    void number(const char* name, T& out, long long low, long long high) {
        const json* v = find(name);
        if (!v) {
            return;
        }
        if (!v->is_number_integer()) {
            return fail(name, "expected a whole number");
        }
        // The library holds non-negative numbers as unsigned 64-bit values, and one above
        // 9223372036854775807 would turn negative as a long long: 18446744073709551615 would
        // become -1. Capping it at the maximum keeps it a large number, so it fails against any
        // smaller upper limit with the right message.
        const long long n = v->is_number_unsigned() &&
                                    v->get<unsigned long long>() >
                                        static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                                ? std::numeric_limits<long long>::max()
                                : v->get<long long>();
        if (n < low || n > high) {
            return fail(name, "must be from " + std::to_string(low) + " to " + std::to_string(high));
        }
        out = static_cast<T>(n);
    }

    // An absent field leaves the optional unset, which is different from false: hasFirmwareDefect
    // then asks the table.
    void flag(const char* name, std::optional<bool>& out) {
        const json* v = find(name);
        if (!v) {
            return;
        }
        if (!v->is_boolean()) {
            return fail(name, "expected true or false");
        }
        out = v->get<bool>();
    }

    // Records the name as known even when the field is absent or the reader has already failed,
    // since noOthers judges by this list. After a failure it returns null, which turns all later
    // reads into no-ops. A JSON null is still a found value, so the readers refuse it as the wrong
    // type. The pointer leads into the JSON object and lives no longer than it.
    const json* find(const char* name) {
        m_known.push_back(name);
        if (!m_ok || !m_object.is_object()) {
            return nullptr;
        }
        auto it = m_object.find(name);
        return it == m_object.end() ? nullptr : &*it;
    }

    // Called last: a field nobody asked for is a misspelling.
    void noOthers() {
        // After an earlier failure not all names may have been asked for, so the check would
        // accuse good fields.
        if (!m_ok) {
            return;
        }
        for (auto it = m_object.begin(); it != m_object.end(); ++it) {
            bool known = false;
            for (const std::string& k : m_known) {
                known = known || k == it.key();
            }
            if (!known) {
                return fail(it.key(), "unknown field");
            }
        }
    }

    // Only the first problem is kept; later calls change nothing, so callers may go on reading
    // after a failure.
    void fail(const std::string& name, const std::string& why) {
        if (!m_ok) {
            return;
        }
        m_ok = false;
        std::string path = m_where;
        // With m_where "memories.users[0]" and name "user" the message starts "field
        // memories.users[0].user: ". At the root the dot is left out, and with both parts empty
        // there is no prefix at all.
        if (!name.empty()) {
            path += path.empty() ? name : "." + name;
        }
        m_error = (path.empty() ? "" : "field " + path + ": ") + why;
    }

  private:
    const json& m_object;
    std::string m_where;
    std::string& m_error;
    std::vector<std::string> m_known;
    bool m_ok = true;
};

// Overwrites the plan field by field on top of the defaults it already holds. On failure the plan
// may be half changed; parseDescription passes its own working copy, so the caller's description
// never shows that.
bool readMemories(const json& object, MemoryPlan& plan, std::string& error) {
    Fields f(object, "memories", error);
    f.number("seed", plan.seed, 0, std::numeric_limits<long long>::max());
    if (const json* users = f.find("users")) {
        if (!users->is_array()) {
            f.fail("users", "expected a list");
        } else {
            // The list replaces the default user instead of adding to it; an empty list gives a
            // printer without documents.
            plan.users.clear();
            for (std::size_t i = 0; i < users->size() && f.ok(); ++i) {
                UserDocuments u;
                // Position plus one unless "user" says otherwise: the second entry defaults to 2,
                // whatever number the first one gave.
                u.user = static_cast<int>(i) + 1;
                Fields uf((*users)[i], "memories.users[" + std::to_string(i) + "]", error);
                uf.number("user", u.user, 0, 255);
                uf.number("first_coo", u.firstCoo, 1, 999999);
                uf.number("documents", u.documents, 0, 999999);
                uf.noOthers();
                // The outer reader does not know of this failure and would still report success,
                // so the function ends here.
                if (!uf.ok()) {
                    return false;
                }
                plan.users.push_back(u);
            }
        }
    }
    if (const json* start = f.find("start")) {
        if (!start->is_string() || !parseDateTime(start->get<std::string>(), plan.start)) {
            f.fail("start", "expected a date and time \"YYYY-MM-DD HH:MM:SS\" from 1970 to 2099");
        }
    }
    f.number("documents_per_day", plan.documentsPerDay, 1, 100000);
    if (const json* sectors = f.find("sectors_per_document")) {
        // A single number sets both ends, so 2 gives every document two sectors, while [1, 3]
        // gives a range. The values are compared as long long before being read as int, so nothing
        // outside 1 to 1000 is narrowed. [3, 1] and lists of other lengths fall through to the
        // error.
        if (sectors->is_number_integer() && sectors->get<long long>() >= 1 &&
            sectors->get<long long>() <= 1000) {
            plan.minSectorsPerDocument = plan.maxSectorsPerDocument = sectors->get<int>();
        } else if (sectors->is_array() && sectors->size() == 2 && (*sectors)[0].is_number_integer() &&
                   (*sectors)[1].is_number_integer() && (*sectors)[0].get<long long>() >= 1 &&
                   (*sectors)[0].get<long long>() <= (*sectors)[1].get<long long>() &&
                   (*sectors)[1].get<long long>() <= 1000) {
            plan.minSectorsPerDocument = (*sectors)[0].get<int>();
            plan.maxSectorsPerDocument = (*sectors)[1].get<int>();
        } else {
            f.fail("sectors_per_document", "expected a number from 1 to 1000 or a pair [min, max]");
        }
    }
    f.number("documents_per_block", plan.documentsPerBlock, 1, 100000);
    f.number("mf_contents_size", plan.mfContentsSize, 0, kMfSize);
    f.number("mf_random_size", plan.mfRandomSize, 0, kMfSize);
    f.number("mf_random_seed", plan.mfRandomSeed, 0, std::numeric_limits<long long>::max());
    if (const json* faults = f.find("faults")) {
        if (!faults->is_array()) {
            f.fail("faults", "expected a list of MFD addresses");
        } else {
            // As with the users, the list replaces what the plan held. Only the 32-bit range is
            // tested here; checkDescription tests the alignment and the limit set by the MFD size.
            plan.faults.clear();
            for (const json& a : *faults) {
                // Negative numbers are held as signed and fractions as floating point, so the
                // first test refuses both.
                if (!a.is_number_unsigned() || a.get<unsigned long long>() > 0xFFFFFFFFull) {
                    f.fail("faults", "expected MFD addresses, whole numbers from 0 to 4294967295");
                    break;
                }
                plan.faults.push_back(a.get<std::uint32_t>());
            }
        }
    }
    f.noOthers();
    return f.ok();
}

// A resend time, a try count or a frame gap of 0 is refused, while the switch pause and the answer
// latency may be 0.
bool readTiming(const json& object, Timing& timing, std::string& error) {
    Fields f(object, "timing", error);
    f.number("resend_ms", timing.resendMs, 1, 600000);
    f.number("tries", timing.tries, 1, 1000);
    f.number("switch_pause_ms", timing.switchPauseMs, 0, 600000);
    f.number("frame_gap_ms", timing.frameGapMs, 1, 600000);
    f.number("answer_latency_ms", timing.answerLatencyMs, 0, 600000);
    f.noOthers();
    return f.ok();
}

// Reads "kind" first because it decides which other fields are asked for, and thereby which ones
// noOthers accepts. `fault` must come in with its default values, as absent fields are left as
// they are. The index in messages counts from 0.
bool readFault(const json& object, std::size_t index, Fault& fault, std::string& error) {
    const std::string where = "faults[" + std::to_string(index) + "]";
    Fields f(object, where, error);
    const json* kind = f.find("kind");
    if (!f.ok()) {
        return false;
    }
    bool found = false;
    if (kind && kind->is_string()) {
        for (const NamedFault& n : kFaultNames) {
            if (kind->get<std::string>() == n.name) {
                fault.kind = n.kind;
                found = true;
            }
        }
    }
    // A missing kind, one that is not a text and an unknown name all end here.
    if (!found) {
        f.fail("kind",
               "expected one of bad_crc, ack_not_heard, duplicate_package, garbage_before, "
               "oversize_length, pause_inside, sequence_jump, silent_from, unanswered, "
               "late_answer, refuse_command, query_nak");
        return false;
    }
    f.number("times", fault.times, 1, 1000000);
    if (isPackageFault(fault.kind)) {
        f.number("transfer", fault.transfer, 0, 1000000);
        f.number("package", fault.package, 0, 100000000);
    } else {
        // The defaults must be set before "command" is read, because commandFromName replaces both
        // values when the name is good. An unanswered fault without a command hits the connection
        // test; the other command faults hit any command.
        fault.anyCommand = fault.kind != FaultKind::Unanswered;
        fault.command = fault.anyCommand ? Command::Unknown : Command::ConnectionTest;
        if (const json* c = f.find("command")) {
            if (!c->is_string() || !commandFromName(c->get<std::string>(), fault.command, fault.anyCommand)) {
                f.fail("command",
                       "expected a command name such as connection_test, model, mfd_by_coo or any");
            }
        }
        f.number("occurrence", fault.occurrence, 1, 1000000);
    }
    // `value` and `offset` mean something different for each kind. Each case sets its default
    // first, since number() leaves it in place when the field is absent.
    switch (fault.kind) {
        case FaultKind::GarbageBefore:
            fault.value = 5;
            f.number("bytes", fault.value, 1, 100000);
            break;
        // A package carries at most 4096 data bytes, so 4097 is the smallest length that is too
        // large, and 65535 is the largest the 16-bit field can hold.
        case FaultKind::OversizeLength:
            fault.value = 4097;
            f.number("length", fault.value, 4097, 65535);
            break;
        // Without "offset" the -1 from Fault stays and stands for half the package. The limit 4101
        // leaves one byte after the pause in the largest package, 4096 + 6 = 4102 bytes.
        case FaultKind::PauseInside:
            fault.value = 150;
            f.number("ms", fault.value, 0, 600000);
            f.number("offset", fault.offset, 1, 4101);
            break;
        // The sequence is a single byte, so a jump of 256 would land on the right number again;
        // 255 is the largest that shows.
        case FaultKind::SequenceJump:
            fault.value = 2;
            f.number("by", fault.value, 1, 255);
            break;
        case FaultKind::LateAnswer:
            fault.value = 3500;
            // Replaces the -1 that Fault starts with, which is no byte index; the first answer
            // byte is the default.
            fault.offset = 0;
            f.number("ms", fault.value, 0, 600000);
            f.number("byte", fault.offset, 0, 44);
            break;
        default:
            break;
    }
    // Refuses fields that belong to another kind as well: "bytes" on a bad_crc fault is an unknown
    // field, and so is "package" on a late_answer.
    f.noOthers();
    return f.ok();
}

}  // namespace

// Returns a string constant, so the pointer stays valid and must not be freed.
const char* commandName(Command command) {
    for (const NamedCommand& n : kCommandNames) {
        if (n.command == command) {
            return n.name;
        }
    }
    return "unknown";
}

// Leaves both outputs untouched when it returns false. After "any" the command is only a
// placeholder, so callers must look at `any` before they use it.
bool commandFromName(const std::string& name, Command& command, bool& any) {
    if (name == "any") {
        command = Command::Unknown;
        any = true;
        return true;
    }
    for (const NamedCommand& n : kCommandNames) {
        if (name == n.name && n.command != Command::Unknown) {
            command = n.command;
            any = false;
            return true;
        }
    }
    return false;
}

// A kind without a table row gives "?" instead of a null pointer, so the result can always be
// printed.
const char* faultKindName(FaultKind kind) {
    for (const NamedFault& n : kFaultNames) {
        if (n.kind == kind) {
            return n.name;
        }
    }
    return "?";
}

// Decides whether readFault takes "transfer" and "package" or "command" and "occurrence". A kind
// not listed here counts as a package fault, so a new command fault must be added to the list.
bool isPackageFault(FaultKind kind) {
    switch (kind) {
        case FaultKind::Unanswered:
        case FaultKind::LateAnswer:
        case FaultKind::RefuseCommand:
        case FaultKind::QueryNak:
            return false;
        default:
            return true;
    }
}

bool isTreatedPrinter(const std::string& model, const std::string& sbVersion) {
    // The model goes out padded with spaces to 20 characters and is recognised in that form, so
    // trailing spaces in the description do not change the answer.
    auto padded = [](std::string name) {
        // "VT-410 LX" has 9 characters and gets 11 spaces. The maximum keeps a longer name whole;
        // cutting it to 20 could make it match a model it only begins with.
        name.resize(std::max<std::size_t>(name.size(), 20), ' ');
        return name;
    };
    for (const TreatedPrinter& t : kTreated) {
        if (padded(model) == padded(t.model)) {
            for (const char* v : t.versions) {
                if (sbVersion == v) {
                    return true;
                }
            }
        }
    }
    return false;
}

// A given value wins in both directions: false switches the defect off for a treated printer, true
// switches it on for any other.
bool PrinterDescription::hasFirmwareDefect() const {
    return firmwareDefect.has_value() ? *firmwareDefect : isTreatedPrinter(model, sbVersion);
}

// Every parse starts from this printer, so a change here changes all descriptions that leave the
// field out. What is not set comes from the member initialisers, such as 20 documents per day: 400
// documents fill 20 days.
PrinterDescription defaultPrinter() {
    PrinterDescription d;
    d.memories.users = {UserDocuments{1, 1, 400}};
    d.memories.start.year = 2025;
    d.memories.start.month = 12;
    d.memories.start.day = 22;
    d.memories.start.hour = 8;
    d.memories.minSectorsPerDocument = 1;
    d.memories.maxSectorsPerDocument = 3;
    return d;
}

// Repeats limits that the JSON readers already enforce, because descriptions built in code come
// here without them, and adds the rules that span several fields. It stops at the first problem.
bool checkDescription(const PrinterDescription& d, std::string& error) {
    if (d.sbVersion.size() != 6 || d.sbVersion.find_first_not_of("0123456789") != std::string::npos) {
        error = "field sb_version: expected six digits";
        return false;
    }
    if (d.serialNumber.size() > 20 || d.mfdSerialNumber.size() > 20 || d.model.size() > 20) {
        error = "field serial_number, mfd_serial_number or model: longer than 20 characters";
        return false;
    }
    // A size of 0 passes this test, but then every address in memories.faults is refused below.
    if (d.mfdTotalSize % kSectorSize != 0) {
        error = "field mfd_total_size: must be a multiple of 256";
        return false;
    }
    const MemoryPlan& p = d.memories;
    if (p.minSectorsPerDocument < 1 || p.maxSectorsPerDocument < p.minSectorsPerDocument ||
        p.documentsPerDay < 1 || p.documentsPerBlock < 1) {
        error = "field memories: sectors, documents per day and per block must be at least 1";
        return false;
    }
    for (std::uint32_t address : p.faults) {
        // With the default 2097152 bytes the last address accepted is 2096896, the start of the
        // last sector.
        if (address % kSectorSize != 0 || address >= d.mfdTotalSize) {
            error = "field memories.faults: " + std::to_string(address) +
                    " is no sector address of the MFD (a multiple of 256 below mfd_total_size)";
            return false;
        }
    }
    // Cannot overflow: user numbers rise strictly from 0 to 255, so there are at most 256 users
    // with at most 999999 documents each, about 256 million in all.
    std::uint32_t documents = 0;
    for (std::size_t i = 0; i < p.users.size(); ++i) {
        const UserDocuments& u = p.users[i];
        const std::string where = "field memories.users[" + std::to_string(i) + "]: ";
        if (u.user < 0 || u.user > 255) {
            error = where + "user must be from 0 to 255";
            return false;
        }
        // Equal numbers are refused too. The numbers filled in by position count as well: a first
        // user 5 followed by an entry without "user" fails, because the second one becomes 2.
        if (i > 0 && u.user <= p.users[i - 1].user) {
            error = where + "users must come in order of increasing user number";
            return false;
        }
        // The last COO is firstCoo + documents - 1, so the sum may reach 1000000: 1 with 999999
        // documents passes, 999998 with 3 does not. Adding in 64 bits keeps a huge count from
        // wrapping round to a small sum.
        if (u.firstCoo < 1 || std::uint64_t(u.firstCoo) + u.documents > 1000000) {
            error = where + "its COOs must lie from 1 to 999999";
            return false;
        }
        documents += u.documents;
    }
    // The fit is tested by generating the memories and counting: fewer documents than the users
    // ask for means the MFD had no room for the rest.
    const Memories memories(d);
    if (memories.documentCount() < documents) {
        error =
            "field mfd_total_size: the documents need more than " + std::to_string(d.mfdTotalSize) + " bytes";
        return false;
    }
    return true;
}

// Works on a local copy and assigns `description` only at the very end, so a failed parse leaves
// the caller's value as it was.
bool parseDescription(const std::string& text, PrinterDescription& description, std::string& error) {
    // A field given twice in one object is an error: which of the two was meant is not known.
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    // `keys` is a stack with one set of names per open object, so "user" may appear in each entry
    // of a list but not twice in the same entry. The check has to run during parsing, as the
    // finished JSON object holds each name once. Only the first duplicate is remembered.
    const json::parser_callback_t noDuplicates = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == json::parse_event_t::object_end && !keys.empty()) {
            keys.pop_back();
        } else if (event == json::parse_event_t::key && !keys.empty() && parsed.is_string()) {
            const std::string& key = parsed.get_ref<const std::string&>();
            if (!keys.back().insert(key).second && duplicate.empty()) {
                duplicate = key;
            }
        }
        // Returning false would drop the value from the parsed result.
        return true;
    };
    // The last argument turns exceptions off; a syntax error gives a discarded value instead,
    // which the next test catches.
    const json root = json::parse(text, noDuplicates, false);
    if (root.is_discarded()) {
        error = "not valid JSON";
        return false;
    }
    if (!duplicate.empty()) {
        error = "field " + duplicate + ": given more than once";
        return false;
    }
    PrinterDescription d = defaultPrinter();
    Fields f(root, "", error);
    f.text("serial_number", d.serialNumber, 20);
    f.text("mfd_serial_number", d.mfdSerialNumber, 20);
    f.text("model", d.model, 20);
    // Only the upper length is limited here; checkDescription demands exactly six digits.
    f.text("sb_version", d.sbVersion, 6);
    // 0xFFFFFF00 is the largest multiple of 256 that fits 32 bits.
    f.number("mfd_total_size", d.mfdTotalSize, 0, 0xFFFFFF00ll);
    f.number("sb_size", d.sbSize, 0, 0xFFFFFFFFll);
    f.flag("firmware_defect", d.firmwareDefect);
    if (const json* m = f.find("memories")) {
        if (!readMemories(*m, d.memories, error)) {
            return false;
        }
    }
    if (const json* t = f.find("timing")) {
        if (!readTiming(*t, d.timing, error)) {
            return false;
        }
    }
    if (const json* faults = f.find("faults")) {
        if (!faults->is_array()) {
            f.fail("faults", "expected a list");
        } else {
            for (std::size_t i = 0; i < faults->size(); ++i) {
                // A new Fault for each entry, so no value carries over from the one before.
                Fault fault;
                if (!readFault((*faults)[i], i, fault, error)) {
                    return false;
                }
                d.faults.push_back(fault);
            }
        }
    }
    f.noOthers();
    // The order matters: checkDescription runs only when all fields were read well, so it cannot
    // replace the message of an earlier field error.
    if (!f.ok() || !checkDescription(d, error)) {
        return false;
    }
    description = d;
    return true;
}

bool loadDescription(const std::string& path, PrinterDescription& description, std::string& error) {
    // Read without blocking, never through another user's link, and no more than any
    // description needs: a FIFO, a device or an endless file is refused at once.
    std::string text, why;
    const pc::ReadOutcome outcome = pc::readFile(path.c_str(), kLargestDescription, text, why);
    if (outcome != pc::ReadOutcome::Read) {
        error = "printer description " + path + ": cannot be read (" + why + ")";
        return false;
    }
    if (!parseDescription(text, description, error)) {
        // Puts the file name before the parser's message, giving for example "printer description
        // p.json: field model: expected a text".
        error = "printer description " + path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace sim
