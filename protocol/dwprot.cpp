// CDwProtocol: command frames, package transfer, printer queries and download commands.
//
// The package transfer (Download) is a state machine (ETransferState); TransferStep makes one
// turn, which either takes one package or looks at the clock, without pause:
//
//   Receiving    --short package accepted-->  ClosingWait (closing wait from now)
//   ClosingWait  --short package accepted-->  ClosingWait (closing wait from now again)
//   ClosingWait  --6 s into the closing wait-->  Done: result 0
//   Receiving, ClosingWait --sequence jump, reply not sent, data not written,
//                            180 s without a package-->  Failed: result 1
//
// In either live state a package with a bad CRC is refused (0x15) and a size field above 4096 is
// dropped unanswered; a new package is acknowledged and stored (except the opening package 0), a
// repeated one (one below the expected number) is acknowledged again and not stored. A full
// package accepted in ClosingWait is stored and leaves the closing wait running. The model of the
// exchange (exchange.pml) names the same states in its Host process.
#include "protocol/dwprot.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/host/common/port_checks.h"
#include "platform/pc/pc.h"
#include "protocol/fiscalcmd.h"

namespace {

ProgressHook progressHook = nullptr;
RetryHook retryHook = nullptr;
BusyLineHook busyHook = nullptr;
ClosingWaitHook closingWaitHook = nullptr;

// Serial link limits, in milliseconds.
const int kSendTimeout = 1000;
const int kAnswerByteTimeout = 3000;
// Package transfer limits, in seconds.
const double kSilenceLimit = 180.0;
const double kClosingWait = 6.0;
// The connection test: the silence after an answer's three bytes that shows they were an answer;
// the quiet that shows a printer has stopped sending an interrupted transfer (longer than its
// pause of about a second between two sends of a package); the longest wait for that quiet.
const int kAnswerSilenceMs = 50;
const int kQuietLineMs = 1500;
const long kBusyLineLimitMs = 60000;
// The probe of one port in the search for the printer's (ProbeConnection) waits out bytes that are
// no answer this long, from its start, rather than kBusyLineLimitMs.
const long kProbeBusyLimitMs = 4000;

const int kBaudCommands = 9600;
const int kBaudData = 115;  // selects 115200 baud

WORD ReadWord(const unsigned char* lpby) {
    return WORD(lpby[0] | (lpby[1] << 8));
}

double SecondsSince(long since) {
    return double(pc::clock() - since) / 1000.0;
}

}  // namespace

void SetProgressHook(ProgressHook hook) {
    progressHook = hook;
}

void SetRetryHook(RetryHook hook) {
    retryHook = hook;
}

void SetBusyLineHook(BusyLineHook hook) {
    busyHook = hook;
}

void SetClosingWaitHook(ClosingWaitHook hook) {
    closingWaitHook = hook;
}

DWORD Str10ToDword(char* sz) {
    DWORD dwValue = 0;
    DWORD dwWeight = 1000000000u;
    for (int i = 0; i < 10; ++i) {
        Int32 digit = Int32(static_cast<signed char>(sz[i])) - 48;
        dwValue += DWORD(digit) * dwWeight;
        dwWeight /= 10;
    }
    return dwValue;
}

CDwProtocol::CDwProtocol(CSerialInterface* lpSerial, COutputStream* lpOStream, bool bStoreCompressed)
    : m_index(0),
      m_lpSerial(lpSerial),
      m_lpOStream(lpOStream),
      m_bySequence(0),
      m_bStoreCompressed(bStoreCompressed),
      m_bStoreFailed(false) {}

// ---- commands ----------------------------------------------------------------------------------

bool CDwProtocol::SendCommand(unsigned char* lpCmd, int nSizeCmd) {
    CFiscalCmd cmd;
    cmd.Open();
    cmd.Append(lpCmd, nSizeCmd);
    cmd.Close();

    unsigned char lpbyBuffer[32];
    const BYTE byCommand = nSizeCmd > 1 ? lpCmd[1] : 0;
    // A port that did not open shows up in Send or Receive.
    const bool bOpened = m_lpSerial->Open(kBaudCommands);
    if (!m_lpSerial->Send(cmd.GetFiscalCmd(), cmd.GetSize(), kSendTimeout)) {
        m_lpSerial->Close();
        Fail(bOpened ? SDownloadRecord::kNoAnswer : SDownloadRecord::kPortNotOpened, byCommand);
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (!m_lpSerial->Receive(&lpbyBuffer[i], 1, kAnswerByteTimeout)) {
            m_lpSerial->Close();
            Fail(SDownloadRecord::kNoAnswer, byCommand);
            return false;
        }
    }
    m_lpSerial->Close();
    const bool bAccepted = lpbyBuffer[0] == kACK && (lpbyBuffer[2] & 0x01) == 0;
    if (!bAccepted)
        Fail(SDownloadRecord::kRefused, byCommand);
    return bAccepted;
}

bool CDwProtocol::SendTransferCommand(unsigned char* lpCmd, int nSizeCmd) {
    pc::awaitPortChecks();
    return SendCommand(lpCmd, nSizeCmd);
}

bool CDwProtocol::SendCommand(unsigned char* lpCmd, int nSizeCmd, int timeout) {
    CFiscalCmd cmd;
    cmd.Open();
    cmd.Append(lpCmd, nSizeCmd);
    cmd.Close();

    unsigned char lpbyBuffer[32];
    m_lpSerial->Open(kBaudCommands);
    bool bOk = m_lpSerial->Send(cmd.GetFiscalCmd(), cmd.GetSize(), kSendTimeout);
    for (int i = 0; bOk && i < 3; ++i)
        bOk = m_lpSerial->Receive(&lpbyBuffer[i], 1, timeout);
    m_lpSerial->Close();
    return bOk;
}

// ---- transfer ----------------------------------------------------------------------------------

bool CDwProtocol::Reply(unsigned char byControl) {
    SControlPackage ControlPack;
    ControlPack.bySTXSignature = 0x02;
    ControlPack.bySequence = byControl == kACK ? BYTE(m_bySequence + 1) : m_bySequence;
    ControlPack.byCommand = byControl;
    WORD wCRC = CCRC::CalcCRC16(&ControlPack, 3);
    unsigned char* lpby = reinterpret_cast<unsigned char*>(&ControlPack);
    lpby[3] = BYTE(wCRC & 0xFF);
    lpby[4] = BYTE(wCRC >> 8);
    return m_lpSerial->Send(lpby, int(sizeof ControlPack), kSendTimeout);
}

unsigned long CDwProtocol::StorePackage(SDataPackage* lpData) {
    const WORD wSize = lpData->wSize;
    if (m_bStoreCompressed) {
        if (!m_lpOStream->Write(lpData->arybyData, wSize)) {
            m_bStoreFailed = true;
            return 0;
        }
        return wSize;
    }

    const unsigned int nCapacity = 2u * wSize;
    std::unique_ptr<unsigned char[]> lpbyDecompressed(new (std::nothrow) unsigned char[nCapacity + 1]);
    if (!lpbyDecompressed) {
        m_bStoreFailed = true;
        return 0;
    }
    // SetOutput clears the decoder state; put it back so that a code split between this package
    // and the one before is decoded whole.
    WORD wRLEState = m_RLE.rleState;
    m_RLE.SetOutput(lpbyDecompressed.get(), nCapacity);
    m_RLE.rleState = wRLEState;
    m_RLE.StartDecompression(lpData->arybyData, wSize);

    while (m_RLE.Decompress(true)) {
        m_index += m_RLE.outputIndex;
        char szTmp[64];
        std::snprintf(szTmp, sizeof szTmp, "%ld bytes recebidos...", long(m_index));
        if (progressHook)
            progressHook(szTmp);
        if (!m_lpOStream->Write(lpbyDecompressed.get(), m_RLE.outputIndex)) {
            m_bStoreFailed = true;
            return 0;
        }
    }
    return m_RLE.outputIndex;
}

// One transfer under way: the state of the chart at the top of this file and what its
// transitions read.
struct CDwProtocol::STransfer {
    ETransferState state = ETransferState::Receiving;
    SDataPackage* lpData = nullptr;  // the package last received
    BYTE byExpected = 0;             // the sequence number of the next new package
    bool bOpeningTaken = false;      // package 0, which is never stored, has come
    bool bChecked = false;           // the port's checks have been awaited
    long nAccepted = 0;              // new packages of this transfer, the opening one included
    long nSilenceFrom = 0;           // the last package answered: the silence limit counts from here
    long nClosingFrom = 0;           // the last short package accepted: the closing wait counts from here
};

CDwProtocol::ETransferState CDwProtocol::FailTransfer(int nFailure, long nPackage) {
    Fail(nFailure);
    m_record.nPackage = nPackage;
    return ETransferState::Failed;
}

bool CDwProtocol::StoreNewPackage(STransfer& t) {
    // A short package is the transfer's last: the front end can say, as it is stored, that the
    // closing wait follows.
    m_record.bClosing = t.lpData->wSize < SDataPackage::kMaxData;
    // Nothing received is stored before the port's checks are done: a port shared with another
    // program ends the run here, with nothing written.
    if (!t.bChecked) {
        t.bChecked = true;
        pc::awaitPortChecks();
    }
    StorePackage(t.lpData);
    return !m_bStoreFailed;
}

CDwProtocol::ETransferState CDwProtocol::TakePackage(STransfer& t) {
    const unsigned char* lpbyRecord = reinterpret_cast<const unsigned char*>(t.lpData);
    const WORD wSize = t.lpData->wSize;
    // A size field above 4096 is dropped unanswered; the silence limit keeps running.
    if (wSize > SDataPackage::kMaxData)
        return t.state;
    if (ReadWord(lpbyRecord + 4 + wSize) != CCRC::CalcCRC16(lpbyRecord, wSize + 4u)) {
        ++m_record.nCrcErrors;
        ++m_record.nResent;
        if (!Reply(kNAK))
            return FailTransfer(SDownloadRecord::kReplyNotSent, t.nAccepted);
        t.nSilenceFrom = pc::clock();
        return t.state;
    }
    const BYTE s = t.lpData->bySequence;
    // A repeat is the package accepted last, sent again: acknowledged again, not stored.
    const bool bRepeat = s == BYTE(t.byExpected - 1);
    if (bRepeat) {
        ++m_record.nResent;
    } else if (s != t.byExpected) {
        // Out of sequence: no reply. Named as the printer numbers it, in the stretch of 256
        // around the package expected.
        const ETransferState failed =
            FailTransfer(SDownloadRecord::kOutOfSequence, t.nAccepted + long(BYTE(s - t.byExpected)));
        m_record.nExpected = t.nAccepted;
        return failed;
    }
    m_bySequence = s;
    if (!Reply(kACK))
        return FailTransfer(SDownloadRecord::kReplyNotSent, bRepeat ? t.nAccepted - 1 : t.nAccepted);
    if (!bRepeat) {
        ++t.nAccepted;
        ++m_record.nPackages;
    }
    t.byExpected = BYTE(s + 1);
    if (s == 0 && !t.bOpeningTaken) {
        t.bOpeningTaken = true;  // the opening package is never stored
    } else if (!bRepeat && !StoreNewPackage(t)) {
        // What the printer sends can no longer be kept: the file would be incomplete, so the
        // transfer fails instead of going on.
        return FailTransfer(SDownloadRecord::kNotStored, t.nAccepted - 1);
    }
    ETransferState next = t.state;
    if (wSize < SDataPackage::kMaxData) {
        // The last package, or a copy of it: the closing wait begins, or begins again.
        next = ETransferState::ClosingWait;
        t.nClosingFrom = pc::clock();
        // Six quiet seconds follow: the file's data sets off for the disk now, and the close at
        // the end, which many runs ending together would otherwise spend waiting on the same
        // disk, has little left to sync.
        if (!bRepeat)
            m_lpOStream->StartWriteback();
    }
    t.nSilenceFrom = pc::clock();
    return next;
}

CDwProtocol::ETransferState CDwProtocol::TransferStep(STransfer& t) {
    if (m_lpSerial->ReceivePackage(reinterpret_cast<unsigned char*>(t.lpData))) {
        m_lpSerial->ResetBuffer();
        t.state = TakePackage(t);
        if (t.state == ETransferState::Failed)
            return t.state;
    } else if (SecondsSince(t.nSilenceFrom) > kSilenceLimit) {
        return FailTransfer(SDownloadRecord::kSilence, t.nAccepted - 1);
    }
    if (t.state == ETransferState::ClosingWait) {
        if (SecondsSince(t.nClosingFrom) > kClosingWait)
            return ETransferState::Done;
        if (closingWaitHook)
            closingWaitHook();
    }
    return t.state;
}

int CDwProtocol::Download(bool bOpenOStream, bool bCloseOStream) {
    m_bStoreFailed = false;

    if (bOpenOStream && !m_lpOStream->Open())
        return kNoFile;
    if (!m_lpSerial->Open(kBaudData)) {
        m_lpOStream->Close();
        Fail(SDownloadRecord::kPortNotOpened);
        return kFailed;
    }

    std::unique_ptr<SDataPackage> lpData(new (std::nothrow) SDataPackage);
    if (!lpData) {
        m_lpSerial->Close();
        m_lpOStream->Close();
        return kFailed;
    }
    STransfer t;
    t.lpData = lpData.get();
    t.nSilenceFrom = pc::clock();
    t.nClosingFrom = t.nSilenceFrom;
    while (t.state == ETransferState::Receiving || t.state == ETransferState::ClosingWait)
        t.state = TransferStep(t);

    lpData.reset();
    m_lpSerial->Close();
    m_record.bClosing = false;
    if (t.state == ETransferState::Failed) {
        m_lpOStream->Close();
        return kFailed;
    }
    // A file whose last bytes never reached the disk is not a finished download.
    if (bCloseOStream && !m_lpOStream->Close()) {
        Fail(SDownloadRecord::kNotStored);
        return kFailed;
    }
    return kDone;
}

// ---- queries -----------------------------------------------------------------------------------

bool CDwProtocol::Query(const char* lpCommand, unsigned char* lpbyReply, int nReplyLength) {
    CFiscalCmd cmd;
    cmd.Open();
    unsigned char lpbyCommand[3];
    std::memcpy(lpbyCommand, lpCommand, 3);
    cmd.Append(lpbyCommand, 3);
    cmd.Close();

    m_lpSerial->Open(kBaudCommands);
    bool bOk = m_lpSerial->Send(cmd.GetFiscalCmd(), cmd.GetSize(), kSendTimeout);
    for (int i = 0; bOk && i < nReplyLength; ++i)
        bOk = m_lpSerial->Receive(&lpbyReply[i], 1, kAnswerByteTimeout);
    m_lpSerial->Close();
    bOk = bOk && lpbyReply[0] == kACK;
    if (!bOk)
        Fail(SDownloadRecord::kQueryFailed, BYTE(lpCommand[2]));
    return bOk;
}

BOOL CDwProtocol::QueryText(const char* lpCommand, int nReplyLength, int nOffset, char* szOut) {
    unsigned char lpbyReply[64];
    if (!Query(lpCommand, lpbyReply, nReplyLength))
        return FALSE;
    std::memcpy(szOut, lpbyReply + nOffset, 20);
    szOut[20] = '\0';
    return TRUE;
}

DWORD CDwProtocol::QuerySize(const char* lpCommand) {
    unsigned char lpbyReply[32];
    if (!Query(lpCommand, lpbyReply, 13))
        return 0;
    return Str10ToDword(reinterpret_cast<char*>(lpbyReply + 1));
}

BOOL CDwProtocol::NumeroSerie(char* szNSerie) {
    if (!QueryText("\x1b#(", 23, 1, szNSerie))
        return FALSE;
    std::memcpy(m_record.szSerie, szNSerie, sizeof m_record.szSerie);
    return TRUE;
}

BOOL CDwProtocol::NumeroSerieMFD(char* szNSMFD) {
    if (!QueryText("\x1b#:", 23, 1, szNSMFD))
        return FALSE;
    std::memcpy(m_record.szSerieMFD, szNSMFD, sizeof m_record.szSerieMFD);
    return TRUE;
}

DWORD CDwProtocol::MFDTotal() {
    return QuerySize("\x1b#>");
}

DWORD CDwProtocol::MFDRestante() {
    return QuerySize("\x1b#?");
}

BOOL CDwProtocol::LeVersaoSB(char* szVersao) {
    unsigned char lpbyReply[32];
    if (!Query("\x1b#)", lpbyReply, 6))
        return FALSE;
    for (int i = 0; i < 3; ++i) {
        szVersao[2 * i] = char('0' + (lpbyReply[1 + i] >> 4));
        szVersao[2 * i + 1] = char('0' + (lpbyReply[1 + i] & 0x0F));
    }
    szVersao[6] = '\0';
    return TRUE;
}

BOOL CDwProtocol::LeModelo(char* szModelo) {
    return QueryText("\x1b#<", 45, 16, szModelo);
}

BOOL CDwProtocol::NeedBinTreatment(char* szVersao, char* szModelo) {
    struct Row {
        const char* szModelo;  // padded with spaces to 20 characters
        const char* const* aryszVersao;
    };
    static const char* const kVT410[] = {"010000", "010001", "010002", "010101",
                                         "010202", "010302", "010303", nullptr};
    static const char* const kGQ88[] = {"010000", "010102", "010302", nullptr};
    static const char* const kVT630[] = {"010102", "010302", nullptr};
    static const Row kTable[] = {
        {"VT-410 LX           ", kVT410},
        {"VT-620 LX           ", kVT410},
        {"GQ-88 R             ", kGQ88},
        {"VT-630 LX           ", kVT630},
    };
    for (const Row& row : kTable) {
        if (std::memcmp(szModelo, row.szModelo, 20) != 0)
            continue;
        for (const char* const* lpsz = row.aryszVersao; *lpsz; ++lpsz)
            if (std::memcmp(szVersao, *lpsz, 6) == 0)
                return TRUE;
    }
    return FALSE;
}

CDwProtocol::ELineAnswer CDwProtocol::TestConnection(long& nBusyDeadline) {
    CFiscalCmd cmd;
    unsigned char lpbyCmd[2] = {0x1B, 0x13};
    cmd.Open();
    cmd.Append(lpbyCmd, 2);
    cmd.Close();

    const bool bOpened = m_lpSerial->Open(kBaudCommands);
    // What an interrupted run left waiting on the line (or in a serial server) is no answer.
    if (bOpened)
        m_lpSerial->PurgeLine();
    if (!m_lpSerial->Send(cmd.GetFiscalCmd(), cmd.GetSize(), kSendTimeout)) {
        m_lpSerial->Close();
        Fail(bOpened ? SDownloadRecord::kNoAnswer : SDownloadRecord::kPortNotOpened, 0x13);
        return kLineNoAnswer;
    }
    unsigned char lpbyAnswer[3];
    bool bFrame = m_lpSerial->Receive(&lpbyAnswer[0], 1, kAnswerByteTimeout);
    if (!bFrame) {
        m_lpSerial->Close();
        Fail(SDownloadRecord::kNoAnswer, 0x13);
        return kLineNoAnswer;
    }
    // An answer begins with ACK or NAK and is three bytes followed by silence; anything else is
    // the printer still sending something of its own (packages of an interrupted transfer).
    bFrame = lpbyAnswer[0] == kACK || lpbyAnswer[0] == kNAK;
    for (int i = 1; bFrame && i < 3; ++i) {
        if (!m_lpSerial->Receive(&lpbyAnswer[i], 1, kAnswerByteTimeout)) {
            m_lpSerial->Close();
            Fail(SDownloadRecord::kNoAnswer, 0x13);
            return kLineNoAnswer;
        }
    }
    unsigned char byMore;
    if (bFrame && !m_lpSerial->Receive(&byMore, 1, kAnswerSilenceMs)) {
        m_lpSerial->Close();
        if (lpbyAnswer[0] == kACK && (lpbyAnswer[2] & 0x01) == 0)
            return kLineAccepted;
        Fail(SDownloadRecord::kRefused, 0x13);
        return lpbyAnswer[0] == kACK ? kLineRefused : kLineNoAnswer;
    }
    // Not an answer: wait, dropping what comes, until the line has been quiet for longer than the
    // printer's pause between two sends of a package, or until the deadline. The line is emptied
    // after each byte: what the host has already taken in need not be read at the port's speed.
    if (nBusyDeadline < 0) {
        nBusyDeadline = pc::clock() + kBusyLineLimitMs;
        if (busyHook)
            busyHook();
    }
    bool bQuiet = false;
    while (!bQuiet && pc::clock() < nBusyDeadline) {
        m_lpSerial->PurgeLine();
        const long nLeft = nBusyDeadline - pc::clock();
        const int nWait = int(nLeft < kQuietLineMs ? nLeft : kQuietLineMs);
        bQuiet = !m_lpSerial->Receive(&byMore, 1, nWait) && nWait == kQuietLineMs;
    }
    m_lpSerial->Close();
    Fail(SDownloadRecord::kLineBusy, 0x13);
    return bQuiet ? kLineQuietAgain : kLineBusy;
}

BOOL CDwProtocol::ImpressoraConectada() {
    const int nTries = 5;
    long nBusyDeadline = -1;  // set by the first answer that is not one
    for (int retries = nTries; retries != 0;) {
        const ELineAnswer answer = TestConnection(nBusyDeadline);
        if (answer == kLineAccepted) {
            Fail(SDownloadRecord::kNone);
            return TRUE;
        }
        // A port that did not open (not installed, its wiring failed, an IRQ above 15) stays so
        // for the whole run: the further tries could only fail the same way, a second apart. A
        // printer that refuses the test has answered; asking again changes nothing. A printer
        // that went on sending to the deadline is not going to stop.
        if (m_record.nFailure == SDownloadRecord::kPortNotOpened || answer == kLineRefused ||
            answer == kLineBusy)
            return FALSE;
        // A printer that has stopped sending gets the test again at once, not counted as a try.
        if (answer == kLineQuietAgain)
            continue;
        --retries;
        pc::sleep(1);
        if (retries != 0 && retryHook)
            retryHook(nTries - retries + 1, nTries);
    }
    return FALSE;
}

BOOL CDwProtocol::ProbeConnection() {
    // A deadline set before the test: bytes that are no answer are waited out to it, without the
    // busy-line hook.
    long nBusyDeadline = pc::clock() + kProbeBusyLimitMs;
    return TestConnection(nBusyDeadline) == kLineAccepted;
}

// ---- download commands -------------------------------------------------------------------------

int CDwProtocol::DownloadSB() {
    if (!ImpressoraConectada())
        return kNoPrinter;
    unsigned char lpbyCmd[2] = {0x1B, 'd'};
    if (!SendTransferCommand(lpbyCmd, 2))
        return kFailed;
    return Download(true, true);
}

int CDwProtocol::DownloadMF() {
    if (!ImpressoraConectada())
        return kNoPrinter;
    unsigned char lpbyCmd[2] = {0x1B, 'b'};
    if (!SendTransferCommand(lpbyCmd, 2))
        return kFailed;
    return Download(true, true);
}

int CDwProtocol::DownloadTwoParts(unsigned char* lpCmd, int nSizeCmd) {
    unsigned char lpbyMF[2] = {0x1B, 'b'};
    if (!SendTransferCommand(lpbyMF, 2))
        return kFailed;
    const DWORD dwMFDSize = m_dwNextPartSize;
    m_dwNextPartSize = 0;
    m_record.dwPartSize = 0;
    int nRet = Download(true, false);
    if (nRet != kDone)
        return nRet;
    if (!SendTransferCommand(lpCmd, nSizeCmd))
        return kFailed;
    m_record.dwPartSize = dwMFDSize;
    m_record.dwPartStart = m_index;
    return Download(false, true);
}

DWORD CDwProtocol::UsedSize() {
    // The total is asked for before the remaining size: the two queries go out in that order.
    const DWORD dwTotal = MFDTotal();
    return dwTotal - MFDRestante();
}

int CDwProtocol::DownloadMFDTotal(bool bTotalFisico) {
    m_record.bWholeMFD = true;
    if (!ImpressoraConectada())
        return kNoPrinter;
    m_record.bMfdServed = true;
    m_record.mfdServed = MfdRequest();
    m_record.mfdServed.kind = MfdRequest::Whole;
    DWORD endp = UsedSize();
    DWORD ef = (endp & ~DWORD(0xFF)) + 768;
    // These printers send the whole MFD plus three closing sectors; when that is a multiple of
    // 4096 the transfer would need an empty last package, so the whole MFD is asked for as the
    // widest date range instead.
    if ((ef & 0xFFF) == 0) {
        char szInicial[] = "010100";
        char szFinal[] = "311299";
        return DownloadMFDPorData(szInicial, szFinal);
    }
    // The whole MFD brings exactly that much behind the MF (for the progress estimate).
    m_dwNextPartSize = bTotalFisico ? 0 : ef;
    unsigned char lpbyCmd[3] = {0x1B, 'a', 'F'};
    return DownloadTwoParts(lpbyCmd, bTotalFisico ? 2 : 3);
}

int CDwProtocol::DownloadMFDPorCOO(unsigned long nCOOInicial, unsigned long nCOOFinal,
                                   unsigned int nUsuario) {
    if (!ImpressoraConectada())
        return kNoPrinter;
    // The command has room for six digits per COO and three for the user.
    if (nCOOInicial > 999999ul || nCOOFinal > 999999ul || nUsuario > 999u)
        return kFailed;
    m_record.bMfdServed = true;
    m_record.mfdServed = MfdRequest();
    m_record.mfdServed.kind = MfdRequest::ByCOO;
    m_record.mfdServed.firstCOO = nCOOInicial;
    m_record.mfdServed.lastCOO = nCOOFinal;
    m_record.mfdServed.user = nUsuario;
    char szParam[20];
    szParam[0] = 0x1B;
    std::snprintf(szParam + 1, sizeof szParam - 1, "aC%06ld%06ld%03d", long(nCOOInicial), long(nCOOFinal),
                  int(nUsuario));
    return DownloadTwoParts(reinterpret_cast<unsigned char*>(szParam), 18);
}

int CDwProtocol::DownloadMFDPorData(char* szDataInicial, char* szDataFinal) {
    if (!ImpressoraConectada())
        return kNoPrinter;
    // The command has room for exactly six characters per date.
    if (!szDataInicial || !szDataFinal || std::strlen(szDataInicial) != 6 || std::strlen(szDataFinal) != 6)
        return kFailed;
    // The whole MFD asked for as the widest range of dates stays the whole MFD.
    if (!m_record.bWholeMFD) {
        m_record.bMfdServed = true;
        m_record.mfdServed = MfdRequest();
        m_record.mfdServed.kind = MfdRequest::ByDate;
        std::memcpy(m_record.mfdServed.initialDate, szDataInicial, 6);
        std::memcpy(m_record.mfdServed.finalDate, szDataFinal, 6);
    }
    char szParam[20];
    szParam[0] = 0x1B;
    std::snprintf(szParam + 1, sizeof szParam - 1, "aD%s%s", szDataInicial, szDataFinal);
    return DownloadTwoParts(reinterpret_cast<unsigned char*>(szParam), 15);
}
