// The three MFD downloads run by the front end.
//
// Each first reads the printer's identity (the connection test, serial number, MFD serial number,
// SB version, model); the first failure gives result 3 and nothing is downloaded or written.
//
// A printer that NeedBinTreatment does not name gets its request as given, and the profile is
// never touched. A treated printer never sends the last package of an MFD stretch whose length is
// a whole multiple of 4096 bytes, so for it:
//   whole MFD   the download as asked; when it succeeds the profile is rebuilt from the file;
//   COO, date   with a usable profile of this printer (one that opens with its serial numbers and
//               holds at least one start sector) the planner picks the command that avoids such a
//               stretch; the profile is then extended from what arrived, whatever the result.
//               Without one the whole MFD answers the request and a new profile is built from it,
//               whatever the result.
// The profile work never changes the result: it is the result of the download command run.
#include <cstring>

#include "profile/profiler.h"
#include "protocol/dwprot.h"
#include "protocol/mfdplan.h"

namespace {

Profiler* lpProfile = nullptr;

struct Identity {
    char ns[25];
    char mfd[25];
    char vs[10];
    char modelo[25];
};

bool ReadIdentity(CDwProtocol& protocol, Identity& id) {
    std::memset(&id, 0, sizeof id);
    return protocol.ImpressoraConectada() && protocol.NumeroSerie(id.ns) && protocol.NumeroSerieMFD(id.mfd) &&
           protocol.LeVersaoSB(id.vs) && protocol.LeModelo(id.modelo);
}

// True when the profile of this printer is loaded with at least one start sector. A profile that
// opens with none (built from a download that brought no start sector) predicts nothing; one of
// another printer or a damaged one has been deleted by Open.
bool OpenUsableProfile(Profiler& profile, const Identity& id) {
    if (!profile.IsThereProfile() || !profile.Open(id.ns, id.mfd))
        return false;
    if (profile.GetItems() == 0) {
        profile.Close();
        return false;
    }
    return true;
}

// At most the six characters DDMMAA of a date as asked, for the record.
void CopyDate(const char* szDate, char* szOut) {
    int i = 0;
    for (; szDate && i < 6 && szDate[i]; ++i)
        szOut[i] = szDate[i];
    szOut[i] = '\0';
}

}  // namespace

void SetProfiler(Profiler* lpProfiler) {
    lpProfile = lpProfiler;
}

int CDwProtocol::DownloadMFD(bool bTotalFisico) {
    Identity id;
    if (!ReadIdentity(*this, id))
        return kNoPrinter;
    int nRet = DownloadMFDTotal(bTotalFisico);
    if (nRet == kDone && lpProfile && NeedBinTreatment(id.vs, id.modelo))
        lpProfile->New(id.ns, id.mfd, m_lpOStream->ReadBackFile());
    return nRet;
}

int CDwProtocol::DownloadMFD(unsigned long nCOOInicial, unsigned long nCOOFinal, unsigned int nUsuario) {
    m_record.bMfdAsked = true;
    m_record.mfdAsked = MfdRequest();
    m_record.mfdAsked.kind = MfdRequest::ByCOO;
    m_record.mfdAsked.firstCOO = nCOOInicial;
    m_record.mfdAsked.lastCOO = nCOOFinal;
    m_record.mfdAsked.user = nUsuario;
    Identity id;
    if (!ReadIdentity(*this, id))
        return kNoPrinter;
    if (!NeedBinTreatment(id.vs, id.modelo))
        return DownloadMFDPorCOO(nCOOInicial, nCOOFinal, nUsuario);
    if (!lpProfile)
        return DownloadMFDTotal(false);
    if (!OpenUsableProfile(*lpProfile, id))
        return DownloadWholeAndProfile(id.ns, id.mfd);

    MfdRequest request =
        PlanCOORequest(*lpProfile, nCOOInicial, nCOOFinal, nUsuario, [this] { return UsedSize(); });
    return RunPlannedAndExtendProfile(request, id.ns, id.mfd);
}

int CDwProtocol::DownloadMFD(char* szDataInicial, char* szDataFinal) {
    m_record.bMfdAsked = true;
    m_record.mfdAsked = MfdRequest();
    m_record.mfdAsked.kind = MfdRequest::ByDate;
    CopyDate(szDataInicial, m_record.mfdAsked.initialDate);
    CopyDate(szDataFinal, m_record.mfdAsked.finalDate);
    Identity id;
    if (!ReadIdentity(*this, id))
        return kNoPrinter;
    if (!NeedBinTreatment(id.vs, id.modelo))
        return DownloadMFDPorData(szDataInicial, szDataFinal);
    if (!lpProfile)
        return DownloadMFDTotal(false);
    if (!OpenUsableProfile(*lpProfile, id))
        return DownloadWholeAndProfile(id.ns, id.mfd);

    MfdRequest request =
        PlanDateRequest(*lpProfile, szDataInicial, szDataFinal, [this] { return UsedSize(); });
    return RunPlannedAndExtendProfile(request, id.ns, id.mfd);
}

int CDwProtocol::DownloadWholeAndProfile(const char* szNSerie, const char* szNSMFD) {
    int nRet = DownloadMFDTotal(false);
    // Also after a failed download: the profile then holds the start sectors that did arrive.
    lpProfile->New(szNSerie, szNSMFD, m_lpOStream->ReadBackFile());
    return nRet;
}

int CDwProtocol::RunPlannedAndExtendProfile(MfdRequest& request, const char* szNSerie, const char* szNSMFD) {
    int res = kFailed;
    switch (request.kind) {
        case MfdRequest::Whole:
            res = DownloadMFDTotal(false);
            break;
        case MfdRequest::ByCOO:
            res = DownloadMFDPorCOO(request.firstCOO, request.lastCOO, request.user);
            break;
        case MfdRequest::ByDate:
            res = DownloadMFDPorData(request.initialDate, request.finalDate);
            break;
    }
    // Whatever the result: a download that failed part-way still adds the start sectors that
    // arrived.
    lpProfile->Append(szNSerie, szNSMFD, m_lpOStream->ReadBackFile());
    lpProfile->Close();
    return res;
}
