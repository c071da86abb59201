// DWPROTOCOL: the download protocol with the fiscal printer.
//
// CDwProtocol holds the serial link and the output stream (neither owned) and the state that
// lasts across the transfers of one run: the last accepted package number, the running count of
// stored bytes and the run-length decoder. Its parts:
//
//   commands   SendCommand: one command frame at 9600 baud and its three-byte answer
//   transfer   Download, Reply, StorePackage: the numbered data packages at 115200 baud
//   queries    ImpressoraConectada and the six identity and size queries; Str10ToDword and
//              NeedBinTreatment, which need no communication
//   downloads  DownloadSB, DownloadMF, DownloadMFDTotal, DownloadMFDPorCOO, DownloadMFDPorData
//   MFD        the three DownloadMFD forms run by the front end (dwprot_mfd.cpp)
//
// Download results: 0 done; 1 a command refused or the transfer failed (also when the received
// data could not be written); 2 the output file failed to open; 3 the printer did not answer or
// an identity query failed. Nothing here prints or ends the run; every serial exchange opens the
// port and closes it again on every path.
#ifndef DWPROTOCOL_H
#define DWPROTOCOL_H

#include "codec/crc.h"
#include "codec/rle.h"
#include "protocol/mfdplan.h"
#include "serial/serialinterface.h"
#include "stream/outputstream.h"
#include "time/types.h"

#pragma pack(push, 1)

// One data package as it travels from the printer, copied in byte for byte from its first byte.
// For a SIZE below 4096 the CRC lies right behind the data, at offset 4 + SIZE; wCRC16 holds it
// only when SIZE is 4096.
struct SDataPackage {
    static const int kMaxData = 4096;

    BYTE bySTXSignature;  // 0x02
    BYTE bySequence;      // 0 for the opening package, +1 (modulo 256) for each new one
    WORD wSize;           // data bytes; 4096 in every package but the last
    BYTE arybyData[kMaxData];
    WORD wCRC16;  // CRC16 of everything before it, low byte first
};
static_assert(sizeof(SDataPackage) == 4102, "a data package record is 4102 bytes");

// The answer to one data package.
struct SControlPackage {
    BYTE bySTXSignature;  // 0x02
    BYTE bySequence;      // acknowledge: the package expected next; refusal: the last accepted
    BYTE byCommand;       // 0x06 acknowledge, 0x15 refusal
    WORD wCRC16;          // CRC16 of the first three bytes, low byte first
};
static_assert(sizeof(SControlPackage) == 5, "a control package is 5 bytes");

#pragma pack(pop)

// The ten characters at sz as a decimal number: the sum of (sz[i] - '0') * 10^(9 - i), each
// character a signed 8-bit value, in 32-bit arithmetic that wraps. Nothing is validated.
DWORD Str10ToDword(char* sz);

// Called with "%ld bytes recebidos..." before each piece of expanded data is written. The front
// end installs its Progress hook; none is called until then.
typedef void (*ProgressHook)(char* szProgress);
void SetProgressHook(ProgressHook hook);

// Called before each further connection test, once the one before got no answer: nTry of nTries
// (2 of 5 up to 5 of 5). None is called until the front end installs one.
typedef void (*RetryHook)(int nTry, int nTries);
void SetRetryHook(RetryHook hook);

// Called once per connection test when its answer is not an answer at all but the printer still
// sending (the packages of a transfer that was interrupted): the test then waits for the line to
// fall quiet, at most 60 s in all, and goes out again. None is called until the front end
// installs one.
typedef void (*BusyLineHook)();
void SetBusyLineHook(BusyLineHook hook);

// Called over and over while a transfer's last package has come and the run waits for the
// transfer to end, so that the front end's progress line keeps its clock going. None is called
// until the front end installs one.
typedef void (*ClosingWaitHook)();
void SetClosingWaitHook(ClosingWaitHook hook);

// The profile "tavrin.bin" that the MFD downloads of a treated printer plan from and extend: the
// front end installs its global `profiler` before any download. With none installed, such a
// printer's COO and date requests are answered with the whole MFD and no profile is kept.
class Profiler;
void SetProfiler(Profiler* lpProfiler);

// What the front end can tell the user about a run's exchanges: figures of the packages received,
// and for a result of 1 or 3 the reason the protocol knows, as it stood when the operation failed.
struct SDownloadRecord {
    enum EFailure {
        kNone,
        kPortNotOpened,  // the serial interface did not open
        kNoAnswer,       // no answer to the command in byCommand (its frame or its answer failed)
        kRefused,        // the command in byCommand was answered with a refusal
        kQueryFailed,    // the query ESC '#' byCommand got no acknowledged reply
        kSilence,        // no package within the limit after package nPackage (-1: none came)
        kOutOfSequence,  // package nPackage came while nExpected was due
        kReplyNotSent,   // the answer to package nPackage did not go out
        kNotStored,      // received data could not be written to the output file
        kLineBusy,       // the printer went on sending, not answering the connection test
    };
    int nFailure = kNone;
    BYTE byCommand = 0;  // the letter after ESC
    long nPackage = -1;  // counted from 0, the opening package, in the failed transfer
    long nExpected = 0;
    unsigned long nPackages = 0;  // new packages accepted, every transfer of the run
    unsigned long nResent = 0;    // packages that came again: repeats and those refused for their CRC
    unsigned long nCrcErrors = 0;
    DWORD dwPartSize = 0;    // expanded bytes the running transfer is known to bring; 0: not known
    DWORD dwPartStart = 0;   // the running count of stored bytes when that transfer began
    bool bWholeMFD = false;  // the whole MFD was asked for
    // The printer's and the MFD's serial numbers as last read (20 characters and a NUL; empty
    // until read).
    char szSerie[21] = {};
    char szSerieMFD[21] = {};
    // The running transfer's last package has come: the transfer waits for the printer to end it.
    bool bClosing = false;
    // An MFD request by COO or by date as the caller asked for it, and the MFD command that was
    // sent for it in the end (the whole MFD, or a COO or date request widened by the profile).
    bool bMfdAsked = false;
    MfdRequest mfdAsked = {};
    bool bMfdServed = false;
    MfdRequest mfdServed = {};
};

class CDwProtocol {
  public:
    static const BYTE kACK = 0x06;
    static const BYTE kNAK = 0x15;

    // Results of the download operations.
    enum : int { kDone = 0, kFailed = 1, kNoFile = 2, kNoPrinter = 3 };

    // Receives one transfer into the output stream (see the state chart in dwprot.cpp).
    // bOpenOStream: open the stream first (result 2 when it fails); bCloseOStream: close it after
    // a transfer that ended normally. A failed transfer always closes it.
    int Download(bool bOpenOStream, bool bCloseOStream);
    // One command, answered by 0x06 and two status bytes: true when acknowledged and bit 0 of the
    // second status byte is clear.
    bool SendCommand(unsigned char* lpCmd, int nSizeCmd);
    // A command that starts a transfer (ESC b, ESC a, ESC d), sent as SendCommand once the port's
    // checks have been awaited. Once it is answered the printer is committed to the transfer and
    // goes on sending a package nobody acknowledges until it gives up, so a run refused after it
    // would leave the printer unable to answer the next run for that long. A refusal ends the run
    // here instead, with nothing sent.
    bool SendTransferCommand(unsigned char* lpCmd, int nSizeCmd);
    // Sends the control package for byControl (kACK or kNAK). True when all 5 bytes went out.
    bool Reply(unsigned char byControl);
    // Writes one package's data to the output stream: expanded, or as received when
    // m_bStoreCompressed. Returns the length of the last piece written (wSize when stored as
    // received); 0 when a write was refused, which also sets m_bStoreFailed.
    unsigned long StorePackage(SDataPackage* lpData);

    CDwProtocol(CSerialInterface* lpSerial, COutputStream* lpOStream, bool bStoreCompressed);
    virtual ~CDwProtocol() {}

    int DownloadSB();
    int DownloadMF();
    // The front end's MFD downloads: whole, by COO range of one user, by date range (DDMMAA).
    // Each reads the printer's identity first (result 3 when that fails). For a printer that
    // NeedBinTreatment names, a whole download that succeeds rebuilds the profile, and a COO or
    // date request is planned from the profile (PlanCOORequest, PlanDateRequest) and the profile
    // extended from what arrived; the result is always that of the download command run.
    int DownloadMFD(bool bTotalFisico);
    int DownloadMFD(unsigned long nCOOInicial, unsigned long nCOOFinal, unsigned int nUsuario);
    int DownloadMFD(char* szDataInicial, char* szDataFinal);
    // The same exchange as SendCommand with `timeout` ms per answer byte; true once three answer
    // bytes arrived, whatever they hold.
    bool SendCommand(unsigned char* lpCmd, int nSizeCmd, int timeout);
    // Every MFD download first receives the MF into the newly opened file, then the MFD part
    // behind it. COO values above 999999, users above 999 and dates that are not six characters
    // (or missing) are refused with result 1 after the connection test, before the MF command.
    int DownloadMFDTotal(bool bTotalFisico);
    int DownloadMFDPorData(char* szDataInicial, char* szDataFinal);
    int DownloadMFDPorCOO(unsigned long nCOOInicial, unsigned long nCOOFinal, unsigned int nUsuario);

    // Identity and size queries; the text buffers must hold 21 bytes (7 for the version). On
    // failure the text is left as it was and the size queries give 0.
    BOOL NumeroSerie(char* szNSerie);
    BOOL NumeroSerieMFD(char* szNSMFD);
    DWORD MFDTotal();
    DWORD MFDRestante();
    BOOL LeVersaoSB(char* szVersao);
    BOOL LeModelo(char* szModelo);
    // True when the model (20 characters, space padded) and SB version (6 digits) are in the table
    // of printers whose MFD requests are planned from the profile.
    BOOL NeedBinTreatment(char* szVersao, char* szModelo);
    // The connection test: up to five attempts, a one-second pause after each unanswered one;
    // one attempt only when the port did not open or the printer refused the test. An answer
    // that is no answer (bytes the printer goes on sending) is no attempt: the test waits until
    // the line has been quiet for 1.5 s, 60 s at most in all, and goes out again.
    BOOL ImpressoraConectada();
    // One connection test and no more, as the search for the printer's port makes it on each port
    // it tries (TAVRIN_COMn=auto): no further attempt, no pause, nothing told. Bytes that are no
    // answer are waited out for 4 s from the start at most. A silent port takes the 3 s answer
    // limit; none takes more than about 10 s (the frame's 1 s and three answer bytes 3 s apart).
    // TRUE when the printer accepted the test.
    BOOL ProbeConnection();

    const SDownloadRecord& Record() const { return m_record; }
    // The running count of expanded bytes handed to the output stream.
    DWORD StoredBytes() const { return m_index; }

  private:
    enum ELineAnswer {
        kLineAccepted,    // 0x06, status bit 0 clear
        kLineRefused,     // 0x06 with status bit 0 set
        kLineNoAnswer,    // silence, a short answer, a NAK answer, a frame that did not go out
        kLineQuietAgain,  // bytes that are no answer, then the quiet that shows they have ended
        kLineBusy,        // bytes that are no answer until nBusyDeadline
    };
    // One connection test. The first answer that is no answer sets nBusyDeadline (it starts
    // below 0) and calls the busy-line hook.
    ELineAnswer TestConnection(long& nBusyDeadline);

    // The states of one transfer, as the chart in dwprot.cpp names them: the two live ones and
    // the two ends.
    enum class ETransferState { Receiving, ClosingWait, Done, Failed };
    struct STransfer;
    // One turn of the transfer t: at most one package taken, then the clock looked at; the state
    // it leaves the transfer in.
    ETransferState TransferStep(STransfer& t);
    // The package just received into t: refused, dropped, acknowledged (and stored when new), or
    // the end of the transfer; the state that follows it.
    ETransferState TakePackage(STransfer& t);
    // Stores the new package in t once the port's checks are done; false when it could not be kept.
    bool StoreNewPackage(STransfer& t);
    // Records the transfer's failure, naming package nPackage (counted from 0); Failed.
    ETransferState FailTransfer(int nFailure, long nPackage);

    void Fail(int nFailure, BYTE byCommand = 0) {
        m_record.nFailure = nFailure;
        m_record.byCommand = byCommand;
    }

    // One query exchange: sends the three command bytes and reads nReplyLength bytes into
    // lpbyReply; true when all arrived and the first is ACK. The port is closed on every path.
    bool Query(const char* lpCommand, unsigned char* lpbyReply, int nReplyLength);
    // A query whose reply carries a 20-character text at `nOffset`: the text and a NUL into szOut.
    BOOL QueryText(const char* lpCommand, int nReplyLength, int nOffset, char* szOut);
    // A query whose reply carries a ten-digit size at position 1; 0 on any failure.
    DWORD QuerySize(const char* lpCommand);
    // The MFD's used size, MFDTotal() - MFDRestante(), the two queries in that order (a failed
    // one counts as 0).
    DWORD UsedSize();
    // The MF transfer into the newly opened file, then lpCmd and the MFD part behind it.
    int DownloadTwoParts(unsigned char* lpCmd, int nSizeCmd);
    // A treated printer's request without a usable profile: the whole MFD, then a new profile from
    // the file whatever the result.
    int DownloadWholeAndProfile(const char* szNSerie, const char* szNSMFD);
    // Runs the planned command, then extends the profile from the file and closes it.
    int RunPlannedAndExtendProfile(MfdRequest& request, const char* szNSerie, const char* szNSMFD);

    DWORD m_index;  // expanded bytes handed to the stream since construction, all transfers
    RLE m_RLE;      // decoder state carries over from package to package and transfer to transfer
    CCRC m_CRC;
    CSerialInterface* m_lpSerial;
    COutputStream* m_lpOStream;
    BYTE m_bySequence;  // number of the last accepted data package
    bool m_bStoreCompressed;
    bool m_bStoreFailed;  // a write of the current transfer was refused
    SDownloadRecord m_record;
    DWORD m_dwNextPartSize = 0;  // the known size of the MFD part that DownloadTwoParts asks for
};

#endif
